/*
 * Keeps one recovery episode as a small state machine. TriggerAt opens it or restarts its progress
 * in place, Observe feeds it pass outcomes until an unbroken run of successes closes it, and the
 * interval methods read the failure count that both of them reset.
 */
#include "device/recovery/recovery_lane.h"

#include <algorithm>

namespace zanthera::clientrecovery {

uint64_t RecoveryLane::TriggerAt(const clientpath::Now& now) {
  if (!active_) {
    ++episode_;
    startedUnix_ = core::UnixSeconds(now.Wall);
    startedMono_ = now.Mono;
  }
  active_ = true;
  stableSince_.reset();
  attempts_ = 0;
  return episode_;
}

bool RecoveryLane::Observe(bool success, const clientpath::Now& now) {
  if (!active_) return false;
  if (!success) {
    stableSince_.reset();
    ++attempts_;
    return false;
  }
  attempts_ = 0;
  if (!stableSince_) {
    stableSince_ = now.Mono;
    return false;
  }
  // The run is measured between successes, so a single one can never complete the episode.
  if (now.Mono - *stableSince_ < kStableRun) return false;
  active_ = false;
  stableSince_.reset();
  lastCompletedUnix_ = core::UnixSeconds(now.Wall);
  const auto took = startedMono_ ? now.Mono - *startedMono_ : std::chrono::nanoseconds::zero();
  lastDurationSeconds_ = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(took).count());
  return true;
}

bool RecoveryLane::WithinTriggerWindow(const clientpath::Now& now) const {
  // The start is kept after completion, so this can still hold at 20 s for an episode closed at 15
  // s.
  return startedMono_ && now.Mono - *startedMono_ < kTriggerWindow;
}

std::chrono::nanoseconds RecoveryLane::NextInterval() const {
  std::chrono::nanoseconds d = kFirstInterval;
  // Stopping at the cap keeps a long failure streak from overflowing the duration; 48 s becomes 96
  // s and is cut to 60 s below.
  for (int i = 0; i < attempts_ && d < kMaxInterval; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, kMaxInterval);
}

std::optional<clientpath::Now> RecoveryLane::NextAttemptAt(const clientpath::Now& now) const {
  if (!active_) return std::nullopt;
  const auto d = NextInterval();
  return clientpath::Now{core::Later(now.Mono, d), now.Wall + std::chrono::duration_cast<core::WallTime::duration>(d)};
}

}  // namespace zanthera::clientrecovery
