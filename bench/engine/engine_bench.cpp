// engine_bench: the engine's SOCKS inbound with the direct outbound against
// microsocks, in one run on loopback. One load client with large writes
// pushes data through each proxy into a discarding sink, first over one
// flow, then over 1,000 concurrent flows; 2,000 idle flows are held open
// through a fresh engine process and its RSS growth per flow is printed.
// The same for the client's mixed inbound ("zanthera-mixed"): SOCKS5
// against microsocks, HTTP CONNECT and HTTP forward (a request body)
// against tinyproxy, with its RSS per idle flow of each kind.
//
//   build/dev/bench/engine/engine_bench [seconds per phase, default 3] [zanthera binary]
//
// The idle flows are measured on a fresh `zanthera __run-engine` process
// per kind (the binary beside the build's bench directory by default).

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
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/socks_load.h"
#include "packages/clientengine/engine_types.h"
#include "packages/core/process.h"
#include "platform/engine/engine.h"

using namespace std::chrono_literals;
using namespace zanthera::benchsupport;
using zanthera::engine::DecodeOptions;
using zanthera::engine::Instance;
using zanthera::engine::Registry;

namespace {

long ProcessRSSKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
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

// The RSS growth per flow of process `pid` (a proxy on `port`) while
// `count` idle flows are held open through it.
double IdleRSSPerFlow(pid_t pid, int port, ConnectFn connect, Sink& sink, int count, size_t* held) {
  // One flow first, so that the proxy's threads and buffers exist.
  int warm = connect(port, sink.Port());
  if (warm >= 0) ::close(warm);
  std::this_thread::sleep_for(500ms);
  long before = ProcessRSSKiB(pid);
  std::vector<int> idle;
  for (int i = 0; i < count; ++i) {
    int fd = connect(port, sink.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  long after = ProcessRSSKiB(pid);
  *held = idle.size();
  for (int fd : idle) ::close(fd);
  std::this_thread::sleep_for(300ms);
  return idle.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(idle.size());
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
  const std::string binary =
      argc > 2 ? argv[2]
               : (std::filesystem::canonical("/proc/self/exe").parent_path() / "../../cmd/zanthera/zanthera")
                     .lexically_normal()
                     .string();
  constexpr int kIdleFlows = 2000;
  for (const auto& p : pairs) {
    if (p.connect == HttpForwardPost) continue;  // a forward request holds no idle flow
    int port = FreePort();
    EngineProcess engine(binary, fmt::format(R"({{"log":{{"level":"error"}},
        "inbounds":[{{"type":"{}","tag":"in","listen":"127.0.0.1","listen_port":{}}}],
        "outbounds":[{{"type":"direct","tag":"direct"}}]}})",
                                             p.ours == mixed_port ? "zanthera-mixed" : "socks", port));
    if (!engine.Running()) return 1;
    size_t held = 0, peer_held = 0;
    double per = IdleRSSPerFlow(engine.pid, port, p.connect, sink, kIdleFlows, &held);
    engine.Stop();
    // A fresh peer too, on a port of its own.
    int peer_port = FreePort();
    pid_t fresh = p.connect == SocksConnect
                      ? Spawn("/usr/bin/microsocks", {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(peer_port)})
                      : Spawn("/usr/bin/tinyproxy", {"tinyproxy", "-d", "-c", fmt::format("{}-idle", conf)});
    if (fresh < 0) return 1;
    if (p.connect != SocksConnect) peer_port = tp_idle_port;
    WaitReady(p.connect, peer_port, sink.Port());
    double peer = IdleRSSPerFlow(fresh, peer_port, p.connect, sink, kIdleFlows, &peer_held);
    ::kill(fresh, SIGTERM);
    ::waitpid(fresh, nullptr, 0);
    fmt::print("{:<28} idle flows on a fresh engine: {} held, {:.1f} KiB RSS per flow; {} {} held, {:.1f} KiB\n",
               p.name, held, per, p.peer, peer_held, peer);
  }

  for (const auto& p : pairs) {
    for (int flows : {1, 1000}) {
      double ours = Throughput(p.connect, p.ours, sink, flows, d);
      double theirs = Throughput(p.connect, p.theirs, sink, flows, d);
      fmt::print("{:<28} {:>5} flow(s): engine {:8.1f} MiB/s, {} {:8.1f} MiB/s, ratio {:.2f}x\n", p.name, flows,
                 ours / (1 << 20), p.peer, theirs / (1 << 20), theirs > 0 ? ours / theirs : 0.0);
    }
  }
  ::kill(ms, SIGTERM);
  ::kill(tp, SIGTERM);
  ::waitpid(ms, nullptr, 0);
  ::waitpid(tp, nullptr, 0);
  ::unlink(conf);
  ::unlink(fmt::format("{}-idle", conf).c_str());
  (*inst)->Close();
  return 0;
}
