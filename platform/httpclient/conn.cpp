/*
 * Carries bytes over a descriptor, a socket or not, for callers that may need to give up waiting.
 * Read and Write try the transfer first and sleep in poll only when it would block. The poll also
 * watches an eventfd, which Close and the end of the context write to, so a blocked call can be
 * ended from another thread.
 */
#include "platform/httpclient/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/os_error.h"

namespace zanthera::httpclient {

namespace {

class DescriptorConn final : public Conn {
 public:
  DescriptorConn(int fd, core::UniqueFd owned, std::function<core::Result<void>()> on_close)
      : fd_(fd), owned_(std::move(owned)), on_close_(std::move(on_close)) {
    // Files that are not sockets have no MSG_DONTWAIT, so they need this flag. It belongs to the
    // open file description and is seen by other holders of it.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    wake_.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~DescriptorConn() override { (void)Close(); }

  core::Result<size_t> Read(const core::Context& ctx, std::span<char> buf) override {
    for (;;) {
      if (closed_) return core::Fail(core::NetClosed());
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Fail(core::ErrnoErr(errno, "read"));
      ZA_RETURN_IF_ERROR(WaitFor(ctx, POLLIN));
    }
  }

  core::Result<void> Write(const core::Context& ctx, std::span<const char> data) override {
    while (!data.empty()) {
      if (closed_) return core::Fail(core::NetClosed());
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        // A send may take only part: 4 of 10 bytes leave 6 for the next round.
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return core::Fail(core::ErrnoErr(errno, "write"));
      ZA_RETURN_IF_ERROR(WaitFor(ctx, POLLOUT));
    }
    return core::Ok();
  }

  core::Result<void> Close() override {
    std::lock_guard lock(close_mu_);
    // Set before the wake-up, so a woken waiter finds it; later calls return here.
    if (closed_.exchange(true)) return core::Ok();
    Wake();
    if (on_close_) return on_close_();
    owned_.Close();
    return core::Ok();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (wake_.fd >= 0) (void)!::write(wake_.fd, &one, sizeof one);
  }

  // Waits until `events` are ready on the descriptor, the context ends or
  // the connection is closed.
  core::Result<void> WaitFor(const core::Context& ctx, short events) {
    // Registered before the context is checked, so an end right after the check still makes the
    // poll return.
    auto reg = ctx.OnDone([this] { Wake(); });
    for (;;) {
      if (closed_) return core::Fail(core::NetClosed());
      if (auto e = ctx.Err()) return core::Fail(*e);
      pollfd p[2] = {{fd_, events, 0}, {wake_.fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return core::Fail(core::ErrnoErr(errno, "poll"));
      if (p[1].revents != 0) {
        // Drains the eventfd, which would otherwise keep the poll from sleeping again.
        uint64_t v;
        (void)!::read(wake_.fd, &v, sizeof v);
        continue;  // the checks above say why
      }
      // Hang-ups and errors count as ready too; the caller's retry then gets the actual result.
      if (p[0].revents != 0) return core::Ok();
    }
  }

  int fd_;
  core::UniqueFd owned_;
  std::function<core::Result<void>()> on_close_;
  core::UniqueFd wake_;
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Conn> FdConn(core::UniqueFd fd, std::function<core::Result<void>()> on_close) {
  // Read first, because the move below may empty `fd` before its number is taken.
  int raw = fd.fd;
  return std::make_unique<DescriptorConn>(raw, std::move(fd), std::move(on_close));
}

std::unique_ptr<Conn> BorrowedFdConn(int fd, std::function<core::Result<void>()> on_close) {
  return std::make_unique<DescriptorConn>(fd, core::UniqueFd(), std::move(on_close));
}

}  // namespace zanthera::httpclient
