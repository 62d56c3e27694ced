#pragma once
// The handler interface of the program's HTTP servers: a request head with a
// streamed body, and a response writer with a streamed body. Nothing of the
// HTTP/1.1 parser shows here, so any transport that yields requests (an
// HTTP/1.1 connection, a stream of an HTTP/2 connection) can feed the same
// handlers.
//
//   httpserver::Handler hello = [](httpserver::Request& r, httpserver::ResponseWriter& w)
//       -> asio::awaitable<void> {
//     w.Head().Set("Content-Type", "text/plain");
//     (void)co_await w.WriteText("hello\n");        // status 200, head sent with the first bytes
//   };
//
// A handler runs on the connection's executor and must not block it: work
// that blocks (a database, a file being hashed) goes through Offload
// (blocking.h). Request and ResponseWriter live until the handler returns;
// both belong to the handler's coroutine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/httpserver/header.h"

namespace zanthera::httpserver {

namespace asio = boost::asio;

// "http: request body too large": a body read past the limit its handler
// set. The connection is closed after the reply.
const core::Err& BodyTooLarge();

// A request's body, read as it arrives.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads at least one byte into `buf` (not empty); 0 at the end of the
  // body. Past the limit: BodyTooLarge(). A connection that fails or ends
  // inside the body: its error (net::UnexpectedEndOfStream() for an early
  // end).
  virtual asio::awaitable<core::Result<size_t>> Read(std::span<char> buf) = 0;
  // Refuses to read more than `max` bytes of the body from now on (a body
  // declared longer fails at its first read).
  virtual void SetLimit(int64_t max) = 0;
  // Every later read must end by `deadline` (a total, not an idle limit),
  // else it fails with net::Timeout() and the connection closes after the
  // reply. For small bodies read before any work is committed to them.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

struct Request {
  std::string method;  // "GET"
  std::string target;  // as sent: "/v1/list?path=a%20b"
  std::string path;    // the target's path, percent-escapes kept
  std::string query;   // after "?", escapes kept; "" without one
  int version = 11;    // 10, 11, or 20 for HTTP/2
  Header header;
  int64_t content_length = 0;  // -1 for a chunked body
  std::string remote_addr;
  // The request came over TLS.
  bool tls = false;
  // Ends when the connection closes or the server stops.
  core::Context ctx;
  // Values of the route pattern's {name} segments, unescaped.
  std::map<std::string, std::string> path_values;
  asio::any_io_executor executor;
  RequestBody* body = nullptr;

  std::string PathValue(const std::string& name) const;
  // The first value of query parameter `name` (unescaped, "+" as a space),
  // or nothing when it is absent.
  std::optional<std::string> Query(std::string_view name) const;
};

// The reply to one request. The head goes out with the first body bytes, at
// Flush, or when the handler returns; a body whose length the handler did
// not set in "Content-Length" is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header fields; changes after the head went out are ignored.
  virtual Header& Head() = 0;
  // Sets the status (once; later calls are ignored). 200 unless called.
  virtual void WriteHeader(int status) = 0;
  // Sends `data` as the next body bytes; returns once the connection took
  // them (so a slow reader slows the handler). A HEAD request's body is
  // dropped. Failures: the connection's.
  virtual asio::awaitable<core::Result<void>> Write(std::span<const char> data) = 0;
  asio::awaitable<core::Result<void>> WriteText(std::string_view s) {
    return Write(std::span<const char>(s.data(), s.size()));
  }
  // Sends `n` bytes of the open file `fd` from `offset` as the next body
  // bytes, as Write would. HTTP/1.1 over a plain kernel socket hands them
  // to the kernel (sendfile) when nothing frames them (a declared length);
  // every other reply reads them into `scratch` (not empty) a piece at a
  // time, on the caller's task, and writes them. A file that ends before
  // offset + n fails with net::UnexpectedEndOfStream(); others as Write.
  virtual asio::awaitable<core::Result<void>> WriteFile(int fd, int64_t offset, int64_t n, std::span<char> scratch);
  // Sends the head now.
  virtual asio::awaitable<core::Result<void>> Flush() = 0;
  // True once the head went out.
  virtual bool Sent() const = 0;
  // Closes the connection after this reply.
  virtual void CloseAfter() = 0;
  // Cuts the reply: the connection closes without the rest of the body (no
  // last chunk), so the peer sees an incomplete reply, never a short one
  // that looks whole. For a body that failed after its head went out.
  virtual void Abort() = 0;
};

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

// A request body read ahead into memory, so that work that must not wait
// on a slow sender (a slot of a gate, a lock) starts only once the whole
// request is here. Filled by ReadAhead; reads give its bytes, then the end
// or the failure that ended the reading (BodyTooLarge(), net::Timeout(),
// the connection's). Not thread-safe; lives as long as the request.
class BufferedBody final : public RequestBody {
 public:
  asio::awaitable<core::Result<size_t>> Read(std::span<char> buf) override;
  void SetLimit(int64_t max) override;
  // Everything is here already: nothing to wait for.
  void SetDeadline(std::chrono::steady_clock::time_point) override {}

 private:
  friend asio::awaitable<void> ReadAhead(Request& r, BufferedBody& into, int64_t max,
                                         std::chrono::steady_clock::time_point deadline);
  std::string data_;
  size_t pos_ = 0;
  int64_t limit_ = -1;  // bytes still allowed from pos_; -1: no limit
  std::optional<core::Err> failed_;
};

// Reads the rest of `r`'s body, at most `max` bytes and by `deadline`, into
// `into`, and points r.body at it. A body over `max` or late leaves the
// failure for the handler's reads to find, after the bytes that came (the
// connection is closed after the reply, as for any broken body).
asio::awaitable<void> ReadAhead(Request& r, BufferedBody& into, int64_t max,
                                std::chrono::steady_clock::time_point deadline);

// A plain-text reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and `text` followed by a
// line end.
asio::awaitable<void> Error(ResponseWriter& w, std::string_view text, int status);

// The reason phrase of `status` ("Not Found"), "" for an unknown one.
std::string_view StatusText(int status);

// Percent-escapes of `s` decoded ("+" stays unless `plus_is_space`);
// nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace zanthera::httpserver
