#pragma once
// Helpers of the carrier tests (and the relay's and the benchmark's): a
// loopback TCP listener and a UDP peer on plain blocking sockets,
// independent of the code under test; the stream frame as bytes; one call of
// a receive function; a log capture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/log.h"
#include "platform/wireguard/bind.h"

namespace zanthera::zantheraclient::testutil {

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // One connection within `wait`, or -1.
  int Accept(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP socket on loopback that the test answers from by hand.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  const std::string& Addr() const { return addr_; }
  // The next datagram and its sender, within 5 s; empty when none came.
  std::pair<std::string, sockaddr_in> Recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    std::vector<char> buf(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    return {std::string(buf.data(), n > 0 ? size_t(n) : 0), from};
  }
  void SendTo(std::string_view d, const sockaddr_in& to) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  std::string addr_;
};

// A connected TCP socket to a numeric "ip:port" (IPv4), or -1.
inline int ConnectTCP(const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One stream frame: the 2-byte big-endian length, then the packet.
inline std::string Frame(std::string_view packet) {
  std::string f{char(packet.size() >> 8), char(packet.size() & 0xff)};
  return f.append(packet);
}

// One call of a receive function with one 4096-byte buffer.
struct Received {
  core::Result<size_t> n = core::Fail("not called");
  std::string packet;
  std::string from;  // the endpoint's DstToString
  platform::wireguard::EndpointPtr ep;
};
inline Received ReceiveOne(const platform::wireguard::ReceiveFunc& recv) {
  std::vector<uint8_t> buf(4096);
  std::span<uint8_t> b(buf);
  size_t size = 0;
  Received out;
  out.n = recv(std::span(&b, 1), std::span(&size, 1), std::span(&out.ep, 1));
  if (out.n && *out.n == 1) {
    out.packet.assign(buf.begin(), buf.begin() + size);
    out.from = out.ep->DstToString();
  }
  return out;
}

// Reads exactly n bytes from a blocking socket (with a 5 s limit); fewer
// when the peer ends first.
inline std::string ReadN(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    char buf[4096];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

// True when the peer closed: a read returns end of stream within 5 s.
inline bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return;
    data.remove_prefix(size_t(w));
  }
}

// Collects the process log's lines while alive.
class LogCapture {
 public:
  LogCapture() {
    old_ = core::SetLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::SetLogSink(std::move(old_)); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  core::LogSink old_;
};

}  // namespace zanthera::zantheraclient::testutil
