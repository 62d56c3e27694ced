#pragma once
// Load for SOCKS proxies in the benchmarks: a discarding sink, SOCKS5
// CONNECT through a proxy, bulk throughput over many flows, the process's
// RSS. Plain sockets and epoll, independent of the code under test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// Accepts and discards everything, counting the bytes, on `threads`
// threads: the first accepts and deals the connections out in turn, each
// thread reads its own. CPUSeconds() is the CPU time they have used, the
// softirq work done on their behalf included.
class Sink {
 public:
  explicit Sink(int threads = 1) : loops_(static_cast<size_t>(std::max(threads, 1))) {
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
    for (auto& l : loops_) l.ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = lfd_}};
    ::epoll_ctl(loops_[0].ep, EPOLL_CTL_ADD, lfd_, &ev);
    for (auto& l : loops_) l.thread = std::thread([this, &l] { Read(l); });
  }
  ~Sink() {
    stop_ = true;
    for (auto& l : loops_) {
      l.thread.join();
      ::close(l.ep);
    }
    ::close(lfd_);
  }
  int Port() const { return port_; }
  int Threads() const { return static_cast<int>(loops_.size()); }
  uint64_t Bytes() const {
    uint64_t n = 0;
    for (const auto& l : loops_) n += l.bytes.load(std::memory_order_relaxed);
    return n;
  }
  // The CPU seconds each reading thread has used.
  std::vector<double> CPUSeconds() {
    std::vector<double> s;
    for (auto& l : loops_) s.push_back(ThreadCPUSeconds(l.thread));
    return s;
  }

  static double ThreadCPUSeconds(std::thread& t) {
    clockid_t c;
    timespec ts{};
    if (::pthread_getcpuclockid(t.native_handle(), &c) != 0 || ::clock_gettime(c, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  // One reading thread; apart, so that their counters share no cache line.
  struct alignas(64) Reader {
    int ep = -1;
    std::atomic<uint64_t> bytes{0};
    std::thread thread;
  };

  void Read(Reader& self) {
    std::vector<char> buf(kChunk);
    epoll_event evs[256];
    size_t next = 0;
    while (!stop_) {
      int n = ::epoll_wait(self.ep, evs, 256, 50);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == lfd_) {
          for (;;) {
            int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) break;
            epoll_event ev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(loops_[next++ % loops_.size()].ep, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        for (;;) {
          ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
          if (k > 0) {
            self.bytes.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
            continue;
          }
          if (k == 0 || (errno != EAGAIN && errno != EINTR)) ::close(fd);
          break;
        }
      }
    }
  }
  std::vector<Reader> loops_;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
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

// What the load itself used over a Throughput run: the CPU seconds of its
// writing threads and of the sink's reading threads, and the busiest of
// each kind as a share of one core over the run: near 1.0, the load was
// the ceiling.
struct LoadUse {
  double seconds = 0;     // wall time of the run
  double client_cpu = 0;  // CPU seconds of the writing threads together
  double sink_cpu = 0;    // CPU seconds of the sink's threads together
  double client_peak = 0, sink_peak = 0;
  int client_threads = 1, sink_threads = 1;
};

// Bytes per second the sink received while `flows` clients, connected with
// `connect`, wrote for `d`, from `threads` writing threads that share the
// flows out between them; `use`, when given, gets what the load used.
inline double Throughput(ConnectFn connect, int proxy_port, Sink& sink, int flows, std::chrono::seconds d,
                         int threads = 1, LoadUse* use = nullptr) {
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
  threads = std::clamp(threads, 1, std::max(static_cast<int>(fds.size()), 1));
  std::vector<int> eps;
  for (int t = 0; t < threads; ++t) eps.push_back(::epoll_create1(0));
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{EPOLLOUT, {.fd = fds[i]}};
    ::epoll_ctl(eps[i % eps.size()], EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<double> client_cpu(static_cast<size_t>(threads));
  auto write_loop = [&](int t, std::chrono::steady_clock::time_point t0) {
    const int ep = eps[static_cast<size_t>(t)];
    std::vector<char> chunk(kChunk, 'x');
    std::vector<epoll_event> evs(1024);
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    while (std::chrono::steady_clock::now() - t0 < d) {
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int i = 0; i < n; ++i) (void)::send(evs[i].data.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    client_cpu[static_cast<size_t>(t)] =
        static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
  };
  std::vector<double> sink_cpu0 = sink.CPUSeconds();
  uint64_t start = sink.Bytes();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int t = 1; t < threads; ++t) writers.emplace_back(write_loop, t, t0);
  write_loop(0, t0);
  for (auto& w : writers) w.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t got = sink.Bytes() - start;
  if (use) {
    *use = LoadUse{.seconds = secs, .client_threads = threads, .sink_threads = sink.Threads()};
    for (double c : client_cpu) {
      use->client_cpu += c;
      use->client_peak = std::max(use->client_peak, c / secs);
    }
    std::vector<double> sink_cpu = sink.CPUSeconds();
    for (size_t i = 0; i < sink_cpu.size(); ++i) {
      use->sink_cpu += sink_cpu[i] - sink_cpu0[i];
      use->sink_peak = std::max(use->sink_peak, (sink_cpu[i] - sink_cpu0[i]) / secs);
    }
  }
  for (int ep : eps) ::close(ep);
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
