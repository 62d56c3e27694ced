#include "device/tunnel/carriers/stream_bind.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <semaphore>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/tunnel/carriers/carrier_internal.h"

namespace zanthera::zantheraclient {

namespace {

using namespace std::chrono_literals;
using core::Result;
using platform::wireguard::BindOpen;
using platform::wireguard::EndpointPtr;

constexpr auto kDialLimit = 10s;
constexpr auto kFrameWriteLimit = 10s;
constexpr auto kDefaultReadTimeout = 60s;

// A lock whose wait can end with a Context. Only the refresh waits that way;
// Send waits as for any mutex.
class ContextMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  // False when ctx ended first (the lock is not taken).
  bool LockContext(const core::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(m_);
      cv_.notify_all();
    });
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_ || ctx.Done(); });
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by m_
};

// Frames queued on a session beyond which Send waits for the writer.
constexpr size_t kMaxQueued = 256 * 1024;
// A frame that comes this soon after the one before is part of a burst: it
// waits for the writer, which batches, instead of being written at once.
constexpr auto kBatchGap = std::chrono::microseconds(20);

// One carrier session: its stream and the frames waiting to be written.
// Senders append whole frames under mu; one writer task at a time drains
// them in order, many frames per write, so frames never interleave and a
// busy session costs no thread hop per frame.
struct Session {
  Session(std::shared_ptr<net::Stream> s, asio::any_io_executor e)
      : stream(std::move(s)), ex(std::move(e)), direct(stream->KernelSocket()) {}

  const std::shared_ptr<net::Stream> stream;
  const asio::any_io_executor ex;
  net::Stream* const direct;  // the kernel socket underneath, if any: lone frames go to it at once
  std::mutex mu;
  std::condition_variable cv;                         // room in the queue, or a failure
  std::vector<uint8_t> queued;                        // guarded by mu
  bool writing = false;                               // guarded by mu: a writer task runs
  bool closeWhenDrained = false;                      // guarded by mu: replaced; close after the last frame
  std::optional<core::Err> failed;                    // guarded by mu: the write failure; sticky
  std::function<void()> onFailure;                    // set once before the first send
  std::chrono::steady_clock::time_point lastFrame{};  // guarded by mu: the last frame queued

  // Queues one frame; waits while the queue is full. The failure of an
  // earlier write, or of this wait, is returned.
  Result<void> Enqueue(std::span<const uint8_t> packet, const std::shared_ptr<Session>& self) {
    if (packet.size() > kMaxWGFramePacket)
      return core::Fail(fmt::format("wgstream: frame of {} bytes exceeds the maximum", packet.size()));
    std::unique_lock l(mu);
    // Bounded: the writer's write fails within its 10 s limit, and Close
    // ends it sooner.
    cv.wait(l, [&] { return failed || queued.size() < kMaxQueued; });
    if (failed) return core::Fail(*failed);
    queued.push_back(uint8_t(packet.size() >> 8));
    queued.push_back(uint8_t(packet.size() & 0xff));
    queued.insert(queued.end(), packet.begin(), packet.end());
    const auto now = std::chrono::steady_clock::now();
    const bool lone = now - lastFrame >= kBatchGap;
    lastFrame = now;
    if (lone && !writing && queued.size() == packet.size() + 2) {
      // A lone frame with nothing before it goes out from this thread when
      // the stream takes it now, which spares the packet a hop to the
      // runtime and back. Frames that follow each other closely go to the
      // writer, which sends many per write. What the stream leaves goes to
      // the writer too.
      auto n = direct != nullptr ? direct->TryWrite(std::as_bytes(std::span(queued))) : Result<size_t>(size_t{0});
      if (!n) {  // sticky, as a writer's failure; Send drops the session
        failed = n.error();
        queued.clear();
        l.unlock();
        cv.notify_all();
        return core::Fail(n.error());
      }
      queued.erase(queued.begin(), queued.begin() + std::ptrdiff_t(*n));
      if (queued.empty()) return core::Ok();
    }
    if (!writing) {
      writing = true;
      // Owner: the session, which the task holds; it ends when the queue is
      // empty or a write fails (Close makes it fail at once).
      asio::co_spawn(ex, Writer(self), asio::detached);
    }
    return core::Ok();
  }

  // Queues frames without waiting (the packets held while the session was
  // dialled; oversized ones are left out) and starts the writer outside the
  // lock, so that it may run at once on the calling runtime thread.
  void EnqueueHeld(const std::vector<std::vector<uint8_t>>& packets, const std::shared_ptr<Session>& self) {
    {
      std::lock_guard l(mu);
      if (failed) return;
      for (const auto& p : packets) {
        if (p.size() > kMaxWGFramePacket) continue;
        queued.push_back(uint8_t(p.size() >> 8));
        queued.push_back(uint8_t(p.size() & 0xff));
        queued.insert(queued.end(), p.begin(), p.end());
      }
      if (writing || queued.empty()) return;
      writing = true;
    }
    asio::co_spawn(ex, Writer(self), asio::detached);
  }

  void CloseWhenDrained() {
    std::lock_guard l(mu);
    closeWhenDrained = true;
    if (!writing) stream->Close();
  }

  static asio::awaitable<void> Writer(std::shared_ptr<Session> self) {
    std::vector<uint8_t> out;
    for (;;) {
      {
        std::lock_guard l(self->mu);
        out.clear();
        out.swap(self->queued);
        if (out.empty()) {
          self->writing = false;
          if (self->closeWhenDrained) self->stream->Close();
          co_return;
        }
      }
      self->cv.notify_all();
      auto w = co_await self->stream->Write(std::as_bytes(std::span(out)));
      if (!w) {
        {
          std::lock_guard l(self->mu);
          self->failed = w.error();
          self->writing = false;
          self->queued.clear();
        }
        self->cv.notify_all();
        if (self->onFailure) self->onFailure();
        co_return;
      }
    }
  }

  // The failure seen so far, if any.
  std::optional<core::Err> Failure() {
    std::lock_guard l(mu);
    return failed;
  }
};

// One session dial, shared by whoever waits for it.
struct DialAttempt {
  bool done = false;  // guarded by Impl::mu
  std::optional<core::Err> err;
  std::shared_ptr<Session> session;
  uint64_t generation = 0;
};

struct SessionRef {
  std::shared_ptr<Session> session;
  uint64_t generation = 0;
};

// A whole frame from the start of `data` into `out`: its length, with
// `*used` the bytes it took; nothing when `data` holds only part of it. A
// length over out.size() fails at once, its header taken.
std::optional<Result<size_t>> ParseFrame(std::span<const uint8_t> data, std::span<uint8_t> out, size_t* used) {
  if (data.size() < 2) return std::nullopt;
  const size_t n = (size_t(data[0]) << 8) | data[1];
  if (n > out.size()) {
    *used = 2;
    return core::Fail(fmt::format("wgstream: frame of {} bytes exceeds the read buffer", n));
  }
  if (data.size() < 2 + n) return std::nullopt;
  if (n > 0) std::memcpy(out.data(), data.data() + 2, n);
  *used = 2 + n;
  return n;
}

// Bytes read ahead of the receive function from one session's stream. A
// task on the runtime keeps one read pending and appends what it reads, so
// that frames arriving while the device works are waiting when it comes
// back, and the device thread never posts a read of its own: it takes whole
// frames under the lock and sleeps only while nothing whole is buffered.
// The task parks once kReadAhead bytes wait; taking frames restarts it.
struct ReadAhead {
  static constexpr size_t kReadAhead = 256 * 1024;
  static constexpr size_t kChunk = 64 * 1024;

  ReadAhead(std::shared_ptr<net::Stream> s, asio::any_io_executor e)
      : stream(std::move(s)), ex(std::move(e)), direct(stream->KernelSocket()) {}

  const std::shared_ptr<net::Stream> stream;
  const asio::any_io_executor ex;
  // A kernel socket is read by the receiving thread itself, as a blocking
  // socket would be: the packet wakes it straight from the kernel, where
  // the task would add a wake of the runtime's thread and a hand-over to
  // this one on every packet. No task runs then.
  net::Stream* const direct;
  std::vector<uint8_t> chunk;  // guarded by mu: the direct reads' buffer
  std::mutex mu;
  std::condition_variable cv;           // bytes or the end arrived
  std::vector<uint8_t> buf;             // guarded by mu: from pos on, not yet taken
  size_t pos = 0;                       // guarded by mu
  std::optional<core::Err> ended;       // guarded by mu: the read failure or end, after buf
  bool reading = false;                 // guarded by mu: the task runs
  std::chrono::nanoseconds timeout{0};  // guarded by mu: each read's deadline; 0: none

  // The next frame into `out`, waiting for it; how the stream ended once
  // the whole frames before the end are taken (end of stream inside a frame:
  // net::UnexpectedEndOfStream()). `timeout` applies from the next read on.
  Result<size_t> Next(std::span<uint8_t> out, std::chrono::nanoseconds read_timeout,
                      const std::shared_ptr<ReadAhead>& self) {
    std::unique_lock l(mu);
    timeout = read_timeout;
    for (;;) {
      size_t used = 0;
      auto f = ParseFrame(std::span(buf).subspan(pos), out, &used);
      if (f) {
        pos += used;
        if (!direct && !reading && !ended && buf.size() - pos < kReadAhead / 2) startLocked(self);
        return *f;
      }
      if (direct && !ended) {
        readDirect(read_timeout);
        continue;
      }
      if (ended) {
        // As ReadWGFrame: the end before a header or a packet begins is a
        // clean one, inside either it is not.
        const size_t left = buf.size() - pos;
        if (ended->Is(net::EndOfStream()) && left != 0 && left != 2) return core::Fail(net::UnexpectedEndOfStream());
        return core::Fail(*ended);
      }
      if (!reading) startLocked(self);
      // Bounded: the read ends with its deadline, the stream's Close or
      // the peer's end.
      cv.wait(l);
    }
  }

  // On the receiving thread, under mu (only it reads, so nothing waits for
  // the lock): what the socket has, waiting for it when nothing is there;
  // the end or a failure goes to `ended`.
  void readDirect(std::chrono::nanoseconds read_timeout) {
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos >= kChunk) {
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(pos));
      pos = 0;
    }
    if (chunk.empty()) chunk.resize(kChunk);
    auto n = direct->ReadNow(std::as_writable_bytes(std::span(chunk)));
    if (n) {
      if (*n == 0) ended = net::EndOfStream();
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
      return;
    }
    if (!core::IsErrno(n.error(), EAGAIN)) {
      ended = n.error();
      return;
    }
    if (auto w = direct->BlockUntilReadable(read_timeout); !w) ended = w.error();
  }

  void startLocked(const std::shared_ptr<ReadAhead>& self) {
    reading = true;
    // Owner: this read-ahead, which the task holds; it ends when the
    // stream fails or closes, or parks when enough is buffered.
    asio::co_spawn(ex, Read(self), asio::detached);
  }

  static asio::awaitable<void> Read(std::shared_ptr<ReadAhead> self) {
    std::vector<uint8_t> chunk(kChunk);
    for (;;) {
      std::chrono::nanoseconds t;
      {
        std::lock_guard l(self->mu);
        if (self->buf.size() - self->pos >= kReadAhead) {
          self->reading = false;
          co_return;
        }
        t = self->timeout;
      }
      self->stream->SetReadTimeout(t);
      Result<size_t> n = core::Fail(core::NetClosed());
      try {
        n = co_await self->stream->ReadSome(std::as_writable_bytes(std::span(chunk)));
      } catch (const std::exception& e) {
        n = core::Fail(fmt::format("wgstream: read: {}", e.what()));
      }
      bool done = false;
      {
        std::lock_guard l(self->mu);
        if (!n || *n == 0) {
          self->ended = n ? net::EndOfStream() : n.error();
          self->reading = false;
          done = true;
        } else {
          if (self->pos == self->buf.size()) {
            self->buf.clear();
            self->pos = 0;
          } else if (self->pos >= kChunk) {
            self->buf.erase(self->buf.begin(), self->buf.begin() + std::ptrdiff_t(self->pos));
            self->pos = 0;
          }
          self->buf.insert(self->buf.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
        }
      }
      self->cv.notify_one();
      if (done) co_return;
    }
  }
};

}  // namespace

asio::awaitable<Result<void>> WriteWGFrame(net::Stream& w, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxWGFramePacket)
    co_return core::Fail(fmt::format("wgstream: frame of {} bytes exceeds the maximum", packet.size()));
  std::array<std::byte, kMaxWGFramePacket + 2> frame;
  frame[0] = std::byte(packet.size() >> 8);
  frame[1] = std::byte(packet.size() & 0xff);
  if (!packet.empty()) std::memcpy(frame.data() + 2, packet.data(), packet.size());
  co_return co_await w.Write(std::span<const std::byte>(frame.data(), packet.size() + 2));
}

asio::awaitable<Result<void>> WGFrameReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (pos_ == end_) {
      auto n = co_await stream_.ReadSome(std::as_writable_bytes(std::span(buf_)));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return core::Fail(got == 0 ? net::EndOfStream() : net::UnexpectedEndOfStream());
      pos_ = 0;
      end_ = *n;
    }
    const size_t take = std::min(out.size() - got, end_ - pos_);
    std::memcpy(out.data() + got, buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  co_return core::Ok();
}

std::optional<Result<size_t>> WGFrameReader::TryBuffered(std::span<uint8_t> out) {
  size_t used = 0;
  auto f = ParseFrame(std::span(buf_).subspan(pos_, end_ - pos_), out, &used);
  if (f) pos_ += used;
  return f;
}

asio::awaitable<Result<size_t>> ReadWGFrame(WGFrameReader& r, std::span<uint8_t> buf) {
  std::array<uint8_t, 2> header;
  if (auto h = co_await r.ReadFull(header); !h) co_return std::unexpected(h.error());
  const size_t n = (size_t(header[0]) << 8) | header[1];
  if (n > buf.size()) co_return core::Fail(fmt::format("wgstream: frame of {} bytes exceeds the read buffer", n));
  if (auto b = co_await r.ReadFull(buf.first(n)); !b) co_return std::unexpected(b.error());
  co_return n;
}

Result<std::pair<core::IPAddr, uint16_t>> ParseNumericAddrPort(std::string_view text) {
  auto a = net::AddrPort::Parse(text);
  if (!a) return std::unexpected(a.error());
  const bool bracketed = text.starts_with('[');
  if (a->ip.Is6() && !bracketed) return core::Fail(fmt::format("address {}: IPv6 address without brackets", text));
  if (a->ip.Is4() && bracketed) return core::Fail(fmt::format("address {}: IPv4 address in brackets", text));
  return std::pair{a->ip, a->port};
}

std::string wgStreamEndpoint::DstToString() const {
  if (!addr_.IsValid()) return "";
  return addr_.Is6() ? fmt::format("[{}]:{}", addr_.String(), port_) : fmt::format("{}:{}", addr_.String(), port_);
}

std::vector<uint8_t> wgStreamEndpoint::DstToBytes() const {
  std::vector<uint8_t> out(addr_.data(), addr_.data() + addr_.size());
  out.push_back(uint8_t(port_ & 0xff));
  out.push_back(uint8_t(port_ >> 8));
  return out;
}

// Everything the bind's operations and its dial tasks share. Dial tasks
// hold it by shared_ptr, so a bind may go while one finishes.
struct WGStreamBind::Impl : std::enable_shared_from_this<WGStreamBind::Impl> {
  Impl(WGStreamDialer d, asio::any_io_executor e) : dial(std::move(d)), ex(std::move(e)) {}

  const WGStreamDialer dial;
  const asio::any_io_executor ex;

  mutable std::mutex mu;
  std::condition_variable cv;                                  // dial ends, Close
  std::shared_ptr<Session> session;                            // guarded by mu
  detail::BindLifetime life;                                   // guarded by mu
  std::chrono::nanoseconds readTimeout = kDefaultReadTimeout;  // guarded by mu
  uint64_t epoch = 0;                                          // guarded by mu; counts Closes
  bool dialing = false;                                        // guarded by mu
  std::function<void()> dialCancel;                            // guarded by mu
  std::shared_ptr<DialAttempt> dialDone;                       // guarded by mu
  bool refreshing = false;                                     // guarded by mu
  std::function<void()> refreshCancel;                         // guarded by mu
  uint64_t generation = 0;                                     // guarded by mu
  int tasks = 0;                                               // guarded by mu; dial tasks running
  detail::HeldPackets held;                                    // guarded by mu; sent when a dial brings a session
  ContextMutex wmu;                                            // the write lock; taken before mu
  carrierDialState dials;

  // Used by the receive function only (one caller at a time).
  std::shared_ptr<Session> readerSession;
  std::shared_ptr<ReadAhead> reader;
  EndpointPtr from;  // the reader session's remote address

  // A session for a freshly dialled stream; a failed write drops it.
  std::shared_ptr<Session> newSession(std::shared_ptr<net::Stream> s) {
    s->SetWriteTimeout(kFrameWriteLimit);
    auto sess = std::make_shared<Session>(std::move(s), ex);
    return sess;
  }
  void armFailureLocked(const std::shared_ptr<Session>& sess, uint64_t g) {
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<Session> ws = sess;
    sess->onFailure = [weak, ws, g] {
      auto impl = weak.lock();
      auto s = ws.lock();
      if (impl && s) impl->dropSession(SessionRef{s, g});
    };
  }

  // Starts a session dial as a task on the runtime; its owner is this
  // Impl, which Close cancels and the bind's destructor waits for.
  std::shared_ptr<DialAttempt> startDialLocked() {
    auto att = std::make_shared<DialAttempt>();
    dialing = true;
    dialDone = att;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), kDialLimit);
    dialCancel = cancel;
    ++tasks;
    asio::co_spawn(ex, dialTask(shared_from_this(), att, ctx, cancel, epoch), asio::detached);
    return att;
  }

  static asio::awaitable<void> dialTask(std::shared_ptr<Impl> self, std::shared_ptr<DialAttempt> att, core::Context ctx,
                                        std::function<void()> cancel, uint64_t started_epoch) {
    Result<std::unique_ptr<net::Stream>> r = core::Fail(core::Canceled());
    try {
      r = co_await self->dial(ctx);
    } catch (const std::exception& e) {
      r = core::Fail(fmt::format("wgstream: dial: {}", e.what()));
    }
    const auto ended = ctx.Err();
    cancel();
    std::shared_ptr<net::Stream> s;
    if (r) s = std::shared_ptr<net::Stream>(std::move(*r));
    std::vector<std::vector<uint8_t>> held;
    {
      std::lock_guard lock(self->mu);
      self->dialing = false;
      self->dialCancel = nullptr;
      if (!r || ended || self->life.Closed() || self->epoch != started_epoch) self->held.Clear();
      if (!r) {
        self->dials.dialFailed(r.error());
        att->err = r.error();
      } else if (ended) {
        s->Close();
        self->dials.dialFailed(*ended);
        att->err = *ended;
      } else if (self->life.Closed() || self->epoch != started_epoch) {
        s->Close();
        att->err = core::NetClosed();
      } else {
        auto sess = self->newSession(s);
        self->generation += 1;
        self->armFailureLocked(sess, self->generation);
        self->session = sess;
        self->dials.dialSucceededGeneration(self->generation);
        att->session = sess;
        att->generation = self->generation;
        held = self->held.Take(core::MonoNow());
      }
      att->done = true;
      --self->tasks;
    }
    self->cv.notify_all();
    // What the device sent while the dial ran goes first on the new session.
    if (att->session && !held.empty()) att->session->EnqueueHeld(held, att->session);
  }

  // Single-flight: waits for the dial in flight or dials. Not bound to any
  // caller's context: the dial has its own limit and Close ends the wait.
  Result<SessionRef> ensureSession() {
    std::unique_lock lock(mu);
    for (;;) {
      if (life.Closed()) return core::Fail(core::NetClosed());
      if (session) return SessionRef{session, generation};
      if (!dialing) {
        auto att = startDialLocked();
        cv.wait(lock, [&] { return att->done || life.Closed(); });
        if (!att->done) return core::Fail(core::NetClosed());
        if (att->err) return core::Fail(*att->err);
        return SessionRef{att->session, att->generation};
      }
      // A waiter does not take the dial's error: coming back to no session
      // and no dial, it dials itself.
      auto att = dialDone;
      cv.wait(lock, [&] { return att->done || life.Closed(); });
    }
  }

  // The session, or none; then `bufs` are held for the dial, which starts
  // unless one runs.
  std::optional<SessionRef> readySession(std::span<const std::span<const uint8_t>> bufs) {
    std::lock_guard lock(mu);
    if (life.Closed()) return std::nullopt;
    if (session) return SessionRef{session, generation};
    held.Hold(bufs, core::MonoNow());
    if (!dialing) startDialLocked();
    return std::nullopt;
  }

  void dropSession(const SessionRef& s) {
    bool current = false;
    {
      std::lock_guard lock(mu);
      if (session == s.session && generation == s.generation) {
        session = nullptr;
        current = true;
      }
    }
    if (current) dials.disconnectedGeneration(s.generation);
    s.session->stream->Close();
  }

  void discardSession() {
    std::shared_ptr<Session> s;
    uint64_t g = 0;
    {
      std::lock_guard lock(mu);
      if (dialCancel) dialCancel();
      if (refreshCancel) refreshCancel();
      s = std::exchange(session, nullptr);
      g = generation;
    }
    dials.underlayChangedGeneration(g);
    if (s) s->stream->Close();  // never blocks: pending operations end by themselves
  }

  // False when the bind closed before or during the wait.
  bool waitBackoff(std::chrono::nanoseconds delay) { return detail::WaitBackoffWhileOpen(mu, life, delay); }

  bool isClosed() {
    std::lock_guard lock(mu);
    return life.Closed();
  }

  Result<size_t> receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    std::chrono::nanoseconds delay = detail::kFirstBackoff;
    for (;;) {
      auto s = ensureSession();
      if (!s && (s.error().Is(core::NetClosed()) || isClosed())) return core::Fail(core::NetClosed());
      if (s) {
        std::chrono::nanoseconds timeout;
        {
          std::lock_guard lock(mu);
          timeout = readTimeout;
        }
        const auto& stream = s->session->stream;
        if (readerSession != s->session) {
          readerSession = s->session;
          reader = std::make_shared<ReadAhead>(stream, ex);
          auto addr = ParseNumericAddrPort(stream->RemoteAddr());
          from = addr ? std::make_shared<wgStreamEndpoint>(addr->first, addr->second)
                      : std::make_shared<wgStreamEndpoint>();
        }
        auto n = reader->Next(bufs[0], timeout.count() > 0 ? timeout : std::chrono::nanoseconds(0), reader);
        if (n) {
          sizes[0] = *n;
          eps[0] = from;
          return size_t{1};
        }
        reader.reset();
        readerSession.reset();
        dropSession(*s);
      }
      if (!waitBackoff(delay)) return core::Fail(core::NetClosed());
      delay = detail::NextBackoff(delay);
    }
  }
};

net::Runtime& CarrierRuntime() {
  static net::Runtime& runtime = net::Runtime::Lasting(1);
  return runtime;
}

WGStreamBind::WGStreamBind(std::string remote, WGStreamDialer dial)
    : WGStreamBind(std::move(remote), std::move(dial), CarrierRuntime().Executor()) {}

WGStreamBind::WGStreamBind(std::string remote, WGStreamDialer dial, asio::any_io_executor executor)
    : remote_(std::move(remote)) {
  if (!dial) {
    std::fputs("zantheraclient: nil WG stream dialer\n", stderr);
    std::abort();
  }
  impl_ = std::make_shared<Impl>(std::move(dial), std::move(executor));
}

WGStreamBind::~WGStreamBind() {
  (void)Close();
  std::unique_lock lock(impl_->mu);
  // Dials were cancelled; a dialer that ignores its context is left to end
  // on its own (its task keeps the state alive).
  impl_->cv.wait_for(lock, 5s, [&] { return impl_->tasks == 0; });
}

Result<BindOpen> WGStreamBind::Open(uint16_t) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->life.Reopen();
  }
  BindOpen out;
  out.receivers.push_back([impl = impl_](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         std::span<EndpointPtr> eps) { return impl->receive(bufs, sizes, eps); });
  out.port = 0;
  return out;
}

Result<void> WGStreamBind::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    impl_->epoch += 1;
    impl_->life.Close();
    impl_->held.Clear();
    if (impl_->dialCancel) impl_->dialCancel();
    if (impl_->refreshCancel) impl_->refreshCancel();
    s = std::exchange(impl_->session, nullptr);
  }
  impl_->cv.notify_all();
  if (s) s->stream->Close();
  return core::Ok();
}

Result<EndpointPtr> WGStreamBind::ParseEndpoint(std::string_view text) {
  auto a = ParseNumericAddrPort(text);
  if (!a) return std::unexpected(a.error());
  return std::make_shared<wgStreamEndpoint>(a->first, a->second);
}

Result<void> WGStreamBind::Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr&) {
  std::lock_guard wlock(impl_->wmu);
  auto s = impl_->readySession(bufs);
  if (!s) return core::Fail("wgstream: carrier is still connecting");
  for (const auto& b : bufs) {
    auto w = s->session->Enqueue(b, s->session);
    if (!w) {
      if (s->session->Failure()) impl_->dropSession(*s);  // an oversized packet leaves the session alone
      return w;
    }
  }
  return core::Ok();
}

void WGStreamBind::SetReadTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->readTimeout = d;
}

Result<void> WGStreamBind::Prepare(const core::Context& ctx) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  // The caller's end cancels the dial, so Prepare returns with its context.
  std::weak_ptr<Impl> weak = impl_;
  auto reg = ctx.OnDone([weak] {
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      if (impl->dialCancel) impl->dialCancel();
    }
  });
  auto s = impl_->ensureSession();
  if (auto e = ctx.Err()) {
    impl_->discardSession();
    return core::Fail(*e);
  }
  if (!s) return std::unexpected(s.error());
  return core::Ok();
}

uint64_t WGStreamBind::SessionGeneration() const {
  std::lock_guard lock(impl_->mu);
  return impl_->generation;
}

std::pair<uint64_t, bool> WGStreamBind::activeSessionGeneration() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->generation, impl_->session != nullptr};
}

CarrierSessionRefresh WGStreamBind::RefreshSession(const core::Context& ctx) {
  if (auto e = ctx.Err()) return {0, 0, *e};
  std::shared_ptr<Session> old;
  uint64_t before = 0;
  core::Context dctx;
  std::function<void()> dcancel;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->life.Closed()) return {0, 0, core::NetClosed()};
    if (!impl_->session) return {0, 0, core::Err("wgstream: no established carrier session to refresh")};
    if (impl_->refreshing)
      return {impl_->generation, impl_->generation,
              core::Err("wgstream: carrier session refresh is already in progress")};
    old = impl_->session;
    before = impl_->generation;
    std::tie(dctx, dcancel) = core::WithTimeout(ctx, kDialLimit);
    impl_->refreshing = true;
    impl_->refreshCancel = dcancel;
  }
  auto clear_refreshing = [&] {
    std::lock_guard lock(impl_->mu);
    impl_->refreshing = false;
    impl_->refreshCancel = nullptr;
  };
  Result<std::unique_ptr<net::Stream>> r = core::Fail(core::Canceled());
  try {
    r = detail::Block(impl_->ex, impl_->dial(dctx));
  } catch (const std::exception& e) {
    r = core::Fail(fmt::format("wgstream: dial: {}", e.what()));
  }
  if (r && !*r) r = core::Fail("wgstream: replacement dial returned no connection");
  if (!r || dctx.Done()) {
    const core::Err err = !r ? r.error() : *dctx.Err();
    if (r) (*r)->Close();
    dcancel();
    clear_refreshing();
    return {before, SessionGeneration(), err};
  }
  std::shared_ptr<net::Stream> fresh(std::move(*r));
  // Waiting for the write lock ends with the caller's context: a frame
  // stuck in a stalled write must not hold the refresh forever.
  if (!impl_->wmu.LockContext(dctx)) {
    fresh->Close();
    dcancel();
    clear_refreshing();
    return {before, SessionGeneration(), *dctx.Err()};
  }
  std::optional<core::Err> err;
  uint64_t after = 0;
  {
    std::lock_guard lock(impl_->mu);
    impl_->refreshing = false;
    impl_->refreshCancel = nullptr;
    if (auto e = dctx.Err()) {
      err = *e;
    } else if (impl_->life.Closed()) {
      err = core::NetClosed();
    } else if (impl_->session != old || impl_->generation != before) {
      err = core::Err("wgstream: active carrier session changed while replacement was dialing");
    } else {
      auto sess = impl_->newSession(fresh);
      impl_->generation += 1;
      impl_->armFailureLocked(sess, impl_->generation);
      impl_->session = sess;
      impl_->dials.dialSucceededGeneration(impl_->generation);
    }
    after = impl_->generation;
  }
  impl_->wmu.unlock();
  dcancel();
  if (err) {
    fresh->Close();
    return {before, after, err};
  }
  // Frames already queued on the old session still go out; then it closes,
  // and the receive loop, seeing it end, reads the new one.
  old->CloseWhenDrained();
  return {before, after, std::nullopt};
}

void WGStreamBind::RebindUnderlay() { impl_->discardSession(); }

carrierDialState& WGStreamBind::Dials() { return impl_->dials; }

clientstate::CarrierDial WGStreamBind::dialReport(const std::string& route) const {
  return impl_->dials.snapshot(route);
}

}  // namespace zanthera::zantheraclient
