/*
 * Tests the tracker's starting state and failure threshold, the exact text of each capture event
 * line, and the hooks built for a desktop and for OpenWrt. The device check is overridden, so both
 * variants run on one machine. The hooks that would change the system proxy are checked for
 * presence but not called.
 */
#include "cmd/zanthera/daemon/daemon_hooks.h"

#include <gtest/gtest.h>

#include "cmd/zanthera/host/device_linux.h"
#include "core/seam.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionTrackerStart, StartsConnectingAndReconnectsAfterTwoFailures) {
  const core::WallTime t0 = core::FromUnixSeconds(1'700'000'000);
  auto tracker = newConnectionTracker(t0);
  EXPECT_EQ(tracker.State(), "connecting");
  EXPECT_EQ(tracker.Reason(), "starting");
  EXPECT_EQ(tracker.Since(), t0);
  EXPECT_FALSE(tracker.EverReady());

  // One good observation connects the tracker; the failures at 2 s and 3 s then count towards the
  // limit. The expectations hold for a policy limit of 2.
  tracker.Observe(true, false, "", t0 + 1s);
  ASSERT_EQ(tracker.State(), "connected");
  tracker.Observe(false, false, "probe_failed", t0 + 2s);
  EXPECT_EQ(tracker.State(), "connected") << "one failure is under the threshold";
  tracker.Observe(false, false, "probe_failed", t0 + 3s);
  EXPECT_EQ(tracker.State(), "reconnecting");
}

TEST(CaptureEventLine, OneLinePerKnownKind) {
  struct Case {
    int kind;
    const char* want;  // nullptr: nothing logged
  } cases[] = {
      {1, "routing: system proxy released (GNOME: restored manual)"},
      {2, R"(routing: DNS restored on "Wired \"1\"")"},
      {3, R"(routing: system proxy → 127.0.0.1:9918 on "Wired \"1\"" (primary service))"},
      {4, R"(routing: DNS enters TUN via 1.1.1.1 on "Wired \"1\"")"},
      {5, "routing: TUN fake-IP cache invalidated (GNOME: restored manual)"},
      {0, nullptr},
      {6, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Every kind gets the same service and detail, so the expected text also shows which of the
    // two it uses.
    auto line = captureEventLine(c.kind, "Wired \"1\"", "GNOME: restored manual");
    if (c.want == nullptr) {
      EXPECT_FALSE(line);
    } else {
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, c.want);
    }
  }
}

TEST(CaptureHooks, FollowThisDevice) {
  for (bool openwrt : {false, true}) {
    SCOPED_TRACE(openwrt ? "OpenWrt" : "desktop");
    // Must be in place before captureHooks runs, which reads the answer at once; it lasts for one
    // round of the loop.
    core::ScopedOverride<bool()> o{deviceIsOpenWrt, [openwrt] { return openwrt; }};
    int stops = 0;
    clientcapture::Hooks h = captureHooks("/nonexistent-state", [&stops] { ++stops; });
    EXPECT_EQ(h.ManagedSystemProxy, !openwrt) << "no system proxy is managed on OpenWrt";
    // TUN DNS is never changed, so the controller never owns it.
    clientcapture::SyncResult dns = h.SyncTUNDNS();
    EXPECT_FALSE(dns.Changed);
    EXPECT_FALSE(dns.Error.has_value());
    EXPECT_TRUE(h.ClearTUNDNS().empty());
    ASSERT_TRUE(h.StopEngine && h.SyncSystemProxy && h.ClearSystemProxy && h.FlushTUNExitCaches && h.Report);
    // The counter starts at zero each round, so 1 proves the hook runs the callback passed in.
    h.StopEngine();
    EXPECT_EQ(stops, 1);
  }
}

}  // namespace
}  // namespace zanthera::cmd
