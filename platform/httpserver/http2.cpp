// One HTTP/2 connection:
//
//   Run (reader) ── mem_recv ──> callbacks: streams open, headers, data, close
//        │                          └─ request complete: a handler task per stream
//        └─ Flush ── mem_send ──> the connection's stream (one writer at a time)
//   handler ── Body::Read ── consume (window given back) ── Flush
//           └─ Writer::Write ── stream's reply buffer ── resume_data ── Flush (by the handler)
//
// Everything runs on one strand, so nghttp2's session is only ever touched
// by one task at a time; waits are timers that the other side cancels.

#include "platform/httpserver/http2.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "core/format.h"
#include "core/os_error.h"
#include "platform/httpserver/content.h"
#include "platform/net/errors.h"
#include "platform/net/tls.h"

namespace zanthera::httpserver {

namespace {

using core::Result;

constexpr size_t kH2ReadChunk = 64 << 10;
constexpr size_t kH2WriteBatch = 256 << 10;  // frames gathered into one write
constexpr size_t kTlsRecord = 16 << 10;      // the most plaintext one TLS record holds
constexpr size_t kHighWater = 256 << 10;     // reply bytes a stream holds before its writer waits
constexpr size_t kH2SmallReply = 4096;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
// Header blocks over the limit that one connection may send before it is
// ended with GOAWAY ENHANCE_YOUR_CALM.
constexpr int kH2MaxOversizedBlocks = 3;

const core::Err& StreamClosed() {
  static const core::Err e("http2: stream closed");
  return e;
}
const core::Err& WriteTimedOut() {
  static const core::Err e("http2: reply not taken within the write timeout");
  return e;
}

// A wake-up for the one task that waits on it. Waiters check their
// condition first and then wait, with no suspension in between, so on the
// strand no notification is lost.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : t_(std::move(ex)) {}
  void Notify() { t_.cancel(); }
  // False when `limit` (zero: none) passed without a notification.
  asio::awaitable<bool> Wait(std::chrono::nanoseconds limit) {
    if (limit.count() > 0) {
      t_.expires_after(limit);
    } else {
      t_.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted;
  }

 private:
  asio::steady_timer t_;
};

class Conn;

struct H2Stream {
  H2Stream(int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), in_signal(ex), out_signal(ex) {}
  int32_t id;
  Request req;
  std::string authority;
  size_t header_bytes = 0;
  bool started = false;
  bool closed = false;  // reset or finished: nghttp2 holds it no more
  std::function<void()> cancel;

  // The request body as it arrived and was not yet read.
  std::string in;
  size_t in_pos = 0;
  bool in_done = false;
  bool discard = false;  // the handler is gone: data is given back as it comes
  Signal in_signal;

  // The reply body handed over and not yet framed: the handler's own
  // bytes (`lent`) while its Write frames them, else the copy in `out`.
  // Only one of them holds bytes at a time.
  std::string out;
  size_t out_pos = 0;
  std::span<const char> lent;
  bool out_done = false;
  Signal out_signal;

  size_t InAvail() const { return in.size() - in_pos; }
  size_t OutAvail() const { return lent.empty() ? out.size() - out_pos : lent.size(); }
  const char* OutData() const { return lent.empty() ? out.data() + out_pos : lent.data(); }
  void OutTaken(size_t n) {
    if (!lent.empty()) {
      lent = lent.subspan(n);
      return;
    }
    out_pos += n;
    if (out_pos == out.size()) {
      out.clear();
      out_pos = 0;
    }
  }
  // Keeps what is left of the handler's bytes before its Write returns.
  void KeepLent() {
    out.assign(lent.data(), lent.size());
    out_pos = 0;
    lent = {};
  }
};

bool ForbiddenInH2(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") || EqualFold(name, "Proxy-Connection") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade");
}

class Conn {
 public:
  Conn(net::Stream& s, Handler h, Options o, asio::any_io_executor strand, core::Context ctx, std::atomic<bool>* idle)
      : s_(s),
        handler_(std::move(h)),
        options_(o),
        strand_(strand),
        ctx_(std::move(ctx)),
        idle_flag_(idle),
        idle_(strand) {}
  ~Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::awaitable<Result<void>> Run();

  // Sends what the session has queued. One task writes at a time; a call
  // made while another writes returns at once and that writer sends it.
  asio::awaitable<Result<void>> Flush() {
    if (dead_) co_return core::Fail(write_err_ ? *write_err_ : net::UnexpectedEndOfStream());
    if (writing_) co_return core::Ok();
    writing_ = true;
    while (!dead_) {
      // Frames are gathered into one write; DATA frames come in through
      // SendReply, their payload copied straight from the reply buffer.
      bool drained = false;
      while (!dead_ && batch_.size() < kH2WriteBatch) {
        const size_t before = batch_.size();
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Die(core::Err(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n)))));
          break;
        }
        if (n > 0) batch_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        drained = batch_.size() == before;
        if (drained) break;
      }
      if (batch_.empty() || dead_) break;
      // A full batch goes out in whole TLS records; its tail leads the next.
      size_t len = batch_.size();
      if (!drained && len > kTlsRecord) len -= len % kTlsRecord;
      auto w = co_await s_.Write(std::as_bytes(std::span(batch_.data(), len)));
      if (!w) Die(w.error());
      batch_.erase(0, len);
    }
    if (dead_) batch_.clear();
    writing_ = false;
    if (dead_) co_return core::Fail(write_err_ ? *write_err_ : net::UnexpectedEndOfStream());
    co_return core::Ok();
  }

  nghttp2_session* Session() const { return session_; }
  bool Dead() const { return dead_; }
  const Options& Opts() const { return options_; }

 private:
  friend class H2Body;
  friend class H2Writer;

  void Die(const core::Err& e) {
    if (!write_err_) write_err_ = e;
    dead_ = true;
    s_.Close();
  }

  std::shared_ptr<H2Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void Start(const std::shared_ptr<H2Stream>& st);
  asio::awaitable<void> Serve(std::shared_ptr<H2Stream> st);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    c->streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id, c->strand_);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto st = c->Find(frame->hd.stream_id);
    if (!st) return 0;
    // Trailers count against the same limit, though they are not passed on.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > c->options_.max_header_bytes) {
      // A few blocks over the limit cost a reset each; more end the
      // connection. References blow a small block up to many times its
      // size (one large table entry named over and over), and decoding
      // them is a peer's cheapest way to burn our CPU.
      if (++c->oversized_blocks_ >= kH2MaxOversizedBlocks) {
        nghttp2_session_terminate_session(c->session_, NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (st->started) return 0;  // trailers are not passed on
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->req.method = std::string(v);
    } else if (n == ":path") {
      st->req.target = std::string(v);
    } else if (n == ":authority") {
      st->authority = std::string(v);
    } else if (!n.starts_with(":")) {
      st->req.header.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto st = c->Find(frame->hd.stream_id);
    if (!st) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->started && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
      if (end) st->in_done = true;
      c->Start(st);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end) {
      st->in_done = true;
      st->in_signal.Notify();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto st = c->Find(id);
    if (!st || st->discard) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->in_signal.Notify();
    return 0;
  }

  // A DATA frame of the reply (NGHTTP2_DATA_FLAG_NO_COPY): its header and
  // the payload, taken from the stream's reply buffer, join the batch. A
  // full batch takes the frame at the next call.
  static int SendReply(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                       nghttp2_data_source* source, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (c->batch_.size() >= kH2WriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
    auto* st = static_cast<H2Stream*>(source->ptr);
    const size_t pad = frame->data.padlen;
    c->batch_.append(reinterpret_cast<const char*>(framehd), 9);
    if (pad > 0) c->batch_.push_back(static_cast<char>(pad - 1));
    c->batch_.append(st->OutData(), length);
    if (pad > 1) c->batch_.append(pad - 1, '\0');
    st->OutTaken(length);
    st->out_signal.Notify();
    return 0;
  }

  // The reply's last frame went out while the request still comes and no
  // handler wants it: the client is asked to stop (RST_STREAM NO_ERROR),
  // so an unfinished request cannot keep its stream open for good.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = c->Find(frame->hd.stream_id);
    if (st && st->discard && !st->in_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto st = it->second;
    c->streams_.erase(it);
    st->closed = true;
    if (st->cancel) st->cancel();
    st->in_signal.Notify();
    st->out_signal.Notify();
    if (c->streams_.empty()) c->idle_.Notify();
    return 0;
  }

  net::Stream& s_;
  Handler handler_;
  Options options_;
  asio::any_io_executor strand_;
  core::Context ctx_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  int handlers_ = 0;
  int oversized_blocks_ = 0;      // header blocks over the limit so far
  std::atomic<bool>* idle_flag_;  // the owner's: set while no handler runs; may be null
  Signal idle_;                   // notified as handlers and the flush task end and streams close
  bool dead_ = false;
  bool writing_ = false;
  std::string batch_;  // frames for one write, filled and sent by Flush alone
  std::optional<core::Err> write_err_;
};

class H2Body final : public RequestBody {
 public:
  H2Body(Conn& c, std::shared_ptr<H2Stream> st) : c_(c), st_(std::move(st)) {}

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    if (buf.empty()) co_return core::Fail("read: empty buffer");
    for (;;) {
      if (failed_) co_return core::Fail(*failed_);
      if (limit_ >= 0 && st_->req.content_length > limit_) {
        failed_ = BodyTooLarge();
        continue;
      }
      if (st_->InAvail() > 0) {
        size_t n = std::min(buf.size(), st_->InAvail());
        if (limit_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - read_ + 1));
        std::memcpy(buf.data(), st_->in.data() + st_->in_pos, n);
        st_->in_pos += n;
        if (st_->in_pos == st_->in.size()) {
          st_->in.clear();
          st_->in_pos = 0;
        }
        read_ += static_cast<int64_t>(n);
        if (!st_->closed && !c_.Dead()) {
          nghttp2_session_consume(c_.Session(), st_->id, n);
          (void)co_await c_.Flush();  // the window update; a dead connection shows at the next read
        }
        if (limit_ >= 0 && read_ > limit_) {
          failed_ = BodyTooLarge();
          continue;
        }
        co_return n;
      }
      if (st_->in_done) co_return size_t{0};
      if (st_->closed || c_.Dead()) co_return core::Fail(net::UnexpectedEndOfStream());
      auto limit = c_.Opts().read_timeout;
      if (deadline_) {
        auto left = *deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
          failed_ = net::Timeout();
          continue;
        }
        if (limit.count() <= 0 || left < limit) limit = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      }
      if (!co_await st_->in_signal.Wait(limit)) {
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
          failed_ = net::Timeout();
          continue;
        }
        co_return core::Fail(core::Err("http2: request body not received within the read timeout"));
      }
    }
  }

  void SetLimit(int64_t max) override { limit_ = read_ + std::max<int64_t>(max, 0); }
  void SetDeadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

 private:
  Conn& c_;
  std::shared_ptr<H2Stream> st_;
  int64_t read_ = 0;
  int64_t limit_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<core::Err> failed_;
};

// The most a DATA frame of a reply may carry: as much as both windows and
// the peer's frame size allow (nghttp2 would stop at 16 KiB otherwise), so
// a peer that takes larger frames gets fewer of them.
ssize_t DataFrameLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                        uint32_t max_frame, void*) {
  const int64_t most = std::min<int64_t>({session_window, stream_window, static_cast<int64_t>(max_frame)});
  return static_cast<ssize_t>(std::max<int64_t>(most, 1));
}

// Sizes the next DATA frame of a reply; Conn::SendReply frames its bytes.
ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags, nghttp2_data_source* source,
                  void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  size_t n = std::min(length, st->OutAvail());
  if (n == 0 && !st->out_done) return NGHTTP2_ERR_DEFERRED;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st->out_done && n == st->OutAvail()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(Conn& c, std::shared_ptr<H2Stream> st) : c_(c), st_(std::move(st)), head_only_(st_->req.method == "HEAD") {}

  Header& Head() override { return head_; }
  void WriteHeader(int status) override {
    if (status_ == 0 && !sent_) status_ = status;
  }
  asio::awaitable<Result<void>> Write(std::span<const char> data) override {
    if (failed_) co_return core::Fail(*failed_);
    if (!sent_) {
      if (pending_.size() + data.size() <= kH2SmallReply && !head_.Has("Content-Length")) {
        pending_.append(data.data(), data.size());
        co_return core::Ok();
      }
      if (auto s = Submit(false); !s) co_return s;
    }
    if (!body_ || data.empty()) co_return core::Ok();
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      co_return core::Fail("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (st_->OutAvail() > 0 || st_->closed) {
      st_->out.append(data.data(), data.size());
      co_return co_await Push();
    }
    // Nothing waits before these bytes: they are framed straight from the
    // caller's buffer as far as the windows let them out, and only the
    // rest is copied.
    st_->lent = data;
    nghttp2_session_resume_data(c_.Session(), st_->id);
    auto f = co_await c_.Flush();
    if (!st_->lent.empty()) st_->KeepLent();
    if (!f) co_return Fail(f.error());
    co_return co_await Push();
  }
  asio::awaitable<Result<void>> Flush() override {
    if (failed_) co_return core::Fail(*failed_);
    if (!sent_) {
      if (auto s = Submit(false); !s) co_return s;
    }
    co_return co_await Push();
  }
  bool Sent() const override { return sent_; }
  void CloseAfter() override {}  // one stream ends with its reply anyway
  // The stream is reset, so the peer never takes the reply as complete.
  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    failed_ = core::Err("http2: reply aborted");
    if (!st_->closed && !c_.Dead()) {
      nghttp2_submit_rst_stream(c_.Session(), NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // Ends the reply: the head when none went out, the end of the body.
  asio::awaitable<Result<void>> Finish() {
    if (aborted_) {
      (void)co_await c_.Flush();  // the reset
      co_return core::Ok();
    }
    if (failed_) co_return core::Fail(*failed_);
    if (!sent_) {
      if (auto s = Submit(true); !s) co_return s;
      co_return co_await Push();
    }
    if (body_ && declared_ >= 0 && written_ < declared_) {
      // A short body must not read as complete.
      if (!st_->closed) nghttp2_submit_rst_stream(c_.Session(), NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_INTERNAL_ERROR);
      (void)co_await c_.Flush();
      co_return core::Fail("http: reply shorter than its Content-Length");
    }
    st_->out_done = true;
    co_return co_await Push();
  }

 private:
  bool BodyAllowed() const {
    int st = status_ == 0 ? 200 : status_;
    return !(st < 200 || st == 204 || st == 304) && !head_only_;
  }

  Result<void> Submit(bool final) {
    if (st_->closed || c_.Dead()) return Fail(StreamClosed());
    if (status_ == 0) status_ = 200;
    sent_ = true;
    body_ = BodyAllowed();
    const int st = status_;
    if (!(st < 200 || st == 204 || st == 304)) {
      std::string cl = head_.Get("Content-Length");
      int64_t v = -1;
      if (!cl.empty()) {
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
        if (ec != std::errc() || p != cl.data() + cl.size() || v < 0) {
          head_.Del("Content-Length");
          v = -1;
        }
      }
      if (v < 0 && final && (!head_only_ || !pending_.empty())) {
        v = static_cast<int64_t>(pending_.size());
        head_.Set("Content-Length", std::to_string(v));
      }
      if (!head_only_) declared_ = v;
    } else if (st != 304) {
      head_.Del("Content-Length");
    }
    if (!head_.Has("Date")) head_.Set("Date", FormatHTTPDate(std::time(nullptr)));
    std::string status = std::to_string(st);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [k, v] : head_.Fields()) {
      if (k.empty() || ForbiddenInH2(k)) continue;
      fields.emplace_back(core::ToLowerASCII(k), v);
    }
    std::vector<nghttp2_nv> nv;
    auto add = [&nv](const std::string& k, const std::string& v) {
      nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    add(kStatus, status);
    for (const auto& [k, v] : fields) add(k, v);
    if (body_) {
      st_->out = std::move(pending_);
      written_ = static_cast<int64_t>(st_->out.size());
      st_->out_done = final;
    }
    pending_.clear();
    nghttp2_data_provider prd{};
    prd.source.ptr = st_.get();
    prd.read_callback = ReadReply;
    int rv = nghttp2_submit_response(c_.Session(), st_->id, nv.data(), nv.size(), body_ ? &prd : nullptr);
    if (rv != 0) return Fail(core::Err(fmt::format("http2: {}", nghttp2_strerror(rv))));
    return core::Ok();
  }

  // Hands the buffered body to the session, sends what the windows let
  // out, and waits while the stream holds more than the high-water mark
  // (the peer's window is shut): the reader's flush after its next
  // WINDOW_UPDATE sends the rest.
  asio::awaitable<Result<void>> Push() {
    if (body_ && !st_->closed) nghttp2_session_resume_data(c_.Session(), st_->id);
    // The handler sends the frames itself (unless another task is writing,
    // which then sends them too): no hop to a task of the connection's for
    // each piece of a reply.
    if (auto f = co_await c_.Flush(); !f) co_return Fail(f.error());
    while (body_ && st_->OutAvail() > kHighWater) {
      if (st_->closed) co_return Fail(StreamClosed());
      if (!co_await st_->out_signal.Wait(c_.Opts().write_timeout)) {
        // The peer stopped taking this stream: end it, keep the others.
        if (!st_->closed) nghttp2_submit_rst_stream(c_.Session(), NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
        (void)co_await c_.Flush();
        co_return Fail(WriteTimedOut());
      }
    }
    if (st_->closed && (st_->OutAvail() > 0 || !st_->out_done)) co_return Fail(StreamClosed());
    co_return core::Ok();
  }

  Result<void> Fail(const core::Err& e) {
    failed_ = e;
    return core::Fail(e);
  }

  Conn& c_;
  std::shared_ptr<H2Stream> st_;
  Header head_;
  int status_ = 0;
  bool sent_ = false;
  bool body_ = false;
  bool aborted_ = false;
  bool head_only_;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::optional<core::Err> failed_;
};

void Conn::Start(const std::shared_ptr<H2Stream>& st) {
  st->started = true;
  Request& r = st->req;
  if (r.method.empty() || r.target.empty()) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  // A reset ends a stream at once but not the work its handler started:
  // past the stream limit in running handlers, new streams are refused
  // (the client may retry them) rather than piling up more handlers.
  if (handlers_ >= static_cast<int>(kH2MaxStreams)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  r.version = 20;
  // A host field naming another authority than :authority is malformed
  // (RFC 9113 §8.3.1): the gates that read Host must see the one the
  // client's TLS session and HTTP/2 routing use.
  const auto hosts = r.header.Values("Host");
  if (hosts.size() > 1 || (!st->authority.empty() && !hosts.empty() && hosts.front() != st->authority)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  if (!st->authority.empty()) r.header.Set("Host", st->authority);
  std::string cl = r.header.Get("Content-Length");
  int64_t v = -1;
  if (auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      cl.empty() || ec != std::errc() || p != cl.data() + cl.size()) {
    v = -1;
  }
  r.content_length = st->in_done ? 0 : v;
  r.remote_addr = s_.RemoteAddr();
  r.tls = dynamic_cast<const net::TLSStream*>(&s_) != nullptr;
  r.executor = strand_;
  auto [rctx, rcancel] = core::WithCancel(ctx_);
  r.ctx = rctx;
  st->cancel = rcancel;
  if (handlers_++ == 0 && idle_flag_ != nullptr) idle_flag_->store(false);
  asio::co_spawn(strand_, Serve(st), asio::detached);  // owned by this connection: Run waits for it
}

asio::awaitable<void> Conn::Serve(std::shared_ptr<H2Stream> st) {
  {
    H2Body body(*this, st);
    H2Writer w(*this, st);
    st->req.body = &body;
    co_await handler_(st->req, w);
    (void)co_await w.Finish();
    st->req.body = nullptr;
  }
  if (!st->closed && !dead_) {
    // Whatever of the body is left is not wanted: give its window back.
    st->discard = true;
    if (st->InAvail() > 0) nghttp2_session_consume(session_, st->id, st->InAvail());
    st->in.clear();
    st->in_pos = 0;
    // The reply is out already: the rest of the request is not waited for.
    if (!st->in_done && nghttp2_session_get_stream_local_close(session_, st->id) == 1) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    (void)co_await Flush();
  }
  if (st->cancel) st->cancel();
  if (--handlers_ == 0 && idle_flag_ != nullptr) idle_flag_->store(true);
  idle_.Notify();
}

asio::awaitable<Result<void>> Conn::Run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, SendReply);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, DataFrameLength);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return core::Fail(fmt::format("http2: {}", nghttp2_strerror(rv)));

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);

  Result<void> result = core::Ok();
  std::vector<std::byte> buf(kH2ReadChunk);
  bool first = true;
  (void)co_await Flush();  // our SETTINGS; a peer gone at once shows at the first read
  while (!dead_ && (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0)) {
    // The preface must come within the head time; then a connection with
    // no handler running may stay silent for the idle time, whatever its
    // streams wait for (a header block never ended, a reply the peer stopped
    // taking).
    std::chrono::nanoseconds limit{0};
    if (first) {
      limit = options_.read_header_timeout;
    } else if (handlers_ == 0) {
      limit = options_.idle_timeout;
    }
    s_.SetReadTimeout(limit);
    auto n = co_await s_.ReadSome(buf);
    first = false;
    if (!n || *n == 0) {
      if (!n && !n.error().Is(core::NetClosed()) && !dead_ && !n.error().Is(net::Timeout()))
        result = core::Fail(n.error());
      break;
    }
    ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
    if (used < 0) {
      // A protocol error: the session has queued its GOAWAY.
      (void)co_await Flush();
      break;
    }
    (void)co_await Flush();
  }
  if (!dead_) Die(net::UnexpectedEndOfStream());
  // Every stream ends with the connection; handlers see it at their next
  // read or write.
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (st->cancel) st->cancel();
    st->in_signal.Notify();
    st->out_signal.Notify();
  }
  while (handlers_ > 0) (void)co_await idle_.Wait(std::chrono::nanoseconds(0));
  co_return result;
}

}  // namespace

asio::awaitable<Result<void>> ServeH2(core::Context ctx, net::Stream& stream, Handler handler, Options options,
                                      std::atomic<bool>* idle) {
  auto ex = co_await asio::this_coro::executor;
  auto on_done = ctx.OnDone([&stream] { stream.Close(); });
  // Every write of the connection's frames is bounded: a peer that stops
  // reading must not hold the connection (and its reader) behind a write.
  if (options.write_timeout.count() > 0) stream.SetWriteTimeout(options.write_timeout);
  auto strand = asio::make_strand(ex);
  if (idle != nullptr) idle->store(true);  // no handler runs yet
  Conn conn(stream, std::move(handler), options, strand, ctx, idle);
  co_return co_await asio::co_spawn(strand, conn.Run(), asio::use_awaitable);
}

}  // namespace zanthera::httpserver
