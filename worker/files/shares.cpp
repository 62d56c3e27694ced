// Share links: a frozen copy of chosen files in the state directory,
// guarded by a six-digit PIN whose scrypt verifier is stored.
//
//   building (reservation + snapshots/.building-<id>) ──record──> active
//       └─ any failure: copy and reservation removed        ├─ time ──> expired
//                                                           ├─ Revoke ──> revoked
//                                                           └─ DeleteShare ──> deleted
//
// The copy runs outside any transaction; its publication reservation stands
// in for the room it will take. The scrypt check runs outside any
// transaction too.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/format.h"
#include "core/hex.h"
#include "core/os_error.h"
#include "platform/sqlite/database.h"
#include "worker/files/ids.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles {

namespace detail {
namespace {
core::Result<void> RealPinRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return core::Fail("random source failed");
  return core::Ok();
}
}  // namespace

// newPIN draws its bytes through this object, while the salt comes from randomID.
core::Seam<core::Result<void>(unsigned char*, size_t)> PinRandom{RealPinRandom};

// The same PIN and salt give the same 64 hex digits, which is how Authenticate checks a PIN. The
// cost parameters are not stored beside the verifier, so changing them makes the PINs of existing
// shares stop matching.
core::Result<std::string> pinVerifier(const std::string& pin, const std::string& salt) {
  std::array<uint8_t, 32> key{};
  // N=32768, r=8 needs 32 MiB and a little more than OpenSSL's 32 MiB default.
  if (EVP_PBE_scrypt(pin.data(), pin.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768, 8,
                     1, 64 << 20, key.data(), key.size()) != 1) {
    return core::Fail("scrypt failed");
  }
  return core::HexEncode(key);
}

core::Result<NewPIN> newPIN() {
  // Uniform in 0..999999: draws past the last whole multiple are redrawn.
  constexpr uint64_t kRange = 1'000'000;
  // 2^32 is 4294967296 and leaves 967296 over a million, so the cut is 4294000000. Without it the
  // PINs 000000 to 967295 would come up slightly more often than the rest.
  constexpr uint64_t kCut = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % kRange);
  // A redraw is rare, about one in 4400; the bound keeps a source stuck on high values from
  // looping forever.
  for (int draw = 0; draw < 64; ++draw) {
    std::array<unsigned char, 4> b{};
    ZA_RETURN_IF_ERROR(PinRandom(b.data(), b.size()));
    // The bytes are joined high byte first, whatever the host's order: 00 0F 42 41 is 1000001,
    // which gives the PIN 000001.
    const uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    if (v >= kCut) continue;
    NewPIN out{.PIN = fmt::format("{:06d}", v % kRange), .Salt = randomID(), .Verifier = {}};
    ZA_ASSIGN_OR_RETURN(out.Verifier, pinVerifier(out.PIN, out.Salt));
    return out;
  }
  return core::Fail("random source failed");
}
}  // namespace detail

namespace {

constexpr int64_t kShareBytes = int64_t{2} << 30;
constexpr int64_t kPublishedBytes = int64_t{4} << 30;
constexpr int64_t kMaxShares = 200;
constexpr int64_t kReservationSeconds = 600;
constexpr int64_t kSessionSeconds = 3600;
constexpr int64_t kAttemptWindow = 600;
constexpr int64_t kMaxAttemptRows = 20000;

core::Err TooManyAttempts() { return core::Err("too many attempts; try again later"); }

// Looks at the first character of each path element: "a/.ssh/id" is true, "a/b.txt" is false, and
// "." and ".." count as dotted.
bool AnyElementDotted(const std::string& p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '.') return true;
    size_t j = p.find('/', i);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return false;
}

// Columns are read by position, so the SELECT lists in Shares and Share must keep this order. URL
// is left empty.
Share ScanShare(const sqlite::Statement& st) {
  return Share{.ID = st.Text(0),
               .Name = st.Text(1),
               .Expires = st.Int64(2),
               .Created = st.Int64(3),
               .Bytes = st.Int64(4),
               .Version = st.Int64(5),
               .Revoked = st.Int64(6) != 0,
               .URL = {}};
}

// The room already taken: bytes and count of shares, and reservations.
struct Published {
  int64_t bytes = 0, shares = 0, reservations = 0;
};
// Nothing is filtered by revoked or expires, so a revoked share takes up room until its row is
// deleted. Inside a transaction the caller passes the Tx, so that the numbers and the write based
// on them belong together. The coalesce covers an empty table, where sum gives NULL.
core::Result<Published> ReadPublished(sqlite::Conn& c) {
  ZA_ASSIGN_OR_RETURN(sqlite::Statement st, c.Prepare("SELECT coalesce(sum(bytes), 0), count(*), "
                                                      "(SELECT count(*) FROM publications) FROM shares"));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Published{};
  return Published{.bytes = st.Int64(0), .shares = st.Int64(1), .reservations = st.Int64(2)};
}

}  // namespace

core::Result<void> Store::ReservePublication(const std::string& id) {
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  ZA_ASSIGN_OR_RETURN(Published pub, ReadPublished(tx));
  // Each copy in progress is charged the full 2 GiB, as its size is not known yet. With 1 GiB
  // published, a first reservation makes 3 GiB and passes; a second at the same time makes 5 GiB
  // and is refused.
  if (pub.shares + pub.reservations >= kMaxShares ||
      kShareBytes * (pub.reservations + 1) + pub.bytes > kPublishedBytes) {
    return core::Fail("published storage limit reached; remove old copies");
  }
  ZA_RETURN_IF_ERROR(
      tx.Run("INSERT INTO publications (id, expires) VALUES (?, ?)", id, NowUnix() + kReservationSeconds));
  return tx.Commit();
}

core::Result<void> Store::ReleasePublication(const std::string& id) {
  return db_->Hold().Run("DELETE FROM publications WHERE id = ?", id);
}

// Copies one file or a whole folder by recursion. The entry and byte counters are shared by all
// paths of a share, so the limits hold for the share and not per path. A failure leaves a partial
// copy behind, which CreateShare's Undo removes.
core::Result<void> Store::CopyIntoShare(const core::Context& ctx, int build_fd, const std::string& src,
                                        const std::string& dst, size_t* entries, int64_t* total) {
  // Cancellation is looked at once per entry, so a file already being copied is finished first.
  if (auto e = ctx.Err()) return core::Fail(*e);
  if (++*entries > kMaxDirEntries) return core::Fail(fmt::format("share exceeds {} entries", kMaxDirEntries));
  if (AnyElementDotted(src)) return core::Fail("hidden files cannot be published");
  ZA_RETURN_IF_ERROR(checked(root_.fd, src));
  ZA_ASSIGN_OR_RETURN(securefile::File in, safeOpen(root_.fd, src));
  ZA_ASSIGN_OR_RETURN(struct stat before, in.Stat());
  if (S_ISDIR(before.st_mode)) {
    ZA_RETURN_IF_ERROR(MkdirBeneath(build_fd, dst, 0700));
    // Asking for one name more than the limit tells a folder exactly at the limit from one beyond
    // it.
    ZA_ASSIGN_OR_RETURN(std::vector<DirEntry> names, ReadDirectory(in.Fd(), src, kMaxDirEntries + 1));
    if (names.size() > kMaxDirEntries) return core::Fail(InvalidRequest());
    for (const DirEntry& d : names) {
      // Hidden children are left out quietly, while a hidden path chosen by the user fails the
      // share. The skip must come before the recursion, where AnyElementDotted would refuse the
      // whole share.
      if (d.name.starts_with('.')) continue;
      // A child takes the store's name rules too: a name the share site
      // could never serve (or that unpacks badly elsewhere) fails the share.
      auto ok = clean(d.name);
      if (!ok || *ok != d.name) return core::Fail(InvalidRequest());
      ZA_RETURN_IF_ERROR(CopyIntoShare(ctx, build_fd, JoinPath(src, d.name), dst + "/" + d.name, entries, total));
    }
    return core::Ok();
  }
  if (!S_ISREG(before.st_mode)) return core::Fail(InvalidRequest());
  const int64_t size = before.st_size;
  // Testing size alone first keeps the sum that follows within 4 GiB, so it cannot overflow.
  if (size > kShareBytes || *total + size > kShareBytes) return core::Fail("share exceeds 2 GiB");
  // O_EXCL refuses an existing target: choosing "a/x.txt" and "b/x.txt" maps both to "x.txt", and
  // the second fails the share instead of overwriting the first.
  ZA_ASSIGN_OR_RETURN(securefile::File out, safeOpenFlags(build_fd, dst, O_WRONLY | O_CREAT | O_EXCL));
  int64_t copied = 0;
  std::vector<char> buf(1 << 20);
  // Reads up to one byte past the size seen at the start. For 10 bytes, an unchanged file yields
  // 10 and then end of file; a grown one yields 11, which ends the loop and fails the comparison
  // below. A file that keeps growing is therefore not followed.
  while (copied <= size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size + 1 - copied));
    ssize_t n = ::read(in.Fd(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoErr(errno, "read", src));
    }
    if (n == 0) break;
    ZA_RETURN_IF_ERROR(out.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    copied += n;
  }
  // The data is synced and closed before the share's row is written, so a late write error fails
  // the share before it is recorded.
  ZA_RETURN_IF_ERROR(out.Sync());
  ZA_RETURN_IF_ERROR(out.Close());
  ZA_ASSIGN_OR_RETURN(struct stat after, in.Stat());
  // The byte count catches growth and shrinking; the two versions catch a change they reflect even
  // when the length is the same. The total is raised only for a file that passed.
  if (copied != size || version(after) != version(before)) return core::Fail(FileChanged());
  *total += size;
  return core::Ok();
}

// Validates, makes the PIN, reserves room, copies, then renames and records the copy in one
// transaction. The plain PIN exists only in the returned value; the row gets the salt and
// verifier.
core::Result<CreatedShare> Store::CreateShare(const core::Context& ctx, const std::vector<std::string>& paths,
                                              const std::string& name, int64_t days) {
  const std::string trimmed(core::TrimSpace(name));
  if (paths.empty() || paths.size() > 100 || name.size() > 200 || trimmed.empty() || days < 1 || days > 30) {
    return core::Fail(InvalidRequest());
  }
  const int64_t now_s = NowUnix();
  // Inside a member of Store, plain Share names the method, so the type has to be qualified.
  workerfiles::Share share{.ID = randomID(),
                           .Name = trimmed,
                           .Expires = now_s + days * 86400,
                           .Created = now_s,
                           .Bytes = 0,
                           .Version = 1,
                           .Revoked = false,
                           .URL = {}};
  // Done before the reservation, so a failing random source or scrypt leaves nothing to undo.
  ZA_ASSIGN_OR_RETURN(detail::NewPIN pin, detail::newPIN());
  ZA_RETURN_IF_ERROR(ReservePublication(share.ID));

  const std::string building = "snapshots/.building-" + share.ID;
  const std::string final_dir = "snapshots/" + share.ID;
  std::string to_remove;  // the copy to take away unless the share is recorded
  // Runs on every exit below, success included, and reads to_remove through a reference, so it
  // acts on the value at that moment. The transaction is declared later and thus destroyed
  // earlier: an uncommitted one is already rolled back when the reservation is released.
  struct Undo {
    Store* s;
    const std::string& id;
    std::string& dir;
    ~Undo() {
      if (!dir.empty()) (void)RemoveAllBeneath(s->state_.fd, dir);
      (void)s->ReleasePublication(id);
    }
  } undo{this, share.ID, to_remove};

  ZA_RETURN_IF_ERROR(MkdirBeneath(state_.fd, building, 0700));
  // Set only once mkdir has succeeded, so a failed mkdir does not lead to removing a directory
  // that this call did not create.
  to_remove = building;
  ZA_ASSIGN_OR_RETURN(securefile::File build, safeOpenFlags(state_.fd, building, O_RDONLY | O_DIRECTORY));
  size_t entries = 0;
  int64_t total = 0;
  for (const std::string& path : paths) {
    auto p = clean(path);
    if (!p || *p == ".") return core::Fail(InvalidRequest());
    // Only the last element is kept: "docs/2024/a" lands as "a" at the top of the share.
    ZA_RETURN_IF_ERROR(CopyIntoShare(ctx, build.Fd(), *p, BaseName(*p), &entries, &total));
  }
  share.Bytes = total;

  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx));
  ZA_ASSIGN_OR_RETURN(Published pub, ReadPublished(tx));
  // Tests the real size this time. Reservations are left out because this share's own is still in
  // the table and would count its room twice.
  if (pub.bytes + total > kPublishedBytes || pub.shares >= kMaxShares) {
    return core::Fail("published storage limit reached; remove old shares");
  }
  // Renaming before the insert means that a committed row has its directory already in place. If
  // the insert or commit fails, Undo removes the copy under its new name.
  ZA_RETURN_IF_ERROR(RenameBeneath(state_.fd, building, final_dir, /*no_replace=*/true));
  to_remove = final_dir;
  ZA_RETURN_IF_ERROR(
      tx.Run("INSERT INTO shares (id, name, expires, created, bytes, salt, verifier) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             share.ID, share.Name, share.Expires, share.Created, share.Bytes, pin.Salt, pin.Verifier));
  ZA_RETURN_IF_ERROR(tx.Commit());
  // From here the copy belongs to the recorded share, and Undo only releases the reservation.
  to_remove.clear();
  return CreatedShare{.Share = share, .PIN = pin.PIN};
}

// Revoked and expired shares are listed too. The 200 equals kMaxShares, the count at which
// ReservePublication refuses more.
core::Result<std::vector<Share>> Store::Shares() {
  sqlite::Conn c = db_->Hold();
  ZA_ASSIGN_OR_RETURN(sqlite::Statement st, c.Prepare("SELECT id, name, expires, created, bytes, version, revoked "
                                                      "FROM shares ORDER BY created DESC LIMIT 200"));
  std::vector<workerfiles::Share> out;
  for (;;) {
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(ScanShare(st));
  }
}

core::Result<Share> Store::Share(const std::string& id) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  sqlite::Conn c = db_->Hold();
  ZA_ASSIGN_OR_RETURN(sqlite::Statement st, c.Prepare("SELECT id, name, expires, created, bytes, version, revoked "
                                                      "FROM shares WHERE id = ?"));
  ZA_RETURN_IF_ERROR(st.BindAll(id));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return core::Fail(sqlite::NoRow());
  return ScanShare(st);
}

// Raising the version makes Authorized refuse the sessions opened before. The row and files stay,
// and an unknown id changes nothing yet still succeeds.
core::Result<void> Store::Revoke(const std::string& id) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  return db_->Hold().Run("UPDATE shares SET revoked = 1, version = version + 1 WHERE id = ?", id);
}

// Revoke checks the id before it becomes part of a path and cuts off access before files vanish.
// The row goes last, so a failed removal leaves a revoked share that still counts its bytes and
// can be deleted again.
core::Result<void> Store::DeleteShare(const std::string& id) {
  ZA_RETURN_IF_ERROR(Revoke(id));
  ZA_RETURN_IF_ERROR(RemoveAllBeneath(state_.fd, "snapshots/" + id));
  return db_->Hold().Run("DELETE FROM shares WHERE id = ?", id);
}

// The version step ends sessions opened with the old PIN. A revoked, expired or unknown share
// matches no row and reports that the file does not exist. One connection is held throughout, so
// that Changes refers to this update.
core::Result<std::string> Store::RotatePIN(const std::string& id) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  ZA_ASSIGN_OR_RETURN(detail::NewPIN pin, detail::newPIN());
  sqlite::Conn c = db_->Hold();
  ZA_RETURN_IF_ERROR(
      c.Run("UPDATE shares SET salt = ?, verifier = ?, version = version + 1 "
            "WHERE id = ? AND revoked = 0 AND expires > ?",
            pin.Salt, pin.Verifier, id, NowUnix()));
  if (c.Changes() != 1)
    return core::Fail(core::Err::WithPayload("file does not exist", core::OSError{.errnum = ENOENT}));
  return pin.PIN;
}

// Counts an attempt before the PIN is looked at, so correct ones count as well. The client, share
// and global counters rise together or not at all, and a database error refuses. A client's 20th
// attempt in a window passes with count 19; the next is refused.
bool Store::AllowAttempt(const std::string& share_id, const std::string& client) {
  auto tx = db_->Begin(core::Background());
  if (!tx) return false;
  // The results of the two deletions are dropped: stale counters are restarted below and
  // Authorized checks session expiry itself, so a row left behind revives nothing.
  const int64_t now_s = NowUnix();
  (void)tx->Run("DELETE FROM attempts WHERE until < ?", now_s - kAttemptWindow);
  (void)tx->Run("DELETE FROM sessions WHERE expires < ?", now_s);
  {
    auto st = tx->Prepare("SELECT count(*) FROM attempts");
    if (!st) return false;
    auto row = st->Step();
    // Above this many rows every attempt is refused, from known clients too, until old rows are
    // purged.
    if (!row || !*row || st->Int64(0) > kMaxAttemptRows) return false;
  }
  // The prefixes keep client strings and share ids apart in the single key column.
  const std::pair<std::string, int64_t> keys[] = {{"ip:" + client, 20}, {"share:" + share_id, 60}, {"global", 120}};
  for (const auto& [key, limit] : keys) {
    int64_t count = 0, until = 0;
    {
      auto st = tx->Prepare("SELECT count, until FROM attempts WHERE key = ?");
      if (!st || !st->BindAll(key)) return false;
      auto row = st->Step();
      if (!row) return false;
      if (*row) {
        count = st->Int64(0);
        until = st->Int64(1);
      }
    }
    // A key without a row has until 0 and starts its window here too. Later attempts keep the
    // stored until, so the window runs from the first attempt and does not slide.
    if (now_s >= until) {
      count = 0;
      until = now_s + kAttemptWindow;
    }
    if (count >= limit) return false;  // rolled back: a refusal raises no counter
    if (!tx->Run("INSERT OR REPLACE INTO attempts (key, count, until) VALUES (?, ?, ?)", key, count + 1, until)) {
      return false;
    }
  }
  return static_cast<bool>(tx->Commit());
}

core::Result<std::string> Store::Authenticate(const std::string& share_id, const std::string& pin,
                                              const std::string& client) {
  // A malformed id gets the same error as a throttled one and touches no counter; a well-formed
  // unknown id uses up an attempt.
  if (!validID(share_id) || !AllowAttempt(share_id, client)) return core::Fail(TooManyAttempts());
  std::string salt, verifier;
  int64_t share_version = 0, expires = 0;
  {
    // The block gives the connection back before the slow scrypt call. Version and verifier come
    // from the same row: if the PIN is rotated meanwhile, the session is stored with the old
    // version and Authorized refuses it.
    sqlite::Conn c = db_->Hold();
    ZA_ASSIGN_OR_RETURN(sqlite::Statement st,
                        c.Prepare("SELECT salt, verifier, version, expires, revoked FROM shares WHERE id = ?"));
    ZA_RETURN_IF_ERROR(st.BindAll(share_id));
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row || st.Int64(4) != 0 || NowUnix() >= st.Int64(3)) return core::Fail(PermissionDenied());
    salt = st.Text(0);
    verifier = st.Text(1);
    share_version = st.Int64(2);
    expires = st.Int64(3);
  }
  // Comes after the counting, so a malformed PIN costs an attempt but no scrypt run.
  if (pin.size() != 6 || pin.find_first_not_of("0123456789") != std::string::npos)
    return core::Fail(PermissionDenied());
  auto got = detail::pinVerifier(pin, salt);
  // CRYPTO_memcmp needs equal lengths, hence the size test first; its running time does not depend
  // on where the bytes differ.
  if (!got || got->size() != verifier.size() || CRYPTO_memcmp(got->data(), verifier.data(), verifier.size()) != 0) {
    return core::Fail(PermissionDenied());
  }
  const std::string token = randomID();
  // Only the token's hash is stored. The session ends after an hour or with the share, whichever
  // is sooner: a share with ten minutes left gives a ten-minute session.
  ZA_RETURN_IF_ERROR(db_->Hold().Run("INSERT INTO sessions (token, share, version, expires) VALUES (?, ?, ?, ?)",
                                     tokenHash(token), share_id, share_version,
                                     std::min(NowUnix() + kSessionSeconds, expires)));
  return token;
}

// Joins the session with the share's current row on each call, so revoking, rotating the PIN or
// expiry takes effect at the next check. Errors count as not authorized.
bool Store::Authorized(const std::string& share_id, const std::string& token) {
  if (!validID(share_id) || !validID(token)) return false;
  sqlite::Conn c = db_->Hold();
  auto st = c.Prepare(
      "SELECT count(*) FROM sessions s JOIN shares h ON h.id = s.share "
      "WHERE s.token = ? AND s.share = ? AND s.version = h.version AND h.revoked = 0 "
      "AND h.expires > ? AND s.expires > ?");
  const int64_t now_s = NowUnix();
  if (!st || !st->BindAll(tokenHash(token), share_id, now_s, now_s)) return false;
  auto row = st->Step();
  return row && *row && st->Int64(0) == 1;
}

// Charges n bytes to the current UTC day. The first statement makes sure the day has a row; the
// second tests and adds in one update, so parallel downloads cannot both take the last room. No
// changed row means the budget would be exceeded.
bool Store::ReserveDownload(int64_t n) {
  if (n < 0 || n > kShareBytes) return false;
  const time_t t = static_cast<time_t>(NowUnix());
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  const std::string day = fmt::format("{:04d}-{:02d}-{:02d}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  sqlite::Conn c = db_->Hold();
  if (!c.Run("INSERT OR IGNORE INTO usage (day, bytes) VALUES (?, 0)", day)) return false;
  if (!c.Run("UPDATE usage SET bytes = bytes + ? WHERE day = ? AND bytes + ? <= ?", n, day, n, kDailyDownloadBudget)) {
    return false;
  }
  return c.Changes() == 1;
}

core::Result<void> Store::SetHostname(const std::string& h) {
  // The view's length is given as 5 because the list holds a NUL, at which a plain literal would
  // end. Ports, paths and blanks are thereby refused.
  if (h.size() < 6 || h.size() > 253 || !h.starts_with("files-") ||
      h.find_first_of(std::string_view("/:\\\0 ", 5)) != std::string::npos) {
    return core::Fail(InvalidRequest());
  }
  return db_->Hold().Run("INSERT OR REPLACE INTO settings (key, value) VALUES ('hostname', ?)", h);
}

// An unset name and a database error both give an empty string.
std::string Store::Hostname() {
  sqlite::Conn c = db_->Hold();
  auto st = c.Prepare("SELECT value FROM settings WHERE key = 'hostname'");
  if (!st) return {};
  auto row = st->Step();
  return row && *row ? st->Text(0) : std::string();
}

// Checks only the form of the id, before it joins the path. Whether the share is live and the
// visitor may read it is what Authorized answers.
core::Result<securefile::File> Store::OpenSnapshot(const std::string& id) {
  if (!validID(id)) return core::Fail(InvalidRequest());
  return safeOpenFlags(state_.fd, "snapshots/" + id, O_RDONLY | O_DIRECTORY);
}

}  // namespace zanthera::workerfiles
