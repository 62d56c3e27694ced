/*
 * Sends HTTP/1.1 requests and reads their replies over one connection per Client, singly with Do
 * or several in a row through a Pipeline. Take claims the connection, waiting while another
 * exchange holds it and dialing when none is idle; Release ends the claim and keeps or closes the
 * connection. In between, a Response::State carries the connection, the parser and the bytes read
 * ahead. It belongs to one holder at a time: a Pipeline hands it to each Response and gets it back
 * on Close, so a reply must be closed before the pipeline can send or receive again.
 */
#include "platform/httpclient/client.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/errors.h"

namespace zanthera::httpclient {

namespace {

namespace http = boost::beast::http;
using core::Result;

constexpr size_t kReadChunk = 64 << 10;
// A body goes out in pieces of up to this much: each piece is a write of the
// connection (and its time-out set anew), a few per MiB.
constexpr size_t kSendPiece = 1 << 20;
// A body's reader with a large buffer gets up to this much from one read of
// the connection.
constexpr size_t kBodyReadChunk = 256 << 10;
// The limit for a reply's head; a longer one ends as a malformed response.
constexpr size_t kMaxHead = 1 << 20;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// CR or LF in a field would start a new header line. The length 3 is given because the NUL would
// otherwise end the literal early.
bool CleanField(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The context of one operation: the exchange's, and `limit` more when set.
std::pair<core::Context, std::function<void()>> Within(const core::Context& ctx, std::chrono::nanoseconds limit) {
  // A limit of zero or less means none, yet the caller still gets a cancel function of its own to
  // call.
  if (limit.count() <= 0) return core::WithCancel(ctx);
  return core::WithTimeout(ctx, limit);
}

}  // namespace

// The object is never destroyed, so the reference stays good even while other statics are torn
// down.
const core::Err& HeaderTimeout() {
  static const core::Err& e = *new core::Err("timeout awaiting response headers");
  return e;
}
const core::Err& ExchangeTimeout() {
  static const core::Err& e = *new core::Err("request timed out");
  return e;
}
const core::Err& ProgressTimeout() {
  static const core::Err& e = *new core::Err("transfer stalled: no progress within the time limit");
  return e;
}

struct Response::State {
  Client* owner = nullptr;
  Pipeline* pipe = nullptr;  // where the connection goes back when a reply ends; null: to the owner
  std::unique_ptr<Conn> conn;
  // Made anew for each reply head, since a parser takes only one message.
  std::optional<http::response_parser<http::buffer_body>> p;
  // Bytes read from the connection; those before `pos` are used up, the rest may already belong to
  // the next reply.
  std::string in;
  size_t pos = 0;
  // Kept beside `exchange` so that Why can tell the caller's own cancellation from the exchange's
  // time limit.
  core::Context caller;
  core::Context exchange;
  std::function<void()> cancel_exchange;
  Timeouts t;
  bool closed = false;
  bool eof = false;
  bool conn_failed = false;  // sending failed on the connection itself
  // The first read failure, given again by each later Read of this reply.
  std::optional<core::Err> failed;

  size_t Avail() const { return in.size() - pos; }
  void Consume(size_t n) {
    pos += n;
    if (pos == in.size()) {
      in.clear();
      pos = 0;
    }
  }

  // Which limit ended an operation whose context was `op`.
  core::Err Why(const core::Err& e, const core::Context& op, const core::Err& own) const {
    // An error while `op` is still running is the connection's own. Otherwise the outermost
    // context is asked first, because its end also ends the inner ones.
    if (!op.Done()) return e;
    if (caller.Done()) return *caller.Err();
    if (exchange.Done()) return ExchangeTimeout();
    return own;
  }

  // Reads more into `in` within `limit`, up to `want` (at least a chunk, at
  // most kBodyReadChunk); 0 at the end of the connection.
  Result<size_t> Fill(std::chrono::nanoseconds limit, const core::Err& own, size_t want = kReadChunk) {
    if (pos > 0) {
      in.erase(0, pos);
      pos = 0;
    }
    // A 10-byte buffer still asks for 64 KiB, a 1 MiB buffer for 256 KiB.
    const size_t chunk = std::clamp(want, kReadChunk, kBodyReadChunk);
    size_t old = in.size();
    in.resize(old + chunk);
    auto [op, cancel] = Within(exchange, limit);
    auto n = conn->Read(op, std::span(in.data() + old, chunk));
    in.resize(old + (n ? *n : 0));
    // Why has to run before cancel(): after it `op` counts as done, and a plain connection error
    // would be reported as a time limit.
    auto r = n ? n : Result<size_t>(core::Fail(Why(n.error(), op, own)));
    cancel();
    return r;
  }

  Result<void> Write(std::string_view data) {
    // Each write gets the full progress limit again, so a long body may take longer in total as
    // long as it moves.
    auto [op, cancel] = Within(exchange, t.progress_timeout);
    auto w = conn->Write(op, data);
    auto r = w ? w : Result<void>(core::Fail(Why(w.error(), op, ProgressTimeout())));
    cancel();
    return r;
  }

  // Writes `req`, head and body. The connection failing while the body is
  // written sets conn_failed: a reply may still be there to read.
  Result<void> Send(Request& req);
  // Reads the next reply's head (past any 100 Continue) into `p` within
  // `limit`; `send_failed` is the failure to give when the connection ends
  // before it.
  Result<void> ReadHead(bool head_only, std::chrono::nanoseconds limit, const std::optional<core::Err>& send_failed);
};

Result<void> Response::State::Send(Request& req) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.target, req.host);
  // These three are written by this method from the request itself; copies from the caller could
  // repeat or contradict them.
  req.header.Del("Host");
  req.header.Del("Content-Length");
  req.header.Del("Transfer-Encoding");
  for (const auto& [k, v] : req.header.Fields()) {
    if (k.empty() || !CleanField(k) || !CleanField(v)) continue;
    head += fmt::format("{}: {}\r\n", k, v);
  }
  // A negative content_length means the size is unknown, so the body goes out in chunks.
  const bool chunked = req.body && req.content_length < 0;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // POST, PUT and PATCH without a body still state a length of 0; other methods without one send
    // no length.
    head += fmt::format("Content-Length: {}\r\n", req.body ? req.content_length : 0);
  }
  head += "\r\n";
  // Not sent through `put`, so a failure here leaves conn_failed unset and no reply is looked for.
  ZA_RETURN_IF_ERROR(Write(head));
  if (!req.body) return core::Ok();
  // A length of 300 gives a 300-byte buffer and 5 MiB gives 1 MiB. A length of 0 still gives one
  // byte, because the body needs a non-empty buffer to show that it has ended.
  const size_t piece =
      req.content_length >= 0 ? std::clamp<size_t>(static_cast<size_t>(req.content_length), 1, kSendPiece) : kSendPiece;
  // The buffer belongs to the client and outlives the exchange. No lock is needed, as only the
  // holder of the connection sends.
  std::string& kept = owner->send_buf_;
  if (kept.size() < piece) kept.resize(piece);
  const std::span<char> buf(kept.data(), piece);
  int64_t sent = 0;
  auto put = [&](std::string_view d) -> Result<void> {
    auto w = Write(d);
    // Only the connection's own failure may have a reply behind it.
    if (!w && !exchange.Done()) conn_failed = true;
    return w;
  };
  for (;;) {
    auto n = req.body(buf);
    // The body's source failed, not the connection: conn_failed stays unset, and with the request
    // half sent the connection cannot be used further.
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    // Checked before writing, so surplus bytes never reach the server, which would read them as
    // the start of another request.
    if (!chunked && sent > req.content_length)
      return core::Fail(core::Err("http: request body longer than its length"));
    // Each chunk is its length in hexadecimal, the data and a line end; a full piece of 1 MiB is
    // announced as 100000.
    if (chunked) ZA_RETURN_IF_ERROR(put(fmt::format("{:x}\r\n", *n)));
    ZA_RETURN_IF_ERROR(put(std::string_view(buf.data(), *n)));
    if (chunked) ZA_RETURN_IF_ERROR(put("\r\n"));
  }
  if (chunked) return Write("0\r\n\r\n");
  if (sent != req.content_length) return core::Fail(core::Err("http: request body shorter than its length"));
  return core::Ok();
}

Result<void> Response::State::ReadHead(bool head_only, std::chrono::nanoseconds limit,
                                       const std::optional<core::Err>& send_failed) {
  // One context spans all the reads below, so interim replies and slow partial heads share a
  // single limit.
  auto [head_ctx, head_cancel] = Within(exchange, limit);
  auto fresh = [&] {
    p.emplace();
    p->header_limit(kMaxHead);
    // Lifts the parser's built-in cap on body size, as bodies are streamed to the caller's buffer.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD may state a length but carries no body; without this the parser would wait
    // for one.
    if (head_only) p->skip(true);
  };
  fresh();
  Result<void> r = core::Ok();
  for (;;) {
    // Bytes left from the previous reply are parsed before anything is read, else a pipelined
    // reply already received would be waited for in vain.
    if (Avail() > 0) {
      boost::beast::error_code ec;
      size_t used = p->put(boost::asio::buffer(in.data() + pos, Avail()), ec);
      Consume(used);
      if (!ec && p->is_header_done()) {
        // A 100 Continue is not the reply: read on.
        if (p->get().result_int() / 100 == 1 && p->get().result_int() != 101) {
          // Starts over without reading, because the real reply may already follow in `in`. A 101
          // is final and is not skipped.
          fresh();
          continue;
        }
        break;
      }
      if (ec && ec != http::error::need_more) {
        r = core::Fail(core::Err("malformed HTTP response"));
        break;
      }
    }
    size_t old = in.size();
    in.resize(old + kReadChunk);
    auto n = conn->Read(head_ctx, std::span(in.data() + old, kReadChunk));
    in.resize(old + (n ? *n : 0));
    if (!n) {
      // An earlier send failure is reported in place of the read error, which is only its
      // consequence.
      r = core::Fail(send_failed ? *send_failed : Why(n.error(), head_ctx, HeaderTimeout()));
      break;
    }
    if (*n == 0) {
      if (send_failed) {
        r = core::Fail(*send_failed);
      } else {
        r = core::Fail(old == 0 && in.empty() ? net::UnexpectedEndOfStream() : core::Err("malformed HTTP response"));
      }
      break;
    }
  }
  head_cancel();
  return r;
}

// Needs a state whose ReadHead has succeeded; before that there is no parsed head to take the
// fields from.
Response::Response(std::unique_ptr<State> st) : st_(std::move(st)) {
  auto& msg = st_->p->get();
  status = static_cast<int>(msg.result_int());
  reason = std::string(View(msg.reason()));
  for (const auto& f : msg) header.Add(View(f.name_string()), View(f.value()));
}

Response::~Response() { Close(); }

Result<size_t> Response::Read(std::span<char> buf) {
  if (!st_) return core::Fail(core::NetClosed());  // closed, the connection back with its pipeline
  State& s = *st_;
  if (s.closed) return core::Fail(core::NetClosed());
  if (s.failed) return core::Fail(*s.failed);
  // Zero marks the end of the body, but an empty buffer gets it too, whatever is left to read.
  if (s.p->is_done() || buf.empty()) return size_t{0};
  for (;;) {
    if (s.Avail() > 0 || s.eof) {
      // The parser writes straight into the caller's buffer and lowers `size` to the room left:
      // with 4096 given and 1000 left, 3096 bytes were delivered.
      s.p->get().body().data = buf.data();
      s.p->get().body().size = buf.size();
      boost::beast::error_code ec;
      size_t used = 0;
      if (s.Avail() > 0) {
        used = s.p->put(boost::asio::buffer(s.in.data() + s.pos, s.Avail()), ec);
        s.Consume(used);
      } else {
        // A body without a stated length ends with the connection; this lets the parser finish it,
        // or object when more was due.
        s.p->put_eof(ec);
      }
      size_t n = buf.size() - s.p->get().body().size;
      // A full buffer is the normal way for a read to end, not an error.
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        s.failed = s.eof ? net::UnexpectedEndOfStream() : core::Err("malformed HTTP response body");
        return core::Fail(*s.failed);
      }
      if (n > 0 || s.p->is_done()) return n;
      if (s.eof) {
        s.failed = net::UnexpectedEndOfStream();
        return core::Fail(*s.failed);
      }
      // Only framing such as a chunk header was used up; the rest of the input is tried before
      // reading more.
      if (used > 0 && !ec) continue;
    }
    auto r = s.Fill(s.t.progress_timeout, ProgressTimeout(), buf.size());
    if (!r) {
      s.failed = r.error();
      return core::Fail(r.error());
    }
    if (*r == 0) s.eof = true;
  }
}

void Response::Close() {
  if (!st_ || st_->closed) return;
  State& s = *st_;
  s.closed = true;
  // A connection can serve another request only if this reply was read to its end and allows
  // keep-alive.
  const bool whole = !s.failed && s.p->is_done() && s.p->keep_alive();
  // The exchange is not cancelled here, since the pipeline's remaining replies still run under it.
  if (Pipeline* pipe = s.pipe) {
    pipe->Returned(std::move(st_), whole);
    return;
  }
  s.cancel_exchange();
  // Bytes beyond the reply's end belong to no request, so a connection with some left over is
  // closed.
  s.owner->Release(std::move(s.conn), whole && !s.conn_failed && s.Avail() == 0);
}

// The state points back to this object for Response::Close, so the pipeline must stay in place
// while a Response is out.
Pipeline::Pipeline(std::unique_ptr<Response::State> st) : st_(std::move(st)) { st_->pipe = this; }

Pipeline::~Pipeline() { Close(); }

Result<void> Pipeline::Send(Request req) {
  // `st_` is empty while a Response holds it, so sending has to wait until that reply is closed.
  if (closed_ || !st_) return core::Fail(core::NetClosed());
  if (ended_) return core::Fail(*ended_);
  if (unwritable_) return core::Fail(*unwritable_);
  Sent sent{.head = req.method == "HEAD"};
  // When the connection itself failed, the request is still queued and Send succeeds: the server
  // may have answered early. Receive then gives either that reply or the kept write error. Further
  // sends are refused.
  if (auto w = st_->Send(req); !w) {
    unwritable_ = w.error();
    if (!st_->conn_failed) return core::Fail(w.error());
    sent.write_err = w.error();
  }
  sent_.push_back(std::move(sent));
  return core::Ok();
}

Result<std::unique_ptr<Response>> Pipeline::Receive() {
  if (closed_ || !st_) return core::Fail(core::NetClosed());
  if (ended_) return core::Fail(*ended_);
  if (sent_.empty()) return core::Fail(core::Err("http: no request awaits a reply"));
  Sent next = std::move(sent_.front());
  sent_.pop_front();
  // The state may come back from an earlier reply, whose closed mark and failure must not carry
  // over to this one.
  st_->closed = false;
  st_->failed.reset();
  if (auto h = st_->ReadHead(next.head, st_->t.header_timeout, next.write_err); !h) {
    // Without a complete head there is no telling where the next reply begins, so the pipeline
    // ends here.
    ended_ = h.error();
    return core::Fail(h.error());
  }
  return std::unique_ptr<Response>(new Response(std::move(st_)));
}

void Pipeline::Returned(std::unique_ptr<Response::State> st, bool whole) {
  st_ = std::move(st);
  // The unread rest of the body would otherwise be parsed as the next reply's head.
  if (!whole && !ended_) ended_ = core::Err("http: a reply before this one was not read to its end");
}

void Pipeline::Close() {
  if (closed_ || !st_) return;
  closed_ = true;
  Response::State& s = *st_;
  s.cancel_exchange();
  // Kept only when no reply is outstanding, nothing failed and no bytes are left over; anything
  // else could reach the next user of the connection.
  const bool keep = sent_.empty() && !ended_ && !unwritable_ && s.Avail() == 0;
  s.owner->Release(std::move(s.conn), keep);
}

Client::Client(Dialer dial) : dial_(std::move(dial)) {}

Client::~Client() { CloseIdle(); }

void Client::CloseIdle() {
  std::unique_ptr<Conn> idle;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but closed after it, so a slow close holds up no other exchange.
    idle = std::move(idle_);
  }
  if (idle) (void)idle->Close();  // nothing waits on an idle connection's close
}

// Ends a claim made by Take. `conn` is null when dialing failed; then only the claim is given up
// and waiters are woken.
void Client::Release(std::unique_ptr<Conn> conn, bool keep) {
  if (conn && !keep) {
    (void)conn->Close();  // a dropped connection's close concerns no exchange
    conn.reset();
  }
  std::lock_guard lock(mu_);
  busy_ = false;
  if (conn) idle_ = std::move(conn);
  cv_.notify_all();
}

namespace {
std::unique_ptr<Response::State> NewExchange(Client* owner, const core::Context& ctx, const Timeouts& t) {
  auto st = std::make_unique<Response::State>();
  st->owner = owner;
  st->caller = ctx;
  st->t = t;
  // The exchange's limit starts here, so waiting for the connection and dialing count against it.
  std::tie(st->exchange, st->cancel_exchange) = Within(ctx, t.exchange_timeout);
  return st;
}
}  // namespace

Result<void> Client::Take(Response::State& st) {
  {
    auto wake = st.exchange.OnDone([this] {
      // The lock keeps the wake-up from falling between a waiter's check of its condition and its
      // going to sleep, where it would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || st.exchange.Done(); });
    // Still busy means the context ended the wait. A connection that came free at the same moment
    // is taken instead.
    if (busy_) return core::Fail(st.caller.Done() ? *st.caller.Err() : ExchangeTimeout());
    // Set before dialing, which runs without the lock, so that others wait for this connection
    // instead of opening a second one.
    busy_ = true;
    st.conn = std::move(idle_);
  }
  if (!st.conn) {
    auto c = dial_(st.exchange);
    if (!c) {
      // The claim must be given back, or later exchanges would wait until their own limits.
      Release(nullptr, false);
      return core::Fail(c.error());
    }
    st.conn = std::move(*c);
  }
  return core::Ok();
}

Result<std::unique_ptr<Response>> Client::Do(const core::Context& ctx, Request req, const Timeouts& t) {
  auto st = NewExchange(this, ctx, t);
  if (auto taken = Take(*st); !taken) {
    st->cancel_exchange();
    return core::Fail(taken.error());
  }
  auto fail = [&](const core::Err& e) -> Result<std::unique_ptr<Response>> {
    st->cancel_exchange();
    Release(std::move(st->conn), false);
    return core::Fail(e);
  };
  // A server may answer before it read the whole body (a refusal) and then
  // close: when sending fails, its reply is still looked for.
  std::optional<core::Err> send_failed;
  if (auto sent = st->Send(req); !sent) {
    if (!st->conn_failed) return fail(sent.error());
    send_failed = sent.error();
  }
  // The reply's head, within header_timeout of the request's end.
  if (auto h = st->ReadHead(req.method == "HEAD", t.header_timeout, send_failed); !h) return fail(h.error());
  // The claim passes to the Response, whose Close or destructor releases it.
  return std::unique_ptr<Response>(new Response(std::move(st)));
}

// The claim lasts until the pipeline closes, so other exchanges on this client wait meanwhile. The
// exchange limit covers all its requests and replies together.
Result<std::unique_ptr<Pipeline>> Client::Pipelined(const core::Context& ctx, const Timeouts& t) {
  auto st = NewExchange(this, ctx, t);
  if (auto taken = Take(*st); !taken) {
    st->cancel_exchange();
    return core::Fail(taken.error());
  }
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(st)));
}

}  // namespace zanthera::httpclient
