/*
 * Implements a Stream over duplicates of two descriptors, with everything the operations touch
 * kept in one shared DescState. The awaitable methods of DescriptorStream spawn coroutines on the
 * state's strand, so the descriptors are used by one of them at a time whatever thread the caller
 * is on. Close sets the atomic `closed` flag at once and posts the real closing to the strand; a
 * suspended read or write then wakes and finds the flag set. The coroutines hold the state by
 * shared_ptr, so it can outlive the stream object.
 */
#include "platform/net/descriptor_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/sigpipe_internal.h"
#include "platform/net/tcp_internal.h"

namespace zanthera::net {

namespace {

using boost::system::error_code;
using core::Result;
using namespace asio::experimental::awaitable_operators;

// `strand` comes first because members are built in declaration order, and the descriptors and the
// timer are built from it. The flags and timeouts are atomic because the stream object can use
// them off the strand.
struct DescState {
  explicit DescState(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)),
        in(strand),
        out(strand),
        close_signal(strand, std::chrono::steady_clock::time_point::max()) {}
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor in, out;  // touched on `strand` only
  asio::steady_timer close_signal;         // expires when the close ran
  std::atomic<bool> closed{false};
  std::atomic<bool> write_closed{false};
  std::atomic<bool> read_eof{false};
  std::atomic<int64_t> read_timeout_ns{0};
  std::atomic<int64_t> write_timeout_ns{0};
  std::string local, remote;  // fixed at construction
};

// Runs `op` (an awaitable of a tuple led by an error code) within the
// timeout `t` (0: none); a timer that fires first gives nothing.
template <class Op>
asio::awaitable<std::optional<typename Op::value_type>> Within(DescState& st, Op op, int64_t t) {
  if (t <= 0) co_return co_await std::move(op);
  asio::steady_timer timer(st.strand, std::chrono::nanoseconds(t));
  // Both sides return errors in their tuples and do not throw, so whichever finishes first ends
  // the race, an error included, and the other is cancelled. Index 0 is `op`; the other index
  // means that the timer won.
  auto r = co_await (std::move(op) || timer.async_wait(kTuple));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

asio::awaitable<Result<size_t>> ReadOn(std::shared_ptr<DescState> st, std::span<std::byte> buf) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  // An empty buffer is refused because a result of 0 bytes stands for the end of the stream.
  if (buf.empty()) co_return core::Fail("read: empty buffer");
  if (st->read_eof) co_return size_t{0};
  auto r = co_await Within(*st, st->in.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple),
                           st->read_timeout_ns.load());
  // Closing ends the pending read with an error of its own; testing the flag first gives the
  // caller the closed error instead.
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (!r) co_return core::Fail(Timeout());
  auto [ec, n] = *r;
  if (ec == asio::error::eof) {
    st->read_eof = true;
    co_return size_t{0};
  }
  if (ec) co_return core::Fail(detail::AsioErr(ec, "read", st->local));
  co_return n;
}

// One write that never raises SIGPIPE: send(2) with MSG_NOSIGNAL on a
// socket; on a pipe, write(2) with the signal blocked, and a signal it
// raised taken before unblocking.
ssize_t WriteNoSignal(int fd, const void* p, size_t n) {
  ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (k >= 0 || errno != ENOTSOCK) return k;
  return detail::WithoutSigpipe([&] { return ::write(fd, p, n); });
}

// Tries the write first and waits for writability only when the descriptor takes nothing. A short
// write advances the view: of 10000 bytes with 4096 taken, 5904 are left for the next turn. Empty
// data succeeds without a system call.
asio::awaitable<Result<void>> WriteOn(std::shared_ptr<DescState> st, std::span<const std::byte> data) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (st->write_closed) co_return core::Fail(ClosedPipe());
  while (!data.empty()) {
    ssize_t k = WriteNoSignal(st->out.native_handle(), data.data(), data.size());
    if (k > 0) {
      data = data.subspan(static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return core::Fail(core::ErrnoErr(errno, "write", st->local));
    }
    // The timeout starts afresh with each wait, so it bounds a stretch without progress and not
    // the whole write: with 5 s set, a reader that makes room every 4 s does not trip it.
    auto r = co_await Within(*st, st->out.async_wait(asio::posix::stream_descriptor::wait_write, kTuple),
                             st->write_timeout_ns.load());
    if (st->closed) co_return core::Fail(core::NetClosed());
    if (!r) co_return core::Fail(Timeout());
    auto [ec] = *r;
    if (ec) co_return core::Fail(detail::AsioErr(ec, "write", st->local));
  }
  co_return core::Ok();
}

asio::awaitable<Result<void>> CloseWriteOn(std::shared_ptr<DescState> st) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  // The exchange lets one call do the closing; later ones return success without touching the
  // closed descriptor.
  if (st->write_closed.exchange(true)) co_return core::Ok();
  // A socket's duplicate closing would not end the peer's reading while the
  // caller holds the original: shut the writing down first.
  (void)::shutdown(st->out.native_handle(), SHUT_WR);
  error_code ec;
  st->out.close(ec);
  co_return core::Ok();
}

// A named coroutine, not a lambda copying `st` inside the co_await: GCC 12
// releases such a capture once more than it took it.
asio::awaitable<Result<void>> WaitClosedOn(std::shared_ptr<DescState> st) {
  if (!st->closed) co_await st->close_signal.async_wait(kTuple);
  co_return core::Ok();
}

class DescriptorStream final : public Stream {
 public:
  explicit DescriptorStream(std::shared_ptr<DescState> st) : st_(std::move(st)) {}
  ~DescriptorStream() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(st_->strand, ReadOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    co_return co_await asio::co_spawn(st_->strand, WriteOn(st_, data), asio::use_awaitable);
  }
  asio::awaitable<Result<void>> CloseWrite() override {
    co_return co_await asio::co_spawn(st_->strand, CloseWriteOn(st_), asio::use_awaitable);
  }
  void Close() override {
    if (st_->closed.exchange(true)) return;
    // The handler holds its own reference to the state, because the destructor also calls Close
    // and the stream may be gone when this runs.
    asio::post(st_->strand, [st = st_] {
      error_code ec;
      st->in.close(ec);
      st->out.close(ec);
      // Moving the expiry into the past cancels waits in progress and lets later ones finish at
      // once; WaitClosedOn ignores the error code they bring.
      st->close_signal.expires_at(std::chrono::steady_clock::time_point::min());
    });
  }
  asio::awaitable<Result<void>> WaitClosed() override {
    co_return co_await asio::co_spawn(st_->strand, WaitClosedOn(st_), asio::use_awaitable);
  }
  void NotifyClosed(asio::any_io_executor ex, std::function<void(bool)> done) override {
    detail::NotifyOnCloseSignal(st_->strand, st_->close_signal, st_, std::move(ex), std::move(done));
  }
  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->read_timeout_ns = d.count() > 0 ? d.count() : 0; }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { st_->write_timeout_ns = d.count() > 0 ? d.count() : 0; }
  std::string LocalAddr() const override { return st_->closed ? std::string() : st_->local; }
  std::string RemoteAddr() const override { return st_->closed ? std::string() : st_->remote; }

 private:
  std::shared_ptr<DescState> st_;
};

Result<int> DupNonBlocking(int fd) {
  // The new number is at least 3, so a duplicate never takes the place of a standard stream that
  // the process has closed.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return core::Fail(core::ErrnoErr(errno, "dup"));
  int flags = ::fcntl(d, F_GETFL);
  if (flags < 0 || ::fcntl(d, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(d);
    return core::Fail(core::ErrnoErr(e, "fcntl"));
  }
  return d;
}

}  // namespace

Result<std::unique_ptr<Stream>> NewDescriptorStream(asio::any_io_executor executor, int read_fd, int write_fd,
                                                    std::string local_addr, std::string remote_addr) {
  auto st = std::make_shared<DescState>(executor);
  st->local = std::move(local_addr);
  st->remote = std::move(remote_addr);
  ZA_ASSIGN_OR_RETURN(int in, DupNonBlocking(read_fd));
  auto out = DupNonBlocking(write_fd);
  if (!out) {
    ::close(in);
    return core::Fail(out.error());
  }
  error_code ec;
  // Until assign succeeds the raw number must be closed by hand; afterwards `st` owns it. That is
  // why a failure on the write side below closes `*out` alone: `in` is released with `st`.
  st->in.assign(in, ec);
  if (ec) {
    ::close(in);
    ::close(*out);
    return core::Fail(detail::AsioErr(ec, "register descriptor"));
  }
  st->out.assign(*out, ec);
  if (ec) {
    ::close(*out);
    return core::Fail(detail::AsioErr(ec, "register descriptor"));
  }
  return std::unique_ptr<Stream>(std::make_unique<DescriptorStream>(std::move(st)));
}

}  // namespace zanthera::net
