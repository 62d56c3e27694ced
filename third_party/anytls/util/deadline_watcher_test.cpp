/*
 * Drives the watcher with a fake clock, so the tests step over the deadline without real waiting.
 */
#include "third_party/anytls/util/deadline_watcher.h"

#include <atomic>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace zanthera::anytls::util {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineWatcher, FiresOnceWhenTheTimePasses) {
  core::FakeClock clock;
  std::atomic<int> fired{0};
  auto cancel = NewDeadlineWatcher(3s, [&] { ++fired; });
  clock.Advance(2999ms);
  EXPECT_EQ(fired, 0);
  // 2999 ms + 1 ms lands exactly on the 3 s limit, which already counts as passed.
  clock.Advance(1ms);
  EXPECT_EQ(fired, 1);
  cancel();  // too late: nothing changes
  clock.Advance(10s);
  EXPECT_EQ(fired, 1);
}

TEST(DeadlineWatcher, CancelledNeverFires) {
  core::FakeClock clock;
  std::atomic<int> fired{0};
  auto cancel = NewDeadlineWatcher(3s, [&] { ++fired; });
  clock.Advance(1s);
  cancel();
  // A repeated cancel must be harmless.
  cancel();
  clock.Advance(10s);
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace zanthera::anytls::util
