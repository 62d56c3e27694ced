#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/net/sigpipe_internal.h"
#include "platform/net/stream.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;

// Runs `each` once on every thread of `rt` (all of them held until each
// has one, so no thread runs two) and gives the threads' kernel ids (a
// std::thread::id may come back for a later thread; these do not soon). Empty if the
// threads did not all come within a few seconds.
template <class F>
std::set<pid_t> OnEveryThread(Runtime& rt, F each) {
  const unsigned n = rt.Threads();
  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> ids;
  unsigned arrived = 0, left = 0;
  for (unsigned i = 0; i < n; ++i) {
    asio::post(rt.Executor(), [&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return arrived >= n; })) {
        ids.insert(::gettid());
        each();
      }
      ++left;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, 10s, [&] { return left == n; })) std::abort();  // the handlers name our locals
  if (ids.size() != n) ids.clear();
  return ids;
}

// Asks for a renewal and waits for its `then`, which must run once.
bool Renew(Runtime& rt, pid_t* then_on = nullptr) {
  auto done = std::make_shared<std::promise<pid_t>>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  rt.RenewThreads([done, ran] {
    if (ran->fetch_add(1) == 0) done->set_value(::gettid());
  });
  auto f = done->get_future();
  if (f.wait_for(10s) != std::future_status::ready) return false;
  if (then_on) *then_on = f.get();
  std::this_thread::sleep_for(10ms);  // a second call of `then` would show here
  return ran->load() == 1;
}

// SIGPIPE blocked on the calling thread, and the thread knows it (its
// writes then make no signal-mask calls).
bool SigpipeBlockedHere() {
  sigset_t set;
  return pthread_sigmask(SIG_BLOCK, nullptr, &set) == 0 && sigismember(&set, SIGPIPE) == 1 &&
         detail::sigpipe_blocked_here;
}

TEST(Runtime, RenewalReplacesEveryThreadOnceAndKeepsItsCountAndSignalMask) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Runtime rt(threads);
    std::atomic<int> blocked{0};
    auto count_blocked = [&] { blocked += SigpipeBlockedHere() ? 1 : 0; };
    std::set<pid_t> before = OnEveryThread(rt, count_blocked);
    ASSERT_EQ(before.size(), threads);
    std::set<pid_t> seen = before;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      pid_t then_on = 0;
      ASSERT_TRUE(Renew(rt, &then_on));
      EXPECT_EQ(rt.Threads(), threads);
      blocked = 0;
      std::set<pid_t> now = OnEveryThread(rt, count_blocked);
      ASSERT_EQ(now.size(), threads);
      EXPECT_EQ(blocked.load(), static_cast<int>(threads));
      // `then` ran on one of the fresh threads.
      EXPECT_TRUE(now.contains(then_on));
      // Every thread is new: none of any earlier round is left.
      for (auto id : now) EXPECT_FALSE(seen.contains(id));
      seen.insert(now.begin(), now.end());
    }
  }
}

TEST(Runtime, RenewalWaitsForNoHandlerAndLosesNone) {
  Runtime rt(4);
  // One thread is busy in a long handler while the renewal runs: the other
  // threads retire, and their successors serve, meanwhile.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy_done{false};
  asio::post(rt.Executor(), [released, &busy_done] {
    released.wait_for(10s);
    busy_done = true;
  });
  auto renewed = std::make_shared<std::promise<void>>();
  auto renewed_f = renewed->get_future();
  rt.RenewThreads([renewed] { renewed->set_value(); });

  constexpr int kPosts = 20000;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts / 4; ++i) asio::post(rt.Executor(), [&ran] { ++ran; });
    });
  }
  for (auto& t : posters) t.join();
  for (int i = 0; i < 1000 && ran.load() < kPosts; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), kPosts);  // served while one thread was still busy
  EXPECT_FALSE(busy_done.load());
  // The round ends only once the busy thread retired too.
  EXPECT_EQ(renewed_f.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(renewed_f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(busy_done.load());
  EXPECT_EQ(rt.Threads(), 4u);
}

// The voluntary context switches of each of the process's threads alive now.
std::map<std::string, long> ContextSwitchesOfLiveThreads() {
  std::map<std::string, long> by_thread;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) by_thread[task.path().filename()] = std::stol(line.substr(24));
    }
  }
  return by_thread;
}

// The switches made since `before` by the threads alive now.
long ContextSwitchesSince(const std::map<std::string, long>& before) {
  long sum = 0;
  for (const auto& [tid, n] : ContextSwitchesOfLiveThreads()) {
    auto was = before.find(tid);
    sum += n - (was == before.end() ? 0 : was->second);
  }
  return sum;
}

TEST(Runtime, AThreadLongInAHandlerLeavesTheFreshOnesIdle) {
  // The fresh threads pass the last token among them while the old thread
  // is busy: soon more slowly, not every millisecond (about 250 wakes in
  // 600 ms against some 1,600).
  Runtime rt(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(rt.Executor(), [released] { released.wait_for(10s); });
  auto renewed = std::make_shared<std::promise<void>>();
  auto renewed_f = renewed->get_future();
  // Counted over the wait alone: threads of earlier work in this process
  // have switched before it.
  const auto before = ContextSwitchesOfLiveThreads();
  rt.RenewThreads([renewed] { renewed->set_value(); });
  std::this_thread::sleep_for(600ms);
  const long switches = ContextSwitchesSince(before);
  release.set_value();
  ASSERT_EQ(renewed_f.wait_for(10s), std::future_status::ready);
  EXPECT_LT(switches, 500) << "the threads woke " << switches << " times in 600 ms";
}

TEST(Runtime, ARenewalAskedDuringOneFollowsIt) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(rt.Executor(), [released] { released.wait_for(10s); });
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> second_done;
  rt.RenewThreads([&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  rt.RenewThreads([&] {
    {
      std::lock_guard lock(mu);
      order.push_back(2);
    }
    second_done.set_value();
  });
  release.set_value();
  ASSERT_EQ(second_done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Runtime, StopRacesARenewal) {
  // Each thread is joined once whether Stop comes before, during or after
  // its retirement; a double or a missing join ends the process.
  for (int i = 0; i < 50; ++i) {
    Runtime rt(4);
    for (int k = 0; k < 3; ++k) asio::post(rt.Executor(), [] {});
    rt.RenewThreads([] {});
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    std::thread other([&] { rt.Stop(); });
    rt.Stop();
    other.join();
    EXPECT_EQ(rt.Threads(), 0u);
    rt.RenewThreads([] { std::abort(); });  // after Stop: nothing starts
  }
}

// The address space the process has mapped now, in bytes (0 if unknown).
size_t MappedBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(Runtime, AThreadThatCannotBeReplacedKeepsServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ZA_SKIP_MACHINE() << "a sanitizer's own mappings and threads stand in the way of the address-space limit";
#endif
  // No thread can be made once the address space has no room for a stack:
  // the renewal leaves the threads in place, ends, and they go on serving.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no stacks of ended threads kept
  auto starved = [] {
    ::alarm(20);
    Runtime rt(2);
    if (OnEveryThread(rt, [] {}).size() != 2) std::_Exit(2);
    const size_t mapped = MappedBytes();
    const rlimit tight{mapped + 1024 * 1024, RLIM_INFINITY};
    if (mapped == 0 || ::setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(3);
    pthread_t probe;
    if (pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
      std::_Exit(4);
    auto then_ran = std::make_shared<std::promise<void>>();
    rt.RenewThreads([then_ran] { then_ran->set_value(); });
    if (then_ran->get_future().wait_for(5s) != std::future_status::ready) std::_Exit(5);
    if (rt.Threads() != 2 || OnEveryThread(rt, [] {}).size() != 2) std::_Exit(6);
    rt.Stop();
    std::_Exit(0);
  };
  EXPECT_EXIT(starved(), ::testing::ExitedWithCode(0), "");
}

// Fills the calling thread's allocator cache with small freed chunks, which
// mallinfo2 still counts in use.
void FillThreadCache() {
  std::vector<void*> chunks;
  for (size_t size = 16; size <= 1024; size += 16) {
    for (int i = 0; i < 8; ++i) chunks.push_back(std::malloc(size));
  }
  for (void* p : chunks) std::free(p);
}

size_t InUse() { return mallinfo2().uordblks; }

TEST(Runtime, RenewalGivesWhatItsThreadsCachedBackToTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ZA_SKIP_MACHINE() << "a sanitizer's allocator stands in for the C library's heap, which this test measures";
#endif
  // How much one thread's cache holds after FillThreadCache.
  size_t cached = 0;
  std::thread measure([&] {
    size_t start = InUse();
    FillThreadCache();
    cached = InUse() - start;
  });
  measure.join();
  if (cached < 64 * 1024) ZA_SKIP_MACHINE() << "the C library's per-thread cache is off or small here";

  Runtime rt(4);
  OnEveryThread(rt, [] { FillThreadCache(); });
  size_t filled = InUse();
  ASSERT_TRUE(Renew(rt));
  size_t renewed = InUse();
  // Four threads' caches, less what a fresh thread allocates for itself.
  EXPECT_GT(filled, renewed + 3 * cached) << "in use " << filled << " before the renewal, " << renewed << " after";
}

TEST(Runtime, StrandsMadeOnItsThreadsLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ZA_SKIP_MACHINE() << "a sanitizer's allocator stands in for the C library's heap, which this test measures";
#endif
  // Every connection makes a strand; what its first use of a strand lock
  // left would stay among that connection's memory once it is gone.
  Runtime rt(1);  // one thread, whose own first allocations the warm-up makes
  auto make_strands = [&rt](int n) {
    std::promise<long> grown;
    asio::post(rt.Executor(), [&] {
      const auto start = static_cast<long>(InUse());
      for (int i = 0; i < n; ++i) (void)asio::make_strand(rt.Executor());
      grown.set_value(static_cast<long>(InUse()) - start);
    });
    return grown.get_future().get();
  };
  make_strands(1);  // the thread's own first allocations, and the service's
  const long grown = make_strands(2000);
  EXPECT_LT(grown, 1024) << "2,000 strands made and dropped left " << grown << " bytes in use";
}

}  // namespace
}  // namespace zanthera::net
