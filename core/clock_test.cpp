/*
 * Checks waiting, tickers, time arithmetic and context deadlines, mostly on a FakeClock so that
 * hours pass without real waiting. The usual pattern starts a second thread, holds back with
 * AwaitSleepers until it is blocked, then moves the clock or cancels and looks at what the thread
 * recorded. Results read while that thread may still run are atomics; plain variables are read
 * only after join. The RealClock tests spend real time instead.
 */
#include "core/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, ReplacesSeamsWhileAlive) {
  auto real_before = MonoNow();
  {
    FakeClock clock(FromUnixSeconds(1'000));
    EXPECT_EQ(UnixSeconds(WallNow()), 1'000);
    // The monotonic start is not given to the constructor, so only the difference can be checked.
    auto m0 = MonoNow();
    clock.Advance(90s);
    EXPECT_EQ(MonoNow() - m0, 90s);
    EXPECT_EQ(UnixSeconds(WallNow()), 1'090);
    EXPECT_EQ(UnixSeconds(clock.Wall()), 1'090);
  }
  EXPECT_GE(MonoNow(), real_before);
  EXPECT_GT(UnixSeconds(WallNow()), 1'600'000'000);
}

// A FakeClock comes and goes under threads that keep reading the clocks
// (as an engine's do under a test): each read is one clock's time, whole.
TEST(FakeClock, ComesAndGoesWhileOtherThreadsReadTheClocks) {
  // The temporary clock dies with this statement and leaves only its start time. The test relies
  // on later FakeClocks starting there too and on real time staying below it, which is how a
  // reader tells whose time it got.
  const MonoTime fake_start = FakeClock().Mono();
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const MonoTime m = MonoNow();
        const WallTime w = WallNow();
        // The fake clock's time is its start or one second on.
        if (m >= fake_start) bad += (m - fake_start) % 1s != 0s || m - fake_start > 1s;
        bad += w < FromUnixSeconds(1'600'000'000);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    FakeClock clock;
    std::this_thread::yield();
    clock.Advance(1s);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_LT(MonoNow(), fake_start);
}

TEST(FakeClock, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  std::atomic<bool> full = false;
  std::atomic<bool> returned = false;
  std::thread sleeper([&] {
    full = Sleep(Background(), 15s);
    returned = true;
  });
  // Advancing before the sleeper is blocked would shift its due time: begun after the first 10s it
  // would be due at 25s, and the later 5s would reach only 15s.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(10s);
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_FALSE(returned);
  clock.Advance(5s);
  // Advance came back only after the sleeper it woke had run.
  EXPECT_TRUE(returned);
  sleeper.join();
  EXPECT_TRUE(full);

  auto [ctx, cancel] = WithCancel(Background());
  bool result = true;
  std::thread cancelled([&] { result = Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  cancelled.join();
  EXPECT_FALSE(result);
}

TEST(FakeClock, TimeoutContextEndsWhenTheClockPassesItsDeadline) {
  auto real_start = std::chrono::steady_clock::now();
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  // The child takes over the parent's deadline, as both use the same clock, but sets no timer of
  // its own; the parent's end runs its callbacks.
  auto [child, child_cancel] = WithCancel(ctx);
  std::atomic<int> fired = 0;
  auto reg = child.OnDone([&] { ++fired; });
  std::atomic<bool> woke = false;
  std::thread sleeper([&, c = ctx] {
    EXPECT_FALSE(c.SleepFor(2h));
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));

  clock.Advance(59min);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(), std::chrono::nanoseconds(1min));
  clock.Advance(1min);
  // Done compares the clock with the deadline itself and would be true even without the timer. The
  // count in fired shows that the callbacks ran, once, before Advance returned.
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Remaining(), std::chrono::nanoseconds::zero());
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(woke);
  sleeper.join();
  cancel();
  child_cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

TEST(FakeClock, AdvanceLetsAWokenLoopRunOnBeforeReturning) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> n = 0;
  std::thread loop([&, c = ctx] {
    while (Sleep(c, 1s)) ++n;
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // Stops at 1s, 2s and 3s, each time letting the loop count and sleep again. The next due time is
  // 4s, so 3.5s adds nothing.
  clock.Advance(3s);
  EXPECT_EQ(n, 3);
  clock.Advance(500ms);
  EXPECT_EQ(n, 3);
  clock.Advance(500ms);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(clock.Sleepers(), 1);
  cancel();
  loop.join();
}

// A jump wakes what fell due within it once, at the new time.
TEST(FakeClock, JumpWakesWhatFellDueAtTheNewTime) {
  FakeClock clock;
  MonoTime start = MonoNow();
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::chrono::nanoseconds> woke;
  std::thread loop([&, c = ctx] {
    while (Sleep(c, 1s)) woke.push_back(MonoNow() - start);
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  auto [timed, timed_cancel] = WithTimeout(Background(), 2s);
  // The loop's sleep was due at 1s but wakes to see 3s, and its next one is counted from there, to
  // 4s. Advance(3s) would have recorded 1s, 2s and 3s.
  clock.Jump(3s);
  EXPECT_TRUE(timed.Done());
  clock.Advance(1s);
  cancel();
  loop.join();
  EXPECT_EQ(woke, (std::vector<std::chrono::nanoseconds>{3s, 4s}));
  timed_cancel();
}

TEST(FakeClock, HugeDurationsMeanNever) {
  FakeClock clock;
  // Later holds the deadline at MonoTime::max(), which Derive treats as none, so no timer is set
  // and only cancel ends this context.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  std::atomic<bool> returned = false;
  bool full = true;
  std::thread sleeper([&, c = ctx] {
    full = Sleep(c, std::chrono::nanoseconds::max());
    returned = true;
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(100'000h);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(returned);
  cancel();
  sleeper.join();
  EXPECT_FALSE(full);
}

TEST(FakeClock, ContextsKeepTheClockTheyWereMadeOn) {
  auto [real, real_cancel] = WithTimeout(Background(), 1h);
  {
    FakeClock clock;
    clock.Advance(2h);
    EXPECT_FALSE(real.Done());
    // A child on the fake clock still ends with its parent.
    auto [child, child_cancel] = WithTimeout(real, 10min);
    // The parent's deadline belongs to another clock and is not taken over, so the child has its
    // own full 10 minutes.
    EXPECT_EQ(child.Remaining(), std::chrono::nanoseconds(10min));
    real_cancel();
    EXPECT_TRUE(child.Err()->Is(Canceled()));
    child_cancel();
  }
}

// The fake clock stands still here, so a due time 1h ahead is not reached and each case is settled
// by what already holds when Wait is called. An offset of 0s is due at once, and -1s is overdue.
TEST(Wait, EachSourceEndsIt) {
  FakeClock clock;
  struct Case {
    const char* name;
    bool notify_before;
    bool cancel_before;
    std::chrono::nanoseconds due_in;
    Woke want;
  } cases[] = {
      {"notified before", true, false, 1h, Woke::kNotified},
      {"already due", false, false, 0s, Woke::kDue},
      {"context ended", false, true, 1h, Woke::kDone},
      {"context end wins over a notification", true, true, 1h, Woke::kDone},
      {"due wins over a notification", true, false, -1s, Woke::kDue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wakeup wake;
    auto [ctx, cancel] = WithCancel(Background());
    if (c.notify_before) wake.Notify();
    if (c.cancel_before) cancel();
    EXPECT_EQ(Wait(ctx, Later(MonoNow(), c.due_in), &wake), c.want);
    // A notification that lost is still there for the next wait.
    if (c.notify_before && c.want != Woke::kNotified) {
      // Waits on Background because a cancelled ctx would win again and hide the kept
      // notification.
      EXPECT_EQ(Wait(Background(), Later(MonoNow(), 1h), &wake), Woke::kNotified);
    }
    cancel();
  }
}

TEST(Wait, WakesOnNotifyAndDueFromOtherThreads) {
  FakeClock clock;
  Wakeup wake;
  Woke got = Woke::kDone;
  std::thread waiter([&] { got = Wait(Background(), Later(MonoNow(), 1h), &wake); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  wake.Notify();
  waiter.join();
  EXPECT_EQ(got, Woke::kNotified);

  // Reuses the same Wakeup: the first wait took its notification, so this one blocks until the due
  // time.
  std::thread due([&] { got = Wait(Background(), Later(MonoNow(), 1h), &wake); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1h);
  due.join();
  EXPECT_EQ(got, Woke::kDue);
}

TEST(Wait, RealClockReachesItsDue) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Wait(Background(), Later(MonoNow(), 20ms)), Woke::kDue);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Too long for the clock: waits for the context alone.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::nanoseconds::max()));
  EXPECT_FALSE(Sleep(ctx, std::chrono::nanoseconds::max()));
  canceller.join();
}

// The real clock's timers end their contexts in time whatever the order they
// were set in: one due before the time the timer thread sleeps until wakes
// it, one due after is found when it wakes.
TEST(Wait, RealClockTimersEndContextsInTimeInAnyOrder) {
  auto [far, cancel_far] = WithTimeout(Background(), 60s);
  std::this_thread::sleep_for(50ms);  // the timer thread now sleeps until `far` (or an earlier one)
  auto [later, cancel_later] = WithTimeout(Background(), 300ms);
  auto [sooner, cancel_sooner] = WithTimeout(Background(), 100ms);
  std::atomic<bool> sooner_done{false}, later_done{false};
  auto r1 = sooner.OnDone([&] { sooner_done = true; });
  auto r2 = later.OnDone([&] { later_done = true; });
  const auto start = std::chrono::steady_clock::now();
  // Polls flags set by the callbacks rather than Done, which turns true by the clock alone even if
  // no timer fired. The 20s limit is well short of far's 60s, so a timer thread that slept on
  // until far would fail the test.
  while (!(sooner_done && later_done) && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sooner_done);
  EXPECT_TRUE(later_done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(far.Done());
  cancel_far();
  cancel_later();
  cancel_sooner();
}

TEST(Ticker, TicksEveryPeriod) {
  FakeClock clock;
  MonoTime start = MonoNow();
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::chrono::nanoseconds> ticks;
  std::thread owner([&, c = ctx] {
    // Built while the clock still stands at start, so ticks fall on 10s, 20s and 30s; the 35s
    // advance stops short of 40s.
    Ticker ticker(10s);
    while (ticker.Wait(c) == Woke::kDue) ticks.push_back(MonoNow() - start);
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(35s);
  cancel();
  owner.join();
  EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{10s, 20s, 30s}));
}

TEST(Ticker, LateTickDropsTheMissedOnesAndKeepsThePhase) {
  FakeClock clock;
  MonoTime start = MonoNow();
  Ticker ticker(10s);
  clock.Advance(35s);
  // The tick of 10s is already past, so this returns without blocking. Those of 20s and 30s are
  // dropped, and the next is 40s, the first in phase after 35s. Reset gives up that phase: 35s +
  // 10s = 45s.
  EXPECT_EQ(ticker.Wait(Background()), Woke::kDue);
  EXPECT_EQ(ticker.Due() - start, 40s);
  ticker.Reset();
  EXPECT_EQ(ticker.Due() - start, 45s);
}

TEST(Clock, LaterSaturates) {
  MonoTime t = MonoNow();
  EXPECT_EQ(Later(t, std::chrono::nanoseconds::max()), MonoTime::max());
  EXPECT_EQ(Later(MonoTime::max() - 1s, 2s), MonoTime::max());
  EXPECT_EQ(Later(MonoTime::min() + 1s, -2s), MonoTime::min());
  EXPECT_EQ(Later(t, 5s) - t, 5s);
}

// Milliseconds survive the round trip, while whole seconds drop the 385 left over.
TEST(Clock, UnixConversions) {
  EXPECT_EQ(UnixMillis(FromUnixMillis(1469918176385)), 1469918176385);
  EXPECT_EQ(UnixSeconds(FromUnixMillis(1469918176385)), 1469918176);
}

}  // namespace
}  // namespace zanthera::core
