/*
 * Checks a queue that merges signals, the wait for that queue to go quiet, and the test for a
 * wall-clock gap that suggests a resume. The queue is driven directly, with deadlines of now so
 * that an empty queue answers at once. The settling wait runs on a second thread under a fake
 * clock, while the test thread advances time in 500 ms steps and offers signals. The two threads
 * keep in step through the queue's pending state, the clock's count of sleepers and an atomic
 * flag.
 */
#include "device/netchange/watcher.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zanthera::clientnetwork {
namespace {

using namespace std::chrono_literals;

TEST(UpdateQueue, SignalsMergeIntoOnePending) {
  UpdateQueue q;
  EXPECT_TRUE(q.Offer());
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(q.Offer());
  EXPECT_TRUE(q.Pending());
  EXPECT_EQ(q.Receive(core::Background(), core::MonoNow()), UpdateQueue::Got::kSignal);
  EXPECT_EQ(q.Receive(core::Background(), core::MonoNow()), UpdateQueue::Got::kDue);
  q.CloseQueue();
  EXPECT_FALSE(q.Offer());
  EXPECT_EQ(q.Receive(core::Background()), UpdateQueue::Got::kClosed);
}

struct SettleRun {
  // Neither -1 is a result that a case expects, so a run that stored nothing fails the comparison.
  int count = -1;
  std::chrono::nanoseconds took{-1};
};

TEST(UpdateQueue, ListenerIsNotifiedForEachNewSignalAndTheClose) {
  UpdateQueue q;
  core::Wakeup other;
  // False means that the 100 ms passed without a notification; the checks rely on a successful
  // wait using the notification up.
  const auto notified = [&other] {
    return core::Wait(core::Background(), core::Later(core::MonoNow(), 100ms), &other) == core::Woke::kNotified;
  };
  q.Listen(&other);
  EXPECT_TRUE(q.Offer());
  EXPECT_TRUE(notified());
  EXPECT_FALSE(q.Offer());  // merged into the pending one
  EXPECT_FALSE(notified());
  EXPECT_EQ(q.Receive(core::Background()), UpdateQueue::Got::kSignal);
  q.Listen(nullptr);
  EXPECT_TRUE(q.Offer());
  EXPECT_FALSE(notified());
  q.Listen(&other);
  q.CloseQueue();
  EXPECT_TRUE(notified());
}

TEST(Settle, OnAFakeClock) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds quiet, max;
    int signals;  // one every 500 ms
    bool done;    // the done context ended before the call
    bool closed;  // the queue closes after the signals
    int want;
    std::chrono::nanoseconds took;
  };
  // Signals come at 500 ms, 1 s and so on. With two, the last is at 1 s and one quiet second ends
  // the wait at 2 s. With twenty, the quiet second never comes: nine signals fit up to 4.5 s and
  // the limit ends the wait at 5 s.
  const Case cases[] = {
      {"quiet after 1 s", 1s, 5s, 0, false, false, 0, 1s},
      {"a signal every 500 ms until the limit", 1s, 5s, 20, false, false, 9, 5s},
      {"two signals then quiet", 1s, 5s, 2, false, false, 2, 2s},
      {"done already", 1s, 5s, 0, true, false, 0, 0s},
      {"quiet zero", 0s, 5s, 0, false, false, 0, 0s},
      {"queue closed", 1s, 5s, 1, false, true, 1, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    UpdateQueue q;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    if (c.done) cancel();
    SettleRun run;
    std::atomic<bool> finished{false};
    std::thread t([&, ctx = ctx] {
      core::MonoTime start = core::MonoNow();
      run.count = Settle(ctx, q, c.quiet, c.max);
      run.took = core::MonoNow() - start;
      finished = true;
    });
    // Time moves only once the other thread sleeps on the clock, otherwise a step could pass
    // before its wait began. Forty steps make 20 s, well past the 5 s limit.
    for (int i = 0; !finished && i < 40; ++i) {
      while (!finished && clock.Sleepers() < 1) std::this_thread::yield();
      if (finished) break;
      clock.Advance(500ms);
      if (finished || i >= c.signals) continue;
      if (i + 1 == c.signals && c.closed) {
        // The signal must be taken before the close, since this case expects a count of 1.
        q.Offer();
        while (q.Pending() && !finished) std::this_thread::yield();
        q.CloseQueue();
        break;
      }
      q.Offer();
      while (q.Pending() && !finished) std::this_thread::yield();
    }
    t.join();
    cancel();
    EXPECT_EQ(run.count, c.want);
    EXPECT_EQ(run.took, c.took);
  }
}

TEST(ResumeLikely, WallClockGaps) {
  const core::WallTime now = core::FromUnixSeconds(1'700'000'000);
  struct Case {
    const char* name;
    core::WallTime previous;
    bool want;
  };
  // The threshold is inclusive: 5 s counts as a resume and 4.9 s does not.
  const Case cases[] = {
      {"4.9 s", now - 4900ms, false},         {"5 s", now - 5s, true},
      {"an hour asleep", now - 1h, true},     {"zero previous time", core::WallTime{}, false},
      {"a step backwards", now + 30s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResumeLikely(c.previous, now), c.want) << c.name;
}

}  // namespace
}  // namespace zanthera::clientnetwork
