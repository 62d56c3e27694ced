#pragma once
// ServeContent: a body served the way RFC 9110 serves a resource: byte
// ranges (one range: 206 and Content-Range; several: multipart/byteranges,
// overlapping and adjacent ones joined, in ascending order, more than 32
// parts answered with the whole body; none satisfiable: 416), the conditional requests If-Match, If-None-Match
// (304 for GET and HEAD), If-Modified-Since, If-Unmodified-Since (412) and
// If-Range, Last-Modified, Accept-Ranges, and the Content-Type from the
// name's extension, else from the first 512 bytes.
//
//   w.Head().Set("ETag", "\"" + version + "\"");
//   co_await httpserver::ServeContent(w, req, "report.pdf", mtime, size,
//       [&](int64_t off, std::span<char> buf) -> asio::awaitable<core::Result<size_t>> { ... });
//
// The content is read only through `read`, piece by piece as the reply goes
// out, so its owner may check each read (and a slow peer slows the reads).
// A failing read ends the reply short, and the connection closes.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpserver/handler.h"

namespace zanthera::httpserver {

// Reads up to buf.size() bytes at `offset`; 0 only at the end.
using ReadAt = std::function<asio::awaitable<core::Result<size_t>>(int64_t offset, std::span<char> buf)>;

// `modtime`: seconds since the epoch, or nothing when unknown.
asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                   std::optional<std::time_t> modtime, int64_t size, ReadAt read);

// A regular file served by the connection's own task: no hop to another
// thread for its bytes, which go out in pieces of at most 1 MiB. When set,
// `allowed` (which may block: it runs on the blocking pool) is asked
// for the first piece and then for every `pieces_per_check`-th, so that
// its owner can stop a reply whose right to the file ended; false cuts the
// reply (Abort) before the piece it was asked for. Each ask after the
// first starts once the gate before it passed and runs while the pieces
// in between go out, so that the bytes never wait for it (a refusal thus
// stops the reply within two gates of it); every ask ends before
// ServeFile returns. A file that turns out shorter than `size` cuts the
// reply too.
struct FileBody {
  int fd = -1;  // open for reading; read by offset only, its position untouched
  std::function<bool()> allowed;
  int pieces_per_check = 1;  // 1 or more
};

// ServeContent for a file: the same ranges, conditions and types, the
// body read in large pieces (or sent by the kernel, ResponseWriter::WriteFile).
asio::awaitable<void> ServeFile(ResponseWriter& w, const Request& r, std::string_view name,
                                std::optional<std::time_t> modtime, int64_t size, FileBody file);

// The media type of a file name's extension ("text/html; charset=utf-8"),
// "" when unknown.
std::string TypeByExtension(std::string_view name);

// The media type that the first bytes of a body show (at most 512 are
// looked at): a few known signatures, "text/plain; charset=utf-8" for
// text, else "application/octet-stream".
std::string DetectContentType(std::string_view data);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and its parse, which also
// takes the two obsolete forms.
std::string FormatHTTPDate(std::time_t t);
std::optional<std::time_t> ParseHTTPDate(std::string_view s);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// The ranges of a Range header against a body of `size` bytes: nothing for
// an empty header (and for a suffix range of an empty body, which only the
// whole body answers); "invalid range" for a malformed one;
// "invalid range: failed to overlap" when no range overlaps the body (a
// suffix of zero bytes overlaps nothing).
core::Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace zanthera::httpserver
