#include "cmd/zanthera/commands/device/routing_wait.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "core/clock.h"
#include "device/state/snapshot.h"
#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: `state` is built from `tmp`, and `daemon` from `state`. The
// IPv6 override makes the reader's verdict false on any machine, so cases that pass `daemon_v6 =
// true` are sure to disagree with it.
struct RouteWait : ::testing::Test {
  testsupport::TempDir tmp;
  std::string state = tmp / "state";
  // The reader's own verdict; a daemon's published one may differ.
  core::ScopedOverride<bool()> v6{DefaultInterfaceHasPublicIPv6, [] { return false; }};
  testutil::DaemonStandIn daemon{state};

  RouteWait() {
    std::filesystem::create_directory(state);
    ::chmod(state.c_str(), 0700);
  }

  // A snapshot `age` old whose published record is the desired one for the
  // stored files, as a daemon whose IPv6 verdict was `daemon_v6` computes it
  // (and publishes it unless `publish_verdict` is false).
  void WriteSnapshot(std::chrono::seconds age, bool daemon_v6 = false, bool publish_verdict = true,
                     const char* state_value = kRouteNormal) {
    clientstate::Snapshot s;
    s.pid = daemon.pid();
    s.captive_portal_url = "http://portal.test/";
    // The record is computed from the files as they stand at this call. A test that wants a broken
    // profile must therefore break it after the snapshot is written, or the assertion below fails.
    auto desired = readDesiredRoutePolicy(state, s.captive_portal_url, false, daemon_v6);
    ASSERT_TRUE(desired) << desired.error().Message();
    // Only the state is replaced; the rest of the record still matches the stored files. A case
    // with `kRouteFailClosed` thus fails to confirm because of its state and not because of a
    // different policy.
    desired->state = state_value;
    desired->applied = core::WallNow();
    publishRoutePolicy(s, *desired, daemon_v6);
    // Dropped only after publishing, so the record keeps the input computed with `daemon_v6` while
    // the reader is no longer told which verdict that was.
    if (!publish_verdict) s.route_public_ipv6.reset();
    // The age is taken off the current time of core's clock: the tests use 0 s or 1 s for a fresh
    // snapshot and 46 s for a stale one.
    s.written_at_unix = core::UnixSeconds(core::WallNow() - age);
    testsupport::WriteAll(state + "/daemon-status.json", clientstate::MarshalSnapshot(s));
  }
};

// No daemon is started, so a wait that looked at anything would fail with code 2. Success for 0
// and for -1 s shows that the length is checked first.
TEST_F(RouteWait, NoWaitChecksNothing) {
  for (auto wait : {0ns, std::chrono::nanoseconds(-1s)}) {
    EXPECT_TRUE(waitForRouteApplication(core::Background(), state, wait));
  }
}

// Saving and waiting are separate steps: the profile is stored first, then the wait fails at once
// with code 2. The last lines load the profile again to show that the failed wait did not undo the
// change.
TEST_F(RouteWait, NoDaemonIsAUsageErrorAfterTheChangeWasSaved) {
  std::string out;
  ASSERT_TRUE(withProfileIn(
      state, "routing",
      [](v1::RoutingProfile& p) -> core::Result<void> {
        p.set_mode(v1::ROUTING_MODE_DIRECT);
        return core::Ok();
      },
      [&](std::string_view b) -> core::Result<void> {
        out.append(b);
        return core::Ok();
      }));
  EXPECT_EQ(out, "saved — takes effect when you connect (`sudo zanthera connect`)\n");
  auto r = waitForRouteApplication(core::Background(), state, 5s);
  ASSERT_FALSE(r);
  const domain::Error* e = domain::Find(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 2);
  EXPECT_EQ(e->Msg, "cannot wait for routing policy application while the tunnel is not running");
  EXPECT_EQ(e->Hint, "the saved profile takes effect after `sudo zanthera connect`");
  auto stored = routeProfileStore(state).Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->mode(), v1::ROUTING_MODE_DIRECT);
}

// Runs on the real clock, since the first poll comes at once and the snapshot already confirms.
// The 30 s are only an upper limit that a passing run does not use up.
TEST_F(RouteWait, ConfirmingSnapshotEndsTheWait) {
  struct Case {
    const char* name;
    bool daemon_v6;
  } cases[] = {
      {"same verdict", false},
      // The daemon sees IPv6 where the reader would not: its published
      // verdict makes both hash the same input.
      {"daemon's verdict differs", true},
  };
  daemon.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSnapshot(1s, c.daemon_v6);
    EXPECT_TRUE(waitForRouteApplication(core::Background(), state, 30s));
  }
}

// The first snapshot matches the desired policy but says it is unavailable, so the waiter has to
// go on polling until a second one replaces it.
TEST_F(RouteWait, LaterConfirmationIsSeenOnATick) {
  daemon.Start();
  core::FakeClock clock;
  WriteSnapshot(1s, false, true, kRouteUnavailable);
  std::optional<core::Result<void>> result;
  std::thread waiter([&] { result = waitForRouteApplication(core::Background(), state, 30s); });
  // Time may move only once the waiter sleeps on the fake clock; moved earlier, the step could
  // pass before its timer is set.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // One second covers five polls of 200 ms, all of which find the unconfirmed snapshot, and stays
  // far below the 30 s limit.
  clock.Advance(1s);
  EXPECT_FALSE(result.has_value());
  WriteSnapshot(0s);
  // One more poll interval is enough: the clock stands at 1.2 s when the new snapshot is seen.
  clock.Advance(200ms);
  waiter.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().Message();
}

// Each case leaves the policy unconfirmed for a different reason, yet all end in the same code 5.
// Only the duration in the message varies, and 90 s shows that it is written as 1m30s.
TEST_F(RouteWait, UnconfirmedWaitEndsWithTheWaitInItsMessage) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds wait;
    const char* within;
    std::function<void(RouteWait&)> arrange;
  } cases[] = {
      {"no snapshot", 90s, "within 1m30s", [](RouteWait&) {}},
      {"stale snapshot", 30s, "within 30s", [](RouteWait& t) { t.WriteSnapshot(46s); }},
      {"fail_closed", 30s, "within 30s", [](RouteWait& t) { t.WriteSnapshot(1s, false, true, kRouteFailClosed); }},
      // An older daemon publishes no verdict, and the reader's differs.
      {"older daemon, other verdict", 2s, "within 2s", [](RouteWait& t) { t.WriteSnapshot(1s, true, false); }},
      {"malformed profile", 30s, "within 30s",
       [](RouteWait& t) {
         // The order is needed: the snapshot is computed from a readable profile, and only then is
         // the file cut to a lone brace, so that the desired record can no longer be computed.
         t.WriteSnapshot(1s);
         testsupport::WriteAll(t.state + "/route-profile.json", "{");
       }},
  };
  daemon.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing both files puts each case back on the default profile without a snapshot. Removing
    // a file that is not there is no error, so the first round passes too.
    std::filesystem::remove(state + "/daemon-status.json");
    std::filesystem::remove(state + "/route-profile.json");
    // Created anew in each round and before `arrange`, so the snapshot's age and the wait are
    // measured on the same clock.
    core::FakeClock clock;
    c.arrange(*this);
    std::optional<core::Result<void>> result;
    std::thread waiter([&] { result = waitForRouteApplication(core::Background(), state, c.wait); });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    // A single step over the whole wait brings the deadline, so the waiter wakes to a time that
    // has run out.
    clock.Advance(c.wait);
    waiter.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    const domain::Error* e = domain::Find(result->error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, 5);
    EXPECT_EQ(e->Msg, std::string("routing settings were saved but the live engine did not confirm them ") + c.within);
    EXPECT_EQ(e->Hint, "`zanthera routing` shows desired and applied profile revisions; the daemon keeps converging");
  }
}

// There is no snapshot to confirm anything and the clock never moves, so only the cancellation can
// end this wait. The error must be the context's own, not the code 5 of a timeout.
TEST_F(RouteWait, EndedContextEndsTheWait) {
  daemon.Start();
  core::FakeClock clock;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::optional<core::Result<void>> result;
  std::thread waiter([&, c = ctx] { result = waitForRouteApplication(c, state, 30s); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  waiter.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(core::Canceled()));
}

// No daemon is started, because the caller passes `running` in. The first case has a confirming
// snapshot and is still "inactive", so that answer outranks the files.
TEST_F(RouteWait, ApplicationStateFollowsTheSnapshot) {
  struct Case {
    const char* name;
    bool running;
    std::function<void(RouteWait&)> arrange;
    const char* want;
    // Separate from `want`, since a state other than "applied" can still carry the live revision:
    // a malformed profile gives "unavailable" with the applied fields filled in.
    bool copied;  // the applied fields come from the snapshot
  } cases[] = {
      {"not running", false, [](RouteWait& t) { t.WriteSnapshot(1s); }, "inactive", false},
      {"no snapshot", true, [](RouteWait&) {}, "pending", false},
      {"stale snapshot", true, [](RouteWait& t) { t.WriteSnapshot(46s); }, "pending", false},
      {"confirmed", true, [](RouteWait& t) { t.WriteSnapshot(1s); }, "applied", true},
      {"daemon's own verdict", true, [](RouteWait& t) { t.WriteSnapshot(1s, true); }, "applied", true},
      {"older daemon, other verdict", true, [](RouteWait& t) { t.WriteSnapshot(1s, true, false); }, "pending", true},
      {"fail_closed", true, [](RouteWait& t) { t.WriteSnapshot(1s, false, true, kRouteFailClosed); }, "fail_closed",
       true},
      {"unavailable", true, [](RouteWait& t) { t.WriteSnapshot(1s, false, true, kRouteUnavailable); }, "unavailable",
       true},
      {"malformed profile", true,
       [](RouteWait& t) {
         t.WriteSnapshot(1s);
         testsupport::WriteAll(t.state + "/route-profile.json", "{");
       },
       "unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state + "/daemon-status.json");
    std::filesystem::remove(state + "/route-profile.json");
    c.arrange(*this);
    auto a = routeApplicationState(state, c.running);
    EXPECT_EQ(a.apply_state, c.want);
    if (c.copied) {
      // The default profile's revision holds for the malformed case as well, because its snapshot
      // was computed before the file was spoiled.
      EXPECT_EQ(a.applied_profile_revision, profileRevision(clientrouting::DefaultProfile().get()));
      EXPECT_NE(a.applied_unix, 0);
    } else {
      EXPECT_EQ(a.applied_profile_revision, "");
      EXPECT_EQ(a.applied_unix, 0);
    }
  }
}

// The stored revision passed in is "new" in every case. The applied line prints the record's own
// "abc" instead, and an empty live revision leaves a space before the newline.
TEST(RouteApplicationLine, OneLinePerState) {
  struct Case {
    routeApplication a;
    const char* want;
  } cases[] = {
      {{"applied", "abc", 3, 1}, "applied    profile abc · smart r3\n"},
      {{"pending", "old", 0, 0}, "applied    pending — desired new, live old\n"},
      {{"pending", "", 0, 0}, "applied    pending — desired new, live \n"},
      {{"inactive", "", 0, 0}, "applied    inactive — the saved profile applies when the tunnel starts\n"},
      {{"fail_closed", "", 0, 0}, "applied    fail_closed — desired new, live \n"},
      {{"unavailable", "old", 0, 0}, "applied    unavailable — desired new, live old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.apply_state);
    std::string out;
    ASSERT_TRUE(writeRouteApplicationLine(
        [&](std::string_view b) -> core::Result<void> {
          out.append(b);
          return core::Ok();
        },
        c.a, "new"));
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace zanthera::cmd
