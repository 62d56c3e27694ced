/*
 * Keeps the last published snapshot under one mutex and writes it to the store, as a new
 * observation or as a refresh with newer traffic counters or only a newer timestamp. Refreshes
 * need an earlier PublishObserved and stop once that observation is MaxAge old. They advance
 * published_at_ but not observed_, so heartbeats cannot keep an old state alive.
 */
#include "device/state/snapshot_publisher.h"

namespace zanthera::clientstate {

void SnapshotPublisher::PublishObserved(const std::function<Snapshot()>& builder) {
  std::lock_guard lock(mu_);
  Snapshot record = builder();
  const core::MonoTime now = core::MonoNow();
  if (published_ && now < published_at_) return;
  record.written_at_unix = core::UnixSeconds(core::WallNow());
  last_ = record;
  observed_ = now;
  published_at_ = now;
  published_ = true;
  (void)store_.Write(record);
}

bool SnapshotPublisher::PublishTrafficObserved(const std::function<TrafficSample()>& source) {
  std::lock_guard lock(mu_);
  const TrafficSample sample = source();
  const core::MonoTime now = core::MonoNow();
  if (!RefreshAllowedLocked(now)) return false;
  Snapshot copy = last_;
  // Without a valid tunnel sample the last published byte counts stay.
  if (sample.tunnel_valid) {
    copy.tunnel_rx_bytes = sample.tunnel_rx_bytes;
    copy.tunnel_tx_bytes = sample.tunnel_tx_bytes;
  }
  copy.public_exit_rx_bytes = sample.exit_rx_bytes;
  copy.public_exit_tx_bytes = sample.exit_tx_bytes;
  return WriteRefreshLocked(std::move(copy), now);
}

bool SnapshotPublisher::HeartbeatAt(core::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!RefreshAllowedLocked(now)) return false;
  if (now - published_at_ < policy_.After) return false;
  return WriteRefreshLocked(last_, now);
}

bool SnapshotPublisher::RefreshAllowedLocked(core::MonoTime now) const {
  return published_ && now >= published_at_ && now - observed_ < policy_.MaxAge;
}

bool SnapshotPublisher::WriteRefreshLocked(Snapshot copy, core::MonoTime now) {
  copy.written_at_unix = core::UnixSeconds(core::WallNow());
  // On failure nothing advances, so the next heartbeat is still due.
  if (!store_.Write(copy)) return false;
  last_ = std::move(copy);
  published_at_ = now;
  return true;
}

}  // namespace zanthera::clientstate
