/*
 * Passes device events from offering threads to blocked poppers under one mutex, and holds the
 * shared interface-down error.
 */
#include "platform/wireguard/tun.h"

namespace zanthera::platform::wireguard {

bool TunEventQueue::Offer(TunEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= capacity_) return false;
    events_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

std::optional<TunEvent> TunEventQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
  // Empty here means closed; events queued before Close still come out first.
  if (events_.empty()) return std::nullopt;
  TunEvent e = events_.front();
  events_.pop_front();
  return e;
}

const core::Err& TunInterfaceDown() {
  // Never deleted, so the reference outlives static destruction.
  static const core::Err& e = *new core::Err("interface is down");
  return e;
}

void TunEventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Notifying just one would leave other waiters blocked for good.
  cv_.notify_all();
}

}  // namespace zanthera::platform::wireguard
