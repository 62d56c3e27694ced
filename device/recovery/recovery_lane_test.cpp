/*
 * Drives RecoveryLane with made-up clock readings, so no test has to wait. The cases cover
 * completing an episode, the back-off, a trigger during an open episode, the idle lane and the
 * trigger window. Times are offsets from one origin built by At, which lets expected Unix stamps
 * be written as that origin plus seconds.
 */
#include "device/recovery/recovery_lane.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::clientrecovery {
namespace {

using namespace std::chrono_literals;

// A reading `s` seconds after a fixed origin on both clocks.
clientpath::Now At(std::chrono::milliseconds s) {
  // The two origins are unrelated values, so a result computed from the wrong clock would be far
  // off.
  const core::MonoTime mono0{std::chrono::hours(1000)};
  const core::WallTime wall0 = core::FromUnixSeconds(1'700'000'000);
  return clientpath::Now{mono0 + s, wall0 + s};
}

TEST(RecoveryLane, StabilityRunCompletesTheEpisode) {
  struct Obs {
    std::chrono::milliseconds at;
    bool success;
    bool completed;
  };
  struct Case {
    const char* name;
    std::vector<Obs> observations;
    int64_t duration;  // of the completed episode, triggered at 0 s
  };
  // In the second case the failure at 14 s clears the run, 15 s begins a new one, 29 s is 14 s
  // into it and 30 s completes it. The duration is still 30 s because it counts from the trigger,
  // not from the run that succeeded.
  const std::vector<Case> cases = {
      {"successes at 0, 10 and 15 s", {{0s, true, false}, {10s, true, false}, {15s, true, true}}, 15},
      {"a failure at 14 s starts the run again",
       {{0s, true, false},
        {10s, true, false},
        {14s, false, false},
        {15s, true, false},
        {29s, true, false},
        {30s, true, true}},
       30},
      {"the run counts from the first success",
       {{2s, false, false}, {5s, true, false}, {19s, true, false}, {20s, true, true}},
       20},
      {"just short of 15 s", {{0s, true, false}, {14999ms, true, false}, {15s, true, true}}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryLane lane;
    EXPECT_EQ(lane.TriggerAt(At(0s)), 1u);
    for (const auto& o : c.observations) {
      SCOPED_TRACE(o.at.count());
      EXPECT_EQ(lane.Observe(o.success, At(o.at)), o.completed);
      // The lane must stay open through each earlier observation and close on exactly the one that
      // reports completion.
      EXPECT_EQ(lane.Active(), !o.completed);
    }
    EXPECT_EQ(lane.LastDurationSeconds(), c.duration);
    EXPECT_EQ(lane.LastCompletedUnix(), 1'700'000'000 + c.duration);
    EXPECT_EQ(lane.Attempts(), 0);
    EXPECT_FALSE(lane.NextAttemptAt(At(c.observations.back().at)).has_value());
  }
}

TEST(RecoveryLane, BackOffDoublesUpToOneMinute) {
  // Forty failures would overflow a nanosecond count if the doubling had no cap, so that row
  // checks the cap as well as the value.
  const std::vector<std::pair<int, std::chrono::seconds>> table = {
      {0, 3s}, {1, 6s}, {2, 12s}, {3, 24s}, {4, 48s}, {5, 60s}, {6, 60s}, {40, 60s},
  };
  for (const auto& [failures, want] : table) {
    SCOPED_TRACE(failures);
    RecoveryLane lane;
    lane.TriggerAt(At(0s));
    // The failures are one second apart, yet the interval depends on their number alone.
    for (int i = 0; i < failures; ++i) EXPECT_FALSE(lane.Observe(false, At(std::chrono::seconds(i))));
    EXPECT_EQ(lane.Attempts(), failures);
    EXPECT_EQ(lane.NextInterval(), want);
    auto next = lane.NextAttemptAt(At(100s));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Mono, At(100s).Mono + want);
    EXPECT_EQ(next->Wall, At(100s).Wall + want);
  }
}

TEST(RecoveryLane, TriggerOnAnOpenEpisodeKeepsItsNumberAndStart) {
  RecoveryLane lane;
  EXPECT_EQ(lane.TriggerAt(At(0s)), 1u);
  lane.Observe(false, At(3s));
  lane.Observe(false, At(6s));
  lane.Observe(true, At(8s));
  lane.Observe(false, At(9s));
  // Two failures counted 2, the success at 8 s set it to 0, and the failure at 9 s makes it 1.
  EXPECT_EQ(lane.Attempts(), 1);

  EXPECT_EQ(lane.TriggerAt(At(10s)), 1u);
  EXPECT_EQ(lane.Episode(), 1u);
  EXPECT_EQ(lane.StartedUnix(), 1'700'000'000);
  EXPECT_EQ(lane.Attempts(), 0);
  EXPECT_EQ(lane.NextInterval(), 3s);
  // The stability run restarted: a success before the trigger does not count.
  EXPECT_FALSE(lane.Observe(true, At(11s)));
  // 25 s is 14 s after the new run's first success at 11 s; 26 s is the full 15 s.
  EXPECT_FALSE(lane.Observe(true, At(25s)));
  EXPECT_TRUE(lane.Observe(true, At(26s)));
  // The length runs from the first trigger at 0 s, not from the second at 10 s.
  EXPECT_EQ(lane.LastDurationSeconds(), 26);

  // On the idle lane the next trigger opens episode 2 at its own time.
  EXPECT_EQ(lane.TriggerAt(At(40s)), 2u);
  EXPECT_EQ(lane.StartedUnix(), 1'700'000'040);
  EXPECT_TRUE(lane.Active());
}

TEST(RecoveryLane, IdleLaneIgnoresObservations) {
  RecoveryLane lane;
  // A failure on an idle lane must not be counted, or the next episode's history would begin
  // before its trigger.
  EXPECT_FALSE(lane.Observe(false, At(0s)));
  EXPECT_FALSE(lane.Observe(true, At(1s)));
  EXPECT_FALSE(lane.Active());
  EXPECT_EQ(lane.Episode(), 0u);
  EXPECT_EQ(lane.Attempts(), 0);
  EXPECT_EQ(lane.StartedUnix(), 0);
  EXPECT_FALSE(lane.NextAttemptAt(At(1s)).has_value());
  EXPECT_FALSE(lane.WithinTriggerWindow(At(1s)));
}

TEST(RecoveryLane, TriggerWindowIsThirtySeconds) {
  RecoveryLane lane;
  lane.TriggerAt(At(0s));
  EXPECT_TRUE(lane.WithinTriggerWindow(At(0s)));
  EXPECT_TRUE(lane.WithinTriggerWindow(At(29999ms)));
  EXPECT_FALSE(lane.WithinTriggerWindow(At(30s)));
  // A wall-clock step back does not stretch the window.
  clientpath::Now stepped = At(31s);
  // The monotonic part stays at 31 s, and that part alone decides.
  stepped.Wall -= std::chrono::hours(1);
  EXPECT_FALSE(lane.WithinTriggerWindow(stepped));
}

}  // namespace
}  // namespace zanthera::clientrecovery
