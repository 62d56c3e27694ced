#pragma once
// RecoveryLane: the record of one recovery episode of the daemon. A network
// change or a resume opens an episode; the reconcile timer then runs at the
// episode's back-off (3 s doubled per failed pass, at most 60 s); the episode
// closes once the private link has been verified without a break for 15 s.
//
//   clientrecovery::RecoveryLane lane;              // idle, no history
//   lane.TriggerAt(clientpath::Now::Read());        // episode 1
//   if (lane.Observe(result.Verified, clientpath::Now::Read())) ...  // completed
//   auto every = lane.Active() ? lane.NextInterval() : policy.Interval;
//
// Intervals (the stability run, the trigger window, the episode's length)
// are measured on the monotonic reading of `now`; the Unix stamps it
// publishes come from the wall reading.
//
// Not thread-safe: it belongs to the daemon's main task.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "device/path/state.h"

namespace zanthera::clientrecovery {

class RecoveryLane {
 public:
  static constexpr std::chrono::seconds kStableRun{15};
  static constexpr std::chrono::seconds kTriggerWindow{30};
  static constexpr std::chrono::seconds kFirstInterval{3};
  static constexpr std::chrono::seconds kMaxInterval{60};

  // Opens an episode (a new number and start when idle) or, on an open one,
  // restarts its stability run and back-off. Returns the episode number.
  uint64_t TriggerAt(const clientpath::Now& now);

  // One pass's outcome. On an idle lane nothing changes and it returns
  // false. A failure breaks the stability run and counts an attempt; a
  // success starts a run or, once the run spans at least 15 s, completes
  // the episode and returns true.
  bool Observe(bool success, const clientpath::Now& now);

  // Whether an episode opened less than 30 s before `now` (the daemon then
  // fetches its configuration under a short deadline).
  bool WithinTriggerWindow(const clientpath::Now& now) const;

  // 3 s doubled once per failed attempt: 3, 6, 12, 24, 48, then 60 s.
  std::chrono::nanoseconds NextInterval() const;

  // None when idle; else now plus NextInterval, on both readings.
  std::optional<clientpath::Now> NextAttemptAt(const clientpath::Now& now) const;

  bool Active() const { return active_; }
  uint64_t Episode() const { return episode_; }
  int64_t StartedUnix() const { return startedUnix_; }
  int Attempts() const { return attempts_; }
  int64_t LastCompletedUnix() const { return lastCompletedUnix_; }
  int64_t LastDurationSeconds() const { return lastDurationSeconds_; }

 private:
  bool active_ = false;
  uint64_t episode_ = 0;
  int64_t startedUnix_ = 0;
  std::optional<core::MonoTime> startedMono_;
  std::optional<core::MonoTime> stableSince_;  // first success of the current unbroken run
  int attempts_ = 0;
  int64_t lastCompletedUnix_ = 0;
  int64_t lastDurationSeconds_ = 0;
};

}  // namespace zanthera::clientrecovery
