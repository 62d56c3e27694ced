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
// A Pipeline holds the connection for requests written ahead of their
// replies (HTTP/1.1 pipelining), which come back in the order sent:
//
//   ZA_ASSIGN_OR_RETURN(auto p, c.Pipelined(ctx, {.progress_timeout = 300s}));
//   ZA_RETURN_IF_ERROR(p->Send(std::move(first)));
//   ZA_RETURN_IF_ERROR(p->Send(std::move(second)));   // while the first is answered
//   ZA_ASSIGN_OR_RETURN(auto res, p->Receive());      // the first's reply; read it, close it
//   p->Close();
//
// Thread-safety: Client's methods are thread-safe; a Response has one owner
// and must be closed before the Client ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/err.h"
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
class Pipeline;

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
  friend class Pipeline;
  // Takes the exchange whose head `st` has read.
  explicit Response(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// Requests on the client's one connection, each written while the replies
// to those before it may be outstanding. The server answers them in order;
// each reply is read, to the end of its body, before the next one.
//
// Thread-safety: one owner; Send and Receive never while a reply Receive
// gave is still open.
class Pipeline {
 public:
  ~Pipeline();  // Close()
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Writes `req`, head and body, and returns without its reply. Fails when
  // no reply to it will come: the head could not be written, the body's
  // source failed or gave other than its length, an earlier request could
  // not be written whole, or an earlier reply failed. The connection
  // failing while the body is on its way is no failure here: a server may
  // answer before it read a body and close, so Receive looks for that
  // reply, and fails with the write's error when there is none.
  core::Result<void> Send(Request req);

  // The reply to the oldest request sent and not answered yet, its head
  // read and its body open, failing as Do does. A reply not read to the end
  // of its body, or one that ends the connection, ends the pipeline: later
  // calls fail.
  core::Result<std::unique_ptr<Response>> Receive();

  // Gives the connection back: kept for the next exchange when every
  // request sent was answered and read to its end, else closed (a reply
  // left unread cannot be told from the next). Idempotent. REQUIRES: the
  // reply Receive gave last is closed (so, too, before the pipeline ends).
  void Close();

 private:
  friend class Client;
  friend class Response;
  explicit Pipeline(std::unique_ptr<Response::State> st);
  // A reply's end: the connection comes back to the pipeline.
  void Returned(std::unique_ptr<Response::State> st, bool whole);

  struct Sent {
    bool head = false;                   // a HEAD request: its reply has no body
    std::optional<core::Err> write_err;  // the connection failed while its body was written
  };
  std::unique_ptr<Response::State> st_;  // the connection; null while a reply has it
  std::deque<Sent> sent_;                // requests whose replies were not received
  std::optional<core::Err> unwritable_;  // why no more requests can be written
  std::optional<core::Err> ended_;       // why no more replies can be read
  bool closed_ = false;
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

  // Takes the connection (waiting as Do does) for requests sent ahead of
  // their replies; `t` applies to each exchange, exchange_timeout to the
  // whole pipeline. Failures: the dial's, the context's.
  core::Result<std::unique_ptr<Pipeline>> Pipelined(const core::Context& ctx, const Timeouts& t);

  // Closes the idle connection, if any.
  void CloseIdle();

 private:
  friend class Response;
  friend class Pipeline;
  void Release(std::unique_ptr<Conn> conn, bool keep);
  // Waits for the connection and puts it (or a new one) into `st`.
  core::Result<void> Take(Response::State& st);

  Dialer dial_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;           // guarded by mu_: an exchange holds the connection
  std::unique_ptr<Conn> idle_;  // guarded by mu_
  // The exchange holding the connection sends bodies through it: kept, so
  // that a body does not fault fresh pages in for every request.
  std::string send_buf_;
};

}  // namespace zanthera::httpclient
