/*
 * Opens a TCP connection to a literal IP address, bounded by a timeout and a context. DialTCP
 * parses the address into a sockaddr, starts a non-blocking connect and polls the socket together
 * with an eventfd that fires when the context ends. The socket's own error then decides between
 * success and failure. The descriptor sits in a UniqueFd from its creation, so an early return
 * closes it.
 */
#include "platform/ssh/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/ssh/errors.h"
#include "platform/ssh/waker.h"

namespace zanthera::ssh {

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

bool ParseAddress(const std::string& address, sockaddr_storage& out, socklen_t& len) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // The character after the bracket must be a colon. In "[::1]:22" the bracket is at index 4, so
    // the host is "::1" and the port starts at index 6.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // Five digits at most keep std::stoi from overflowing or throwing; 99999 gets through here and
  // fails the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int p = std::stoi(port);
  if (p <= 0 || p > 65535) return false;
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  // inet_pton takes numeric literals only, so a host name such as "localhost" fails both attempts.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

core::Result<core::UniqueFd> DialTCP(const core::Context& ctx, const std::string& address,
                                     std::chrono::nanoseconds timeout) {
  const std::string what = "dial tcp " + address;
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!ParseAddress(address, sa, len)) return core::Fail(MakeFailure(Failure::kNetwork, what + ": invalid address"));
  // SOCK_NONBLOCK lets connect return at once with EINPROGRESS. The flag is not cleared, so the
  // caller receives a non-blocking descriptor.
  core::UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return core::Fail(MakeFailure(Failure::kNetwork, what, {core::ErrnoErr(errno, "socket")}));
  auto [dial_ctx, cancel] = core::WithTimeout(ctx, timeout);
  // Runs cancel on every return path. The waker lives in an inner scope, so its registration is
  // gone by then.
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } release{cancel};
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) {
      // errno is copied before the message is built, since those calls may overwrite it.
      const int e = errno;
      return core::Fail(
          MakeFailure(Failure::kNetwork, what + ": " + core::ErrnoText(e), {core::ErrnoErr(e, "connect")}));
    }
    detail::ContextWaker waker(dial_ctx);
    for (;;) {
      pollfd fds[2] = {{fd.fd, POLLOUT, 0}, {waker.Fd(), POLLIN, 0}};
      // With an eventfd, poll sleeps until something happens; without one, it wakes every 50 ms so
      // that the context check below still runs.
      const int n = ::poll(fds, waker.Fd() >= 0 ? 2 : 1, waker.Fd() >= 0 ? -1 : 50);
      if (n < 0 && errno == EINTR) continue;
      // Checked before the socket's events, so an ended context wins even if the connection came
      // up in the same wakeup.
      if (dial_ctx.Done()) {
        // Our own limit reads as a timeout; the caller's end as its error.
        if (!ctx.Done()) return core::Fail(MakeFailure(Failure::kNetwork, what + ": i/o timeout"));
        const core::Err why = *ctx.Err();
        return core::Fail(MakeFailure(Failure::kNetwork, what + ": " + why.Message(), {why}));
      }
      if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    // Writability only says that the attempt is over. SO_ERROR holds its outcome: 0 when
    // connected, otherwise an errno such as ECONNREFUSED.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) {
      return core::Fail(
          MakeFailure(Failure::kNetwork, what + ": " + core::ErrnoText(err), {core::ErrnoErr(err, "connect")}));
    }
  }
  return fd;
}

}  // namespace zanthera::ssh
