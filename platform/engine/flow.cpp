#include "platform/engine/flow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "platform/engine/process_lookup.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/errors.h"

namespace zanthera::engine {

using core::Result;

std::string Socksaddr::Host() const { return addr.IsValid() ? addr.String() : fqdn; }

std::string Socksaddr::String() const {
  if (!fqdn.empty()) return fmt::format("{}:{}", fqdn, port);
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

Result<Socksaddr> Socksaddr::Parse(std::string_view hostport) {
  ZA_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(hostport));
  Socksaddr s;
  s.port = hp.second;
  if (auto a = core::IPAddr::Parse(hp.first)) {
    s.addr = a->WithZone("");
  } else {
    s.fqdn = hp.first;
  }
  return s;
}

Socksaddr Socksaddr::FromEndpointText(std::string_view hostport) {
  auto s = Parse(hostport);
  return s ? *s : Socksaddr{};
}

const std::string& Metadata::ProcessName() {
  if (!process_name) process_name = FindProcessName(network, source, inbound_local);
  return *process_name;
}

core::Seam<std::string(std::string_view, const Socksaddr&, const Socksaddr&)> FindProcessName{LookupProcessName};
core::Seam<std::chrono::nanoseconds()> RelayHalfClosedIdle{[] { return kRelayHalfClosedIdle; }};

asio::awaitable<Result<size_t>> PacketConn::ReadBatch(std::span<const std::span<std::byte>> slots,
                                                      std::span<Received> out) {
  if (slots.empty() || out.empty()) co_return core::Fail("read: empty buffer");
  auto r = co_await ReadFrom(slots[0]);
  if (!r) co_return core::Fail(r.error());
  out[0] = Received{slots[0].first(r->first), std::move(r->second)};
  co_return size_t{1};
}

asio::awaitable<Result<void>> PacketConn::WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                                       std::span<const Socksaddr> to) {
  std::optional<core::Err> first;
  for (size_t i = 0; i < datagrams.size() && i < to.size(); ++i) {
    auto w = co_await WriteTo(datagrams[i], to[i]);
    if (w) continue;
    if (w.error().Is(core::NetClosed())) co_return core::Fail(w.error());
    if (!first) first = w.error();
  }
  if (first) co_return core::Fail(*first);
  co_return core::Ok();
}

HandshakeReporter* FindReporter(net::Stream& s) {
  net::Stream* cur = &s;
  for (int depth = 0; cur && depth < 16; ++depth) {
    if (auto* r = dynamic_cast<HandshakeReporter*>(cur)) return r;
    auto* w = dynamic_cast<net::ForwardingStream*>(cur);
    cur = w ? w->Upstream() : nullptr;
  }
  return nullptr;
}

asio::awaitable<Result<void>> ReportHandshake(net::Stream& conn, net::Stream* upstream, const core::Err* err) {
  auto* r = FindReporter(conn);
  if (!r) co_return core::Ok();
  if (err) co_return co_await r->HandshakeFailure(*err);
  co_return co_await r->HandshakeSuccess(*upstream);
}

const core::Err& UnexpectedEOF() { return net::UnexpectedEndOfStream(); }

const core::Err& BufferFull() {
  static const core::Err& e = *new core::Err("buffer full");
  return e;
}

const core::Err& PermissionDenied() {
  static const core::Err& e = *new core::Err(core::Err::WithPayload("permission denied", core::OSError{EPERM, "", ""}));
  return e;
}

BufferedStream::BufferedStream(std::unique_ptr<net::Stream> s, size_t capacity)
    : inner_(std::move(s)), buf_(capacity) {}
BufferedStream::~BufferedStream() {
  if (on_handshake_end_) on_handshake_end_();
}

void BufferedStream::LimitHandshake(std::chrono::steady_clock::time_point deadline, std::function<void()> on_end) {
  if (!handshake_deadline_ || deadline < *handshake_deadline_) handshake_deadline_ = deadline;
  if (on_end) {
    if (on_handshake_end_) on_handshake_end_();
    on_handshake_end_ = std::move(on_end);
  }
}

void BufferedStream::EndHandshake() {
  // A flow that waits holds no buffer: reads straight from the stream from
  // here on need none, and a next handshake (HTTP keep-alive) makes one.
  if (begin_ == end_) {
    std::vector<std::byte>().swap(buf_);
    begin_ = end_ = 0;
  }
  if (handshake_deadline_) {
    handshake_deadline_.reset();
    inner_->SetReadTimeout(read_timeout_);
  }
  if (auto end = std::move(on_handshake_end_)) {
    on_handshake_end_ = nullptr;
    end();
  }
}

Result<void> BufferedStream::ArmHandshakeDeadline() {
  if (!handshake_deadline_) return core::Ok();
  auto left = *handshake_deadline_ - core::MonoNow();
  if (left <= std::chrono::steady_clock::duration::zero()) return core::Fail(net::Timeout());
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  if (read_timeout_.count() > 0 && read_timeout_ < limit) limit = read_timeout_;
  inner_->SetReadTimeout(std::max(limit, std::chrono::nanoseconds(1)));
  return core::Ok();
}

asio::awaitable<Result<void>> BufferedStream::Fill() {
  if (buf_.empty()) buf_.resize(4096);  // released after the handshake; needed again
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (auto armed = ArmHandshakeDeadline(); !armed) co_return core::Fail(armed.error());
  auto n = co_await inner_->ReadSome(std::span(buf_).subspan(end_));
  if (!n) co_return core::Fail(n.error());
  if (*n == 0) co_return core::Fail(UnexpectedEOF());
  end_ += *n;
  co_return core::Ok();
}

asio::awaitable<Result<void>> BufferedStream::ReadMore(size_t limit) {
  if (buf_.empty()) buf_.resize(std::min<size_t>(4096, limit));
  if (end_ == buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (buf_.size() < limit) {
      buf_.resize(std::min(limit, buf_.size() * 2));
    } else {
      co_return core::Fail(BufferFull());
    }
  }
  if (auto armed = ArmHandshakeDeadline(); !armed) co_return core::Fail(armed.error());
  auto n = co_await inner_->ReadSome(std::span(buf_).subspan(end_));
  if (!n) co_return core::Fail(n.error());
  if (*n == 0) co_return core::Fail(UnexpectedEOF());
  end_ += *n;
  co_return core::Ok();
}

void BufferedStream::Consume(size_t n) {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buf_.size() > 4096) std::vector<std::byte>(4096).swap(buf_);
  }
}

asio::awaitable<Result<std::byte>> BufferedStream::Peek() {
  if (begin_ == end_) {
    auto r = co_await Fill();
    if (!r) co_return core::Fail(r.error());
  }
  co_return buf_[begin_];
}

asio::awaitable<Result<void>> BufferedStream::ReadFull(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      auto r = co_await Fill();
      if (!r) co_return core::Fail(r.error());
    }
    size_t n = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buf_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  co_return core::Ok();
}

asio::awaitable<Result<size_t>> BufferedStream::ReadSome(std::span<std::byte> out) {
  if (begin_ < end_) {
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    if (begin_ == end_) {
      // The handshake is over: the buffer is not needed any more.
      std::vector<std::byte>().swap(buf_);
      begin_ = end_ = 0;
    }
    co_return n;
  }
  if (auto armed = ArmHandshakeDeadline(); !armed) co_return core::Fail(armed.error());
  co_return co_await inner_->ReadSome(out);
}

void BufferedStream::SetReadTimeout(std::chrono::nanoseconds d) {
  read_timeout_ = d;
  inner_->SetReadTimeout(d);
}

namespace {

using net::kTuple;
constexpr size_t kCopyBuffer = 64 << 10;
constexpr int kMovesBeforeYield = 16;

struct CopyState {
  net::Stream& a;
  net::Stream& b;
  std::atomic<int64_t> last{0};  // steady-clock ns of the last byte moved
  int running = 2;
  std::optional<core::Err> first;
  asio::steady_timer* timer = nullptr;
  bool closing = false;

  void Touch() { last = std::chrono::steady_clock::now().time_since_epoch().count(); }
  void Record(const core::Err& e) {
    if (!first && !closing && !e.Is(core::NetClosed())) first = e;
  }
  void CloseBoth() {
    closing = true;
    a.Close();
    b.Close();
  }
};

// A pipe between two kernel sockets: bytes spliced in from one and out to
// the other never enter user space.
struct SplicePipe {
  int r = -1, w = -1;
  size_t capacity = 0;
};

// Empty pipes kept for the next direction that moves bytes; a quiet flow
// holds none, so idle flows cost no descriptors beyond their sockets.
class PipePool {
 public:
  static PipePool& Process() {
    static PipePool& p = *new PipePool;
    return p;
  }

  std::optional<SplicePipe> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        SplicePipe p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    // A larger pipe moves more per call; the system may refuse (a user's
    // pipe quota), and the default size still works.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    return SplicePipe{fds[0], fds[1], size > 0 ? static_cast<size_t>(size) : 4096};
  }

  // Keeps `p` for later when it is empty; a pipe still holding bytes (its
  // copy failed) is closed.
  void Give(SplicePipe p) {
    int queued = 0;
    if (::ioctl(p.r, FIONREAD, &queued) == 0 && queued == 0) {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdlePipes) {
        idle_.push_back(p);
        return;
      }
    }
    Discard(p);
  }

  static void Discard(SplicePipe p) {
    ::close(p.r);
    ::close(p.w);
  }

 private:
  static constexpr size_t kPipeBytes = 256 << 10;
  static constexpr size_t kIdlePipes = 64;
  std::mutex mu_;
  std::vector<SplicePipe> idle_;
};

// The pipe a direction holds while it moves bytes, given back when the
// direction waits or ends.
class LentPipe {
 public:
  LentPipe() = default;
  LentPipe(const LentPipe&) = delete;
  LentPipe& operator=(const LentPipe&) = delete;
  ~LentPipe() { GiveBack(); }

  bool Borrow() {
    if (!p_) p_ = PipePool::Process().Take();
    return p_.has_value();
  }
  const SplicePipe& operator*() const { return *p_; }
  const SplicePipe* operator->() const { return &*p_; }
  void GiveBack() {
    if (p_) PipePool::Process().Give(*std::exchange(p_, std::nullopt));
  }

 private:
  std::optional<SplicePipe> p_;
};

enum class SpliceEnd { kEnded, kNoPipe };

// Moves src's bytes to dst in the kernel until src ends or a side fails;
// `in` and `out` are their kernel sockets. kNoPipe: no pipe could be had
// (nothing moved since), the caller copies instead.
asio::awaitable<SpliceEnd> SplicePump(CopyState& st, net::Stream& dst, net::Stream& in, net::Stream& out,
                                      uint64_t& total) {
  LentPipe pipe;
  // Moves do not wait, so a side that always has bytes would keep the
  // strand from the other direction: it lets it run after a few moves.
  int moves_since_wait = 0;
  for (;;) {
    if (!pipe.Borrow()) co_return SpliceEnd::kNoPipe;
    if (++moves_since_wait > kMovesBeforeYield) {
      moves_since_wait = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    auto n = co_await in.SpliceIn(pipe->w, pipe->capacity);
    if (!n && core::IsErrno(n.error(), EAGAIN)) {
      // Quiet: the (empty) pipe goes back while the socket has nothing.
      pipe.GiveBack();
      moves_since_wait = 0;
      auto ready = co_await in.WaitReadable();
      if (!ready) {
        st.Record(ready.error());
        st.CloseBoth();
        co_return SpliceEnd::kEnded;
      }
      continue;
    }
    if (!n) {
      st.Record(n.error());
      st.CloseBoth();
      co_return SpliceEnd::kEnded;
    }
    if (*n == 0) {
      pipe.GiveBack();
      auto r = co_await dst.CloseWrite();
      if (!r) {
        st.Record(r.error());
        st.CloseBoth();
      }
      co_return SpliceEnd::kEnded;
    }
    st.Touch();
    auto w = co_await out.SpliceOut(pipe->r, *n);
    if (!w) {
      // Part of it may have gone before the failure (a close of `out` from
      // elsewhere while it waited for room): what the pipe still holds did
      // not.
      int left = 0;
      if (::ioctl(pipe->r, FIONREAD, &left) == 0 && left >= 0 && static_cast<size_t>(left) <= *n) {
        total += *n - static_cast<size_t>(left);
      }
      st.Record(w.error());
      st.CloseBoth();
      co_return SpliceEnd::kEnded;
    }
    total += *n;
    st.Touch();
  }
}

asio::awaitable<uint64_t> Pump(CopyState& st, net::Stream& src, net::Stream& dst) {
  std::unique_ptr<std::byte[]> buf;
  uint64_t total = 0;
  bool may_splice = true;
  for (;;) {
    // Between two kernel sockets once nothing is held in user space (a
    // handshake's read-ahead is copied first).
    net::Stream* in = may_splice ? src.KernelSocket() : nullptr;
    net::Stream* out = in ? dst.KernelSocket() : nullptr;
    if (in && out) {
      auto end = co_await SplicePump(st, dst, *in, *out, total);
      if (end == SpliceEnd::kEnded) break;
      may_splice = false;
    }
    if (!buf) buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBuffer);
    auto n = co_await src.ReadSome(std::span(buf.get(), kCopyBuffer));
    if (!n) {
      st.Record(n.error());
      st.CloseBoth();
      break;
    }
    if (*n == 0) {
      auto r = co_await dst.CloseWrite();
      if (!r) {
        st.Record(r.error());
        st.CloseBoth();
      }
      break;
    }
    st.Touch();
    auto w = co_await dst.Write(std::span(buf.get(), *n));
    if (!w) {
      st.Record(w.error());
      st.CloseBoth();
      break;
    }
    total += *n;
    st.Touch();
  }
  // Wakes the close watches; the streams are closed at the end anyway.
  if (--st.running == 0) st.CloseBoth();
  // The idle watch looks again: one direction left may have its own limit.
  if (st.timer) st.timer->cancel();
  co_return total;
}

asio::awaitable<uint64_t> Watch(CopyState& st, std::chrono::nanoseconds idle, std::chrono::nanoseconds half_idle) {
  if (idle.count() <= 0 && half_idle.count() <= 0) co_return 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  st.timer = &timer;
  while (st.running > 0) {
    const auto limit = st.running < 2 && half_idle.count() > 0 ? half_idle : idle;
    if (limit.count() <= 0) {
      // No limit while both directions run: wait for one to end.
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kTuple);
      continue;
    }
    auto since = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch().count() - st.last.load());
    if (since >= limit) {
      st.CloseBoth();
      break;
    }
    timer.expires_after(limit - since);
    co_await timer.async_wait(kTuple);
  }
  st.timer = nullptr;
  co_return 0;
}

}  // namespace

namespace {

asio::awaitable<std::pair<CopyStats, std::optional<core::Err>>> CopyOnStrand(net::Stream& a, net::Stream& b,
                                                                             std::chrono::nanoseconds idle,
                                                                             std::chrono::nanoseconds half_idle) {
  CopyState st{a, b};
  st.Touch();
  // The two pumps and the idle watch, each a coroutine of its own on this
  // strand, and the two close watches, and this frame waiting for all of
  // them (`running`): they hold `st`.
  // Plain spawns with a count rather than the && operators, whose
  // parallel groups a waiting flow would hold five times over.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer all_ended(ex, asio::steady_timer::time_point::max());
  int running = 4;  // the pumps and the close watches; the idle watch counts itself in
  uint64_t up = 0, down = 0;
  std::exception_ptr failed;
  auto ended = [&](std::exception_ptr e, uint64_t* total, uint64_t n) {
    if (e && !failed) failed = e;
    if (total) *total = n;
    if (--running == 0) all_ended.cancel();
  };
  // Without a limit while both directions run, the idle watch starts only
  // when the first of them ended: until then a quiet flow holds no timer.
  bool watch_later = idle.count() <= 0;
  auto spawn_watch = [&] {
    ++running;
    asio::co_spawn(ex, Watch(st, idle, half_idle), [&](std::exception_ptr e, uint64_t n) { ended(e, nullptr, n); });
  };
  auto pump_ended = [&](std::exception_ptr e, uint64_t* total, uint64_t n) {
    if (std::exchange(watch_later, false)) spawn_watch();
    ended(e, total, n);
  };
  asio::co_spawn(ex, Pump(st, a, b), [&](std::exception_ptr e, uint64_t n) { pump_ended(e, &up, n); });
  asio::co_spawn(ex, Pump(st, b, a), [&](std::exception_ptr e, uint64_t n) { pump_ended(e, &down, n); });
  if (!watch_later) spawn_watch();
  // A pump waits on one stream at a time, so a close of the other from
  // elsewhere (the owner stopping its connections) would go unseen while
  // the first one stays quiet or full, or after its own direction ended:
  // each stream's close ends the relay as a whole. Handlers on this strand
  // rather than coroutines, which a quiet flow would hold twice over; each
  // runs once its stream is closed, at the latest when the pumps closed
  // both, and this frame waits for both.
  auto watch_close = [&](net::Stream& s) {
    s.NotifyClosed(ex, [&](bool closed) {
      if (closed && st.running > 0) st.CloseBoth();
      ended(nullptr, nullptr, 0);
    });
  };
  watch_close(a);
  watch_close(b);
  while (running > 0) co_await all_ended.async_wait(kTuple);
  a.Close();
  b.Close();
  if (failed) std::rethrow_exception(failed);
  co_return std::pair{CopyStats{up, down}, st.first};
}

}  // namespace

const core::Err& NoSplicePipe() {
  static const core::Err& e = *new core::Err("no pipe for splice");
  return e;
}

asio::awaitable<Result<uint64_t>> SpliceBytes(net::Stream& in, net::Stream& out, std::optional<uint64_t> limit) {
  LentPipe pipe;
  if (!pipe.Borrow()) co_return core::Fail(NoSplicePipe());
  uint64_t total = 0;
  // As in a copy's pump: a source that always has bytes lets others run
  // after a few moves.
  int moves_since_wait = 0;
  while (!limit || total < *limit) {
    if (++moves_since_wait > kMovesBeforeYield) {
      moves_since_wait = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    size_t want = pipe->capacity;
    if (limit) want = static_cast<size_t>(std::min<uint64_t>(want, *limit - total));
    auto n = co_await in.SpliceIn(pipe->w, want);
    if (!n && core::IsErrno(n.error(), EAGAIN)) {
      moves_since_wait = 0;
      if (auto ready = co_await in.WaitReadable(); !ready) co_return core::Fail(ready.error());
      continue;
    }
    if (!n) co_return core::Fail(n.error());
    if (*n == 0) break;
    // A failed move may leave bytes in the pipe: the pool discards such a
    // pipe instead of lending it again.
    if (auto w = co_await out.SpliceOut(pipe->r, *n); !w) co_return core::Fail(w.error());
    total += *n;
  }
  co_return total;
}

asio::awaitable<std::pair<CopyStats, std::optional<core::Err>>> CopyBidirectional(
    net::Stream& a, net::Stream& b, std::chrono::nanoseconds idle, std::chrono::nanoseconds half_closed_idle) {
  // The pumps and the watch share CopyState; on one strand they interleave
  // and never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, CopyOnStrand(a, b, idle, half_closed_idle), asio::use_awaitable);
}

}  // namespace zanthera::engine
