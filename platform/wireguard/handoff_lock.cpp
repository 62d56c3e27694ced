#include "platform/wireguard/handoff_lock.h"

#include <thread>

namespace zanthera::platform::wireguard {

// Only a turn writes kTurn, and only while it holds mu_; mu_ orders each
// turn's release before the next turn's Begin, so the word's changes run:
// Begin (kTurn), asks (kTurn | kAsked), Release (0), Begin ... An ask is a
// compare-and-swap that needs kTurn in the word: it lands either before the
// holder's release, which then reads it, or not at all (the asker sees the
// lock let go and tries to take it again).

HandoffLock::Turn HandoffLock::Begin() {
  state_.store(kTurn, std::memory_order_relaxed);
  return Turn(this);
}

HandoffLock::Turn HandoffLock::Take() {
  mu_.lock();
  return Begin();
}

HandoffLock::Turn HandoffLock::TakeOrAsk() {
  for (;;) {
    // May fail without a holder now and then; the loop tries again.
    if (mu_.try_lock()) return Begin();
    uint32_t s = state_.load(std::memory_order_relaxed);
    // Release: what the asker did before asking (rotated a session in) is
    // seen by the holder's next turn.
    while ((s & kTurn) != 0)
      if (state_.compare_exchange_weak(s, s | kAsked, std::memory_order_release, std::memory_order_relaxed))
        return Turn();
    // A plain hold, or a turn just taking or letting go of the lock: each is
    // over in a moment, and never waits for this thread.
    std::this_thread::yield();
  }
}

bool HandoffLock::Release() {
  // Before mu_ is let go: an ask after this finds no turn, and takes mu_.
  const uint32_t s = state_.exchange(0, std::memory_order_acquire);
  mu_.unlock();
  return (s & kAsked) != 0;
}

}  // namespace zanthera::platform::wireguard
