/*
 * Implements the parts of the handler interface that need no particular transport. ReadAhead
 * drains the connection's body into a BufferedBody and puts that in its place, so the handler's
 * later reads come from memory. WriteFile and Error send through the writer's virtual methods, and
 * Query decodes names and values with Unescape.
 */
#include "platform/httpserver/handler.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/beast/http/status.hpp>

#include "core/os_error.h"
#include "platform/net/errors.h"

namespace zanthera::httpserver {

const core::Err& BodyTooLarge() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed.
  static const core::Err& e = *new core::Err("http: request body too large");
  return e;
}

std::string Request::PathValue(const std::string& name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    // Names are compared after decoding, so "a%62=1" answers a query for "ab"; a name with a
    // malformed escape is passed over.
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = Unescape(pair.substr(eq + 1), true);
    // A malformed value does not end the search: "a=%zz&a=1" gives "1".
    if (value) return value;
  }
  return std::nullopt;
}

asio::awaitable<core::Result<void>> ResponseWriter::WriteFile(int fd, int64_t offset, int64_t n,
                                                              std::span<char> scratch) {
  // With no room, pread would return 0 and look like an early end of the file.
  if (scratch.empty()) co_return core::Fail("write file: empty buffer");
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(scratch.size())));
    ssize_t got = ::pread(fd, scratch.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) co_return core::Fail(core::ErrnoErr(errno, "read"));
    if (got == 0) co_return core::Fail(net::UnexpectedEndOfStream());
    auto w = co_await Write(scratch.first(static_cast<size_t>(got)));
    if (!w) co_return w;
    // A short read is normal: with 10 bytes wanted and 6 read, the next round asks for 4 at offset
    // + 6.
    offset += got;
    n -= got;
  }
  co_return core::Ok();
}

asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for the intended body would not fit this text.
  w.Head().Del("Content-Length");
  w.Head().Set("Content-Type", "text/plain; charset=utf-8");
  w.Head().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)co_await w.WriteText(body);  // the connection's failure ends the exchange anyway
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (s == "<unknown-status>") return {};
  return {s.data(), s.size()};
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%41" passes, "%4" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the digits, so decoded text is not decoded again: "%2541" becomes "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

asio::awaitable<core::Result<size_t>> BufferedBody::Read(std::span<char> buf) {
  if (buf.empty()) co_return core::Fail("read: empty buffer");
  const size_t left = data_.size() - pos_;
  // Checked before the limit, so a body of exactly the allowed size ends normally. A stored
  // failure shows only after the bytes that came, and again on each later read.
  if (left == 0) {
    if (failed_) co_return core::Fail(*failed_);
    co_return size_t{0};
  }
  if (limit_ == 0) co_return core::Fail(BodyTooLarge());
  size_t n = std::min(buf.size(), left);
  if (limit_ >= 0) n = std::min<size_t>(n, static_cast<size_t>(limit_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  if (limit_ >= 0) limit_ -= static_cast<int64_t>(n);
  co_return n;
}

// A negative `max` becomes 0, as -1 would mean no limit.
void BufferedBody::SetLimit(int64_t max) { limit_ = std::max<int64_t>(max, 0); }

asio::awaitable<void> ReadAhead(Request& r, BufferedBody& into, int64_t max,
                                std::chrono::steady_clock::time_point deadline) {
  r.body->SetLimit(max);
  r.body->SetDeadline(deadline);
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      // The bytes read so far stay in `into`.
      into.failed_ = n.error();
      break;
    }
    if (*n == 0) break;
    into.data_.append(buf.data(), *n);
  }
  // From here the request refers to `into`, which must outlive its use.
  r.body = &into;
}

}  // namespace zanthera::httpserver
