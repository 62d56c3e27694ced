#pragma once
// A streaming HTTP/1.1 client over connections its owner opens (an SSH
// session's standard streams, one end of a socket pair), on Beast's parser.
// Bodies stream both ways, so a reply of gigabytes never sits in memory.
//
//   httpclient::Client c([&](const core::Context& ctx) { return OpenConn(ctx); });
//   httpclient::Request req{.method = "GET", .target = "/v1/read?path=a"};
//   ZA_ASSIGN_OR_RETURN(auto res, c.Do(ctx, std::move(req), {.header_timeout = 180s, .progress_timeout = 300s}));
//   res->status;                    // 206
//   auto n = res->Read(buf);        // body bytes, 0 at its end
//   res->Close();                   // the connection is kept for the next request
//
// One connection at a time: a request waits (within its Context) until the
// reply before it was closed. A connection is kept between exchanges while
// both sides allow it, and dropped after any failure.
//
// Thread-safety: Client's methods are thread-safe; a Response has one owner
// and must be closed before the Client ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "packages/core/context.h"
#include "packages/core/err.h"
#include "platform/httpclient/conn.h"
#include "platform/httpserver/header.h"

namespace zanthera::httpclient {

using httpserver::Header;

// Opens a new connection.
using Dialer = std::function<core::Result<std::unique_ptr<Conn>>(const core::Context& ctx)>;

// The source of a request body: fills up to buf.size() bytes, 0 at its end.
using BodySource = std::function<core::Result<size_t>(std::span<char> buf)>;

struct Request {
  std::string method;
  std::string target;  // origin form: "/v1/list?path=a"
  std::string host = "worker";
  Header header;
  BodySource body;              // empty: no body
  int64_t content_length = -1;  // with a body: its length, or -1 to send it chunked
};

struct Timeouts {
  // Zero: none. The reply's head must arrive within header_timeout of the
  // request's end; the whole exchange, reading the body included, must end
  // within exchange_timeout; each read or write of a body must move bytes
  // within progress_timeout.
  std::chrono::nanoseconds header_timeout{0};
  std::chrono::nanoseconds exchange_timeout{0};
  std::chrono::nanoseconds progress_timeout{0};
};

// The failures of the three limits.
const core::Err& HeaderTimeout();    // "timeout awaiting response headers"
const core::Err& ExchangeTimeout();  // "request timed out"
const core::Err& ProgressTimeout();  // "transfer stalled: no progress within the time limit"

class Client;

class Response {
 public:
  ~Response();  // Close()
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status = 0;
  std::string reason;  // as the status line gave it
  Header header;

  // Reads body bytes; 0 at the end of the body. Fails with the connection's
  // error, a time-out above, or the caller's context's error.
  core::Result<size_t> Read(std::span<char> buf);
  // Ends the exchange: a body read to its end leaves the connection for the
  // next request, anything else closes it. Idempotent.
  void Close();

  struct State;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

class Client {
 public:
  explicit Client(Dialer dial);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and reads the reply's head. The reply comes back with its
  // body open whatever its status. Failures: the dial's, the connection's,
  // a time-out, the context's, "malformed HTTP response".
  core::Result<std::unique_ptr<Response>> Do(const core::Context& ctx, Request req, const Timeouts& t);

  // Closes the idle connection, if any.
  void CloseIdle();

 private:
  friend class Response;
  void Release(std::unique_ptr<Conn> conn, bool keep);

  Dialer dial_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;           // guarded by mu_: an exchange holds the connection
  std::unique_ptr<Conn> idle_;  // guarded by mu_
};

}  // namespace zanthera::httpclient
