#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/descriptor_reserve_internal.h"
#include "platform/net/sigpipe_internal.h"
#include "platform/net/tcp_internal.h"

namespace zanthera::net::detail {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Shared by the stream and every operation and close in flight, so that a
// posted close or a finishing operation never outlives the socket.
struct TcpState {
  TcpState(asio::any_io_executor ex, tcp::socket s)
      : strand(asio::make_strand(ex)),
        sock(std::move(s)),
        close_signal(strand, std::chrono::steady_clock::time_point::max()) {
    DescriptorOpened(sock.get_executor());
  }
  asio::strand<asio::any_io_executor> strand;
  tcp::socket sock;  // touched on `strand` only
  // Expires when the close runs (on `strand` only): its waiters, and every
  // later one, are woken.
  asio::steady_timer close_signal;
  std::atomic<bool> closed{false};
  std::atomic<bool> write_closed{false};
  // The peer's end of stream, once read: later reads report it again at
  // once (the reactor would not wake a second wait for it).
  std::atomic<bool> read_eof{false};
  std::atomic<int64_t> read_timeout_ns{0};
  std::atomic<int64_t> write_timeout_ns{0};
  // splice(2) runs on its caller's thread, not on `strand`: it holds
  // `fd_mu` while it uses the descriptor, and the close takes it too, so
  // the number is never closed (and reused) under a move.
  std::mutex fd_mu;
  int fd = -1;                // fixed at construction
  bool splice_ready = false;  // under `fd_mu`: O_NONBLOCK known to be set
  // An eventfd the close writes, so that a thread blocked in
  // BlockUntilReadable wakes; made by the first such wait, under `fd_mu`.
  int close_wake = -1;
  ~TcpState() {
    DescriptorClosed(sock.get_executor());
    if (close_wake >= 0) ::close(close_wake);
  }
  std::string local, remote, path;  // fixed at construction
  std::byte peek{};                 // where a pending WaitReadable peeks
};

using core::Result;

asio::awaitable<Result<size_t>> ReadOn(std::shared_ptr<TcpState> st, std::span<std::byte> buf) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (buf.empty()) co_return core::Fail("read: empty buffer");
  if (st->read_eof) co_return size_t{0};
  error_code ec;
  size_t n = 0;
  bool timed_out = false;
  auto read = st->sock.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (int64_t t = st->read_timeout_ns.load(); t > 0) {
    asio::steady_timer timer(st->strand, std::chrono::nanoseconds(t));
    auto r = co_await (std::move(read) || timer.async_wait(kTuple));
    if (r.index() == 0) {
      std::tie(ec, n) = std::get<0>(r);
    } else {
      timed_out = true;
    }
  } else {
    std::tie(ec, n) = co_await std::move(read);
  }
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (timed_out) co_return core::Fail(Timeout());
  if (ec == asio::error::eof) {
    st->read_eof = true;
    co_return size_t{0};
  }
  if (ec) co_return core::Fail(AsioErr(ec, "read tcp", st->path));
  co_return n;
}

asio::awaitable<Result<void>> WriteOn(std::shared_ptr<TcpState> st, std::span<const std::byte> data) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (st->write_closed) co_return core::Fail(ClosedPipe());
  if (data.empty()) co_return core::Ok();
  error_code ec;
  bool timed_out = false;
  auto write = asio::async_write(st->sock, asio::buffer(data.data(), data.size()), kTuple);
  if (int64_t t = st->write_timeout_ns.load(); t > 0) {
    asio::steady_timer timer(st->strand, std::chrono::nanoseconds(t));
    auto r = co_await (std::move(write) || timer.async_wait(kTuple));
    if (r.index() == 0) {
      ec = std::get<0>(std::get<0>(r));
    } else {
      timed_out = true;
    }
  } else {
    std::tie(ec, std::ignore) = co_await std::move(write);
  }
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (timed_out) co_return core::Fail(Timeout());
  if (ec) co_return core::Fail(AsioErr(ec, "write tcp", st->path));
  co_return core::Ok();
}

// One recv without waiting, under `fd_mu`: the count, 0 at the end, EAGAIN
// when nothing waits.
Result<size_t> RecvNow(TcpState& st, std::span<std::byte> buf) {
  static const core::Err& empty = *new core::Err(core::ErrnoErr(EAGAIN, "read tcp", ""));
  if (buf.empty()) return core::Fail("read: empty buffer");
  std::lock_guard lock(st.fd_mu);
  if (st.closed) return core::Fail(core::NetClosed());
  if (st.read_eof) return size_t{0};
  for (;;) {
    ssize_t n = ::recv(st.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      st.read_eof = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Fail(empty);
    return core::Fail(core::ErrnoErr(errno, "read tcp", st.path));
  }
}

// Blocks the calling thread until the socket is readable (or at its end, or
// failed), the stream is closed, or `limit` passes.
Result<void> BlockReadable(TcpState& st, std::chrono::nanoseconds limit) {
  int wake = -1;
  {
    std::lock_guard lock(st.fd_mu);
    if (st.closed) return core::Fail(core::NetClosed());
    if (st.read_eof) return core::Ok();
    if (st.close_wake < 0) {
      st.close_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (st.close_wake < 0) return core::Fail(core::ErrnoErr(errno, "eventfd"));
    }
    wake = st.close_wake;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  for (;;) {
    // The descriptor is polled outside `fd_mu` (the close must not wait for
    // this thread): a close in between writes `wake` first, so the poll
    // returns at once, and the number is never read or written here.
    pollfd p[2] = {{st.fd, POLLIN, 0}, {wake, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    int r = ::ppoll(p, 2, tsp, nullptr);
    if (st.closed) return core::Fail(core::NetClosed());
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoErr(errno, "read tcp", st.path));
    }
    if (p[0].revents != 0) return core::Ok();
    if (Clock::now() >= deadline) return core::Fail(Timeout());
  }
}

// One send without waiting, under `fd_mu`: the bytes the socket took, 0
// when it is full.
Result<size_t> SendNow(TcpState& st, std::span<const std::byte> data) {
  std::lock_guard lock(st.fd_mu);
  if (st.closed) return core::Fail(core::NetClosed());
  if (st.write_closed) return core::Fail(ClosedPipe());
  for (;;) {
    ssize_t n = ::send(st.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return core::Fail(core::ErrnoErr(errno, "write tcp", st.path));
  }
}

asio::awaitable<Result<void>> CloseWriteOn(std::shared_ptr<TcpState> st) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (st->write_closed) co_return core::Ok();
  error_code ec;
  st->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return core::Fail(AsioErr(ec, "shutdown tcp", st->path));
  st->write_closed = true;
  co_return core::Ok();
}

// splice(2) never waits on the socket: its file must be non-blocking, which
// Asio arranges only once an asynchronous operation started. Under `fd_mu`.
int SpliceReady(TcpState& st) {
  if (!st.splice_ready) {
    int flags = ::fcntl(st.fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(st.fd, F_SETFL, flags | O_NONBLOCK) != 0)) return errno;
    st.splice_ready = true;
  }
  return 0;
}

Result<size_t> SpliceInNow(TcpState& st, int pipe_w, size_t max) {
  std::lock_guard lock(st.fd_mu);
  if (st.closed) return core::Fail(core::NetClosed());
  if (st.read_eof) return size_t{0};
  if (int e = SpliceReady(st)) return core::Fail(core::ErrnoErr(e, "read tcp", st.path));
  for (;;) {
    ssize_t n = ::splice(st.fd, nullptr, pipe_w, nullptr, max, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      st.read_eof = true;
      return size_t{0};
    }
    if (errno != EINTR) return core::Fail(core::ErrnoErr(errno, "read tcp", st.path));
  }
}

// splice(2) into a socket raises SIGPIPE when the peer is gone (it sends
// without MSG_NOSIGNAL): the signal is blocked for this call and, when the
// call raised it, taken before unblocking.
ssize_t SpliceNoSignal(int pipe_r, int fd, size_t n) {
  return WithoutSigpipe([&] { return ::splice(pipe_r, nullptr, fd, nullptr, n, SPLICE_F_NONBLOCK | SPLICE_F_MOVE); });
}

// One move of up to `n` bytes from the pipe into the socket: the count, or
// a failure (EAGAIN: the socket is full).
// Why the socket takes no bytes now, under `fd_mu`: closed, its writing
// ended, or not set non-blocking; nothing when it may be written.
std::optional<core::Err> UnwritableLocked(TcpState& st) {
  if (st.closed) return core::NetClosed();
  if (st.write_closed) return ClosedPipe();
  if (int e = SpliceReady(st)) return core::ErrnoErr(e, "write tcp", st.path);
  return std::nullopt;
}

const core::Err& SocketFull() {
  static const core::Err& full = *new core::Err(core::ErrnoErr(EAGAIN, "write tcp", ""));
  return full;
}

Result<size_t> SpliceOutNow(TcpState& st, int pipe_r, size_t n) {
  std::lock_guard lock(st.fd_mu);
  if (auto e = UnwritableLocked(st)) return core::Fail(*e);
  for (;;) {
    ssize_t k = SpliceNoSignal(pipe_r, st.fd, n);
    if (k > 0) return static_cast<size_t>(k);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) return core::Fail(SocketFull());
    return core::Fail(core::ErrnoErr(k == 0 ? EPIPE : errno, "write tcp", st.path));
  }
}

// One sendfile of up to `n` bytes of `file` at `*offset` into the socket:
// the count (0 when the file ends first), or a failure (EAGAIN: the socket
// is full).
Result<size_t> SendFileNow(TcpState& st, int file, off_t* offset, size_t n) {
  std::lock_guard lock(st.fd_mu);
  if (auto e = UnwritableLocked(st)) return core::Fail(*e);
  for (;;) {
    ssize_t k = WithoutSigpipe([&] { return ::sendfile(st.fd, file, offset, n); });
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return core::Fail(SocketFull());
    return core::Fail(core::ErrnoErr(errno, "write tcp", st.path));
  }
}

// Checked and armed in one turn of the strand, where the close expires the
// signal: a close that comes in between is never missed.
asio::awaitable<Result<void>> WaitClosedOn(std::shared_ptr<TcpState> st) {
  if (!st->closed) co_await st->close_signal.async_wait(kTuple);
  co_return core::Ok();
}

// WaitReadable's outcome once its peek completed with `ec`.
Result<void> PeekOutcome(const TcpState& st, const error_code& ec) {
  if (st.closed) return core::Fail(core::NetClosed());
  if (ec && ec != asio::error::eof) return core::Fail(AsioErr(ec, "read tcp", st.path));
  return core::Ok();
}

// A readiness wait queued on the strand whose completion goes straight to
// the waiter's executor: a wait holds no coroutine of its own on the
// strand, and a wake costs at most one thread hand-off (none when the
// waiter's strand is free on the thread that saw the socket ready).
//
// `ready` gives the outcome before any wait (set: done at once); `start`
// queues the socket operation with the completion it is given (called with
// the operation's error code first); `outcome` maps that code. With a
// `deadline`, the operation races a timer on the strand: the first to end
// cancels the other (the operation alone, through its own cancellation
// slot, so that an operation of the other direction waiting on the socket
// goes on), and once both ended the first one's outcome goes to the waiter.
template <class Ready, class Start, class Outcome, class Handler>
void WaitOnStrand(std::shared_ptr<TcpState> st, std::chrono::steady_clock::time_point deadline, Ready ready,
                  Start start, Outcome outcome, Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::dispatch(st->strand, [st, deadline, ex, ready, start, outcome, handler = std::move(handler)]() mutable {
    auto deliver = [ex](Handler h, Result<void> r) {
      asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    };
    if (std::optional<Result<void>> now = ready(*st)) return deliver(std::move(handler), std::move(*now));
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      start(*st, asio::bind_executor(
                     ex, [st, outcome, handler = std::move(handler)](const error_code& ec, auto&&...) mutable {
                       std::move(handler)(outcome(*st, ec));
                     }));
      return;
    }
    struct Race {
      Race(asio::strand<asio::any_io_executor>& strand, std::chrono::steady_clock::time_point deadline, Handler h)
          : timer(strand, deadline), handler(std::move(h)) {}
      asio::steady_timer timer;
      asio::cancellation_signal cancel_op;
      Handler handler;
      std::optional<Result<void>> first;
      int pending = 2;
    };
    auto race = std::make_shared<Race>(st->strand, deadline, std::move(handler));
    // The race ends on the strand, inside a completion: the waiter runs
    // from here when its executor is free on this thread, without a post.
    auto ended = [race, ex](Result<void> r) {
      if (!race->first) race->first = std::move(r);
      if (--race->pending > 0) return;
      asio::dispatch(ex, [race]() mutable { std::move(race->handler)(std::move(*race->first)); });
    };
    // Both ends run on the strand (the socket's own executor need not be
    // it), so that the race's state has one owner at a time.
    start(*st, asio::bind_cancellation_slot(
                   race->cancel_op.slot(),
                   asio::bind_executor(st->strand, [st, race, ended, outcome](const error_code& ec, auto&&...) {
                     race->timer.cancel();
                     ended(outcome(*st, ec));
                   })));
    race->timer.async_wait([st, race, ended](const error_code& ec) {
      if (ec) return ended(core::Ok());  // canceled: the operation ended first and its outcome stands
      race->cancel_op.emit(asio::cancellation_type::all);
      ended(st->closed ? core::Fail(core::NetClosed()) : core::Fail(Timeout()));
    });
  });
}

// A one-byte peek rather than a readiness wait: Asio tries it at once and
// queues it under the socket's reactor lock, so data that arrives in
// between is never missed. Ready at once when closed or at the end.
template <class Handler>
void PeekOnStrand(std::shared_ptr<TcpState> st, std::chrono::steady_clock::time_point deadline, Handler handler) {
  WaitOnStrand(
      std::move(st), deadline,
      [](const TcpState& st) -> std::optional<Result<void>> {
        if (st.closed) return core::Fail(core::NetClosed());
        if (st.read_eof) return core::Ok();
        return std::nullopt;
      },
      [](TcpState& st, auto done) {
        st.sock.async_receive(asio::buffer(&st.peek, 1), tcp::socket::message_peek, std::move(done));
      },
      PeekOutcome, std::move(handler));
}

// Waits until the socket takes bytes again. Asio re-arms the descriptor in
// the kernel when it queues the wait, so room made between the failed move
// and the wait still wakes it.
template <class Handler>
void WaitWritableOnStrand(std::shared_ptr<TcpState> st, std::chrono::steady_clock::time_point deadline,
                          Handler handler) {
  WaitOnStrand(
      std::move(st), deadline,
      [](const TcpState& st) -> std::optional<Result<void>> {
        if (st.closed) return core::Fail(core::NetClosed());
        return std::nullopt;
      },
      [](TcpState& st, auto done) { st.sock.async_wait(tcp::socket::wait_write, std::move(done)); },
      [](const TcpState& st, const error_code& ec) -> Result<void> {
        if (st.closed) return core::Fail(core::NetClosed());
        if (ec) return core::Fail(AsioErr(ec, "write tcp", st.path));
        return core::Ok();
      },
      std::move(handler));
}

// Runs `wait` (PeekOnStrand or WaitWritableOnStrand) for a coroutine. Not a
// coroutine itself: a waiting stream holds no frame of this call beside
// its caller's.
template <class Wait>
asio::awaitable<Result<void>> AwaitOnStrand(Wait wait, std::shared_ptr<TcpState> st,
                                            std::chrono::steady_clock::time_point deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      [wait](auto handler, std::shared_ptr<TcpState> st, std::chrono::steady_clock::time_point deadline) {
        wait(std::move(st), deadline, std::move(handler));
      },
      asio::use_awaitable, std::move(st), deadline);
}

// The deadline of a wait that may take `limit_ns` (0: none) from now; a
// limit too long to add to the clock is none.
std::chrono::steady_clock::time_point DeadlineAfter(int64_t limit_ns) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (limit_ns <= 0 || std::chrono::nanoseconds(limit_ns) >= Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + std::chrono::nanoseconds(limit_ns);
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(std::shared_ptr<TcpState> st) : st_(std::move(st)) {}
  ~TcpStream() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(st_->strand, ReadOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    co_return co_await asio::co_spawn(st_->strand, WriteOn(st_, data), asio::use_awaitable);
  }
  Result<size_t> ReadNow(std::span<std::byte> buf) override { return RecvNow(*st_, buf); }
  Result<void> BlockUntilReadable(std::chrono::nanoseconds limit) override { return BlockReadable(*st_, limit); }

  // Runs where the caller runs, as the splice moves do.
  Result<size_t> TryWrite(std::span<const std::byte> data) override {
    if (data.empty()) return size_t{0};
    return SendNow(*st_, data);
  }
  asio::awaitable<Result<void>> CloseWrite() override {
    co_return co_await asio::co_spawn(st_->strand, CloseWriteOn(st_), asio::use_awaitable);
  }

  void Close() override { CloseWith(false); }
  void Reset() override { CloseWith(true); }

  asio::awaitable<Result<void>> WaitClosed() override {
    co_return co_await asio::co_spawn(st_->strand, WaitClosedOn(st_), asio::use_awaitable);
  }
  void NotifyClosed(asio::any_io_executor ex, std::function<void(bool)> done) override {
    NotifyOnCloseSignal(st_->strand, st_->close_signal, st_, std::move(ex), std::move(done));
  }

  Stream* KernelSocket() override { return this; }
  // The moves run where the caller runs: a hop to the strand and back per
  // move would cost two thread hand-offs for every pipe's worth. Only the
  // waits go to the strand, where the socket's other operations are.
  asio::awaitable<Result<size_t>> SpliceIn(int pipe_w, size_t max) override {
    co_return SpliceInNow(*st_, pipe_w, max);
  }
  // The peek is queued on the strand and its completion goes straight to
  // the waiter's executor: a quiet stream holds no coroutine of its own on
  // the strand, and a wake costs one thread hand-off instead of two.
  asio::awaitable<Result<void>> WaitReadable() override {
    co_return co_await AwaitOnStrand([](auto... a) { PeekOnStrand(std::move(a)...); }, st_,
                                     DeadlineAfter(st_->read_timeout_ns.load()));
  }
  // As WaitReadable: queued on the strand, completed on the waiter's executor.
  asio::awaitable<Result<void>> WaitWritable() override {
    co_return co_await AwaitWritable(DeadlineAfter(st_->write_timeout_ns.load()));
  }
  asio::awaitable<Result<void>> SpliceOut(int pipe_r, size_t n) override {
    co_return co_await MoveOut(n, [&](size_t left) { return SpliceOutNow(*st_, pipe_r, left); });
  }
  // As SpliceOut: the moves on the caller's thread, the waits on the strand.
  asio::awaitable<Result<void>> SendFile(int fd, int64_t offset, size_t n) override {
    off_t at = static_cast<off_t>(offset);
    co_return co_await MoveOut(n, [&](size_t left) -> Result<size_t> {
      auto k = SendFileNow(*st_, fd, &at, left);
      if (k && *k == 0) return core::Fail(UnexpectedEndOfStream());
      return k;
    });
  }

  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->read_timeout_ns = d.count() > 0 ? d.count() : 0; }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { st_->write_timeout_ns = d.count() > 0 ? d.count() : 0; }
  std::string LocalAddr() const override { return st_->local; }
  std::string RemoteAddr() const override { return st_->remote; }

 private:
  // Repeats `move` (one move of at most its argument's bytes without
  // waiting: the count, or EAGAIN when the socket is full) until `n` bytes
  // went, waiting for room as WaitWritable does, all within the write
  // timeout.
  template <class Move>
  asio::awaitable<Result<void>> MoveOut(size_t n, Move move) {
    const auto deadline = DeadlineAfter(st_->write_timeout_ns.load());
    while (n > 0) {
      auto k = move(n);
      if (k) {
        n -= *k;
        continue;
      }
      if (!core::IsErrno(k.error(), EAGAIN)) co_return core::Fail(k.error());
      if (auto ready = co_await AwaitWritable(deadline); !ready) co_return core::Fail(ready.error());
    }
    co_return core::Ok();
  }

  asio::awaitable<Result<void>> AwaitWritable(std::chrono::steady_clock::time_point deadline) {
    return AwaitOnStrand([](auto... a) { WaitWritableOnStrand(std::move(a)...); }, st_, deadline);
  }

  void CloseWith(bool reset) {
    if (st_->closed.exchange(true)) return;
    {
      std::lock_guard lock(st_->fd_mu);
      if (st_->close_wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(st_->close_wake, &one, sizeof one);
      }
    }
    // The socket belongs to the strand; closing it there aborts whatever
    // read or write is pending, which then reports NetClosed.
    asio::post(st_->strand, [st = st_, reset] {
      std::lock_guard lock(st->fd_mu);
      error_code ec;
      // A zero linger time makes the close send a reset.
      if (reset) st->sock.set_option(asio::socket_base::linger(true, 0), ec);
      st->sock.close(ec);
      st->close_signal.expires_at(std::chrono::steady_clock::time_point::min());
    });
  }

  std::shared_ptr<TcpState> st_;
};

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // A dual-stack socket sees IPv4 peers as mapped addresses; users know them
  // by their IPv4 form.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

core::Err AsioErr(const error_code& ec, std::string_view op, std::string_view path) {
  if (ec.category() == boost::system::system_category()) return core::ErrnoErr(ec.value(), op, path);
  std::string text =
      path.empty() ? fmt::format("{}: {}", op, ec.message()) : fmt::format("{} {}: {}", op, path, ec.message());
  return core::Err(std::move(text));
}

std::unique_ptr<Stream> NewTcpStream(asio::any_io_executor executor, tcp::socket socket) {
  auto st = std::make_shared<TcpState>(executor, std::move(socket));
  st->fd = st->sock.native_handle();
  error_code ec;
  auto local = st->sock.local_endpoint(ec);
  if (!ec) st->local = EndpointText(local);
  auto remote = st->sock.remote_endpoint(ec);
  if (!ec) st->remote = EndpointText(remote);
  st->path = st->local + "->" + st->remote;
  return std::make_unique<TcpStream>(std::move(st));
}

}  // namespace zanthera::net::detail

namespace zanthera::net {

core::Result<std::unique_ptr<Stream>> AdoptStream(asio::any_io_executor executor, int fd) {
  asio::ip::tcp::socket sock(executor);
  boost::system::error_code ec;
  // The protocol only names the family to Asio; reads, writes and shutdowns
  // are the socket's own, whatever its family.
  sock.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return core::Fail(detail::AsioErr(ec, "adopt socket"));
  }
  sock.non_blocking(true, ec);
  return detail::NewTcpStream(std::move(executor), std::move(sock));
}

}  // namespace zanthera::net
