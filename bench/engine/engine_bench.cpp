// engine_bench: the engine's SOCKS inbound with the direct outbound against
// microsocks, in one run on loopback. One load client with large writes
// pushes data through each proxy into a discarding sink, first over one
// flow, then over 1,000 concurrent flows; then 1,000 idle flows are held
// open through the engine and the process's RSS growth per flow is printed.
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
#include "packages/core/process.h"
#include "platform/engine/engine.h"

using namespace std::chrono_literals;
using namespace zanthera::benchsupport;
using zanthera::engine::DecodeOptions;
using zanthera::engine::Instance;
using zanthera::engine::Registry;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  auto d = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);

  Sink sink;
  int engine_port = FreePort();
  auto opts = DecodeOptions(fmt::format(R"({{"log":{{"level":"error"}},
      "inbounds":[{{"type":"socks","tag":"in","listen":"127.0.0.1","listen_port":{}}}],
      "outbounds":[{{"type":"direct","tag":"direct"}}]}})",
                                        engine_port),
                            Registry::Default());
  if (!opts) {
    fmt::print(stderr, "config: {}\n", opts.error().Message());
    return 1;
  }
  auto inst = Instance::New(std::move(*opts), Registry::Default());
  if (!inst || !(*inst)->Start()) {
    fmt::print(stderr, "engine did not start\n");
    return 1;
  }

  int ms_port = FreePort();
  std::string port_text = std::to_string(ms_port);
  zanthera::core::SpawnSpec spec{.path = "/usr/bin/microsocks", .argv = {"microsocks", "-i", "127.0.0.1", "-p", port_text}};
  auto pid = zanthera::core::SpawnProcess(spec);
  if (!pid) {
    fmt::print(stderr, "microsocks: {}\n", pid.error().Message());
    return 1;
  }
  for (int i = 0; i < 100; ++i) {
    int fd = SocksConnect(ms_port, sink.Port());
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }

  for (int flows : {1, 1000}) {
    double ours = Throughput(engine_port, sink, flows, d);
    double theirs = Throughput(ms_port, sink, flows, d);
    fmt::print("{:>5} flow(s): engine {:8.1f} MiB/s, microsocks {:8.1f} MiB/s, ratio {:.2f}x\n", flows, ours / (1 << 20),
               theirs / (1 << 20), theirs > 0 ? ours / theirs : 0.0);
  }

  std::this_thread::sleep_for(500ms);
  long before = RSSKiB();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = SocksConnect(engine_port, sink.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  long after = RSSKiB();
  fmt::print("idle flows: {} held, RSS {} KiB -> {} KiB, {:.1f} KiB per flow\n", idle.size(), before, after,
             idle.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(idle.size()));
  for (int fd : idle) ::close(fd);

  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);
  (*inst)->Close();
  return 0;
}
