#include "core/context.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace zanthera::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, CancelPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  std::atomic<bool> fired{false};
  auto reg = child.OnDone([&] { fired = true; });
  cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  EXPECT_TRUE(fired);
  child_cancel();
}

TEST(Context, DeadlineEndsWaitsAndCallbacks) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  cancel();
  // Cancelling after the deadline keeps the first reason.
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, pc] = WithTimeout(Background(), 1s);
  auto [child, cc] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  cc();
  pc();
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  bool fired = false;
  {
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, OnDoneOfEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(fired);
  EXPECT_FALSE(CheckContext(ctx).has_value());
}

}  // namespace
}  // namespace zanthera::core

namespace zanthera::core {
namespace {

// A poller that makes one long-deadline context per call and cancels it must
// not keep each one's state until its deadline.
TEST(Context, CancelledDeadlinesAreFreedAtOnce) {
  size_t before = detail::PendingDeadlines();
  std::weak_ptr<int> probe;
  for (int i = 0; i < 10000; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::hours(1));
    auto marker = std::make_shared<int>(i);
    if (i == 0) probe = marker;
    auto reg = ctx.OnDone([marker] {});
    cancel();
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
  // The callback (and what it captured) went with its context.
  EXPECT_TRUE(probe.expired());
  // Dropping a context without cancelling frees it too.
  std::weak_ptr<int> dropped;
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::hours(1));
    auto marker = std::make_shared<int>(1);
    dropped = marker;
    auto reg = ctx.OnDone([marker] {});
    (void)cancel;
    EXPECT_EQ(detail::PendingDeadlines(), before + 1);
  }
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(detail::PendingDeadlines(), before);
}

}  // namespace
}  // namespace zanthera::core

namespace zanthera::core {
namespace {

// The timer thread waits for the earliest deadline while other threads end
// and drop contexts whose entries it is looking at.
TEST(Context, EndingContextsWhileTheTimerWaits) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(50 + (i * 7 + t) % 400));
        if (i % 3) cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  cancel();
}

}  // namespace
}  // namespace zanthera::core

namespace zanthera::core {
namespace {

// Making a child while another thread cancels the parent: the child's link to
// its parent is written by one and dropped by the other (a race under TSan
// before the link was guarded).
TEST(Context, DerivingWhileTheParentIsCancelled) {
  constexpr int kRounds = 3000;
  std::vector<std::pair<Context, std::function<void()>>> parents;
  for (int r = 0; r < kRounds; ++r) parents.push_back(WithCancel(Background()));
  std::vector<Context> children(kRounds);
  std::atomic<int> start = -1;
  std::atomic<int> made = 0;
  auto spin_until = [](const std::function<bool()>& cond) {
    for (int spin = 0; !cond() && spin < 100'000'000; ++spin) std::this_thread::yield();
  };
  std::thread maker([&] {
    for (int r = 0; r < kRounds; ++r) {
      spin_until([&] { return start >= r; });
      children[r] = WithCancel(parents[r].first).first;
      made = r + 1;
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    start = r;
    parents[r].second();  // as the child is being made
    spin_until([&] { return made > r; });
  }
  maker.join();
  for (const auto& c : children) {
    ASSERT_TRUE(c.Err().has_value());
    EXPECT_TRUE(c.Err()->Is(Canceled()));
  }
}

// Asking a context past its deadline whether it is done must not run its
// callbacks on the asking thread: the asker may hold a lock they take. Here
// the asker is the first of two contexts' callbacks with one deadline, run
// by Advance before it reaches the second's timer.
TEST(Context, DoneBeforeTheTimerFiresRunsNoCallbacks) {
  FakeClock clock;
  auto [first, first_cancel] = WithTimeout(Background(), 10s);
  auto deadline = *first.Deadline();
  auto [second, second_cancel] = WithDeadline(Background(), deadline);
  std::mutex mu;
  int ran = 0;
  bool ran_under_lock = false;
  bool second_done_seen = false;
  auto second_reg = second.OnDone([&] {
    if (!mu.try_lock()) {
      ran_under_lock = true;
      return;
    }
    ++ran;
    mu.unlock();
  });
  auto first_reg = first.OnDone([&, s = second] {
    std::lock_guard lock(mu);
    second_done_seen = s.Done() && s.Err()->Is(DeadlineExceeded());
  });
  clock.Advance(10s);
  EXPECT_TRUE(second_done_seen);
  EXPECT_FALSE(ran_under_lock);
  EXPECT_EQ(ran, 1);
  // Cancelling after the deadline was seen keeps its reason and runs nothing again.
  second_cancel();
  EXPECT_TRUE(second.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(ran, 1);
  first_cancel();
}

// Deadline callbacks do not queue behind a slow one.
TEST(Context, SlowDeadlineCallbackDelaysNoOther) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> other_ran;
  auto [slow, slow_cancel] = WithTimeout(Background(), 1ms);
  auto slow_reg = slow.OnDone([released] { released.wait_for(10s); });
  auto [quick, quick_cancel] = WithTimeout(Background(), 20ms);
  auto quick_reg = quick.OnDone([&] { other_ran.set_value(); });
  auto status = other_ran.get_future().wait_for(5s);
  release.set_value();
  EXPECT_EQ(status, std::future_status::ready);
  slow_cancel();
  quick_cancel();
}

// Durations beyond the clock's range mean "no deadline", not "already past".
TEST(Context, HugeTimeoutsNeverExpire) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  auto [child, child_cancel] = WithTimeout(ctx, std::chrono::hours(24 * 365 * 200));
  EXPECT_FALSE(child.Done());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::nanoseconds::max()));
  canceller.join();
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  child_cancel();
}

}  // namespace
}  // namespace zanthera::core
