#pragma once
// HandoffLock: a mutex whose holder may wait for other threads while it
// holds it, and that a thread which must not wait for such a holder can
// hand its work to instead.
//
//   HandoffLock mu;
//   // A thread that may wait: takes turns until nobody asked for another.
//   for (bool again = true; again;) {
//     HandoffLock::Turn turn = mu.Take();
//     ...                                  // may wait for other threads
//     again = turn.Release();
//   }
//   // A thread that must not wait for that holder:
//   if (HandoffLock::Turn turn = mu.TakeOrAsk()) { ...; again = turn.Release(); }
//   // else the holder takes one more turn once it lets go: the work is its now.
//   // A hold that never waits for anything (TakeOrAsk waits it out):
//   std::lock_guard lock(mu);
//
// The ask and the holder's letting go are two changes of one atomic word, so
// an ask is either seen by the holder's release or made after it, and then
// TakeOrAsk takes the lock itself: an ask is never lost between a failed try
// and the release.
//
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zanthera::platform::wireguard {

class HandoffLock {
 public:
  // A turn with the lock: the holder may wait while it holds it. An empty
  // turn (false) is an ask left with the holder.
  class [[nodiscard]] Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    // Lets go (on a path that did not Release, such as an exception: an ask
    // seen there is dropped).
    ~Turn() {
      if (lock_) (void)lock_->Release();
    }
    explicit operator bool() const { return lock_ != nullptr; }
    // Lets go of the lock. True when a thread asked while this turn held it:
    // the caller owes that thread's work, and takes another turn for it.
    // REQUIRES: a turn that holds the lock, not yet released.
    [[nodiscard]] bool Release() {
      HandoffLock* l = lock_;
      lock_ = nullptr;
      return l->Release();
    }

   private:
    friend class HandoffLock;
    explicit Turn(HandoffLock* lock) : lock_(lock) {}
    HandoffLock* lock_ = nullptr;
  };

  // Waits for the lock.
  Turn Take();
  // Takes the lock if no turn holds it. If a turn holds it, asks that turn
  // for another one and returns an empty turn at once. Waits only through a
  // plain hold (lock()), or while a turn is just being taken or let go.
  Turn TakeOrAsk();

  // A plain hold, for work that never waits for another thread while it
  // holds the lock (BasicLockable, for std::lock_guard). Nobody can ask it.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  // Held by a turn: asks go to it.
  static constexpr uint32_t kTurn = 1;
  // A thread asked the turn for another one.
  static constexpr uint32_t kAsked = 2;

  // Marks the lock, just taken, as held by a turn.
  Turn Begin();
  bool Release();

  std::mutex mu_;
  // kTurn from just after a turn takes mu_ to just before it lets go;
  // kAsked only with kTurn. 0 while mu_ is free or under a plain hold.
  std::atomic<uint32_t> state_{0};
};

}  // namespace zanthera::platform::wireguard
