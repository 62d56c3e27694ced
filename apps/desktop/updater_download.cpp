/*
 * Brings an update package into a cache file over HTTP, continues a partial file where it ended,
 * and checks finished bytes against a minisign signature. download repeats OneAttempt, and the
 * cache file is the state carried from one attempt to the next: its size decides which range is
 * asked for, while the head handler and the body sink write to it and may settle the outcome. Once
 * a transfer counts as whole, read_cached loads the file and download hands over the bytes still
 * unverified, so a caller has to pass them to verify_signature before using them. Old partial
 * files are pruned separately, on a detached thread.
 */
#include "apps/desktop/updater_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "apps/desktop/config.h"
#include "core/base64.h"
#include "core/env.h"
#include "core/hex.h"
#include "core/os_error.h"
#include "core/output.h"
#include "core/unique_fd.h"

namespace zanthera::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries per call of download, made back to back without a pause; an error marked final ends them
// sooner.
constexpr int kAttempts = 5;
constexpr std::string_view kUserAgent = "Zanthera-Desktop-Updater/1";
constexpr std::string_view kPlatform = "linux-x86_64";

DownloadError Fault(DownloadErrorKind kind, std::string detail) { return {kind, std::move(detail)}; }

std::string StatusText(int status) {
  std::string_view phrase = http::ReasonPhrase(status);
  return phrase.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, phrase);
}

// An unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> ParseU64(std::string_view s) {
  // One sign is dropped: "+5" reads as 5, while "+" alone and "++5" give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked because a wrapped value would pass for a small length:
    // 18446744073709551615 is accepted, 18446744073709551616 gives nullopt.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v)) return std::nullopt;
  }
  return v;
}

// A header value as the error texts show it: empty unless it is all tab
// and visible ASCII.
std::string PrintableHeader(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "";
  }
  return std::string(v);
}

// Keeps a header value readable inside an error text: a quote or backslash gains a backslash, a
// tab becomes \t, and byte 0x01 becomes \x01. Bytes from 0x80 up pass unchanged.
std::string QuoteEscaped(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Sticks at UINT64_MAX instead of wrapping, so a sum that overflows still compares as larger than
// the package cap.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// One attempt's outcome: the package, or an error that is retried or not.
struct Attempt {
  // Exactly one of package and error is set. download relies on this when it dereferences error
  // without testing it.
  std::optional<std::string> package;
  std::optional<DownloadError> error;
  bool retry = false;
};

Attempt Final(DownloadError e) { return {std::nullopt, std::move(e), false}; }
Attempt Retry(DownloadError e) { return {std::nullopt, std::move(e), true}; }

// Turns the result of read_cached into an outcome. A failure is final here, because the transfer
// is already over and another request would not mend a local read.
Attempt Done(std::expected<std::string, DownloadError> r) {
  if (!r) return Final(std::move(r.error()));
  return {std::move(*r), std::nullopt, false};
}

DownloadError CacheError(int err, std::string_view what) {
  return Fault(DownloadErrorKind::kCache, fmt::format("{}: {}", what, std::strerror(err)));
}

// Makes one request and decides from the status, the headers and the byte count whether the cache
// file now holds the package. It starts from the file's size on disk, so what an earlier attempt
// or an earlier run wrote is continued without any other record.
Attempt OneAttempt(const DownloadClient& c, const std::string& url, const std::string& path,
                   const ProgressFn& progress) {
  struct stat st {};
  std::uint64_t offset = 0;
  // A missing file is the normal fresh start and leaves offset at 0. Any other stat failure is
  // final, since the size to resume from is unknown.
  if (::stat(path.c_str(), &st) == 0) {
    offset = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return Final(CacheError(errno, "inspect " + path));
  }
  // A file already past the cap cannot become a valid package, so it is removed before any request
  // is made. A file of exactly the cap goes on.
  if (offset > kMaxUpdatePackageBytes) {
    discard(path);
    return Final(Fault(DownloadErrorKind::kTooLarge, ""));
  }

  http::StreamRequest req{.url = url};
  req.headers.Set("Accept", "application/octet-stream");
  req.headers.Set("User-Agent", std::string(kUserAgent));
  // An empty file is treated like a missing one and the whole package is requested. With 1000
  // bytes cached, the request asks for the bytes from 1000 on.
  if (offset > 0) req.range_first = offset;

  std::optional<Attempt> decided;  // set by the head handler or the sink
  bool complete = false;           // 416 confirmed the file as whole
  std::optional<std::uint64_t> total;
  std::uint64_t at = 0;  // bytes of the package in the file
  core::UniqueFd file;

  // Judges the answer before its body is read. Each return of nullptr is preceded by setting
  // decided or complete, which is how the code after the request learns why no body was taken.
  auto on_head = [&](const http::StreamHead& head) -> http::BodySink {
    const int s = head.status;
    if (s == 200) {
      // A 200 carries the package from its first byte even when a range was asked for, so counting
      // restarts at 0 and the cached part is dropped below.
      total = head.content_length;
      at = 0;
    } else if (s == 206) {
      const std::string value = PrintableHeader(head.headers.Get("Content-Range"));
      auto range = parse_content_range(value);
      if (!range) {
        decided = Retry(Fault(DownloadErrorKind::kInvalidResponse, "invalid Content-Range " + QuoteEscaped(value)));
        return nullptr;
      }
      // A part that starts elsewhere would overlap the cached bytes or leave a gap. With 1000
      // bytes cached, a part starting at 900 is refused and the file stays as it was.
      if (range->first != offset) {
        decided = Retry(Fault(DownloadErrorKind::kInvalidResponse,
                              fmt::format("Content-Range starts at {}, expected {}", range->first, offset)));
        return nullptr;
      }
      total = range->length;
      at = offset;
    } else if (s == 416) {
      std::string_view value = head.headers.Get("Content-Range");
      std::optional<std::uint64_t> length;
      if (value.starts_with("bytes */")) length = ParseU64(value.substr(8));
      if (length && *length == offset) {
        complete = true;
      } else {
        discard(path);
        decided = Retry(Fault(DownloadErrorKind::kInvalidResponse, "cached offset is no longer valid"));
      }
      return nullptr;
    } else if (s == 408 || s == 429 || (s >= 500 && s <= 599)) {
      // These statuses may pass with time, so they are retried, and the cached part is left alone
      // for the next attempt.
      decided = Retry(Fault(DownloadErrorKind::kNetwork, StatusText(s)));
      return nullptr;
    } else {
      decided = Final(Fault(DownloadErrorKind::kInvalidResponse, StatusText(s)));
      return nullptr;
    }
    // A package announced as larger than the cap is refused before a byte of
    // its body is read (a part of one already cached is of no use either).
    std::optional<std::uint64_t> announced = total;
    // A Content-Range may hide the full length behind "*". The cached bytes plus the length of
    // this part then stand in for it: 1000 cached and a Content-Length of 4000 announce 5000.
    if (!announced && s == 206 && head.content_length) announced = SaturatingAdd(offset, *head.content_length);
    if (announced && *announced > kMaxUpdatePackageBytes) {
      discard(path);
      decided = Final(Fault(DownloadErrorKind::kTooLarge, ""));
      return nullptr;
    }
    // Opened only after the answer is accepted, so a refused one creates no file. O_TRUNC is left
    // out because a 206 still needs the bytes already there.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      decided = Final(CacheError(errno, "open " + path));
      return nullptr;
    }
    file = core::UniqueFd(fd);
    // A 206 writes on from the end of the cached part. A 200 empties the file first, otherwise a
    // package shorter than the old content would keep a stale tail.
    const bool placed = s == 206 ? ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0 : ::ftruncate(fd, 0) == 0;
    if (!placed) {
      decided = Final(CacheError(errno, (s == 206 ? "seek " : "truncate ") + path));
      return nullptr;
    }
    // Reported before the first chunk, so a resumed transfer shows the cached bytes at once: 1000
    // of 5000 starts at 20 percent.
    if (progress) progress(update_progress(at, total));
    return [&](std::string_view chunk) -> core::Result<void> {
      // Tested before the write, so the file does not grow past the cap even when the server
      // announced no length or a wrong one.
      if (SaturatingAdd(at, chunk.size()) > kMaxUpdatePackageBytes) {
        file.Close();
        discard(path);
        decided = Final(Fault(DownloadErrorKind::kTooLarge, ""));
        return core::Fail(core::Err("update package exceeds 512 MiB"));
      }
      // decided holds the reason the caller will see; the error returned to the client serves to
      // stop the transfer.
      if (auto written = core::WriteAll(file.fd, chunk, path); !written) {
        decided = Final(Fault(DownloadErrorKind::kCache, written.error().Message()));
        return core::Fail(core::Err("cache write failed"));
      }
      // Advanced only after a successful write, so at matches the bytes placed in the file.
      at += chunk.size();
      if (progress) progress(update_progress(at, total));
      return {};
    };
  };

  auto r = c.get(core::Background(), req, on_head);
  if (file.fd >= 0) {
    // Closed by hand because close can report a write error that came late. release gives up
    // ownership first, so the destructor does not close the descriptor again.
    const int closed = ::close(file.release());
    if (closed != 0 && !decided) return Final(CacheError(errno, "flush " + path));
  }
  // The order matters: a sink that stops the transfer also leaves an error in r, and testing r
  // first would turn a final cache or size error into a retried network error.
  if (decided) return std::move(*decided);
  if (complete) return Done(read_cached(path));
  if (!r) return Retry(Fault(DownloadErrorKind::kNetwork, r.error().Message()));
  // A body can end early without an error from the client. With 2000 of 5000 bytes received, the
  // file is kept and the next attempt asks from 2000 on. Without a known total, an end without
  // error counts as complete.
  if (total && at != *total) {
    return Retry(Fault(DownloadErrorKind::kNetwork, fmt::format("received {} of {} bytes", at, *total)));
  }
  return Done(read_cached(path));
}

// ---- minisign ----

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  // True for the algorithm mark "ED", where the signature covers the BLAKE2b-512 digest of the
  // package; "Ed" signs the package bytes themselves.
  bool prehashed = false;
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global{};
};

// Splits on "\n" and drops one "\r" before it. A final newline adds no empty line, so "a\nb\n"
// gives two entries, which the exact line counts in ParseKey and ParseSignature depend on. The
// views point into text and must not outlive it.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The text of a base64 wrapper: canonical standard base64 of UTF-8 text.
std::optional<std::string> Unwrap(std::string_view b64) {
  auto text = core::Base64DecodeStrict(b64);
  if (!text || !ValidUTF8(*text)) return std::nullopt;
  return text;
}

// Copies exactly N bytes without looking at the length of from, so callers must have checked the
// decoded size beforehand.
template <size_t N>
void CopyInto(std::array<unsigned char, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

std::optional<MinisignKey> ParseKey(std::string_view text) {
  auto lines = Lines(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return std::nullopt;
  auto raw = core::Base64DecodeStrict(lines[1]);
  // The decoded key is 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key, 42 in all. The
  // exact size test is what makes the substr and copy calls below valid.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
  MinisignKey k;
  CopyInto(k.id, std::string_view(*raw).substr(2, 8));
  CopyInto(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

std::optional<MinisignSignature> ParseSignature(std::string_view text) {
  auto lines = Lines(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with("trusted comment: ")) {
    return std::nullopt;
  }
  auto raw = core::Base64DecodeStrict(lines[1]);
  auto global = core::Base64DecodeStrict(lines[3]);
  // The first blob is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all; the second
  // is a bare 64-byte signature.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::nullopt;
  MinisignSignature s;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    s.prehashed = true;
  } else if (alg != "Ed") {
    return std::nullopt;
  }
  CopyInto(s.id, std::string_view(*raw).substr(2, 8));
  CopyInto(s.signature, std::string_view(*raw).substr(10, 64));
  // Only the prefix is cut off. The rest is kept byte for byte because verify_signature feeds it
  // into the second signature check.
  s.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
  CopyInto(s.global, *global);
  return s;
}

// Passes no digest type, as OpenSSL requires for Ed25519, which takes the whole message in one
// call. A failed allocation or set-up gives false, just like a wrong signature.
bool Ed25519Verify(const std::array<unsigned char, 32>& key, std::string_view message,
                   const std::array<unsigned char, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return pk && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> Blake2b512(std::string_view data) {
  std::array<unsigned char, 64> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != out.size())
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

std::string Sha256Hex(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return core::HexEncode(out);
}

}  // namespace

std::string DownloadError::Text() const {
  switch (kind) {
    case DownloadErrorKind::kNetwork:
      return "network transfer failed: " + detail;
    case DownloadErrorKind::kInvalidResponse:
      return "download server response was invalid: " + detail;
    case DownloadErrorKind::kCache:
      return "update cache failed: " + detail;
    case DownloadErrorKind::kTooLarge:
      return "update package exceeds 512 MiB";
  }
  return detail;
}

DesktopUpdateProgress update_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  DesktopUpdateProgress p{downloaded, total, std::nullopt};
  if (total && *total > 0) {
    std::uint64_t product = 0;
    // The product saturates rather than wraps, and the result is held to 100. The division rounds
    // down: 4999 of 5000 gives 99, so 100 appears only once the total is reached.
    if (__builtin_mul_overflow(downloaded, std::uint64_t{100}, &product)) product = UINT64_MAX;
    p.percent = std::min<std::uint64_t>(product / *total, 100);
  }
  return p;
}

Json update_progress_json(const DesktopUpdateProgress& p) {
  Json j;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total ? Json(*p.total) : Json(nullptr);
  j["percent"] = p.percent ? Json(*p.percent) : Json(nullptr);
  return j;
}

bool update_dev_overrides_compiled() {
#ifdef ZANTHERA_DESKTOP_DEV_OVERRIDES
  return true;
#else
  return false;
#endif
}

std::optional<std::string> update_dev_override([[maybe_unused]] const char* name) {
#ifdef ZANTHERA_DESKTOP_DEV_OVERRIDES
  // A variable set to an empty text counts as unset, so the normal source is used.
  if (auto value = core::Getenv(name); value && !value->empty()) return value;
#endif
  return std::nullopt;
}

std::string update_ca_file() { return update_dev_override("ZANTHERA_DESKTOP_DEV_UPDATE_CA_FILE").value_or(""); }

std::string embedded_updater_configuration() { return std::string(EmbeddedProgramText("desktop.json")); }

std::string updater_configuration() {
  // A file that cannot be opened gives an empty text here, not the embedded configuration;
  // verify_signature then reports the configuration as invalid.
  if (auto file = update_dev_override("ZANTHERA_DESKTOP_DEV_UPDATER_CONFIG")) {
    std::ifstream in(*file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return embedded_updater_configuration();
}

std::expected<DownloadClient, DownloadError> client() {
  http::CurlOptions options;
  // Read through the seam rather than by calling update_ca_file, so a replacement made before this
  // call takes effect.
  options.ca_file = UpdateCAFile();
  options.connect_timeout = 10s;
  options.tls_timeout = 10s;
  options.header_timeout = 30s;
  options.read_gap = 30s;
  options.max_redirects = 5;
  return DownloadClient{http::NewCurlStreamGet(std::move(options))};
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash), length = value.substr(slash + 1);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseU64(range.substr(0, dash));
  auto last = ParseU64(range.substr(dash + 1));
  // Both ends are inclusive, so first may equal last: "bytes 0-0/1" is a valid one-byte part.
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange out{*first, std::nullopt};
  if (length != "*") {
    auto full = ParseU64(length);
    // The last position must lie inside the package: "bytes 1000-4999/5000" is accepted, "bytes
    // 1000-5000/5000" is not.
    if (!full || *full <= *last) return std::nullopt;
    out.length = *full;
  }
  return out;
}

std::expected<std::string, std::string> desktop_update_cache_dir() {
  std::string base;
  // A relative XDG_CACHE_HOME is passed over in favour of HOME, so the cache does not depend on
  // the working directory.
  if (auto cache = core::Getenv("XDG_CACHE_HOME"); cache && !cache->empty() && cache->front() == '/') {
    base = *cache;
  } else if (auto home = core::Getenv("HOME"); home && !home->empty()) {
    base = *home + "/.cache";
  } else {
    return std::unexpected(std::string("Zanthera could not locate its update cache"));
  }
  return base + "/com.zanthera.desktop/updates";
}

std::string desktop_update_cache_name(std::string_view version, std::string_view signature) {
  std::string name = "desktop-";
  for (char c : version) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    // Replacing other characters, "/" among them, keeps the name a single path component: "1.0/2"
    // becomes "1.0_2".
    name += keep ? c : '_';
  }
  // The signature's hash separates two offers of one version, so a part of one package is not
  // continued with bytes of another.
  return name + "-" + std::string(kPlatform) + "-" + Sha256Hex(signature) + ".part";
}

std::expected<std::string, std::string> desktop_update_cache_path(std::string_view version,
                                                                  std::string_view signature) {
  auto dir = desktop_update_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("update cache failed: " + ec.message());
  return *dir + "/" + desktop_update_cache_name(version, signature);
}

std::expected<std::string, DownloadError> download(const DownloadClient& c, const std::string& url,
                                                   const std::string& path, const ProgressFn& progress) {
  DownloadError last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Attempt a = OneAttempt(c, url, path, progress);
    if (a.package) return std::move(*a.package);
    // Overwritten on each failure, so the caller gets the error of the last attempt, not the
    // first.
    last = std::move(*a.error);
    if (!a.retry) break;
  }
  return std::unexpected(std::move(last));
}

std::expected<std::string, DownloadError> read_cached(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CacheError(errno, "read " + path));
  core::UniqueFd owned(fd);
  std::string out;
  struct stat st {};
  // Asks the open descriptor, so the size belongs to the very file that is read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(CacheError(errno, "read " + path));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxUpdatePackageBytes) return std::unexpected(Fault(DownloadErrorKind::kTooLarge, ""));
  // Read into one buffer of the file's size (and a byte more, to see it
  // grow), left unfilled until read: growing by doubling would hold up to
  // one and a half times the package while it copies.
  size_t have = 0;
  int read_error = 0;
  // For a file of 1000 bytes the room is 1001. If it stays at 1000, the next read returns 0 and
  // ends the loop; if the buffer fills up, the file has grown.
  size_t room = static_cast<size_t>(size) + 1;
  for (bool more = true; more;) {
    // The first have bytes survive each enlargement, so reading goes on behind them, and returning
    // have sets the string's length to what was really read.
    out.resize_and_overwrite(room, [&](char* buf, size_t n) {
      while (have < n) {
        const ssize_t got = ::read(fd, buf + have, n - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (got < 0) read_error = errno;
          more = false;
          break;
        }
        have += static_cast<size_t>(got);
      }
      return have;
    });
    if (more) {
      // The file grew while it was read.
      if (room > kMaxUpdatePackageBytes) break;
      room = std::min<size_t>(room * 2, kMaxUpdatePackageBytes + 1);
    }
  }
  if (read_error != 0) return std::unexpected(CacheError(read_error, "read " + path));
  if (have > kMaxUpdatePackageBytes) return std::unexpected(Fault(DownloadErrorKind::kTooLarge, ""));
  return out;
}

std::expected<void, std::string> verify_signature(std::string_view package, std::string_view signature) {
  // Parsed without exceptions, so malformed text arrives as a discarded value and becomes an error
  // text.
  const Json config = Json::parse(UpdaterConfiguration(), nullptr, false);
  if (config.is_discarded()) return std::unexpected(std::string("the embedded updater configuration is invalid"));
  const Json* pubkey = nullptr;
  // Each level is tested before it is entered, since indexing a constant object by an absent key
  // is not allowed.
  if (config.is_object() && config.contains("plugins") && config["plugins"].is_object() &&
      config["plugins"].contains("updater") && config["plugins"]["updater"].is_object() &&
      config["plugins"]["updater"].contains("pubkey")) {
    pubkey = &config["plugins"]["updater"]["pubkey"];
  }
  if (!pubkey || !pubkey->is_string())
    return std::unexpected(std::string("the embedded updater public key is missing"));
  std::optional<MinisignKey> key;
  if (auto text = Unwrap(pubkey->get<std::string>())) key = ParseKey(*text);
  if (!key) return std::unexpected(std::string("the embedded updater public key is invalid"));
  std::optional<MinisignSignature> sig;
  if (auto text = Unwrap(signature)) sig = ParseSignature(*text);
  if (!sig) return std::unexpected(std::string("the update signature is malformed"));

  const std::string failed = "the downloaded update signature did not verify";
  // Compared before any hashing, so a signature made with another key is refused without going
  // through the package.
  if (sig->id != key->id) return std::unexpected(failed);
  // Declared outside the branch because message is a view into it and is still needed by the check
  // below.
  std::optional<std::string> digest;
  std::string_view message = package;
  if (sig->prehashed) {
    digest = Blake2b512(package);
    if (!digest) return std::unexpected(failed);
    message = *digest;
  }
  if (!Ed25519Verify(key->key, message, sig->signature)) return std::unexpected(failed);
  // The trusted comment is signed together with the signature itself.
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global_message += sig->trusted_comment;
  // Both signatures must hold. Without this second check the trusted comment could be changed
  // while the package still verified.
  if (!Ed25519Verify(key->key, global_message, sig->global)) return std::unexpected(failed);
  return {};
}

void discard(const std::string& path) { (void)::unlink(path.c_str()); }

void prune_cache(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() != ".part") continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is judged by its own age. An entry that
    // has vanished meanwhile is skipped.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // 604800 seconds are 7 days, and a file aged exactly that stays. One dated in the future is
    // kept as well.
    if (modified < now && now - modified > std::chrono::seconds(604800)) (void)::unlink(entry.path().c_str());
  }
}

void schedule_update_download_cache_cleanup() {
  auto dir = desktop_update_cache_dir();
  if (!dir) return;
  try {
    // The directory is copied into the thread, which is detached and may outlive this call.
    std::thread([dir = *dir] { prune_cache(dir, std::chrono::system_clock::now()); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the stale files wait for the next start.
  }
}

}  // namespace zanthera::desktop
