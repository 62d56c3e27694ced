#include "platform/httpserver/content.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/format.h"
#include "core/hex.h"
#include "core/os_error.h"
#include "platform/httpserver/blocking.h"

namespace zanthera::httpserver {

namespace {

// Each read of the content may be a hop to another thread and back (a
// blocking read taken off the connection's executor): a large piece makes it
// a few per MiB.
constexpr size_t kPiece = 1 << 20;
// A file the connection reads itself goes out in pieces of kFilePiece,
// each first passed by its owner's check; what is not handed to the kernel
// is read kFileScratch at a time.
constexpr int64_t kFilePiece = 1 << 20;
constexpr size_t kFileScratch = 256 << 10;
constexpr size_t kSniffLen = 512;
// The most parts a multipart reply has; more ranges are answered with the
// whole body.
constexpr size_t kMaxRanges = 32;

enum class Cond { kNone, kTrue, kFalse };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the start of `s` ("\"x\"" or "W/\"x\""), and the rest.
bool ScanETag(std::string_view s, std::string_view& tag, std::string_view& rest) {
  s = Trim(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (size_t i = start + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      tag = s.substr(0, i + 1);
      rest = s.substr(i + 1);
      return true;
    }
    if (c != 0x21 && (c < 0x23 || c > 0x7e) && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return false;
}

bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

std::string_view Opaque(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }
bool WeakMatch(std::string_view a, std::string_view b) { return Opaque(a) == Opaque(b); }

// Walks an If-Match / If-None-Match list: kTrue when `match` holds for one
// of its tags (or for "*"), kFalse when none does, kNone without a header.
template <class M>
Cond MatchList(std::string_view header, std::string_view etag, M match) {
  if (Trim(header).empty()) return Cond::kNone;
  std::string_view s = header;
  for (;;) {
    s = Trim(s);
    if (s.empty()) break;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') return Cond::kTrue;
    std::string_view tag, rest;
    if (!ScanETag(s, tag, rest)) break;
    if (match(tag, etag)) return Cond::kTrue;
    s = rest;
  }
  return Cond::kFalse;
}

bool GetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond IfUnmodifiedSince(const Request& r, std::optional<std::time_t> mod) {
  std::string h = r.header.Get("If-Unmodified-Since");
  if (h.empty() || !mod) return Cond::kNone;
  auto t = ParseHTTPDate(h);
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond IfModifiedSince(const Request& r, std::optional<std::time_t> mod) {
  if (!GetOrHead(r)) return Cond::kNone;
  std::string h = r.header.Get("If-Modified-Since");
  if (h.empty() || !mod) return Cond::kNone;
  auto t = ParseHTTPDate(h);
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(const Request& r, std::string_view etag, std::optional<std::time_t> mod) {
  if (!GetOrHead(r)) return Cond::kNone;
  std::string h = r.header.Get("If-Range");
  if (h.empty()) return Cond::kNone;
  std::string_view tag, rest;
  if (ScanETag(h, tag, rest)) return StrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  if (!mod) return Cond::kFalse;
  auto t = ParseHTTPDate(h);
  return t && *t == *mod ? Cond::kTrue : Cond::kFalse;
}

asio::awaitable<void> NotModified(ResponseWriter& w) {
  w.Head().Del("Content-Type");
  w.Head().Del("Content-Length");
  w.Head().Del("Content-Encoding");
  if (w.Head().Has("ETag")) w.Head().Del("Last-Modified");
  w.WriteHeader(304);
  co_return;
}

// Sends `length` bytes from `start`; false when a read or the connection
// failed (the reply is then short and the connection closes).
// Where a reply's bytes come from: the owner's reads, or a file the
// connection's task reads (or hands to the kernel) itself.
struct Source {
  const ReadAt* read = nullptr;
  const FileBody* file = nullptr;
};

asio::awaitable<bool> CopyFile(ResponseWriter& w, const FileBody& file, int64_t start, int64_t length,
                               std::vector<char>& buf) {
  // The ask under way and the pieces still to go before the one it gates.
  // The first gates the first piece; each later one starts as soon as the
  // one before it passed its piece, so that the pool has the pieces in
  // between to answer and the send loop does not wait (nor move to
  // another thread) for it.
  std::optional<PendingAnswer> ask;
  int to_gate = 0;
  // An empty body has no piece to gate, and an ask nothing awaits would
  // outlive the reply.
  if (file.allowed && length > 0) ask = PendingAnswer::Start(file.allowed);
  const int per_check = std::max(file.pieces_per_check, 1);
  while (length > 0) {
    const int64_t piece = std::min<int64_t>(length, kFilePiece);
    if (ask && to_gate == 0) {
      const bool ok = co_await std::exchange(ask, std::nullopt)->Answer();
      if (!ok) {
        w.Abort();
        co_return false;
      }
      // The next gate's ask, when the body reaches that piece.
      if (length > per_check * kFilePiece) {
        ask = PendingAnswer::Start(file.allowed);
        to_gate = per_check;
      }
    }
    auto wr = co_await w.WriteFile(file.fd, start, piece, buf);
    if (!wr) {
      // The ask under way ends before the reply does (its owner's state
      // must outlive it).
      if (ask) (void)co_await std::exchange(ask, std::nullopt)->Answer();
      // A file cut short (or failing) must not end as a whole reply.
      w.Abort();
      co_return false;
    }
    --to_gate;
    start += piece;
    length -= piece;
  }
  co_return true;
}

asio::awaitable<bool> Copy(ResponseWriter& w, const Source& src, int64_t start, int64_t length,
                           std::vector<char>& buf) {
  if (src.file != nullptr) co_return co_await CopyFile(w, *src.file, start, length, buf);
  const ReadAt& read = *src.read;
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = co_await read(start, std::span(buf.data(), want));
    if (!n || *n == 0) {
      w.CloseAfter();
      co_return false;
    }
    auto wr = co_await w.Write(std::span<const char>(buf.data(), *n));
    if (!wr) co_return false;
    start += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  co_return true;
}

// Up to buf.size() bytes at `offset`, from the owner's reads or the file.
asio::awaitable<core::Result<size_t>> ReadSome(const Source& src, int64_t offset, std::span<char> buf) {
  if (src.read != nullptr) co_return co_await (*src.read)(offset, buf);
  for (;;) {
    ssize_t n = ::pread(src.file->fd, buf.data(), buf.size(), offset);
    if (n >= 0) co_return static_cast<size_t>(n);
    if (errno != EINTR) co_return core::Fail(core::ErrnoErr(errno, "read"));
  }
}

std::string Boundary() {
  std::array<unsigned char, 30> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return "3d6b6a416f9b5ff2f5ad0c1ae1f0d2d9c0e5e1c1";  // a fixed boundary only when the source fails
  }
  return core::HexEncode(std::span<const uint8_t>(b.data(), b.size()));
}

// Sorts `ranges` by start and joins those that overlap or touch.
void MergeRanges(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  size_t out = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& last = ranges[out];
    const ByteRange& r = ranges[i];
    if (r.start <= last.start + last.length) {
      last.length = std::max(last.length, r.start + r.length - last.start);
    } else {
      ranges[++out] = r;
    }
  }
  ranges.resize(out + 1);
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

core::Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  static const core::Err& invalid = *new core::Err("invalid range");
  static const core::Err& no_overlap = *new core::Err("invalid range: failed to overlap");
  if (!s.starts_with("bytes=")) return core::Fail(invalid);
  s.remove_prefix(6);
  bool missed = false;
  bool whole = false;  // a range only the whole body answers
  for (;;) {
    size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return core::Fail(invalid);
      std::string_view a = Trim(ra.substr(0, dash)), b = Trim(ra.substr(dash + 1));
      ByteRange r;
      int64_t i = 0;
      if (a.empty()) {
        if (!ParseInt(b, i)) return core::Fail(invalid);
        // A suffix of no bytes selects nothing. One of an empty body is
        // satisfiable but has no bytes to name: the whole (empty) body
        // answers it.
        if (i == 0) {
          missed = true;
          goto next;
        }
        if (size == 0) {
          whole = true;
          goto next;
        }
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        if (!ParseInt(a, i)) return core::Fail(invalid);
        if (i >= size) {
          missed = true;
          goto next;
        }
        r.start = i;
        if (b.empty()) {
          r.length = size - r.start;
        } else {
          if (!ParseInt(b, i) || r.start > i) return core::Fail(invalid);
          if (i >= size) i = size - 1;
          r.length = i - r.start + 1;
        }
      }
      out.push_back(r);
    }
  next:
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (missed && out.empty() && !whole) return core::Fail(no_overlap);
  return out;
}

namespace {

asio::awaitable<void> Serve(ResponseWriter& w, const Request& r, std::string_view name,
                            std::optional<std::time_t> modtime, int64_t size, Source src) {
  if (modtime && *modtime != 0) w.Head().Set("Last-Modified", FormatHTTPDate(*modtime));
  const std::string etag = w.Head().Get("ETag");

  // Conditions, in the order RFC 9110 gives them.
  Cond c = MatchList(r.header.Get("If-Match"), etag, StrongMatch);
  if (c == Cond::kNone) c = IfUnmodifiedSince(r, modtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    co_return;
  }
  Cond none = MatchList(r.header.Get("If-None-Match"), etag, WeakMatch);
  if (none == Cond::kTrue) {
    if (GetOrHead(r)) {
      co_await NotModified(w);
    } else {
      w.WriteHeader(412);
    }
    co_return;
  }
  if (none == Cond::kNone && IfModifiedSince(r, modtime) == Cond::kFalse) {
    co_await NotModified(w);
    co_return;
  }
  std::string range = r.header.Get("Range");
  if (!range.empty() && IfRange(r, etag, modtime) == Cond::kFalse) range.clear();
  if (!GetOrHead(r)) range.clear();

  std::vector<char> buf(
      static_cast<size_t>(std::clamp<int64_t>(size, kSniffLen, src.file != nullptr ? kFileScratch : kPiece)));
  std::string ctype = w.Head().Get("Content-Type");
  if (ctype.empty()) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      size_t got = 0;
      while (got < kSniffLen && static_cast<int64_t>(got) < size) {
        auto n = co_await ReadSome(src, static_cast<int64_t>(got), std::span(buf.data() + got, kSniffLen - got));
        if (!n) {
          co_await Error(w, "seeker can't seek", 500);
          co_return;
        }
        if (*n == 0) break;
        got += *n;
      }
      ctype = DetectContentType(std::string_view(buf.data(), got));
    }
    w.Head().Set("Content-Type", ctype);
  }

  auto ranges = ParseRange(range, size);
  if (!ranges) {
    if (ranges.error().Message() != "invalid range") w.Head().Set("Content-Range", fmt::format("bytes */{}", size));
    co_await Error(w, ranges.error().Message(), 416);
    co_return;
  }
  int64_t sum = 0;
  for (const auto& rr : *ranges) sum += rr.length;
  if (sum > size) ranges->clear();  // asking for more than the whole: send the whole
  // Each part costs a read of its own (a hop off the connection and the
  // owner's check): overlapping and adjacent ranges are sent as one, and
  // past kMaxRanges parts the whole body goes out instead.
  MergeRanges(*ranges);
  if (ranges->size() > kMaxRanges) ranges->clear();

  w.Head().Set("Accept-Ranges", "bytes");
  if (ranges->size() == 1) {
    const ByteRange& one = ranges->front();
    w.Head().Set("Content-Range", fmt::format("bytes {}-{}/{}", one.start, one.start + one.length - 1, size));
    w.Head().Set("Content-Length", std::to_string(one.length));
    w.WriteHeader(206);
    if (r.method != "HEAD") (void)co_await Copy(w, src, one.start, one.length, buf);
    co_return;
  }
  if (ranges->size() > 1) {
    const std::string boundary = Boundary();
    std::vector<std::string> heads;
    int64_t total = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& rr = (*ranges)[i];
      heads.push_back(fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                  i == 0 ? "" : "\r\n", boundary, rr.start, rr.start + rr.length - 1, size, ctype));
      total += static_cast<int64_t>(heads.back().size()) + rr.length;
    }
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += static_cast<int64_t>(tail.size());
    w.Head().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Head().Set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (r.method == "HEAD") co_return;
    for (size_t i = 0; i < ranges->size(); ++i) {
      if (!co_await w.WriteText(heads[i])) co_return;
      if (!co_await Copy(w, src, (*ranges)[i].start, (*ranges)[i].length, buf)) co_return;
    }
    (void)co_await w.WriteText(tail);  // a failed connection closes anyway
    co_return;
  }
  w.Head().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)co_await Copy(w, src, 0, size, buf);
}

}  // namespace

asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                   std::optional<std::time_t> modtime, int64_t size, ReadAt read) {
  co_await Serve(w, r, name, modtime, size, Source{.read = &read});
}

asio::awaitable<void> ServeFile(ResponseWriter& w, const Request& r, std::string_view name,
                                std::optional<std::time_t> modtime, int64_t size, FileBody file) {
  co_await Serve(w, r, name, modtime, size, Source{.file = &file});
}

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return {};
  std::string ext(name.substr(dot));
  ext = core::ToLowerASCII(ext);
  static const std::map<std::string, std::string> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string() : it->second;
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  struct Sig {
    std::string_view prefix;
    const char* type;
  };
  static constexpr Sig kSigs[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x1f\x8b\x08", 3), "application/x-gzip"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\0asm", 4), "application/wasm"},
  };
  for (const auto& s : kSigs) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // Markup, after leading white space.
  std::string_view t = data;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) {
    t.remove_prefix(1);
  }
  auto starts_ci = [&](std::string_view p) {
    if (t.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (core::ToLowerASCII(t[i]) != p[i]) return false;
    }
    return true;
  };
  for (std::string_view p : {"<!doctype html", "<html", "<head", "<script", "<body", "<iframe", "<h1", "<div", "<table",
                             "<a", "<style", "<title", "<b", "<p", "<br", "<!--"}) {
    if (starts_ci(p) && (t.size() == p.size() || t[p.size()] == ' ' || t[p.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (starts_ci("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zanthera::httpserver
