// engine_bench: the engine's SOCKS inbound with the direct outbound against
// microsocks, in one run on loopback. One load client with large writes
// pushes data through each proxy into a discarding sink, first over one
// flow, then over 1,000 concurrent flows, and each proxy's CPU time per GB
// moved is printed beside its rate; 2,000 idle flows are held open
// through a fresh engine process and its RSS growth per flow is printed,
// with its RSS once they closed against its RSS before.
// The same for the client's mixed inbound ("zanthera-mixed"): SOCKS5
// against microsocks, HTTP CONNECT and HTTP forward (a request body)
// against tinyproxy, with its RSS per idle flow of each kind. Last, SOCKS5
// UDP: datagrams through the socks inbound against a plain socat UDP relay,
// with the CPU time per datagram of each.
//
// The load writes one flow from one thread and 1,000 flows from four, into
// a sink that reads on four: first straight into the sink ("no proxy"),
// the most the load itself moves, then through each proxy. Every row says
// how busy the busiest writing and reading thread was (a share of one
// core), and a proxy's row the cores each proxy kept busy, the ratio of
// rates and the ratio of CPU per GB: where the load alone is not much
// faster than a proxy, or its threads are near 100 %, the load is the
// ceiling and the CPU ratio is what compares. On a machine that other work
// keeps busy, a proxy with a thread per connection (tinyproxy) is given
// more of the CPU than one with a thread per core: the cores show it.
//
//   build/release/bench/engine/engine_bench [seconds per phase, default 3] [zanthera binary or ""] [only]
//
// `only`, when given, runs just the throughput phases whose name holds it
// ("HTTP", "UDP"), without the idle flows; "idle" runs just the idle flows.
//
// The engine runs as `zanthera __run-engine` processes of its own (the
// binary beside the build's bench directory by default), so that their CPU
// time and RSS are the engine's alone: one for the throughput phases, a
// fresh one per kind of idle flow.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/socks_load.h"
#include "core/process.h"

using namespace std::chrono_literals;
using namespace zanthera::benchsupport;

namespace {

long ProcessRSSKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The CPU time (user and system) process `pid` has used, in seconds.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces: state is
  // field 3, utime and stime are fields 14 and 15.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A fresh engine process: `zanthera __run-engine` with `config` framed on
// its input, serving until the input closes. A process of its own, so that
// its RSS is the engine's alone and no earlier phase has grown its heap.
struct EngineProcess {
  pid_t pid = -1;
  int input = -1;

  EngineProcess(const std::string& binary, const std::string& config) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(binary.c_str(), "zanthera", "__run-engine", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    uint32_t n = htonl(static_cast<uint32_t>(config.size()));
    (void)!::write(input, &n, 4);
    (void)!::write(input, config.data(), config.size());
    char ok[3] = {};
    if (::read(out[0], ok, 3) != 3 || std::string_view(ok, 3) != "OK\n") {
      fmt::print(stderr, "{} __run-engine did not answer OK\n", binary);
      Stop();
    }
    ::close(out[0]);
  }
  ~EngineProcess() { Stop(); }
  bool Running() const { return pid > 0; }
  void Stop() {
    if (input >= 0) ::close(input);
    input = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The descriptors process `pid` holds open.
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The RSS growth per flow of process `pid` (a proxy on `port`) while
// `count` idle flows are held open through it, and its RSS once they all
// closed against its RSS before they opened. Closed means the proxy let go
// of their sockets too (at most 10 s), then a second more: on a loaded
// machine a proxy may take longer than the fixed wait to end them all.
struct IdleRSS {
  size_t held = 0;
  double per_flow_kib = 0;
  long before_kib = 0, closed_kib = 0;
};

IdleRSS IdleRSSPerFlow(pid_t pid, int port, ConnectFn connect, Sink& sink, int count) {
  // One flow first, so that the proxy's threads and buffers exist.
  int warm = connect(port, sink.Port());
  if (warm >= 0) ::close(warm);
  std::this_thread::sleep_for(500ms);
  IdleRSS r;
  r.before_kib = ProcessRSSKiB(pid);
  const size_t fds_before = OpenDescriptors(pid);
  std::vector<int> idle;
  for (int i = 0; i < count; ++i) {
    int fd = connect(port, sink.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  long after = ProcessRSSKiB(pid);
  r.held = idle.size();
  for (int fd : idle) ::close(fd);
  for (int i = 0; i < 100 && OpenDescriptors(pid) > fds_before; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  r.closed_kib = ProcessRSSKiB(pid);
  if (!idle.empty()) r.per_flow_kib = static_cast<double>(after - r.before_kib) / static_cast<double>(idle.size());
  return r;
}

// A forward request through the HTTP proxy on `proxy_port` whose body (as
// long as the load writes) goes to 127.0.0.1:`dest`: the proxy relays it
// as a Content-Length body.
int HttpForwardPost(int proxy_port, int dest) {
  int fd = DialLoopback(proxy_port);
  if (fd < 0) return -1;
  std::string req = fmt::format(
      "POST http://127.0.0.1:{0}/upload HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nContent-Length: 1099511627776\r\n\r\n",
      dest);
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Counts the datagrams that reach it.
class UDPSink {
 public:
  UDPSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int buf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~UDPSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  uint64_t Datagrams() const { return count_; }

 private:
  void Loop() {
    constexpr int kBatch = 64;
    std::vector<char> bufs(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd_, msgs, kBatch, 0, nullptr);
      if (n > 0) count_ += static_cast<uint64_t>(n);
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

// A SOCKS5 UDP association through the proxy on `proxy_port`: the control
// connection (the association lasts while it is open) and the relay's port.
bool SocksAssociate(int proxy_port, int* control, int* relay_port) {
  int fd = DialLoopback(proxy_port);
  if (fd < 0) return false;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char hello[] = {5, 1, 0};
  char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  char reply[10];
  if (::send(fd, hello, sizeof hello, 0) != sizeof hello || !ReadExact(fd, reply, 2) ||
      ::send(fd, req, sizeof req, 0) != sizeof req || !ReadExact(fd, reply, 10) || reply[1] != 0 || reply[3] != 1) {
    ::close(fd);
    return false;
  }
  *control = fd;
  *relay_port = (static_cast<uint8_t>(reply[8]) << 8) | static_cast<uint8_t>(reply[9]);
  return true;
}

// Datagrams per second that reach `sink` while a client sends 1,200-byte
// datagrams (`header` in front) to 127.0.0.1:`to` for `d`, with at most 64
// of them on their way at a time, so that the relay is kept busy without
// overrunning its socket. `delivered` is the count.
double UDPRate(int to, const std::string& header, UDPSink& sink, std::chrono::seconds d, uint64_t* delivered) {
  constexpr uint64_t kWindow = 64;
  constexpr int kBatch = 16;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(to));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::string pkt = header + std::string(1200, 'u');
  mmsghdr msgs[kBatch];
  iovec iov{pkt.data(), pkt.size()};
  for (auto& m : msgs) {
    m = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  uint64_t start = sink.Datagrams(), sent = 0, lost = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto progress = t0;
  uint64_t last_seen = 0;
  while (std::chrono::steady_clock::now() - t0 < d) {
    uint64_t seen = sink.Datagrams() - start;
    auto now = std::chrono::steady_clock::now();
    if (seen != last_seen) {
      last_seen = seen;
      progress = now;
    }
    uint64_t in_flight = sent - seen - lost;
    if (in_flight + kBatch <= kWindow) {
      int n = ::sendmmsg(fd, msgs, kBatch, 0);
      if (n > 0) sent += static_cast<uint64_t>(n);
    } else if (now - progress > 20ms) {
      lost = sent - seen;  // dropped on the way: the window opens again
      progress = now;
    } else {
      std::this_thread::yield();
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(100ms);
  *delivered = sink.Datagrams() - start;
  ::close(fd);
  return static_cast<double>(*delivered) / secs;
}

// The load's flows straight to the sink, for its own ceiling.
int Direct(int, int dest) { return DialLoopback(dest); }

// Writing threads for `flows` flows: one flow has one writer; many flows
// get several, so that one writing thread is not what caps them.
constexpr int kLoadThreads = 4;
int LoadThreads(int flows) { return flows > 1 ? kLoadThreads : 1; }

// How busy the load's busiest writing and reading threads were, as shares
// of one core: near 100 %, the load was the ceiling.
std::string Busy(const LoadUse& u) {
  return fmt::format("load busy {:.0f}%/{:.0f}%", u.client_peak * 100, u.sink_peak * 100);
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

  Sink sink(kLoadThreads);
  int engine_port = FreePort();
  int mixed_port = FreePort();
  const std::string binary =
      argc > 2 && *argv[2]
          ? argv[2]
          : (std::filesystem::canonical("/proc/self/exe").parent_path() / "../../cmd/zanthera/zanthera")
                .lexically_normal()
                .string();
  EngineProcess engine(binary, fmt::format(R"({{"log":{{"level":"error"}},
      "inbounds":[{{"type":"socks","tag":"in","listen":"127.0.0.1","listen_port":{}}},
                  {{"type":"zanthera-mixed","tag":"mixed","listen":"127.0.0.1","listen_port":{}}}],
      "outbounds":[{{"type":"direct","tag":"direct"}}]}})",
                                           engine_port, mixed_port));
  if (!engine.Running()) {
    fmt::print(stderr, "engine did not start\n");
    return 1;
  }

  int ms_port = FreePort();
  pid_t ms = Spawn("/usr/bin/microsocks", {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms_port)});
  int tp_port = FreePort();
  char conf[] = "/tmp/engine-bench-tinyproxy-XXXXXX";
  int cfd = ::mkstemp(conf);
  std::string tp_conf =
      fmt::format("Port {}\nListen 127.0.0.1\nTimeout 600\nMaxClients 2000\nLogLevel Critical\n", tp_port);
  (void)!::write(cfd, tp_conf.data(), tp_conf.size());
  ::close(cfd);
  pid_t tp = Spawn("/usr/bin/tinyproxy", {"tinyproxy", "-d", "-c", conf});
  // The configuration of the fresh tinyproxy that the idle flows measure.
  int tp_idle_port = FreePort();
  {
    std::ofstream idle_conf(fmt::format("{}-idle", conf));
    idle_conf << fmt::format("Port {}\nListen 127.0.0.1\nTimeout 600\nMaxClients 4000\nLogLevel Critical\n",
                             tp_idle_port);
  }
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
      {"mixed inbound, HTTP forward", HttpForwardPost, mixed_port, "tinyproxy", tp_port},
  };
  // Idle flows, each kind on a fresh engine process: in this process the
  // load, the sink and earlier flows share the heap and the growth would
  // say nothing.
  const std::string only = argc > 3 ? argv[3] : "";
  auto selected = [&](std::string_view name) { return only.empty() || name.find(only) != std::string_view::npos; };
  constexpr int kIdleFlows = 2000;
  for (const auto& p : pairs) {
    if (p.connect == HttpForwardPost) continue;  // a forward request holds no idle flow
    if (!only.empty() && only != "idle") continue;
    int port = FreePort();
    EngineProcess fresh_engine(binary, fmt::format(R"({{"log":{{"level":"error"}},
        "inbounds":[{{"type":"{}","tag":"in","listen":"127.0.0.1","listen_port":{}}}],
        "outbounds":[{{"type":"direct","tag":"direct"}}]}})",
                                                   p.ours == mixed_port ? "zanthera-mixed" : "socks", port));
    if (!fresh_engine.Running()) return 1;
    IdleRSS ours = IdleRSSPerFlow(fresh_engine.pid, port, p.connect, sink, kIdleFlows);
    fresh_engine.Stop();
    // A fresh peer too, on a port of its own.
    int peer_port = FreePort();
    pid_t fresh = p.connect == SocksConnect
                      ? Spawn("/usr/bin/microsocks", {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(peer_port)})
                      : Spawn("/usr/bin/tinyproxy", {"tinyproxy", "-d", "-c", fmt::format("{}-idle", conf)});
    if (fresh < 0) return 1;
    if (p.connect != SocksConnect) peer_port = tp_idle_port;
    WaitReady(p.connect, peer_port, sink.Port());
    IdleRSS peer = IdleRSSPerFlow(fresh, peer_port, p.connect, sink, kIdleFlows);
    ::kill(fresh, SIGTERM);
    ::waitpid(fresh, nullptr, 0);
    // After the flows closed: the RSS against the one before they opened.
    auto closed = [](const IdleRSS& r) {
      return fmt::format("{:.1f} MB after they closed ({:+.0f} %)", static_cast<double>(r.closed_kib) / 1024,
                         r.before_kib > 0 ? 100.0 * static_cast<double>(r.closed_kib - r.before_kib) /
                                                static_cast<double>(r.before_kib)
                                          : 0.0);
    };
    fmt::print(
        "{:<28} idle flows on a fresh engine: {} held, {:.1f} KiB RSS per flow, {:.1f} MB before, {}; {} {} held, "
        "{:.1f} KiB, {}\n",
        p.name, ours.held, ours.per_flow_kib, static_cast<double>(ours.before_kib) / 1024, closed(ours), p.peer,
        peer.held, peer.per_flow_kib, closed(peer));
  }

  // CPU seconds per GB (10^9 bytes) moved: a process's CPU time over the
  // phase against the bytes the sink counted.
  auto per_gb = [](double cpu, double rate, std::chrono::seconds d) {
    double gb = rate * static_cast<double>(d.count()) / 1e9;
    return gb > 0 ? cpu / gb : 0.0;
  };
  // The load alone, straight into the sink: the most the load itself can
  // move, and how busy its threads were doing it. A proxy's rate near this
  // one was capped by the load, not by the proxy; its CPU-s/GB still tells.
  if (only.find("UDP") == std::string::npos && only != "idle") {
    for (int flows : {1, 1000}) {
      LoadUse use;
      double rate = Throughput(Direct, 0, sink, flows, d, LoadThreads(flows), &use);
      fmt::print("{:<28} {:>5} flow(s): load alone {:7.2f} Gbit/s {:5.2f} CPU-s/GB, {}\n", "no proxy", flows,
                 rate * 8 / 1e9, per_gb(use.client_cpu + use.sink_cpu, rate, d), Busy(use));
    }
  }
  for (const auto& p : pairs) {
    if (!selected(p.name)) continue;
    pid_t peer_pid = p.theirs == ms_port ? ms : tp;
    for (int flows : {1, 1000}) {
      LoadUse ours_use, theirs_use;
      // The CPU time counts from before the flows open to after they
      // closed: the cores a proxy kept busy are that time over that span.
      auto t0 = std::chrono::steady_clock::now();
      double cpu0 = ProcessCPUSeconds(engine.pid);
      double ours = Throughput(p.connect, p.ours, sink, flows, d, LoadThreads(flows), &ours_use);
      double ours_cpu = ProcessCPUSeconds(engine.pid) - cpu0;
      auto t1 = std::chrono::steady_clock::now();
      cpu0 = ProcessCPUSeconds(peer_pid);
      double theirs = Throughput(p.connect, p.theirs, sink, flows, d, LoadThreads(flows), &theirs_use);
      double theirs_cpu = ProcessCPUSeconds(peer_pid) - cpu0;
      auto t2 = std::chrono::steady_clock::now();
      auto cores = [](double cpu, auto from, auto to) {
        double wall = std::chrono::duration<double>(to - from).count();
        return wall > 0 ? cpu / wall : 0.0;
      };
      fmt::print(
          "{:<28} {:>5} flow(s): engine {:7.2f} Gbit/s {:5.2f} CPU-s/GB on {:.2f} cores, {} {:7.2f} Gbit/s {:5.2f} "
          "CPU-s/GB on {:.2f} cores, ratio {:.2f}x, CPU ratio {:.2f}x; {}; {}\n",
          p.name, flows, ours * 8 / 1e9, per_gb(ours_cpu, ours, d), cores(ours_cpu, t0, t1), p.peer, theirs * 8 / 1e9,
          per_gb(theirs_cpu, theirs, d), cores(theirs_cpu, t1, t2), theirs > 0 ? ours / theirs : 0.0,
          ours_cpu > 0 && ours > 0 ? per_gb(theirs_cpu, theirs, d) / per_gb(ours_cpu, ours, d) : 0.0, Busy(ours_use),
          Busy(theirs_use));
    }
  }

  // SOCKS5 UDP: an association through the socks inbound against socat
  // relaying the same datagrams (without the SOCKS header) one way.
  if (selected("socks inbound, SOCKS5 UDP")) {
    UDPSink usink;
    int control = -1, relay = 0;
    if (!SocksAssociate(engine_port, &control, &relay)) {
      fmt::print(stderr, "socks5 udp associate failed\n");
      return 1;
    }
    std::string header("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    header.push_back(static_cast<char>(usink.Port() >> 8));
    header.push_back(static_cast<char>(usink.Port() & 0xff));
    uint64_t ours_n = 0, theirs_n = 0;
    double cpu0 = ProcessCPUSeconds(engine.pid);
    double ours = UDPRate(relay, header, usink, d, &ours_n);
    double ours_cpu = ProcessCPUSeconds(engine.pid) - cpu0;
    ::close(control);
    int socat_port = FreePort();
    pid_t socat = Spawn("/usr/bin/socat", {"socat", "-u", fmt::format("UDP4-RECV:{},bind=127.0.0.1", socat_port),
                                           fmt::format("UDP4-SENDTO:127.0.0.1:{}", usink.Port())});
    if (socat < 0) return 1;
    std::this_thread::sleep_for(300ms);
    cpu0 = ProcessCPUSeconds(socat);
    double theirs = UDPRate(socat_port, "", usink, d, &theirs_n);
    double theirs_cpu = ProcessCPUSeconds(socat) - cpu0;
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    auto us_per = [](double cpu, uint64_t n) { return n > 0 ? cpu * 1e6 / static_cast<double>(n) : 0.0; };
    fmt::print(
        "{:<28} 1,200-byte datagrams: engine {:8.0f}/s {:6.1f} us CPU each, socat {:8.0f}/s {:6.1f} us CPU each, "
        "CPU ratio {:.2f}x\n",
        "socks inbound, SOCKS5 UDP", ours, us_per(ours_cpu, ours_n), theirs, us_per(theirs_cpu, theirs_n),
        theirs_n > 0 && theirs_cpu > 0 ? us_per(ours_cpu, ours_n) / us_per(theirs_cpu, theirs_n) : 0.0);
  }

  ::kill(ms, SIGTERM);
  ::kill(tp, SIGTERM);
  ::waitpid(ms, nullptr, 0);
  ::waitpid(tp, nullptr, 0);
  ::unlink(conf);
  ::unlink(fmt::format("{}-idle", conf).c_str());
  engine.Stop();
  return 0;
}
