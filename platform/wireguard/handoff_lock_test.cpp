#include "platform/wireguard/handoff_lock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;

// A turn, however it was taken, is asked rather than waited for, and its
// release reports the ask once.
TEST(HandoffLock, AnAskIsLeftWithTheTurnAndReportedByItsReleaseOnce) {
  struct Case {
    const char* name;
    bool by_ask;  // the holder itself took the lock with TakeOrAsk
  } cases[] = {{"taken", false}, {"taken by an asker", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffLock mu;
    HandoffLock::Turn turn = c.by_ask ? mu.TakeOrAsk() : mu.Take();
    ASSERT_TRUE(turn) << "a free lock was not taken";
    // Owner: this test; joined below (its result waited for first).
    auto asked = std::async(std::launch::async, [&] { return static_cast<bool>(mu.TakeOrAsk()); });
    const bool returned = asked.wait_for(10s) == std::future_status::ready;
    const bool again = turn.Release();
    ASSERT_TRUE(returned) << "the asker waited for the turn";
    EXPECT_FALSE(asked.get()) << "the asker took a lock a turn held";
    EXPECT_TRUE(again) << "the ask was lost";
    HandoffLock::Turn next = mu.Take();
    EXPECT_FALSE(next.Release()) << "one ask was reported twice";
  }
}

// A plain hold cannot be asked (it takes no more turns): the asker waits it
// out and takes the lock itself.
TEST(HandoffLock, AnAskerWaitsOutAPlainHold) {
  HandoffLock mu;
  mu.lock();
  std::atomic<bool> trying{false}, returned{false};
  bool took = false;
  // Owner: this test; joined below.
  std::thread asker([&] {
    trying = true;
    HandoffLock::Turn turn = mu.TakeOrAsk();
    returned = true;
    took = static_cast<bool>(turn);
    if (turn) {
      EXPECT_FALSE(turn.Release());
    }
  });
  while (!trying.load()) std::this_thread::yield();
  // Time for an asker that wrongly leaves its ask to come back.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "the asker left its ask with a plain hold";
  mu.unlock();
  asker.join();
  EXPECT_TRUE(took);
}

// Rounds in which a holder's turn ends while askers try, fail and ask, and
// a plain hold comes and goes, each thread after a random spin so that the
// asks fall all around the release. A thread that takes a turn serves every
// request made so far, and takes one more turn when asked: at the end of
// each round all requests are served, so no ask fell between an asker's
// failed try and a release.
TEST(HandoffLock, NoAskIsLostBetweenAFailedTryAndTheRelease) {
  constexpr int kAskers = 3, kThreads = kAskers + 2, kRounds = 20000;
  HandoffLock mu;
  std::atomic<uint64_t> wanted{0};
  uint64_t served = 0;  // guarded by mu
  auto serve = [&](HandoffLock::Turn turn) {
    if (!turn) return;
    served = wanted.load();
    for (bool again = turn.Release(); again;) {
      HandoffLock::Turn next = mu.Take();
      served = wanted.load();
      again = next.Release();
    }
  };
  std::atomic<int> round{-1}, finished{0};
  auto run = [&](int who) {
    std::minstd_rand rng(static_cast<unsigned>(who) + 1);
    auto spin = [&](unsigned most) {
      const int n = static_cast<int>(rng() % most);
      for (std::atomic<int> i{0}; i.fetch_add(1, std::memory_order_relaxed) < n;) {
      }
    };
    for (int r = 0; r < kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      if (who == 0) {
        spin(256);
        HandoffLock::Turn turn = mu.Take();
        spin(256);
        serve(std::move(turn));
      } else if (who == 1) {
        spin(256);
        std::lock_guard lock(mu);
        spin(16);
      } else {
        spin(512);
        wanted.fetch_add(1);
        serve(mu.TakeOrAsk());
      }
      finished.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  // Owner: this test; joined below.
  for (int who = 0; who < kThreads; ++who) threads.emplace_back(run, who);
  int lost = 0, first_lost = -1;
  for (int r = 0; r < kRounds; ++r) {
    round.store(r);
    while (finished.load() < (r + 1) * kThreads) std::this_thread::yield();
    std::lock_guard lock(mu);
    if (served != wanted.load()) {
      if (lost++ == 0) first_lost = r;
      served = wanted.load();  // the next rounds count on their own
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost, 0) << "rounds that ended with requests unserved, the first " << first_lost;
}

}  // namespace
}  // namespace zanthera::platform::wireguard
