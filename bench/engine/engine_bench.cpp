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
  // Idle flows first: once the bulk phases have grown the heap, new flows
  // reuse it and the growth says nothing.
  for (const auto& p : pairs) {
    size_t held = 0;
    double per = IdleRSSPerFlow(p.connect, p.ours, sink, &held);
    fmt::print("{:<28} idle flows: {} held, {:.1f} KiB RSS per flow\n", p.name, held, per);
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
  (*inst)->Close();
  return 0;
}
