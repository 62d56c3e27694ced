// engine_bench: the engine's SOCKS inbound with the direct outbound against
// microsocks, in one run on loopback. One load client with large writes
// pushes data through each proxy into a discarding sink, first over one
// flow, then over 1,000 concurrent flows; then 1,000 idle flows are held
// open through the engine and the process's RSS growth per flow is printed.
// The same for the client's mixed inbound ("zanthera-mixed"): SOCKS5
// against microsocks and HTTP CONNECT against tinyproxy, with its RSS per
// idle flow of each kind.
//
//   build/dev/bench/engine/engine_bench [seconds per phase, default 3]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "packages/core/process.h"
#include "packages/clientengine/engine_types.h"
#include "platform/engine/engine.h"

namespace {

using namespace std::chrono_literals;
using zanthera::engine::DecodeOptions;
using zanthera::engine::Instance;
using zanthera::engine::Registry;

constexpr size_t kChunk = 256 << 10;

int FreePort() {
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

bool ReadExact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A SOCKS5 CONNECT through the proxy on `proxy_port` to 127.0.0.1:`dest`.
int SocksConnect(int proxy_port, int dest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// An HTTP CONNECT through the proxy on `proxy_port` to 127.0.0.1:`dest`.
int HttpConnect(int proxy_port, int dest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", dest);
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c;
  while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  if (head.find(" 200 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using ConnectFn = int (*)(int proxy_port, int dest);

// Bytes per second the sink received while `flows` clients wrote for `d`.
double Throughput(ConnectFn connect, int proxy_port, Sink& sink, int flows, std::chrono::seconds d) {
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

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The RSS growth per flow while 1,000 idle flows are held open.
double IdleRSSPerFlow(ConnectFn connect, int proxy_port, Sink& sink, size_t* held) {
  std::this_thread::sleep_for(500ms);
  long before = RSSKiB();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect(proxy_port, sink.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  long after = RSSKiB();
  *held = idle.size();
  for (int fd : idle) ::close(fd);
  std::this_thread::sleep_for(300ms);
  return idle.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(idle.size());
}

pid_t Spawn(std::string path, std::vector<std::string> argv) {
  zanthera::core::SpawnSpec spec{.path = std::move(path), .argv = std::move(argv)};
  auto pid = zanthera::core::SpawnProcess(spec);
  if (!pid) {
    fmt::print(stderr, "{}: {}\n", spec.path, pid.error().Message());
    return -1;
  }
  return *pid;
}

void WaitReady(ConnectFn connect, int port, int dest) {
  for (int i = 0; i < 100; ++i) {
    int fd = connect(port, dest);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  auto d = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);

  Sink sink;
  int engine_port = FreePort();
  int mixed_port = FreePort();
  const Registry registry = zanthera::clientengine::EngineRegistry();
  auto opts = DecodeOptions(fmt::format(R"({{"log":{{"level":"error"}},
      "inbounds":[{{"type":"socks","tag":"in","listen":"127.0.0.1","listen_port":{}}},
                  {{"type":"zanthera-mixed","tag":"mixed","listen":"127.0.0.1","listen_port":{}}}],
      "outbounds":[{{"type":"direct","tag":"direct"}}]}})",
                                        engine_port, mixed_port),
                            registry);
  if (!opts) {
    fmt::print(stderr, "config: {}\n", opts.error().Message());
    return 1;
  }
  auto inst = Instance::New(std::move(*opts), registry);
  if (!inst || !(*inst)->Start()) {
    fmt::print(stderr, "engine did not start\n");
    return 1;
  }

  int ms_port = FreePort();
  pid_t ms = Spawn("/usr/bin/microsocks", {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms_port)});
  int tp_port = FreePort();
  char conf[] = "/tmp/engine-bench-tinyproxy-XXXXXX";
  int cfd = ::mkstemp(conf);
  std::string tp_conf = fmt::format("Port {}\nListen 127.0.0.1\nTimeout 600\nMaxClients 2000\nLogLevel Critical\n", tp_port);
  (void)!::write(cfd, tp_conf.data(), tp_conf.size());
  ::close(cfd);
  pid_t tp = Spawn("/usr/bin/tinyproxy", {"tinyproxy", "-d", "-c", conf});
  if (ms < 0 || tp < 0) return 1;
  WaitReady(SocksConnect, ms_port, sink.Port());
  WaitReady(HttpConnect, tp_port, sink.Port());

  struct Pair {
    const char* name;
    ConnectFn connect;
    int ours;
    const char* peer;
    int theirs;
  };
  const Pair pairs[] = {
      {"socks inbound, SOCKS5", SocksConnect, engine_port, "microsocks", ms_port},
      {"mixed inbound, SOCKS5", SocksConnect, mixed_port, "microsocks", ms_port},
      {"mixed inbound, HTTP CONNECT", HttpConnect, mixed_port, "tinyproxy", tp_port},
  };
  for (const auto& p : pairs) {
    for (int flows : {1, 1000}) {
      double ours = Throughput(p.connect, p.ours, sink, flows, d);
      double theirs = Throughput(p.connect, p.theirs, sink, flows, d);
      fmt::print("{:<28} {:>5} flow(s): engine {:8.1f} MiB/s, {} {:8.1f} MiB/s, ratio {:.2f}x\n", p.name, flows,
                 ours / (1 << 20), p.peer, theirs / (1 << 20), theirs > 0 ? ours / theirs : 0.0);
    }
  }
  for (const auto& p : pairs) {
    size_t held = 0;
    double per = IdleRSSPerFlow(p.connect, p.ours, sink, &held);
    fmt::print("{:<28} idle flows: {} held, {:.1f} KiB RSS per flow\n", p.name, held, per);
  }

  ::kill(ms, SIGTERM);
  ::kill(tp, SIGTERM);
  ::waitpid(ms, nullptr, 0);
  ::waitpid(tp, nullptr, 0);
  ::unlink(conf);
  (*inst)->Close();
  return 0;
}
