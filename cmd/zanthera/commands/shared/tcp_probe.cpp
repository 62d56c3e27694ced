/*
 * Dials without blocking and learns the outcome either from connect itself or, when that is still
 * under way, from poll and then SO_ERROR. Both ways to success end in ReachedAnother, which
 * compares the two ends of the socket.
 */
#include "cmd/zanthera/commands/shared/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace zanthera::cmd {

namespace {

// A dial whose source port the kernel chose equal to the port dialled meets
// itself and completes without any listener; such a connection is none.
bool ReachedAnother(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return false;
  }
  return self.sin_port != peer.sin_port || self.sin_addr.s_addr != peer.sin_addr.s_addr;
}

}  // namespace

bool tcpAccepts(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &sa.sin_addr) != 1) return false;
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return ReachedAnother(fd.fd);
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.fd, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Worked out again on each round, so a signal that interrupts poll does not restart the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also wakes poll, so writability alone proves nothing; SO_ERROR holds
    // the real outcome.
    return ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 && ReachedAnother(fd.fd);
  }
}

}  // namespace zanthera::cmd
