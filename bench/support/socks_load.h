#pragma once
// Load for SOCKS proxies in the benchmarks: a discarding sink, SOCKS5
// CONNECT through a proxy, bulk throughput over many flows, the process's
// RSS. Plain sockets and epoll, independent of the code under test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zanthera::benchsupport {

using namespace std::chrono_literals;

inline constexpr size_t kChunk = 256 << 10;

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Accepts and discards everything, counting the bytes.
class Sink {
 public:
  Sink() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ep_ = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = lfd_}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(ep_);
    ::close(lfd_);
  }
  int Port() const { return port_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  void Loop() {
    std::vector<char> buf(kChunk);
    epoll_event evs[256];
    while (!stop_) {
      int n = ::epoll_wait(ep_, evs, 256, 50);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == lfd_) {
          for (;;) {
            int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) break;
            epoll_event ev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        for (;;) {
          ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
          if (k > 0) {
            bytes_ += static_cast<uint64_t>(k);
            continue;
          }
          if (k == 0 || (errno != EAGAIN && errno != EINTR)) ::close(fd);
          break;
        }
      }
    }
  }
  int lfd_ = -1, ep_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

inline bool ReadExact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A SOCKS5 CONNECT through the proxy on `proxy_port` to 127.0.0.1:`dest`.
inline int SocksConnect(int proxy_port, int dest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // A proxy that never answers fails the flow instead of the benchmark.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Greeting and request in two steps: microsocks reads them one by one.
  char hello[] = {5, 1, 0};
  char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(dest >> 8), static_cast<char>(dest & 0xff)};
  char reply[10];
  if (::send(fd, hello, sizeof hello, 0) != sizeof hello || !ReadExact(fd, reply, 2) ||
      ::send(fd, req, sizeof req, 0) != sizeof req || !ReadExact(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP CONNECT through the proxy on `proxy_port` to 127.0.0.1:`dest`.
inline int HttpConnect(int proxy_port, int dest) {
  int fd = DialLoopback(proxy_port);
  if (fd < 0) return -1;
  std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", dest);
  std::string head;
  char c;
  if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
      if (::recv(fd, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
  }
  if (head.find(" 200 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How a load client reaches the sink through a proxy: SocksConnect,
// HttpConnect.
using ConnectFn = int (*)(int proxy_port, int dest);

// Bytes per second the sink received while `flows` clients, connected with
// `connect`, wrote for `d`.
inline double Throughput(ConnectFn connect, int proxy_port, Sink& sink, int flows, std::chrono::seconds d) {
  std::vector<int> fds;
  for (int i = 0; i < flows; ++i) {
    int fd = connect(proxy_port, sink.Port());
    if (fd < 0) {
      fmt::print(stderr, "flow {} failed to connect\n", i);
      break;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  std::vector<char> chunk(kChunk, 'x');
  int ep = ::epoll_create1(0);
  for (int fd : fds) {
    epoll_event ev{EPOLLOUT, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  uint64_t start = sink.Bytes();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<epoll_event> evs(1024);
  while (std::chrono::steady_clock::now() - t0 < d) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
    for (int i = 0; i < n; ++i) (void)::send(evs[i].data.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t got = sink.Bytes() - start;
  ::close(ep);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(300ms);  // let the proxies drain and close
  return static_cast<double>(got) / secs;
}

// Bytes per second through a SOCKS5 proxy.
inline double Throughput(int proxy_port, Sink& sink, int flows, std::chrono::seconds d) {
  return Throughput(SocksConnect, proxy_port, sink, flows, d);
}

inline long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace zanthera::benchsupport
