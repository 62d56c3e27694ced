// tun_flows_bench: what opening many concurrent TCP flows through the
// engine's TUN inbound costs, against the same flows over plain veth
// routing between the same two namespaces, in one run. For each count N
// the client opens N connections to an echo server, all at once and then
// one after another (each once the last one's byte came back), each sends
// one byte and the count is done when every byte came back; the flows are then
// held, closed, and the engine's flows and sockets that outlive them are
// counted, with the growth of this process's RSS per flow (the engine's
// first flows after its start; the load client holds only descriptors).
// Needs root.
//
//   tun_flows_bench [N ...]        (default 1000 4000)
//
//   client ns (this process: load client, engine)   upstream ns
//   [engine: zanthera-tun 172.19.0.1/30]
//   veth0 10.202.0.1/24  -----------------------  veth1 10.202.0.2/24 10.202.0.3/24, echo server :7
//
// The echo server is a child process of its own (forked before the
// engine's threads exist), accepting with a backlog of 65,535.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/engine/engine.h"
#include "testing/netns/netns.h"

namespace {

using namespace zanthera;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The engine's flows go to the first address, the plain ones to the
// second, so that neither finds its ports held by the other's TIME_WAIT.
constexpr char kServer[] = "10.202.0.2";
constexpr char kPlainServer[] = "10.202.0.3";
constexpr uint16_t kPort = 7;

bool EnterNamespace(const std::string& name) {
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// The echo server's loop (in the forked child); never returns.
[[noreturn]] void ServeEcho(const std::string& ns) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!EnterNamespace(ns)) ::_exit(1);
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 65535) != 0) ::_exit(1);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{.events = EPOLLIN, .data = {.fd = l}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  epoll_event evs[256];
  char buf[4096];
  for (;;) {
    int n = ::epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == l) {
        for (int c; (c = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event cev{.events = EPOLLIN, .data = {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        (void)!::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
      } else if (r == 0 || errno != EAGAIN) {
        ::close(fd);
      }
    }
  }
}

struct Opening {
  double seconds = 0;  // until every flow's byte came back
  int echoed = 0, failed = 0;
  std::vector<int> fds;  // the flows, still open
};

// Opens `count` flows to the echo server at `server`, at most `window` of them on their
// way at once; each sends one byte and counts once it is back. Bounded at
// 180 s.
Opening OpenFlows(const char* server, int count, int window) {
  Opening o;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ::inet_pton(AF_INET, server, &a.sin_addr);
  auto t0 = Clock::now();
  int pending = 0, started = 0;
  auto start_more = [&] {
    while (started < count && pending < window) {
      ++started;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++o.failed;
        continue;
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        ++o.failed;
        continue;
      }
      epoll_event ev{.events = EPOLLOUT, .data = {.fd = fd}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ++pending;
    }
  };
  start_more();
  epoll_event evs[256];
  const auto until = t0 + 180s;
  while (pending > 0 && Clock::now() < until) {
    int n = ::epoll_wait(ep, evs, 256, 1000);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (evs[i].events & EPOLLOUT) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          ++o.failed;
          --pending;
          continue;
        }
        epoll_event ev{.events = EPOLLIN, .data = {.fd = fd}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      char c;
      ssize_t r = ::recv(fd, &c, 1, 0);
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      --pending;
      if (r == 1) {
        ++o.echoed;
        o.fds.push_back(fd);
      } else {
        ::close(fd);
        ++o.failed;
      }
    }
    start_more();  // in the places of the flows done
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o.failed += pending;  // still waiting at the bound (their sockets leak until exit)
  ::close(ep);
  return o;
}

// TCP sockets of this namespace in any state but LISTEN and TIME_WAIT.
int OpenTCPSockets() {
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(file, "r");
    if (!f) continue;
    char line[512];
    (void)!std::fgets(line, sizeof line, f);  // the heading
    while (std::fgets(line, sizeof line, f)) {
      unsigned state = 0;
      if (std::sscanf(line, "%*s %*s %*s %x", &state) == 1 && state != 0x0A && state != 0x06) ++n;
    }
    std::fclose(f);
  }
  return n;
}

// A counter of this namespace's TCP: `name` of section `section` ("Tcp:"
// in /proc/net/snmp, "TcpExt:" in /proc/net/netstat); -1 when missing.
long Counter(const char* file, const char* section, const char* name) {
  FILE* f = std::fopen(file, "r");
  if (!f) return -1;
  char head[4096], vals[4096];
  long out = -1;
  while (out < 0 && std::fgets(head, sizeof head, f) && std::fgets(vals, sizeof vals, f)) {
    if (std::strncmp(head, section, std::strlen(section)) != 0) continue;
    char *hs = nullptr, *vs = nullptr;
    for (char *h = strtok_r(head, " \n", &hs), *v = strtok_r(vals, " \n", &vs); h && v;
         h = strtok_r(nullptr, " \n", &hs), v = strtok_r(nullptr, " \n", &vs)) {
      if (std::strcmp(h, name) == 0) out = std::strtol(v, nullptr, 10);
    }
  }
  std::fclose(f);
  return out;
}

long RSSKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// What went wrong on the way, as differences of the namespace's counters.
struct Losses {
  long retrans = 0, overflows = 0, tun_dropped = 0;
  static Losses Now();
  Losses operator-(const Losses& o) const {
    return {retrans - o.retrans, overflows - o.overflows, tun_dropped - o.tun_dropped};
  }
};

// The packets the engine's TUN dropped on their way to the engine (its
// transmit drops in /proc/net/dev, which speaks for this namespace).
long TunTxDropped() {
  FILE* f = std::fopen("/proc/net/dev", "r");
  if (!f) return -1;
  char line[512];
  long n = -1;
  while (std::fgets(line, sizeof line, f)) {
    const char* at = std::strstr(line, "zanthera-tun:");
    if (!at) continue;
    long v[12] = {};
    if (std::sscanf(at + 13, "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) == 12) {
      n = v[11];  // transmit: bytes packets errs drop
    }
  }
  std::fclose(f);
  return n;
}

Losses Losses::Now() {
  return {Counter("/proc/net/snmp", "Tcp:", "RetransSegs"), Counter("/proc/net/netstat", "TcpExt:", "ListenOverflows"),
          TunTxDropped()};
}

// One measurement: `count` flows, `window` of them on their way at once.
struct Run {
  int count, window;
  std::string Name() const { return fmt::format("flows={:<5} {:<10}", count, window == 1 ? "one by one" : "at once"); }
};

void Report(const char* path, const Run& run, const Opening& o, double base) {
  fmt::print("{:<5} {} open={:7.3f} s ({:6.1f} us/flow) echoed={} failed={}", path, run.Name(), o.seconds,
             o.seconds * 1e6 / run.count, o.echoed, o.failed);
  if (base > 0) fmt::print(" ratio_to_veth={:.2f}x", o.seconds / base);
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 4000};
  std::vector<Run> runs;
  for (int n : counts) runs.push_back({n, n});
  for (int n : counts) runs.push_back({n, 1});
  if (!netns::HaveRoot()) {
    fmt::print(stderr, "tun_flows_bench needs root for network namespaces\n");
    return 2;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  auto c = netns::Namespace::Create();
  auto u = netns::Namespace::Create();
  if (!c || !u) return 1;
  if (auto r = netns::ConnectVeth(**c, "10.202.0.1/24", **u, "10.202.0.2/24"); !r) {
    fmt::print(stderr, "veth: {}\n", r.error().Message());
    return 1;
  }
  // Room for the flows' client ports on both sides.
  (void)(*c)->Run({"sysctl", "-qw", "net.ipv4.ip_local_port_range=20000 60999"});
  if (auto r = (*u)->Run({"ip", "addr", "add", std::string(kPlainServer) + "/24", "dev", "veth1"}); !r) {
    fmt::print(stderr, "address: {}\n", r.error().Message());
    return 1;
  }
  pid_t server = ::fork();
  if (server == 0) ServeEcho((*u)->Name());
  // The engine's runtime threads are born in the client namespace.
  if (!EnterNamespace((*c)->Name())) return 1;
  for (int i = 0; i < 100; ++i) {  // until the server listens
    Opening probe = OpenFlows(kPlainServer, 1, 1);
    for (int fd : probe.fds) ::close(fd);
    if (probe.echoed == 1) break;
    std::this_thread::sleep_for(50ms);
  }

  std::vector<double> veth;
  for (const Run& run : runs) {
    Losses l0 = Losses::Now();
    Opening o = OpenFlows(kPlainServer, run.count, run.window);
    Losses l = Losses::Now() - l0;
    for (int fd : o.fds) ::close(fd);
    veth.push_back(o.seconds);
    Report("veth", run, o, 0);
    fmt::print("veth  {} retransmitted segments={} listen overflows={}\n", run.Name(), l.retrans, l.overflows);
    std::this_thread::sleep_for(1s);
  }

  auto opts = engine::DecodeOptions(R"({
  "log": {"level": "warn"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true,
                "strict_route": true}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"final": "direct"}
})",
                                    engine::Registry::Default());
  if (!opts) {
    fmt::print(stderr, "config: {}\n", opts.error().Message());
    return 1;
  }
  auto inst = engine::Instance::New(std::move(*opts), engine::Registry::Default());
  if (!inst) return 1;
  if (auto r = (*inst)->Start(); !r) {
    fmt::print(stderr, "engine: {}\n", r.error().Message());
    return 1;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    int before = OpenTCPSockets();
    Losses l0 = Losses::Now();
    long rss0 = RSSKiB();
    Opening o = OpenFlows(kServer, run.count, run.window);
    Losses l = Losses::Now() - l0;
    std::this_thread::sleep_for(500ms);
    long rss = RSSKiB() - rss0;
    Report("tun", run, o, veth[i]);
    fmt::print("tun   {} RSS growth of this process (engine and load client) {:.1f} KiB per flow\n", run.Name(),
               o.echoed ? double(rss) / o.echoed : 0.0);
    fmt::print("tun   {} retransmitted segments={} listen overflows={} packets the TUN dropped={}\n", run.Name(),
               l.retrans, l.overflows, l.tun_dropped);
    size_t held = (*inst)->ActiveFlows();
    for (int fd : o.fds) ::close(fd);
    auto until = Clock::now() + 30s;
    while ((*inst)->ActiveFlows() > 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    fmt::print("tun   {} engine flows held={} left after close={}; open TCP sockets before={} after={}\n", run.Name(),
               held, (*inst)->ActiveFlows(), before, OpenTCPSockets());
  }
  (*inst)->Close();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
