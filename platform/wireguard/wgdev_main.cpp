// wgdev: runs one device on a Linux TUN interface with its control socket,
// in the foreground, for the integration tests and the benchmark (which
// start it inside network namespaces the way they start other userspace
// implementations). Not installed.
//
//   wgdev [--socket-dir DIR] [--workers N] [--lanes N] [--queues N] [--mtu N] [--no-offload] [--fake-clock] [-v] IFNAME
//   wgdev --help | --version
//
// The TUN device runs with segmentation offloads unless --no-offload says
// one packet per system call. --queues sets how many TUN queues, each
// with a reader, take the host's packets (default one: with both ends of
// the benchmark on one machine, two or four measured no faster). --lanes
// sets how many lanes each peer spreads its flows over (default one per
// worker, up to the device's limit).
//
// With --fake-clock the device's clocks only move when a line
// "advance <milliseconds>" arrives on standard input.
//
// The device's counters (drops by cause, the bind's resends) go to standard
// error as "wgdev: info: statistics: name=value ..." every 10 s when they
// changed, and once at exit.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "platform/wireguard/uapi.h"

namespace wg = zanthera::platform::wireguard;
namespace core = zanthera::core;

namespace {

constexpr const char kWgdevUsage[] =
    "usage: zanthera-wgdev [--socket-dir DIR] [--workers N] [--lanes N] [--queues N] [--mtu N] [--no-offload] "
    "[--fake-clock] [-v]\n"
    "                      IFNAME\n"
    "       zanthera-wgdev --help | --version\n";

// Feeds "advance <milliseconds>" lines from standard input to `clock` until
// the end of input or until `stop` (an eventfd) is written.
void FeedFakeClock(core::FakeClock& clock, int stop) {
  std::string pending;
  char buf[256];
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      long ms = 0;
      if (std::sscanf(line.c_str(), "advance %ld", &ms) == 1 && ms > 0) clock.Advance(std::chrono::milliseconds(ms));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = wg::kDefaultSocketDir, name;
  int workers = 0, lanes = 0, mtu = 1420, queues = 1;
  bool fake = false, verbose = false, offload = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help" || a == "-h") {
      std::fputs(kWgdevUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("zanthera-wgdev version %s\n", ZA_WGDEV_VERSION);
      return 0;
    } else if (a == "--socket-dir") {
      dir = next();
    } else if (a == "--workers") {
      workers = std::atoi(next().c_str());
    } else if (a == "--lanes") {
      lanes = std::atoi(next().c_str());
    } else if (a == "--queues") {
      queues = std::atoi(next().c_str());
    } else if (a == "--mtu") {
      mtu = std::atoi(next().c_str());
    } else if (a == "--fake-clock") {
      fake = true;
    } else if (a == "--no-offload") {
      offload = false;
    } else if (a == "-v") {
      verbose = true;
    } else if (a == "-f" || a == "--foreground") {
      continue;
    } else if (a.starts_with("-") || !name.empty()) {
      std::fprintf(stderr, "zanthera-wgdev: unexpected argument %s\n%s", a.c_str(), kWgdevUsage);
      return 2;
    } else {
      name = a;
    }
  }
  if (name.empty()) {
    std::fputs(kWgdevUsage, stderr);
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
  auto tun =
      wg::CreateLinuxTun(name, mtu, {.offload = offload, .queues = static_cast<size_t>(queues), .log = line("info")});
  if (!tun) {
    std::fprintf(stderr, "wgdev: create TUN %s: %s\n", name.c_str(), tun.error().Message().c_str());
    return 1;
  }
  wg::Logger logger{verbose ? std::function<void(std::string_view)>(line("debug")) : nullptr, line("error")};
  auto dev = wg::Device::Create(*tun, wg::NewUdpBind(line("info")), logger, {.workers = workers, .lanes = lanes});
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
  const int stop_feed = clock ? ::eventfd(0, EFD_CLOEXEC) : -1;
  if (clock) {
    // Owner: main; ends at end of input or when main writes stop_feed, and
    // is joined before the clock it advances goes away.
    clock_feed = std::thread([&] { FeedFakeClock(*clock, stop_feed); });
  }
  std::fprintf(stderr, "wgdev: %s up\n", name.c_str());
  // The device's counters, every 10 s when they changed and once at the end.
  std::string said;
  auto say_stats = [&] {
    std::string now = dev->StatsLine();
    if (now != said) std::fprintf(stderr, "wgdev: info: statistics: %s\n", now.c_str());
    said = std::move(now);
  };
  timespec tick{0, 200'000'000};
  for (int ticks = 1; !dev->Done().Done(); ++ticks) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) break;
    if (ticks % 50 == 0) say_stats();
  }
  server->reset();
  dev->Close();
  say_stats();
  if (clock_feed.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_feed, &one, sizeof one);
    clock_feed.join();
    ::close(stop_feed);
  }
  return 0;
}
