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

}  // namespace
}  // namespace zanthera::platform::wireguard
