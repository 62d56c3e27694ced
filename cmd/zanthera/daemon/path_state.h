#pragma once
// pathState: the daemon's path glue. Once per reconcile pass `tick` runs the
// recovery runtime over the live tunnel in a fixed order, judges what the
// peers' byte counters carried, and makes sure every change of a peer's
// candidate is applied: at once by the runtime step that made it, or at the
// latest by the first step of the next pass.
//
//   pathState ps = newPathState();
//   SelectionStore store(dir, ps.state.get());
//   ps.tick(&applier, &doc, &cfg, &identity, probe.Verified, on_failure, {});
//   request.throughput = ps.takeThroughput();      // at every poll
//   ps.observePace(resp.has_downlink_pace() ? &resp.downlink_pace() : nullptr);
//
// Pass order (each step decides by itself whether it has work):
//   retry pending apply -> witness carried data -> dead-path rotation ->
//   Worker data path (proof or probe) -> full-size probes -> throughput
//   windows (log, queue, judge) -> promotions (check, preferred, relay)
//
// Belongs to the daemon's main task: no lock, no use from other tasks. A
// pass blocks that task for its probes and, for a stream session rebuild,
// at most 11 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/networkpolicy/wireguard.h"
#include "device/path/state.h"
#include "device/path/throughput.h"
#include "device/recovery/runtime.h"
#include "device/tunnel/applier/applier.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::zantheraclient {
struct Identity;
}

namespace zanthera::cmd {

// Queued throughput observations kept between polls.
inline constexpr size_t kMaxPendingThroughput = 32;
// Longest a stream session rebuild may take.
inline constexpr std::chrono::seconds kStreamRefreshTimeout{11};
// Same-class throughput moves allowed before a stream rebuild is asked for.
inline constexpr int kThroughputMovesAllowed = 2;

class pathState {
 public:
  // The per-peer path state (stable address: the selection store keeps it).
  std::unique_ptr<clientpath::State> state;
  clientpath::RuntimePolicy policy;
  // The last downlink pace report; zero until the control plane sends one.
  clientrecovery::DownlinkPace pace;
  // Never filled by the daemon: the default downlink expectations apply.
  clientpath::Expectations expectations;
  // Waiting for the next configuration poll, oldest first, at most 32.
  std::vector<v1::ThroughputObservation> pending;
  // The adaptive time limit of the daemon's Worker probe.
  clientpath::EgressBudget egressBudget;

  clientpath::State* operator->() { return state.get(); }
  const clientpath::State* operator->() const { return state.get(); }

  // The recovery runtime of one pass: the daemon's policy, the stream
  // fallback flag and the userspace handshake reader (not yet bound).
  clientrecovery::Runtime pathRecoveryRuntime() const;

  // Queues one observation for the control plane; UDP (transport 0) is
  // never queued; the 33rd drops the oldest.
  void recordThroughput(v1::Transport transport, const clientpath::ThroughputObservation& obs);
  // The queued messages; the queue is empty afterwards.
  std::vector<v1::ThroughputObservation> takeThroughput();
  // Keeps the report (none, or observed_unix below 1: ignored).
  void observePace(const v1::DownlinkPaceReport* report);

  // Applies the rotation once more when an earlier apply is pending; the
  // flag clears only on success ("retry pending path apply: %v" otherwise).
  void retryPendingApply(zantheraclient::Applier& applier, const networkpolicy::WGConfig* cfg);
  // Acts on one throughput observation of `peer` (may be null: nothing).
  // Never applies; a move takes effect through `hook` at the next pass. A
  // stream rebuild runs here, bounded by kStreamRefreshTimeout.
  void judgeThroughput(zantheraclient::Applier& applier, const networkpolicy::WGPeer* peer, const clientpath::Now& now,
                       const std::function<void()>& hook, const clientpath::ThroughputObservation& obs);

  // One pass of the path step. `applier` null: nothing. The document, the
  // configuration and the identity may be absent; the hooks are optional.
  void tick(zantheraclient::Applier* applier, const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
            const zantheraclient::Identity* identity, bool saw_worker_data, const std::function<void()>& on_failure,
            const std::function<void()>& on_promotion);

 private:
  void streamRefresh(zantheraclient::Applier& applier, const std::string& ref, const clientpath::Now& now,
                     const clientpath::Transition& t, const clientpath::ThroughputObservation& obs);
  bool recordStreamRefreshApplied(const std::string& ref, const std::string& identity, uint64_t generation);
};

// A path state on the daemon's runtime policy (pathRuntimePolicy) with
// every part of its State present; everything else zero or empty.
pathState newPathState();

// The transport number of the candidate's class: WG_QUIC, WG_TLS, else 0.
v1::Transport endpointTransport(const networkpolicy::WGPeer* peer, const std::string& candidate);

}  // namespace zanthera::cmd
