/*
 * Fetches a signed release manifest and then the artifact it lists, trying several servers until
 * one delivers data that passes the check. VerifyRelease checks the signature before it reads any
 * field of the manifest, and the manifest's SHA-256 digests decide which artifact bytes are
 * accepted. Downloads go through a part file in a private cache directory that is held open by
 * descriptor, so a broken transfer resumes across attempts, servers and runs. The manifest has to
 * come first: it supplies the version for the URLs and the digest for both the part file's name
 * and the final check.
 */
#include "device/update/clientupdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base64.h"
#include "core/env.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "core/path.h"
#include "device/statefile/file_identity.h"
#include "device/statefile/statefile.h"
#include "device/tunnel/control/ed25519.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "foundations/versioncheck/versioncheck.h"

namespace zanthera::clientupdate {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// Goes with the two failures of authenticity, a bad signature and a wrong digest. Network failures
// carry a hint to try again instead.
constexpr char kDoNotRetryHint[] = "the download server may be compromised; do not retry, report it";
// Measured from the file's modification time, which each write renews, so only a download left
// alone for a week is dropped.
constexpr auto kPartFileMaxAge = std::chrono::hours(24 * 7);

core::Err ChannelError(std::string msg) { return domain::New(domain::kCodePlatform, std::move(msg)); }

// One error, compared by identity: an artifact over the limit ends the
// download of that release instead of sending every other server the same
// request.
const core::Err& SizeLimitError() {
  // Static, so that every call returns the same value and Is can find it by identity. The shift by
  // 20 turns bytes into MiB.
  static const core::Err err(
      fmt::format("release artifact exceeds the {} MiB download limit", kMaxDownloadBytes >> 20));
  return err;
}

core::Err FinalSizeLimitError(const std::string& version) {
  const std::string msg =
      fmt::format("{}; release {} cannot be installed, and no other download server is asked for it",
                  SizeLimitError().Message(), version);
  // The same text serves as the plain message and as the domain error with its hint;
  // SizeLimitError() is handed on as the cause.
  return core::Err::WithPayload(msg,
                                domain::New(domain::kCodePlatform, msg)
                                    .WithHint("the release channel publishes a file no build of this program can be; "
                                              "report it"),
                                {SizeLimitError()});
}

// Callers append "/...", so a trailing slash would be doubled. Trimming also makes two spellings
// of one server compare equal in artifactURLs. A base made only of slashes becomes empty.
std::string TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The status as a reply's status line gives it ("503 Service Unavailable").
std::string StatusText(int status) {
  static const std::map<int, const char*> kReasons = {
      {200, "OK"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(status);
  // A status without an entry is shown as its bare number, so 418 gives "418".
  return it == kReasons.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// Escapes every byte except letters, digits and "-._~", so a slash in a version or name cannot
// start a new path segment: "a/b" becomes "a%2Fb".
std::string PathEscape(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values, which a plain char can hold.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Accepts digits only. std::from_chars alone would take a leading minus and stop quietly at the
// first other character. A number too large for int64_t, such as 9223372036854775808, comes back
// through `ec` and is refused.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Sha256Hex(std::string_view bytes) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return core::HexEncode(digest);
}

// Reports that every server failed: the cause's text is repeated in the message, and the hint
// names what the user can do.
core::Err DownloadError(const core::Err& cause) {
  return core::Err::WithPayload(
      "could not reach the download server: " + cause.Message(),
      domain::New(domain::kCodePlatform, "could not reach the download server: " + cause.Message())
          .WithHint("check your network and try again; set ZANTHERA_DL_URL to pin a specific server"),
      {cause});
}

// Only status 200 counts as an answer. The whole body is held in memory, which suits a small file
// such as the manifest; artifacts go through Download.
Result<std::string> FetchBytes(const core::Context& ctx, const http::HttpDoer& client, const std::string& url) {
  ZA_ASSIGN_OR_RETURN(http::HttpResponse reply, client(ctx, http::HttpRequest{.method = "GET", .url = url}));
  if (reply.status != 200) return Fail(core::Err(fmt::format("GET {}: {}", url, StatusText(reply.status))));
  return std::move(reply.body);
}

// The update cache, opened once: every part file is reached relative to it.
struct Cache {
  // Opened with O_PATH and used for openat, fstatat and unlinkat. Later steps stay in the
  // directory that was checked even if its path is replaced meanwhile.
  core::UniqueFd dir;
  std::string dir_path;
  std::string base;  // the part file's name
  std::string path;  // dir_path + "/" + base, for messages
};

// Removes part files untouched for a week; errors are ignored.
void PruneUpdateCache(int dir_fd) {
  // An O_PATH descriptor cannot be read, so "." is opened again for the listing. closedir then
  // closes this descriptor and leaves `dir_fd` open for the caller.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.ends_with(".part")) continue;
    struct stat st {};
    // Links are not followed: the age is that of the link itself, and unlinkat would remove the
    // link and not its target. Directories are skipped, as unlinkat without a flag does not remove
    // them.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A file of exactly seven days stays, and so does one dated in the future, since its age is
    // negative.
    if (now - mtime > kPartFileMaxAge) ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

// mkdir -p with mode 0700 for what it creates, one element at a time and
// never through a link; the descriptor of the last element.
Result<core::UniqueFd> MakeDirectories(const std::string& path) {
  return securefile::WalkPath(
      core::CleanPath(path),
      [](int parent, const std::string& elem, const std::string& shown) -> Result<core::UniqueFd> {
        // An element that exists already is fine and keeps its mode; whether it is a usable
        // directory is decided by the open that follows.
        if (::mkdirat(parent, elem.c_str(), 0700) != 0 && errno != EEXIST) {
          return Fail(core::ErrnoErr(errno, "mkdir", shown));
        }
        // O_NOFOLLOW with O_DIRECTORY makes the open fail on a symbolic link and on anything else
        // that is not a directory.
        int fd = ::openat(parent, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Fail(core::ErrnoErr(errno, "open", shown));
        return core::UniqueFd(fd);
      });
}

// Finds the digest, opens and checks the cache directory, and names the part file. The manifest is
// consulted first, so no directory is created for a build the release does not offer.
Result<Cache> ArtifactCache(const Manifest& manifest, const std::string& name) {
  auto it = manifest.sha256.find(name);
  if (it == manifest.sha256.end()) {
    return Fail(
        domain::Newf(domain::kCodeIncompatible, "release {} publishes no build for {}", manifest.version, name));
  }
  std::array<uint8_t, 32> digest{};
  // A SHA-256 digest is 32 bytes, hence 64 digits. Its text becomes part of a file name in
  // partFileName, which does not filter it, so the form has to be settled here.
  if (it->second.size() != 64 || !core::HexDecode(it->second, digest)) {
    return Fail(ChannelError("signed release manifest has an invalid artifact digest"));
  }
  auto dir = detail::cacheDirectory();
  if (!dir) return Fail(ChannelError("could not locate a safe update cache: " + dir.error().Message()));
  // The cache lives where a user may plant links, and a root update writes
  // there: the directory is reached without links and must be private.
  auto fd = MakeDirectories(*dir);
  if (!fd) return Fail(ChannelError("could not create the update cache: " + fd.error().Message()));
  struct stat st {};
  // Asks the open descriptor and not the path, so the directory examined is the very one used
  // afterwards.
  if (::fstat(fd->fd, &st) != 0) {
    return Fail(ChannelError("could not create the update cache: " + core::ErrnoErr(errno, "stat", *dir).Message()));
  }
  // 022 covers the write bits of group and others: mode 0755 passes, 0775 does not.
  // MakeDirectories leaves the mode of an existing directory alone, so this is where a shared one
  // is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return Fail(ChannelError(fmt::format(
        "could not use the update cache: {} must be a directory of this user that group and others cannot write",
        *dir)));
  }
  // Runs before the part file is opened, so this artifact's own file goes too if it is over a week
  // old, and the download then starts from the beginning.
  PruneUpdateCache(fd->fd);
  Cache c;
  c.dir = std::move(*fd);
  c.dir_path = core::CleanPath(*dir);
  // The digest is part of the name, so a new build under an old name never resumes from the old
  // build's bytes.
  c.base = detail::partFileName(name, it->second);
  c.path = c.dir_path + "/" + c.base;
  return c;
}

// The result is ignored, since the file may well be gone already.
void RemovePart(const Cache& cache) { ::unlinkat(cache.dir.fd, cache.base.c_str(), 0); }

// A URL that delivered nothing leaves no empty part file behind.
void RemoveIfEmpty(const Cache& cache) {
  // Download creates the part file before it sends the request, so a URL that fails at once would
  // leave it empty. A file with content stays for the next URL to resume.
  struct stat st {};
  if (::fstatat(cache.dir.fd, cache.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == 0) {
    RemovePart(cache);
  }
}

// The whole part file, at most the size limit, read into a buffer of its
// exact size (the artifact is held in memory once).
Result<std::string> ReadCachedArtifact(securefile::File& file) {
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  ZA_ASSIGN_OR_RETURN(struct stat st, file.Stat());
  if (static_cast<uint64_t>(st.st_size) > kMaxDownloadBytes) return Fail(SizeLimitError());
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread names its offset, so the position left behind by the download's writes does not
    // matter. It may return less than asked, hence the loop.
    const ssize_t n = ::pread(file.Fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(core::ErrnoErr(errno, "read", file.Name()));
    // The file became shorter after Stat. The buffer is cut to what was read, and the digest check
    // judges the result.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  // A file that grew meanwhile is read again by the next run, never cut.
  char more = 0;
  if (::pread(file.Fd(), &more, 1, static_cast<off_t>(got)) > 0) {
    return Fail(core::Err(fmt::format("read {}: the file changed while it was read", file.Name())));
  }
  return out;
}

// One URL, resumed from the part file, at most kDownloadAttempts times.
Result<std::string> Download(const core::Context& ctx, const http::StreamGet& get, const Cache& cache,
                             const std::string& url) {
  // The latest failure, returned when the attempts run out. Failures that a repeat cannot mend
  // return at once.
  std::optional<core::Err> last;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    if (auto done = ctx.Err()) return Fail(*done);
    // Opened anew for each attempt, because a retry may have removed the file. There is no
    // O_TRUNC: the bytes of earlier attempts stay, and their number is the offset to resume from.
    ZA_ASSIGN_OR_RETURN(securefile::File part,
                        securefile::OpenAt(cache.dir.fd, cache.base, O_RDWR | O_CREAT, 0600, cache.path));
    ZA_ASSIGN_OR_RETURN(struct stat st, part.Stat());
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxDownloadBytes) {
      (void)part.Close();
      RemovePart(cache);
      return Fail(SizeLimitError());
    }

    // What the head of the reply decided.
    enum class Next { kWrite, kRetry, kRemoveRetry, kComplete, kFail } next = Next::kRetry;
    // Where this reply's body starts in the file: 0 for a full reply, the old size for a partial
    // one.
    uint64_t offset = 0;
    // Length of the whole artifact, if the reply tells it, while `declared` is the length of this
    // body alone. Resuming at 1000 with "bytes 1000-4999/5000" gives a total of 5000 and a
    // declared length of 4000.
    std::optional<uint64_t> total;
    std::optional<uint64_t> declared;
    std::optional<core::Err> head_err;
    uint64_t copied = 0;
    // The callbacks cannot leave the loop themselves. They record the outcome in these variables,
    // and the code after the request acts on it.
    bool too_large = false;
    std::optional<core::Err> write_err;

    http::StreamRequest req{.url = url};
    // Offsets count from 0, so the first missing byte has the number `size`. An empty file asks
    // for the whole artifact without a range.
    if (size > 0) req.range_first = size;
    // One byte past the limit tells an oversized artifact from one that fits.
    req.max_body_bytes = kMaxDownloadBytes + 1;
    // Called with the reply's head before the body. A null sink declines the body; otherwise the
    // sink gets it in chunks. Both lambdas refer to locals of this attempt and are valid only
    // during the call.
    auto reply = get(ctx, req, [&](const http::StreamHead& head) -> http::BodySink {
      switch (head.status) {
        case 200:
          // Refused from the announced length, before a byte is read.
          if (head.content_length && *head.content_length > kMaxDownloadBytes) {
            too_large = true;
            return nullptr;
          }
          // A 200 carries the whole artifact even if a range was asked for. Without the
          // truncation, old bytes would remain behind a shorter new body.
          if (auto t = part.Truncate(0); !t) {
            write_err = t.error();
            next = Next::kRetry;
            return nullptr;
          }
          offset = 0;
          total = head.content_length;
          break;
        case 206: {
          auto range = detail::parseContentRange(head.headers.Get("Content-Range"));
          // A range that starts anywhere but at the end of the part file would leave a gap or
          // overwrite bytes already there.
          if (!range || static_cast<uint64_t>(range->first) != size) {
            head_err = core::Err(fmt::format("GET {}: invalid Content-Range for offset {}", url, size));
            next = Next::kRetry;
            return nullptr;
          }
          offset = size;
          // For a length of "*" the total stays unknown, and only the declared body length can be
          // checked later.
          if (range->complete) total = static_cast<uint64_t>(*range->complete);
          if (total && *total > kMaxDownloadBytes) {
            too_large = true;
            return nullptr;
          }
          break;
        }
        case 416: {
          auto complete = detail::parseUnsatisfiedContentRange(head.headers.Get("Content-Range"));
          if (complete && static_cast<uint64_t>(*complete) == size) {
            next = Next::kComplete;
          } else {
            head_err = core::Err(fmt::format("GET {}: cached offset is no longer valid", url));
            next = Next::kRemoveRetry;
          }
          return nullptr;
        }
        default:
          head_err = core::Err(fmt::format("GET {}: {}", url, StatusText(head.status)));
          // Timeouts, rate limits and server errors may pass, so they are retried. Another status,
          // such as 404, ends this URL, and the caller goes on to the next one.
          next = head.status == 408 || head.status == 429 || head.status >= 500 ? Next::kRetry : Next::kFail;
          return nullptr;
      }
      // A newly opened file is positioned at 0, so without the seek a partial reply would
      // overwrite the start of the cached bytes.
      if (::lseek(part.Fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        head_err = core::ErrnoErr(errno, "seek", part.Name());
        next = Next::kFail;
        return nullptr;
      }
      declared = head.content_length;
      next = Next::kWrite;
      return [&](std::string_view chunk) -> Result<void> {
        // Checked before writing and counted together with the cached bytes, so the file does not
        // outgrow the limit even if the server announced no length or a false one.
        if (offset + copied + chunk.size() > kMaxDownloadBytes) {
          too_large = true;
          return Fail(SizeLimitError());
        }
        if (auto w = part.Write(chunk); !w) {
          // Kept apart from the error of the request, so that the disk's failure is what gets
          // reported.
          write_err = w.error();
          return w;
        }
        copied += chunk.size();
        return Ok();
      };
    });

    if (next == Next::kWrite || !reply) {
      // Whatever arrived stays for the next attempt or run.
      if (auto s = part.Sync(); !s && !write_err) write_err = s.error();
    }
    // Tested before `reply`, because a sink that refuses a chunk may also fail the request, and
    // that must not count as a failure worth retrying.
    if (too_large) {
      (void)part.Close();
      RemovePart(cache);
      return Fail(SizeLimitError());
    }
    if (!reply) {
      // A cancelled context ends the download at once and does not use up the remaining attempts.
      if (auto done = ctx.Err()) return Fail(*done);
      last = write_err ? *write_err : reply.error();
      continue;
    }
    switch (next) {
      case Next::kFail:
        return Fail(*head_err);
      case Next::kComplete:
        return ReadCachedArtifact(part);
      case Next::kRemoveRetry:
        (void)part.Close();
        RemovePart(cache);
        last = *head_err;
        continue;
      case Next::kRetry:
        // The head callback sets one of the two whenever it chooses kRetry: `write_err` if
        // truncating failed, otherwise `head_err`.
        last = head_err ? *head_err : *write_err;
        continue;
      case Next::kWrite:
        break;
    }
    // Reached when the transfer itself succeeded but the sync failed.
    if (write_err) {
      last = *write_err;
      continue;
    }
    // The request allowed one byte more than the limit, so a body that was cut is certainly too
    // large.
    if (reply->body_cut) {
      (void)part.Close();
      RemovePart(cache);
      return Fail(SizeLimitError());
    }
    // The connection ended early. What arrived stays in the part file, and the next attempt
    // resumes after it.
    if (declared && copied != *declared) {
      last = core::Err(fmt::format("GET {}: unexpected EOF", url));
      continue;
    }
    // Catches a body that is complete by its own length but does not finish the artifact. With
    // 1000 bytes cached, 3000 received and a total of 5000, the file stands at 4000 and the next
    // attempt asks for the rest.
    if (total && offset + copied != *total) {
      last = core::Err(fmt::format("GET {}: received {} of {} bytes", url, offset + copied, *total));
      continue;
    }
    // Read back from the file and not collected from the chunks, since the bytes of earlier
    // attempts exist only there.
    return ReadCachedArtifact(part);
  }
  // Every path that goes on to another attempt sets `last`, so the general message below is left
  // for a loop that made no attempt.
  if (last) return Fail(*last);
  return Fail(core::Err("download did not complete after retries"));
}

}  // namespace

// A replaceable factory and not a fixed client. The options are built when it is called, not when
// the program starts.
core::Seam<http::StreamGet()> NewArtifactClient{[] { return http::NewCurlStreamGet(ArtifactClientOptions()); }};

// Sets limits for connecting, the TLS handshake and the wait for the reply's head. No time limit
// for the body is set here, since a large artifact on a slow line can take long.
http::CurlOptions ArtifactClientOptions() {
  return http::CurlOptions{
      .max_response_bytes = kMaxDownloadBytes,
      .connect_timeout = std::chrono::seconds(8),
      .tls_timeout = std::chrono::seconds(10),
      .header_timeout = std::chrono::seconds(20),
  };
}

// An Ed25519 public key is exactly 32 bytes. An empty text or one of another length is refused
// here, before any download is judged with it.
Result<ReleaseKey> PublicKey(std::string_view text) {
  auto bytes = core::Base64DecodeStrict(text);
  if (!bytes || bytes->size() != 32) {
    return Fail(domain::New(domain::kCodePlatform,
                            "this build has no usable release signing key, so it cannot verify an update")
                    .WithHint("released builds carry one; for a local build pass --pubkey explicitly"));
  }
  ReleaseKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The outer JSON holds two base64 strings, the manifest and its signature. Signature first, fields
// second: nothing inside the manifest is parsed until its bytes have verified.
Result<Manifest> VerifyRelease(const ReleaseKey& key, std::string_view raw) {
  auto outer = core::ParseJSON(raw);
  std::string manifest_b64, signature_b64;
  // Failures of parsing, type and fields are all put into `outer`, so that they share one message
  // below.
  if (outer && !outer->is_object()) outer = Fail(core::Err("not a JSON object"));
  if (outer) {
    core::JSONRecord r(*outer);
    r.String("manifest", manifest_b64);
    r.String("signature", signature_b64);
    if (auto ok = r.Result(); !ok) outer = Fail(ok.error());
  }
  if (!outer) return Fail(ChannelError("release manifest is malformed: " + outer.error().Message()));

  auto inner = core::Base64DecodeStrict(manifest_b64);
  if (!inner) return Fail(ChannelError("release manifest is not valid base64"));
  auto signature = core::Base64DecodeStrict(signature_b64);
  if (!signature) return Fail(ChannelError("release signature is not valid base64"));
  const auto* sig = reinterpret_cast<const uint8_t*>(signature->data());
  // The signature covers the decoded bytes exactly as sent. Parsing and writing the JSON again
  // could change spacing or key order and break the check.
  if (!zantheraclient::VerifyEd25519(key, *inner, std::span<const uint8_t>(sig, signature->size()))) {
    return Fail(
        domain::New(domain::kCodePlatform, "release manifest signature does not verify").WithHint(kDoNotRetryHint));
  }

  Manifest m;
  auto parsed = core::ParseJSON(*inner);
  if (parsed && !parsed->is_object()) parsed = Fail(core::Err("not a JSON object"));
  if (parsed) {
    core::JSONRecord r(*parsed);
    r.String("version", m.version);
    r.String("notes", m.notes);
    auto ok = r.Result();
    if (ok) {
      // A missing or null "sha256" is no decoding error; the map stays empty and is refused below
      // as incomplete. Values need only be strings here, as ArtifactCache checks the form of the
      // one digest it uses.
      if (auto d = parsed->find("sha256"); d != parsed->end() && !d->is_null()) {
        if (!d->is_object()) ok = Fail(core::Err("cannot decode sha256"));
        // `ok` is part of the condition so that a value that is not an object is never walked.
        for (auto it = d->begin(); ok && it != d->end(); ++it) {
          if (!it.value().is_string()) {
            ok = Fail(core::Err("cannot decode sha256"));
            break;
          }
          m.sha256[it.key()] = it.value().get<std::string>();
        }
      }
    }
    if (!ok) parsed = Fail(ok.error());
  }
  if (!parsed) return Fail(ChannelError("signed release manifest is malformed: " + parsed.error().Message()));
  // Without a version no versioned URL can be built, and without digests no artifact can be
  // accepted. Notes may be empty.
  if (m.version.empty() || m.sha256.empty()) return Fail(ChannelError("signed release manifest is incomplete"));
  return m;
}

// Hashes the complete bytes and compares the hex text with the manifest's entry. A name without an
// entry is an error, not a pass.
Result<void> VerifyArtifact(const Manifest& manifest, std::string_view name, std::string_view bytes) {
  auto it = manifest.sha256.find(std::string(name));
  if (it == manifest.sha256.end()) {
    return Fail(
        domain::Newf(domain::kCodeIncompatible, "release {} publishes no build for {}", manifest.version, name));
  }
  if (Sha256Hex(bytes) != it->second) {
    return Fail(domain::Newf(domain::kCodePlatform, "downloaded {} does not match the signed manifest", name)
                    .WithHint(kDoNotRetryHint));
  }
  return Ok();
}

// Returns the first manifest that verifies, in the order of `bases`. A server that cannot be
// reached or sends an invalid manifest only moves the search on to the next.
Result<FetchedManifest> FetchManifest(const core::Context& ctx, const http::HttpDoer& client, const ReleaseKey& key,
                                      const std::vector<std::string>& bases, const core::Output& warnings) {
  std::optional<core::Err> fetch_err, verify_err;
  for (const auto& raw : bases) {
    const std::string base = TrimBase(raw);
    auto body = FetchBytes(ctx, client, base + "/manifest.json");
    if (!body) {
      fetch_err = body.error();
      continue;
    }
    auto m = VerifyRelease(key, *body);
    if (!m) {
      verify_err = m.error();
      continue;
    }
    // Said only when an earlier server failed verification and a later one made up for it; servers
    // that were merely unreachable pass silently. `warnings` may be empty, so it is tested before
    // the call.
    if (verify_err && warnings) {
      (void)warnings("warning: a download server supplied invalid release metadata; using a verified backup\n");
    }
    return FetchedManifest{std::move(*m), base};
  }
  // A failed verification outweighs a failed fetch, even if the fetch failed later: it tells the
  // user more than "could not reach".
  if (verify_err) return Fail(*verify_err);
  // With no bases at all neither error is set, and the cause is the missing configuration.
  return Fail(DownloadError(fetch_err ? *fetch_err : core::Err("no download server is configured")));
}

Result<std::string> DownloadVerifiedArtifact(const core::Context& ctx, const Manifest& manifest,
                                             const std::string& name, const std::string& preferred,
                                             const core::Output& warnings, const std::vector<std::string>& bases) {
  // One part file serves all URLs, so a transfer that broke off at one server is continued at the
  // next. Whether the pieces fit together is decided by the digest over the whole.
  ZA_ASSIGN_OR_RETURN(Cache cache, ArtifactCache(manifest, name));
  const http::StreamGet get = NewArtifactClient();
  std::optional<core::Err> download_err, verify_err;
  for (const auto& url : detail::artifactURLs(preferred, bases, manifest.version, name)) {
    auto bytes = Download(ctx, get, cache, url);
    if (!bytes) RemoveIfEmpty(cache);
    if (!bytes) {
      if (auto done = ctx.Err()) return Fail(*done);
      // The limit ends the whole search, because every further server would be asked for the same
      // oversized file.
      if (bytes.error().Is(SizeLimitError())) return Fail(FinalSizeLimitError(manifest.version));
      download_err = bytes.error();
      continue;
    }
    auto checked = VerifyArtifact(manifest, name, *bytes);
    // Removed in either case. Verified bytes are already in memory, and wrong ones must not stay:
    // a complete but wrong file could be taken as finished at the next URL and fail again.
    RemovePart(cache);
    if (!checked) {
      verify_err = checked.error();
      continue;
    }
    if (verify_err && warnings) {
      (void)warnings("warning: a download server supplied a stale or invalid package; using a verified backup\n");
    }
    return std::move(*bytes);
  }
  if (verify_err) return Fail(*verify_err);
  return Fail(DownloadError(download_err ? *download_err : core::Err("no download server is configured")));
}

// Takes the version out of "zanthera version 1.2.3", with space around it allowed. The prefix has
// to match exactly.
Result<std::string> ParseZantheraVersionOutput(std::string_view output) {
  const std::string_view text = core::TrimSpace(output);
  constexpr std::string_view kPrefix = "zanthera version ";
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size()) {
    return Fail(core::Err("unexpected zanthera --version output " + core::Quote(text)));
  }
  const std::string_view rest = text.substr(kPrefix.size());
  // Space inside the rest means more words follow, so "1.2.3 extra" is refused and not shortened
  // to its first word.
  if (rest.find_first_of(" \t\r\n") != std::string_view::npos || !versioncheck::Valid(rest)) {
    return Fail(core::Err("invalid zanthera version " + core::Quote(rest)));
  }
  return std::string(rest);
}

namespace detail {

// Puts the preferred server first and lists all versioned paths before the plain ones. For servers
// A and B that gives A/cli/v/n, B/cli/v/n, A/n, B/n. A plain path does not say which release it
// holds, so it is the last resort and the digest has to decide.
std::vector<std::string> artifactURLs(const std::string& preferred, const std::vector<std::string>& bases,
                                      const std::string& version, const std::string& name) {
  std::vector<std::string> list;
  auto add = [&](const std::string& raw) {
    std::string b = TrimBase(raw);
    // An empty `preferred` is skipped, and a server named twice is asked once per path.
    if (b.empty() || std::find(list.begin(), list.end(), b) != list.end()) return;
    list.push_back(std::move(b));
  };
  add(preferred);
  for (const auto& b : bases) add(b);
  const std::string v = PathEscape(version), n = PathEscape(name);
  std::vector<std::string> urls;
  for (const auto& b : list) urls.push_back(b + "/cli/" + v + "/" + n);
  for (const auto& b : list) urls.push_back(b + "/" + n);
  return urls;
}

// Replaces everything outside letters, digits and "._-", so "a/b" becomes "a_b" and stays a single
// file name. Two names that become equal this way are still told apart by their digests.
// PruneUpdateCache recognises its files by the ".part" ending.
std::string partFileName(std::string_view name, std::string_view digest) {
  std::string safe;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    safe += ok ? c : '_';
  }
  return safe + "-" + std::string(digest) + ".part";
}

Result<std::string> cacheDirectory() {
  // Root working for another user keeps its cache in its own home: the
  // environment (HOME, XDG_CACHE_HOME, the override) may be the invoker's,
  // and a root-owned directory there would break the invoker's own updates.
  if (clientstatefile::Privileged() && clientstatefile::InvokingUID()) {
    // Takes the home directory from the user database. If that has no absolute path the update
    // fails, and does not fall back to the environment.
    auto self = clientstatefile::LookupUser(clientstatefile::EffectiveUID());
    if (!self || !self->home.starts_with("/")) {
      return Fail(core::Err("the user database records no home directory for this user"));
    }
    return core::CleanPath(self->home + "/.cache/zanthera/updates");
  }
  // The override wins over XDG_CACHE_HOME, and that over HOME. A variable set to nothing counts as
  // unset.
  if (auto own = core::Getenv("ZANTHERA_UPDATE_CACHE_DIR"); own && !own->empty()) return *own;
  if (auto xdg = core::Getenv("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    // A relative path would make the cache depend on the current directory, so it is an error and
    // not a reason to go on to HOME.
    if (!xdg->starts_with("/")) return Fail(core::Err("path in $XDG_CACHE_HOME is relative"));
    return *xdg + "/zanthera/updates";
  }
  auto home = core::Getenv("HOME");
  if (!home || home->empty()) return Fail(core::Err("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return *home + "/.cache/zanthera/updates";
}

// Reads "bytes 1000-4999/5000" as first 1000, last 4999 and complete 5000. Anything that departs
// from this form gives no value, which Download treats as an invalid reply.
std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash), complete = value.substr(slash + 1);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  if (!ParseInt64(range.substr(0, dash), r.first) || !ParseInt64(range.substr(dash + 1), r.last)) return std::nullopt;
  // `last` is included in the range, so first and last may be equal: that is one byte.
  if (r.first < 0 || r.last < r.first) return std::nullopt;
  if (complete != "*") {
    int64_t n = 0;
    // The last byte's number must lie below the length: 4999/5000 passes, 5000/5000 does not. For
    // "*" `complete` stays unset.
    if (!ParseInt64(complete, n) || n <= r.last) return std::nullopt;
    r.complete = n;
  }
  return r;
}

std::optional<int64_t> parseUnsatisfiedContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes */";
  if (!value.starts_with(kUnit)) return std::nullopt;
  int64_t n = 0;
  if (!ParseInt64(value.substr(kUnit.size()), n)) return std::nullopt;
  return n;
}

}  // namespace detail

}  // namespace zanthera::clientupdate
