/*
 * Runs the hedged race against an applier whose preparations follow a script, on a fake clock, so
 * that start times can be compared exactly and no test really waits. In the table test the race
 * runs on its own thread while the test thread moves time on, each time only after the expected
 * number of callers is blocked on the clock. Winner, failures and start offsets are then compared
 * together.
 */
#include "device/tunnel/applier/hedged_prepare.h"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;

// How one endpoint's preparation goes: it takes `after` (a day: it hangs
// until cancelled), then succeeds or fails.
struct Script {
  std::chrono::nanoseconds after{0};
  bool ok = true;
};

// An applier whose PrepareEndpoint follows a script and notes when each
// endpoint started, on the fake clock.
class ScriptedPreparer : public Applier, public EndpointPreparer {
 public:
  // The scripts are only read after construction, so preparations on several threads use them
  // without the lock; `started_` changes and needs it.
  explicit ScriptedPreparer(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {}
  core::Result<void> Apply(const networkpolicy::WGConfig&) override { return core::Ok(); }
  core::Result<void> PrepareEndpoint(const core::Context& ctx, std::string_view endpoint) override {
    Script s = scripts_.at(std::string(endpoint));
    {
      std::lock_guard lock(mu_);
      // Noted before the sleep, so a preparation that hangs or is cancelled still counts as
      // started.
      started_[std::string(endpoint)] = core::MonoNow();
    }
    // Sleep returns false when the context ends first, and the preparation then fails with the
    // context's error.
    if (!core::Sleep(ctx, s.after)) return std::unexpected(*ctx.Err());
    if (!s.ok) return core::Fail("prepare " + std::string(endpoint) + " failed");
    return core::Ok();
  }
  std::map<std::string, core::MonoTime> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::map<std::string, Script> scripts_;
  std::mutex mu_;
  std::map<std::string, core::MonoTime> started_;
};

// Far beyond the total time any case advances, so only cancellation ends such a preparation.
constexpr std::chrono::nanoseconds kHang = 24h;

// One step of the test's clock: wait until `sleepers` callers block on it,
// then move it on by `advance`.
struct Step {
  // The race loop counts as one sleeper, even when it waits without a timer, and each running
  // preparation as one more: 2 with one running, 3 with both.
  int sleepers;
  std::chrono::nanoseconds advance;
};

TEST(PrepareHedgedEndpoints, StaggeredRace) {
  struct Case {
    const char* name;
    Script a, b;
    int parallel;
    std::chrono::nanoseconds context;  // 0: none
    std::vector<Step> steps;
    std::string winner;
    std::map<std::string, std::string> failures;
    std::map<std::string, std::chrono::nanoseconds> started;
  };
  // In the third case the clock moves 350ms, which starts B, then 100ms, so B wins at 450ms and A
  // is cancelled without a recorded failure. In the sixth, 350ms and 650ms add up to the context's
  // 1s while both still hang, so both get the deadline error.
  const std::vector<Case> cases = {
      {"first wins before the hedge delay", {100ms, true}, {0ms, true}, 2, 0ms, {{2, 100ms}}, "A", {}, {{"A", 0ms}}},
      {"first fails: second starts at once",
       {100ms, false},
       {50ms, true},
       2,
       0ms,
       {{2, 100ms}, {2, 50ms}},
       "B",
       {{"A", "prepare A failed"}},
       {{"A", 0ms}, {"B", 100ms}}},
      {"first hangs: second starts at the delay and wins",
       {kHang, true},
       {100ms, true},
       2,
       0ms,
       {{2, 350ms}, {3, 100ms}},
       "B",
       {},
       {{"A", 0ms}, {"B", 350ms}}},
      {"both fail",
       {10ms, false},
       {20ms, false},
       2,
       0ms,
       {{2, 10ms}, {2, 20ms}},
       "",
       {{"A", "prepare A failed"}, {"B", "prepare B failed"}},
       {{"A", 0ms}, {"B", 10ms}}},
      {"context ends before the hedge starts",
       {kHang, true},
       {kHang, true},
       2,
       200ms,
       {{2, 200ms}},
       "",
       {{"A", "context deadline exceeded"}, {"B", "context deadline exceeded"}},
       {{"A", 0ms}}},
      {"context ends while both run",
       {kHang, true},
       {kHang, true},
       2,
       1s,
       {{2, 350ms}, {3, 650ms}},
       "",
       {{"A", "context deadline exceeded"}, {"B", "context deadline exceeded"}},
       {{"A", 0ms}, {"B", 350ms}}},
      {"one in parallel prepares only the first",
       {100ms, false},
       {0ms, true},
       1,
       0ms,
       {{2, 100ms}},
       "",
       {{"A", "prepare A failed"}},
       {{"A", 0ms}}},
      {"one in parallel and the context ends",
       {kHang, true},
       {0ms, true},
       1,
       500ms,
       {{2, 500ms}},
       "",
       {{"A", "context deadline exceeded"}},
       {{"A", 0ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the context and the race, as both take their times from it.
    core::FakeClock clock;
    const core::MonoTime t0 = clock.Mono();
    ScriptedPreparer applier({{"A", c.a}, {"B", c.b}});
    core::Context ctx = core::Background();
    std::function<void()> cancel = [] {};
    if (c.context > 0ns) std::tie(ctx, cancel) = core::WithTimeout(core::Background(), c.context);
    HedgedResult got;
    // PrepareHedgedEndpoints blocks until the race is over, so it needs a thread of its own while
    // this one advances the clock.
    std::thread race([&] { got = PrepareHedgedEndpoints(ctx, applier, {"A", "B"}, 350ms, c.parallel); });
    for (const auto& s : c.steps) {
      ASSERT_TRUE(clock.AwaitSleepers(s.sleepers));
      clock.Advance(s.advance);
    }
    // `got` is written by that thread and may be read only after the join.
    race.join();
    cancel();
    EXPECT_EQ(got.Winner, c.winner);
    std::map<std::string, std::string> failures;
    for (const auto& [e, err] : got.Failures) failures[e] = err.Message();
    EXPECT_EQ(failures, c.failures);
    std::map<std::string, std::chrono::nanoseconds> started;
    // Offsets from t0, which makes them comparable with the table.
    for (const auto& [e, t] : applier.Started()) started[e] = t - t0;
    EXPECT_EQ(started, c.started);
  }
}

// Runs without a fake clock, as A succeeds with no delay.
TEST(PrepareHedgedEndpoints, NothingToPrepare) {
  ScriptedPreparer applier({{"A", {0ms, true}}});
  EXPECT_EQ(PrepareHedgedEndpoints(core::Background(), applier, {}, 350ms, 2).Winner, "");
  HedgedResult none = PrepareHedgedEndpoints(core::Background(), applier, {"A"}, 350ms, 0);
  EXPECT_EQ(none.Winner, "");
  EXPECT_TRUE(none.Failures.empty());
  // Checked before the last call, which does start A.
  EXPECT_TRUE(applier.Started().empty());
  // One endpoint with room for two: no hedge timer, the one result decides.
  EXPECT_EQ(PrepareHedgedEndpoints(core::Background(), applier, {"A"}, 350ms, 2).Winner, "A");
}

// Plain does not implement EndpointPreparer, so A fails at once; that starts B without waiting for
// the hedge delay, and both failures are recorded.
TEST(PrepareHedgedEndpoints, ApplierWithoutPreparation) {
  struct Plain : Applier {
    core::Result<void> Apply(const networkpolicy::WGConfig&) override { return core::Ok(); }
  } applier;
  HedgedResult r = PrepareHedgedEndpoints(core::Background(), applier, {"A", "B"}, 350ms, 2);
  EXPECT_EQ(r.Winner, "");
  ASSERT_EQ(r.Failures.size(), 2u);
  EXPECT_EQ(r.Failures.at("B").Message(), "applier does not support endpoint preparation");
}

}  // namespace
}  // namespace zanthera::zantheraclient
