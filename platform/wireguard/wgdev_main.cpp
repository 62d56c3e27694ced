// wgdev: runs one device on a Linux TUN interface with its control socket,
// in the foreground, for the integration tests and the benchmark (which
// start it inside network namespaces the way they start other userspace
// implementations). Not installed.
//
//   wgdev [--socket-dir DIR] [--workers N] [--mtu N] [--no-offload] [--fake-clock] [-v] IFNAME
//
// The TUN device runs with segmentation offloads unless --no-offload says
// one packet per system call.
//
// With --fake-clock the device's clocks only move when a line
// "advance <milliseconds>" arrives on standard input.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "packages/core/clock.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "platform/wireguard/uapi.h"

namespace wg = zanthera::platform::wireguard;
namespace core = zanthera::core;

int main(int argc, char** argv) {
  std::string dir = wg::kDefaultSocketDir, name;
  int workers = 0, mtu = 1420;
  bool fake = false, verbose = false, offload = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket-dir") dir = next();
    else if (a == "--workers") workers = std::atoi(next().c_str());
    else if (a == "--mtu") mtu = std::atoi(next().c_str());
    else if (a == "--fake-clock") fake = true;
    else if (a == "--no-offload") offload = false;
    else if (a == "-v") verbose = true;
    else if (a == "-f" || a == "--foreground") continue;
    else name = a;
  }
  if (name.empty()) {
    std::fprintf(stderr, "usage: wgdev [--socket-dir DIR] [--workers N] [--mtu N] [--no-offload] [--fake-clock] [-v] IFNAME\n");
    return 2;
  }
  // Signals are taken by sigwait below, in every thread's stead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::optional<core::FakeClock> clock;
  if (fake) clock.emplace(core::WallNow());

  auto line = [](const char* level) {
    return [level](std::string_view l) { std::fprintf(stderr, "wgdev: %s: %.*s\n", level, int(l.size()), l.data()); };
  };
  auto tun = wg::CreateLinuxTun(name, mtu, {.offload = offload, .log = line("info")});
  if (!tun) {
    std::fprintf(stderr, "wgdev: create TUN %s: %s\n", name.c_str(), tun.error().Message().c_str());
    return 1;
  }
  wg::Logger logger{verbose ? std::function<void(std::string_view)>(line("debug")) : nullptr, line("error")};
  auto dev = wg::Device::Create(*tun, wg::NewUdpBind(line("info")), logger, {.workers = workers});
  auto server = wg::UAPIServer::Start(dev, dir, name);
  if (!server) {
    std::fprintf(stderr, "wgdev: open UAPI socket: %s\n", server.error().Message().c_str());
    dev->Close();
    return 1;
  }
  if (auto r = dev->Up(); !r) {
    std::fprintf(stderr, "wgdev: up: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::thread clock_feed;
  if (clock) {
    // Owner: main; ends at end of input, joined below.
    clock_feed = std::thread([&] {
      std::string cmd;
      long ms;
      while (std::cin >> cmd >> ms)
        if (cmd == "advance") clock->Advance(std::chrono::milliseconds(ms));
    });
  }
  std::fprintf(stderr, "wgdev: %s up\n", name.c_str());
  timespec tick{0, 200'000'000};
  while (!dev->Done().Done()) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) break;
  }
  server->reset();
  dev->Close();
  if (clock_feed.joinable()) {
    ::close(0);
    clock_feed.detach();  // blocked on stdin; the process ends now
  }
  return 0;
}
