#pragma once
// Store: the file store beneath a user's home (Home). It addresses files by
// slash-separated paths relative to Home, refuses every path that could leave
// Home or reach its own state, never follows a symbolic link, and keeps its
// records (uploads, share links, sessions, counters, settings) in `files.db`
// of its state directory.
//
//   auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
//   if (!store) return Fail(store.error());
//   auto listing = (*store)->List("projects", /*show_hidden=*/false);
//   auto up = (*store)->BeginUpload("projects/a.txt", size, "", sha256_hex);
//   (*store)->WriteUpload(ctx, up->ID, 0, reader);
//   (*store)->CommitUpload(up->ID);
//
// Errors: InvalidRequest() "invalid file request", FileChanged() "file
// changed; refresh before retrying", a few own texts named per function,
// sqlite::NoRow() for an id without a row, and the file system's and the
// database's errors unchanged (core::OSError, sqlite::Error payloads). A
// database that another process keeps locked is waited for up to 10 s, then
// fails with sqlite::IsBusy.
//
// Thread-safety: one Store per process, used by many threads. Its one
// database connection serialises the process's statements; every
// read-check-write sequence runs in one immediate transaction, which also
// serialises it against every other process on the same store. No lock is
// held while a request body is read, while a file is hashed or copied.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "foundations/securefile/securefile.h"
#include "worker/files/paths.h"

namespace zanthera::sqlite {
class Conn;
class Database;
}  // namespace zanthera::sqlite

namespace zanthera::workerfiles {

// One file or directory.
struct Entry {
  std::string Name;  // last element, as the file system reports it
  std::string Path;  // relative to Home
  bool Directory = false;
  int64_t Size = 0;
  int64_t Modified = 0;  // whole seconds since the epoch
  std::string Version;   // version token
};

struct Listing {
  std::string Path;  // the cleaned directory path, "." for Home
  std::vector<Entry> Entries;
};

// One resumable upload (a row of `uploads`).
struct Upload {
  std::string ID;
  std::string Path;
  int64_t Size = 0;
  int64_t Offset = 0;
  std::string Version;  // token of the file replaced, "" for a new one
  std::string SHA256;   // expected digest, lower-case hex
  bool Committed = false;
  int64_t Created = 0;  // seconds since the epoch; set only by UnfinishedUploads
};

// One share link (a row of `shares`, without its PIN verifier).
struct Share {
  std::string ID;
  std::string Name;
  int64_t Expires = 0;
  int64_t Created = 0;
  int64_t Bytes = 0;
  int64_t Version = 1;
  bool Revoked = false;
  std::string URL;  // never stored; filled by the API when a hostname is set
};

struct CreatedShare {
  workerfiles::Share Share;
  std::string PIN;
};

core::ordered_json ToJSON(const Entry& e);
core::ordered_json ToJSON(const Listing& l);
core::ordered_json ToJSON(const Upload& u);
core::ordered_json ToJSON(const Share& s);
core::ordered_json ToJSON(const CreatedShare& c);

// An open regular file and its metadata, handed to the caller (Read).
struct OpenFile {
  securefile::File File;
  struct stat Stat {};
};

// Entry of `path` from its metadata.
Entry entry(const std::string& path, const struct stat& st);

// A request body: fills up to `n` bytes at `buf`, 0 at its end.
using BodyReader = std::function<core::Result<size_t>(char* buf, size_t n)>;

// Limits of the store.
inline constexpr size_t kMaxDirEntries = 10000;
inline constexpr int64_t kMaxUploadSize = int64_t{2} << 30;
inline constexpr int64_t kMaxStagedBytes = int64_t{4} << 30;
inline constexpr int64_t kMaxOpenUploads = 100;
inline constexpr size_t kMaxChunk = 4 << 20;
inline constexpr int64_t kUploadMaxAge = 7 * 86400;
inline constexpr int64_t kDailyDownloadBudget = int64_t{10} << 30;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the state directory (and missing parents, 0700) with uploads,
  // snapshots and trash in it, opens `files.db` there (WAL, busy timeout
  // 10 s), creates the nine tables when missing and runs Cleanup. Leaves
  // nothing open when it fails.
  [[nodiscard]] static core::Result<std::unique_ptr<Store>> Open(const std::string& home, const std::string& state);

  // Closes Home, the state directory and the database; the database's error.
  [[nodiscard]] core::Result<void> Close();

  // The directory `path` (clean, checked): its directories first, then its
  // files, each by lower-cased name. Hidden names and links never appear;
  // dot files only with `show_hidden`. More than 10000 entries fail with
  // "directory exceeds 10000 entries".
  [[nodiscard]] core::Result<Listing> List(const std::string& path, bool show_hidden);

  // Opens the regular file `path` read-only; a non-empty `version` must be
  // its current token (else FileChanged, the file closed). A directory or
  // another kind of file fails with InvalidRequest.
  [[nodiscard]] core::Result<OpenFile> Read(const std::string& path, const std::string& version);

  // Creates the directory `path` (0755, umask applies) below a checked parent.
  [[nodiscard]] core::Result<void> Mkdir(const std::string& path);

  // Renames `from` (whose token must be `version`) to `to`, which must not
  // exist: an existing target, also one made meanwhile, fails with
  // FileChanged and both stay.
  [[nodiscard]] core::Result<void> Rename(const std::string& from, const std::string& to, const std::string& version);

  // Uploads. BeginUpload checks the path, the size (0 to 2 GiB), the digest
  // (64 hex characters, stored lower-case) and the target against `version`,
  // and the staging limits ("transfer staging limit reached; finish or cancel
  // unfinished uploads (...)", naming where they are listed); it creates the
  // staging file ".za-upload-<id>" beside the target.
  [[nodiscard]] core::Result<workerfiles::Upload> BeginUpload(const std::string& path, int64_t size,
                                                              const std::string& version, const std::string& sha256);
  [[nodiscard]] core::Result<workerfiles::Upload> Upload(const std::string& id);
  // Reads the body (at most 4 MiB and the rest of the size) before taking
  // the lock, then writes it at `offset`, which must be the recorded one
  // (else FileChanged), syncs it and records the new offset. A body over
  // either bound fails with InvalidRequest and the staging file stays at the
  // recorded offset. An ended `ctx` rolls the write's record back. The new
  // offset is not synced unless it completes the upload: after a power cut
  // the recorded offset may be an older one, from which the client sends
  // again; every other record of the store is synced when it is written.
  [[nodiscard]] core::Result<workerfiles::Upload> WriteUpload(const core::Context& ctx, const std::string& id,
                                                              int64_t offset, const BodyReader& body);
  // Hashes the staged file (outside the lock), then checks inside one
  // transaction that it is the same file, its digest ("checksum mismatch")
  // and the target against the upload's version, and renames it into place.
  // A committed upload is returned as stored.
  [[nodiscard]] core::Result<workerfiles::Upload> CommitUpload(const std::string& id);
  [[nodiscard]] core::Result<void> CancelUpload(const std::string& id);
  // The uploads begun and neither committed nor cancelled (what holds the
  // staging limits), oldest first, with their creation times.
  [[nodiscard]] core::Result<std::vector<workerfiles::Upload>> UnfinishedUploads();
  // Purges uploads older than 7 days and expired publication reservations.
  [[nodiscard]] core::Result<void> Cleanup();

  // Share links.
  [[nodiscard]] core::Result<CreatedShare> CreateShare(const core::Context& ctx, const std::vector<std::string>& paths,
                                                       const std::string& name, int64_t days);
  [[nodiscard]] core::Result<std::vector<workerfiles::Share>> Shares();
  [[nodiscard]] core::Result<workerfiles::Share> Share(const std::string& id);
  [[nodiscard]] core::Result<void> Revoke(const std::string& id);
  [[nodiscard]] core::Result<void> DeleteShare(const std::string& id);
  [[nodiscard]] core::Result<std::string> RotatePIN(const std::string& id);
  [[nodiscard]] core::Result<std::string> Authenticate(const std::string& share_id, const std::string& pin,
                                                       const std::string& client);
  bool Authorized(const std::string& share_id, const std::string& token);
  bool ReserveDownload(int64_t n);
  [[nodiscard]] core::Result<void> SetHostname(const std::string& hostname);
  std::string Hostname();
  // The snapshot folder of share `id` (a valid id), opened O_DIRECTORY
  // without following links, as the root that its paths stay beneath.
  [[nodiscard]] core::Result<securefile::File> OpenSnapshot(const std::string& id);

  // Worker Home logins (home_sessions.cpp). Tickets live 120 s, at most 20
  // unexpired at a time ("too many pending login links; wait two minutes");
  // sessions live 8 h, at most 32 ("too many sessions; run za home
  // logout-all"). Only token hashes are stored, each with its origin.
  [[nodiscard]] core::Result<std::string> NewHomeTicket(const std::string& origin);
  // Spends `ticket` (PermissionDenied() unless it is unspent, unexpired and
  // made for `origin`) and gives a session token: `cookie` itself when it
  // names a live session of `origin`, else a new one. At the session limit
  // nothing changes, so the ticket stays usable.
  [[nodiscard]] core::Result<std::string> homeLoginForBrowser(const std::string& origin, const std::string& ticket,
                                                              const std::string& cookie);
  // True when `token` names a live session of `origin`; false on any error.
  bool homeAuthorized(const std::string& origin, const std::string& token);
  // The CSRF token of session `token`: an HMAC of the token under the
  // store's Home key, a secret kept in files.db (made by the first caller,
  // dropped by RevokeHomeSessions) that never leaves the server. A cookie
  // alone therefore cannot give it; the page holds it and sends it with
  // every call.
  [[nodiscard]] core::Result<std::string> homeCSRFOf(const std::string& token);
  // homeCSRFOf(`token`) when `token` names a live session of `origin`;
  // nothing otherwise, or on any error.
  std::optional<std::string> homeSession(const std::string& origin, const std::string& token);
  // `url` (a path with an optional query) with a last query member
  // "grant=" that lets a GET or HEAD of exactly that URL in through
  // homeGranted for the next 60 s: downloads the page starts by navigation,
  // which cannot carry the CSRF header.
  std::string homeGrant(const std::string& csrf, const std::string& url);
  // Whether request target `target` ends in an unexpired grant made by
  // homeGrant with `csrf` for the rest of the target.
  bool homeGranted(const std::string& csrf, std::string_view target);
  // Deletes the session whose token is `token` (of any origin).
  [[nodiscard]] core::Result<void> homeLogout(const std::string& token);
  // Ends every session and every unused ticket.
  [[nodiscard]] core::Result<void> RevokeHomeSessions();

  // The descriptor of Home (for the file servers built on the store).
  int RootFd() const { return root_.fd; }

 private:
  Store() = default;
  int64_t NowUnix() const { return core::UnixSeconds(now()); }
  core::Result<void> ReservePublication(const std::string& id);
  core::Result<void> ReleasePublication(const std::string& id);
  bool AllowAttempt(const std::string& share_id, const std::string& client);
  core::Result<void> CopyIntoShare(const core::Context& ctx, int build_fd, const std::string& src,
                                   const std::string& dst, size_t* entries, int64_t* total);
  // The row of upload `id` read on a connection the caller holds.
  core::Result<workerfiles::Upload> ReadUploadLocked(sqlite::Conn& conn, const std::string& id);

  // The SHA-256 of an upload's bytes as this store wrote them, up to the
  // recorded offset, with the staging file as that write left it.
  struct RunningDigest;
  std::shared_ptr<RunningDigest> TakeDigest(const std::string& id);
  void KeepDigest(const std::string& id, std::shared_ptr<RunningDigest> d);
  // The digest of upload `id` when this store wrote all `size` of its bytes
  // and the staging file, now `st`, is as the last write left it.
  std::optional<std::string> WrittenDigest(const std::string& id, int64_t size, const struct stat& st);

  core::UniqueFd root_;                   // Home: O_RDONLY|O_DIRECTORY
  core::UniqueFd state_;                  // the state directory
  std::unique_ptr<sqlite::Database> db_;  // the one connection
  std::mutex digests_mu_;
  std::map<std::string, std::shared_ptr<RunningDigest>> digests_;  // guarded by digests_mu_; by upload id
  std::function<core::WallTime()> now = [] { return core::WallNow(); };
};

namespace detail {
// Draws the uniform PIN integer's random bytes (RAND_bytes).
extern core::Seam<core::Result<void>(unsigned char* out, size_t n)> PinRandom;
// A new PIN ("%06d" of a uniform integer 0..999999), and its salt and verifier.
struct NewPIN {
  std::string PIN, Salt, Verifier;
};
[[nodiscard]] core::Result<NewPIN> newPIN();
// scrypt(PIN, salt text, N=32768, r=8, p=1, 32 bytes) as lower-case hex.
[[nodiscard]] core::Result<std::string> pinVerifier(const std::string& pin, const std::string& salt);
}  // namespace detail

}  // namespace zanthera::workerfiles
