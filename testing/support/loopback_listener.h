#pragma once
// A TCP listener on 127.0.0.1 and a free port, for tests of code that asks
// whether something accepts there; it accepts nothing itself (the kernel
// completes connections into its backlog).
//
//   testsupport::LoopbackListener busy;          // busy.port accepts
//   uint16_t silent = testsupport::SilentPort();  // nothing listens there
//   bool up = testsupport::LoopbackPortOpen(port);  // something accepts there
//
// Closed when the value ends. Not thread-safe.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zanthera::testsupport {

class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // 0 when the listener could not be made.
  uint16_t port = 0;

 private:
  int fd_;
};

// A loopback port nothing listens on: one that was free a moment ago.
inline uint16_t SilentPort() {
  LoopbackListener l;
  return l.port;
}

// Whether something accepts connections on the loopback port.
inline bool LoopbackPortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace zanthera::testsupport
