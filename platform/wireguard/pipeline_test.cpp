#include "platform/wireguard/pipeline.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;

// True once `cond` holds; false after `limit` (polled without sleeping, as
// the workers take a push within microseconds).
template <class F>
bool SpinUntil(F cond, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond())
    if (std::chrono::steady_clock::now() > end)
      return false;
    else
      std::this_thread::yield();
  return true;
}

// Producers push one element or a batch and wait for the workers to take
// it, over and over: the pattern where a worker woken for work another had
// already taken must not cost a later push its wakeup.
TEST(CryptoQueue, EveryPushReachesAWorkerHoweverTheWakeupsFall) {
  CryptoQueue q;
  std::atomic<size_t> taken{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    // Owner: this test; Close ends them, joined below.
    workers.emplace_back([&] {
      q.AddWorker();
      std::array<Element*, CryptoQueue::kElementsPerWorker> batch;
      for (size_t n; (n = q.PopBatch(batch)) > 0;) taken += n;
    });
  std::vector<Element> elems(64);
  std::vector<Element*> ptrs;
  for (auto& e : elems) ptrs.push_back(&e);
  size_t pushed = 0;
  bool stalled = false;
  for (size_t round = 0; round < 3000 && !stalled; ++round) {
    const size_t n = round % 3 == 0 ? 1 : 1 + round % ptrs.size();
    q.PushBatch(std::span(ptrs.data(), n));
    pushed += n;
    stalled = !SpinUntil([&] { return taken.load() == pushed; }, 5s);
  }
  EXPECT_FALSE(stalled) << "elements left in the queue with every worker asleep: " << pushed - taken.load();
  q.Close();
  for (auto& t : workers) t.join();
}

// A full queue holds its producer until the flusher makes room; a flusher
// that never comes costs one bounded wait, after which producers drop at
// once, until the flusher takes an element again.
TEST(OrderedQueue, AFullQueueWaitsForRoomThenTakesItsConsumerForGone) {
  OrderedQueue q(4);
  std::vector<Element> elems(16);
  std::vector<Element*> ptrs;
  for (auto& e : elems) {
    e.done.store(true);
    ptrs.push_back(&e);
  }
  std::vector<Element*> flushed;
  auto flush = [&] { q.Complete([&](std::span<Element*> b) { flushed.insert(flushed.end(), b.begin(), b.end()); }); };
  ASSERT_EQ(q.TryPushBatch(std::span(ptrs).first(4)), 4u);
  EXPECT_EQ(q.TryPushBatch(std::span(ptrs).subspan(4, 1)), 0u);

  // Flushes a little later, on a thread of its own (owner: this test, joined
  // by the caller): a push that did not wait would return before that.
  auto flush_soon = [&] {
    return std::thread([&] {
      std::this_thread::sleep_for(50ms);
      flush();
    });
  };
  // Room made while the producer waits: all of its batch goes in, in order.
  // Not done yet, so that the flush which made room cannot take them too
  // (it would, were the producer quick to push while it still ran).
  ptrs[4]->done.store(false);
  ptrs[5]->done.store(false);
  std::thread flusher = flush_soon();
  EXPECT_EQ(q.PushBatchWaiting(std::span(ptrs).subspan(4, 2), 30s), 2u);
  flusher.join();
  EXPECT_EQ(q.Size(), 2u);
  ptrs[4]->done.store(true);
  ptrs[5]->done.store(true);

  // Nobody flushes: the wait runs out with what fit.
  ASSERT_EQ(q.TryPushBatch(std::span(ptrs).subspan(6, 2)), 2u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PushBatchWaiting(std::span(ptrs).subspan(8, 1), 20ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // Stalled now: a push does not wait out even a long bound.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PushBatchWaiting(std::span(ptrs).subspan(8, 1), 60s), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);

  // The flusher is back: producers wait for it again.
  flush();
  ASSERT_EQ(q.TryPushBatch(std::span(ptrs).subspan(8, 4)), 4u);
  std::thread late = flush_soon();
  EXPECT_EQ(q.PushBatchWaiting(std::span(ptrs).subspan(12, 1), 30s), 1u);
  late.join();
  // The late flush may or may not have taken the last one, pushed while it
  // ran; one more takes what is left, and all came out once, in order.
  flush();
  std::vector<Element*> want(ptrs.begin(), ptrs.begin() + 13);
  EXPECT_EQ(flushed, want);
}

}  // namespace
}  // namespace zanthera::platform::wireguard
