#include "device/capture/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::clientcapture {
namespace {

// Hooks that write every call and event into one log.
struct Recorder {
  bool managed = true;
  int dns_failures = 0;      // the next SyncTUNDNS calls that fail
  bool dns_partial = false;  // a failing SyncTUNDNS changed something first
  int flush_failures = 0;    // the next FlushTUNExitCaches calls that fail
  std::vector<std::string> log;

  Hooks Make() {
    Hooks h;
    h.ManagedSystemProxy = managed;
    h.SyncSystemProxy = [this] {
      log.push_back("sync-proxy");
      return SyncResult{"Wi-Fi", true, {}};
    };
    h.ClearSystemProxy = [this] {
      log.push_back("clear-proxy");
      return std::vector<std::string>{"Wi-Fi"};
    };
    h.SyncTUNDNS = [this] {
      log.push_back("sync-dns");
      if (dns_failures > 0) {
        --dns_failures;
        return SyncResult{"", dns_partial, core::Err("resolvectl: exit status 1")};
      }
      return SyncResult{"za-tun", true, {}};
    };
    h.ClearTUNDNS = [this] {
      log.push_back("clear-dns");
      return std::vector<std::string>{"eth0", "wlan0"};
    };
    h.FlushTUNExitCaches = [this]() -> core::Result<std::string> {
      log.push_back("flush");
      if (flush_failures > 0) {
        --flush_failures;
        return core::Fail("flush: busy");
      }
      return std::string("dns cache");
    };
    h.StopEngine = [this] { log.push_back("stop-engine"); };
    h.Report = [this](const Event& e) {
      log.push_back(fmt::format("event {} {}|{}", int(e.Kind), e.Service, e.Detail));
    };
    return h;
  }
};

constexpr int kRelease = -1;

struct Step {
  int mode;  // kRelease: Release()
  bool fails = false;
};

TEST(Controller, SyncSequences) {
  struct Case {
    const char* name;
    Recorder rec;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {"TUN twice then off: one release per item, one flush",
       {},
       {{2}, {2}, {3}},
       {"sync-dns", "event 4 za-tun|", "sync-dns", "event 4 za-tun|", "clear-dns", "event 2 eth0|", "event 2 wlan0|",
        "flush", "event 5 |dns cache"}},
      {"a failed flush on the way to the system proxy is retried next time",
       {.flush_failures = 1},
       {{2}, {1, true}, {1}, {1}},
       {"sync-dns", "event 4 za-tun|", "clear-dns", "event 2 eth0|", "event 2 wlan0|", "sync-proxy", "event 3 Wi-Fi|",
        "flush", "sync-proxy", "event 3 Wi-Fi|", "flush", "event 5 |dns cache", "sync-proxy", "event 3 Wi-Fi|"}},
      {"a failing TUN DNS stops the engine once per sync",
       {.dns_failures = 2},
       {{2, true}, {2, true}, {2}},
       {"sync-dns", "stop-engine", "sync-dns", "stop-engine", "sync-dns", "event 4 za-tun|"}},
      {"a partial TUN DNS change is undone by the next sync",
       {.dns_failures = 1, .dns_partial = true},
       {{2, true}, {3}},
       // The mode never became TUN, so leaving it flushes nothing.
       {"sync-dns", "stop-engine", "clear-dns", "event 2 eth0|", "event 2 wlan0|"}},
      {"an unmanaged system proxy is left alone",
       {.managed = false},
       {{2}, {1}, {1}},
       {"sync-dns", "event 4 za-tun|", "clear-dns", "event 2 eth0|", "event 2 wlan0|", "flush", "event 5 |dns cache"}},
      {"release undoes what is owned, once",
       {},
       {{1}, {kRelease}, {kRelease}},
       {"sync-proxy", "event 3 Wi-Fi|", "clear-proxy", "event 1 |Wi-Fi"}},
      {"the system proxy is released before TUN DNS is set",
       {},
       {{1}, {2}, {kRelease}},
       {"sync-proxy", "event 3 Wi-Fi|", "clear-proxy", "event 1 |Wi-Fi", "sync-dns", "event 4 za-tun|", "clear-dns",
        "event 2 eth0|", "event 2 wlan0|"}},
      {"mode 0 off from nothing touches nothing", {}, {{0}, {3}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Controller ctl(c.rec.Make());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.mode == kRelease) {
        ctl.Release();
        continue;
      }
      auto r = ctl.Sync(static_cast<v1::TakeoverMode>(s.mode));
      EXPECT_EQ(r.has_value(), !s.fails) << "step " << i;
    }
    EXPECT_EQ(c.rec.log, c.want);
  }
}

TEST(Controller, AbsentHooksChangeNothing) {
  Controller ctl(Hooks{.ManagedSystemProxy = true});
  for (int mode : {2, 1, 3, 2, 0}) EXPECT_TRUE(ctl.Sync(static_cast<v1::TakeoverMode>(mode)).has_value()) << mode;
  ctl.Release();
}

TEST(Controller, FailureTextsReachTheCaller) {
  Recorder rec{.dns_failures = 1};
  Controller ctl(rec.Make());
  auto r = ctl.Sync(static_cast<v1::TakeoverMode>(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "resolvectl: exit status 1");
}

TEST(TakeoverAcked, AnyEntryNamedTheMarker) {
  testsupport::TempDir dir;
  const std::string d = dir.Path();
  EXPECT_FALSE(TakeoverAcked(d));
  EXPECT_FALSE(TakeoverAcked(d + "/missing"));
  int fd = ::open((d + "/proxy-takeover-ack").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(TakeoverAcked(d));
  ASSERT_EQ(::unlink((d + "/proxy-takeover-ack").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (d + "/proxy-takeover-ack").c_str()), 0);
  EXPECT_TRUE(TakeoverAcked(d)) << "a dangling link is an entry too";
}

}  // namespace
}  // namespace zanthera::clientcapture
