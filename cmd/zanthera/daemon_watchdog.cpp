/*
 * Tracks the running pass under a mutex, so one thread can mark its start and end while another
 * asks whether it has overrun; a zero start time means no pass is running.
 */
#include "cmd/zanthera/daemon_watchdog.h"

#include <utility>

namespace zanthera::cmd {

uint64_t reconcileProgressState::begin(core::WallTime now, std::string label) {
  std::lock_guard lock(mu_);
  ++generation_;
  startedAt_ = now;
  label_ = std::move(label);
  return generation_;
}

void reconcileProgressState::complete(uint64_t generation) {
  std::lock_guard lock(mu_);
  // If pass 5 has begun, a late complete(4) must not clear it.
  if (generation != generation_) return;
  startedAt_ = core::WallTime{};
  label_.clear();
}

reconcileProgressState::stall reconcileProgressState::stalled(core::WallTime now,
                                                              std::chrono::nanoseconds limit) const {
  std::lock_guard lock(mu_);
  // A clock set back before the start reads as no stall; exactly `limit` counts as one.
  if (startedAt_ == core::WallTime{} || now < startedAt_ || now - startedAt_ < limit) return {};
  return stall{.generation = generation_,
               .started = startedAt_,
               .label = label_,
               .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - startedAt_),
               .stalled = true};
}

}  // namespace zanthera::cmd
