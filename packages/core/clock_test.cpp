/*
 * Checks that the fake clock takes over the seams and gives them back, that its sleeps end on time
 * or on cancellation, and that Unix conversions keep their values.
 */
#include "packages/core/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, ReplacesSeamsWhileAlive) {
  auto real_before = MonoNow();
  {
    FakeClock clock(FromUnixSeconds(1'000));
    EXPECT_EQ(UnixSeconds(WallNow()), 1'000);
    auto m0 = MonoNow();
    clock.Advance(90s);
    EXPECT_EQ(MonoNow() - m0, 90s);
    EXPECT_EQ(UnixSeconds(WallNow()), 1'090);
  }
  EXPECT_GE(MonoNow(), real_before);
  EXPECT_GT(UnixSeconds(WallNow()), 1'600'000'000);
}

TEST(FakeClock, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  bool full = false;
  std::thread sleeper([&] { full = Sleep(Background(), 15s); });
  // If the clock advanced before the thread slept, its wake time would lie at 25 s instead of 15 s
  // and the join below would never return.
  for (int i = 0; i < 1000 && clock.Sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.Advance(10s);
  std::this_thread::sleep_for(10ms);
  // Only 10 s of the 15 s have passed, so the sleeper must still be blocked.
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(5s);
  sleeper.join();
  EXPECT_TRUE(full);

  auto [ctx, cancel] = WithCancel(Background());
  bool result = true;
  std::thread cancelled([&] { result = Sleep(ctx, 1h); });
  for (int i = 0; i < 1000 && clock.Sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  cancel();
  cancelled.join();
  EXPECT_FALSE(result);
}

TEST(Clock, UnixConversions) {
  EXPECT_EQ(UnixMillis(FromUnixMillis(1469918176385)), 1469918176385);
  EXPECT_EQ(UnixSeconds(FromUnixMillis(1469918176385)), 1469918176);
}

}  // namespace
}  // namespace zanthera::core
