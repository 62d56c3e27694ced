#pragma once
// SnapshotPublisher: the daemon's one writer of daemon-status.json.
//
//   clientstate::SnapshotPublisher pub(store, clientstate::kDaemonHeartbeatPolicy);
//   pub.PublishObserved([&] { return BuildSnapshot(); });   // after every main-loop pass
//   pub.HeartbeatAt(core::MonoNow());                        // every 15 s
//   pub.PublishTrafficObserved([&] { return ReadCounters(); });  // every 1 s while the monitor is open
//
// Three kinds of write:
//   - a full publication stores the builder's complete record;
//   - a traffic publication rewrites the last record with new byte counters;
//   - a heartbeat rewrites the last record with only a new written_at_unix,
//     once the last write is `After` old,
// and the latter two stop once the last full observation is `MaxAge` old,
// so that a daemon whose main loop has stalled goes stale for readers.
//
// Writes are ordered on the monotonic clock and stamped with the wall clock
// at the moment of writing: when the wall clock steps back, publication goes
// on with the earlier stamps instead of freezing a record dated in the
// readers' future.
//
// Thread-safe: `mu_` serialises the three kinds of write, including the
// builder's or traffic source's run and the file write (one fsync).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/clock.h"
#include "device/state/snapshot.h"
#include "device/state/snapshot_store.h"

namespace zanthera::clientstate {

struct SnapshotHeartbeatPolicy {
  std::chrono::nanoseconds After{0};   // heartbeat once the last write is this old
  std::chrono::nanoseconds MaxAge{0};  // no heartbeat or traffic write once the last full observation is this old
};

inline constexpr SnapshotHeartbeatPolicy kDaemonHeartbeatPolicy{std::chrono::seconds(30), std::chrono::seconds(120)};

// What the traffic source returns: tunnel counters (used only when
// `tunnel_valid`) and the Internet-exit server's counters.
struct TrafficSample {
  uint64_t tunnel_rx_bytes = 0;
  uint64_t tunnel_tx_bytes = 0;
  bool tunnel_valid = false;
  uint64_t exit_rx_bytes = 0;
  uint64_t exit_tx_bytes = 0;
};

class SnapshotPublisher {
 public:
  SnapshotPublisher(SnapshotStore store, SnapshotHeartbeatPolicy policy) : store_(std::move(store)), policy_(policy) {}
  SnapshotPublisher(const SnapshotPublisher&) = delete;
  SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

  // Runs the builder (a complete record without written_at_unix) under the
  // lock, stamps it and writes it. The record counts as published even when
  // the write fails; the failure is dropped (the previous file stays).
  void PublishObserved(const std::function<Snapshot()>& builder);

  // Rewrites the last record with the source's counters; the tunnel pair
  // only when marked valid. Nothing before the first full publication or
  // once the last full observation is MaxAge old. Returns whether a record
  // was written; on a failed write the last record stays as it was.
  bool PublishTrafficObserved(const std::function<TrafficSample()>& source);

  // Rewrites the last record with a fresh written_at_unix when the last write
  // is at least After old and the last full observation less than MaxAge.
  // `now` is the monotonic time of the caller's tick. Returns whether a
  // record was written.
  bool HeartbeatAt(core::MonoTime now);

 private:
  // Whether a traffic or heartbeat write may go out at `now`.
  bool RefreshAllowedLocked(core::MonoTime now) const;
  // Stamps and writes a copy of the last record; on success it becomes the
  // last record and `now` the time of the last write.
  bool WriteRefreshLocked(Snapshot copy, core::MonoTime now);

  std::mutex mu_;
  SnapshotStore store_;             // guarded by mu_ (its writes)
  SnapshotHeartbeatPolicy policy_;  // fixed
  Snapshot last_;                   // guarded by mu_: the last record written
  core::MonoTime observed_{};       // guarded by mu_: the last full observation
  core::MonoTime published_at_{};   // guarded by mu_: the last full publication or successful refresh
  bool published_ = false;          // guarded by mu_
};

}  // namespace zanthera::clientstate
