#pragma once
// The reconcile progress watchdog: a task of its own that notices a pass
// running for too long, logs the stacks of every thread and, when a boot
// supervisor owns the daemon, ends the process with status 70 so that the
// supervisor starts a fresh one.
//
//   cmd::reconcileProgressState progress;
//   cmd::progressWatchdog dog(progress, cmd::kReconcileStallLimit, 1s, supervised);
//   ...
//   uint64_t g = progress.begin(core::WallNow(), "periodic reconciliation");
//   runPass();
//   progress.complete(g);

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "packages/core/clock.h"

namespace zanthera::cmd {

inline constexpr std::chrono::seconds kReconcileStallLimit{120};
inline constexpr int kStalledReconcileExitStatus = 70;

class reconcileProgressState {
 public:
  // Starts pass number generation+1 labelled `label`; returns its number.
  uint64_t begin(core::WallTime now, std::string label);
  // Ends the pass `generation`; an older generation changes nothing.
  void complete(uint64_t generation);

  struct stall {
    uint64_t generation = 0;
    core::WallTime started{};
    std::string label;
    std::chrono::nanoseconds elapsed{};
    bool stalled = false;
  };
  // Whether the running pass has run for `limit` or more at `now`.
  stall stalled(core::WallTime now, std::chrono::nanoseconds limit) const;

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  core::WallTime startedAt_{};
  std::string label_;
};

}  // namespace zanthera::cmd
