/*
 * Carries default-interface changes from the monitor's callback to a single receiver through a
 * one-slot queue. Offer sets the pending flag and wakes the receiver, Receive clears it, and
 * Settle keeps receiving until a burst has died down. Watcher owns the queue and both monitors.
 */
#include "device/netchange/watcher.h"

#include <algorithm>

namespace zanthera::clientnetwork {

bool UpdateQueue::Offer() {
  {
    std::lock_guard l(mu_);
    if (closed_ || pending_) return false;
    pending_ = true;
  }
  // Called after the lock is released, since NotifyListeners takes the same non-recursive mutex.
  NotifyListeners();
  return true;
}

void UpdateQueue::NotifyListeners() {
  wake_.Notify();
  // Notifying under the lock means that once Listen has returned, the previous wakeup is no longer
  // used and may be destroyed.
  std::lock_guard l(mu_);
  if (also_ != nullptr) also_->Notify();
}

void UpdateQueue::Listen(core::Wakeup* also) {
  std::lock_guard l(mu_);
  also_ = also;
}

UpdateQueue::Got UpdateQueue::Receive(const core::Context& ctx, std::optional<core::MonoTime> due) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Checked before closed_, so a signal offered before the close is still delivered.
      if (pending_) {
        pending_ = false;
        return Got::kSignal;
      }
      if (closed_) return Got::kClosed;
    }
    switch (core::Wait(ctx, due, &wake_)) {
      case core::Woke::kDone:
        return Got::kDone;
      case core::Woke::kDue:
        return Got::kDue;
      case core::Woke::kNotified:
        // A wake-up is only a hint; the flags are read again.
        break;
    }
  }
}

bool UpdateQueue::Pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

void UpdateQueue::CloseQueue() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  NotifyListeners();
}

Watcher::Watcher(std::unique_ptr<netlink::NetworkUpdateMonitor> network,
                 std::unique_ptr<netlink::DefaultInterfaceMonitor> defaults)
    : updates_(std::make_shared<UpdateQueue>()), network_(std::move(network)), defaults_(std::move(defaults)) {
  // The monitor's task only offers: it never waits for the main loop.
  std::weak_ptr<UpdateQueue> q = updates_;
  // The weak pointer keeps the callback from extending the queue's life.
  defaults_->RegisterCallback([q](const netlink::DefaultInterface&, int) {
    if (auto u = q.lock()) u->Offer();
  });
}

Watcher::~Watcher() { Close(); }

void Watcher::Close() {
  std::call_once(close_, [this] {
    // The default-interface monitor is built on the network monitor, so it is stopped first.
    defaults_->Close();
    network_->Close();
  });
}

core::Seam<core::Result<void>(netlink::DefaultInterfaceMonitor&)> StartDefaultMonitor{
    [](netlink::DefaultInterfaceMonitor& m) { return m.Start(); }};

core::Result<std::unique_ptr<Watcher>> StartDefaultWatcher() {
  auto network = std::make_unique<netlink::NetworkUpdateMonitor>();
  auto defaults = std::make_unique<netlink::DefaultInterfaceMonitor>(*network);
  if (auto r = network->Start(); !r) {
    network->Close();
    return core::Fail(r.error());
  }
  if (auto r = StartDefaultMonitor(*defaults); !r) {
    defaults->Close();
    network->Close();
    return core::Fail(r.error());
  }
  return std::make_unique<Watcher>(std::move(network), std::move(defaults));
}

// With quiet 1s and max 5s, signals at 0.5s and 1.2s move the quiet end to 1.5s and then 2.2s,
// where it returns 2. A steady stream is cut off by max_due, which never moves.
int Settle(const core::Context& done, UpdateQueue& updates, std::chrono::nanoseconds quiet,
           std::chrono::nanoseconds max) {
  if (quiet <= std::chrono::nanoseconds::zero()) return 0;
  const core::MonoTime start = core::MonoNow();
  const core::MonoTime max_due = core::Later(start, max);
  core::MonoTime quiet_due = core::Later(start, quiet);
  int count = 0;
  for (;;) {
    if (updates.Receive(done, std::min(quiet_due, max_due)) != UpdateQueue::Got::kSignal) return count;
    ++count;
    quiet_due = core::Later(core::MonoNow(), quiet);
  }
}

bool ResumeLikely(core::WallTime previous, core::WallTime now) {
  if (previous == core::WallTime{}) return false;
  // Exactly five seconds counts as a resume; a clock set back gives a negative gap and false.
  return core::UnixNanos(now) - core::UnixNanos(previous) >= std::chrono::nanoseconds(kResumeGap).count();
}

}  // namespace zanthera::clientnetwork
