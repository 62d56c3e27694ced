/*
 * Builds the timing policy and the State, resets what was learned when the network or
 * configuration changes, and maps rotation counters from one configuration to the next.
 * ResetForConfig collects the peers' references and passes them to ResetForNetworkChange, which
 * leaves Rotation and Selected alone. ReconciledRotation only reads the State and returns new
 * counters, so the caller decides when they take effect.
 */
#include "device/path/state.h"

#include <chrono>

namespace zanthera::clientpath {

using namespace std::chrono_literals;

RuntimePolicy NewRuntimePolicy(bool fast) {
  RuntimePolicy p{
      .ReconcileInterval = 15s,
      .BusyInterval = 3s,
      .SilenceThreshold = 45s,
      .RecoveredSilenceThreshold = 150s,
      .DataProbeFailureLimit = 2,
      .ClassAttemptLimit = 2,
      .PromotionHandshakeWindow = 20s,
      .PromotionStableWindow = 45s,
      .ShapedFailureLimit = 3,
      .RelayPromotionHandshakeWindow = 20s,
      .RelayPromotionStableWindow = 45s,
      .EscapeHold = {.Base = 300s, .Max = 3600s, .Reset = 7200s, .FailureMin = 0s},
      .RelayHold = {.Base = 300s, .Max = 3600s, .Reset = 7200s, .FailureMin = 0s},
  };
  // Overrides just the listed fields. The rest, EscapeHold among them, keep their normal values.
  if (fast) {
    p.ReconcileInterval = 1s;
    p.BusyInterval = 1s;
    p.SilenceThreshold = 30s;
    p.RecoveredSilenceThreshold = 0s;
    p.RelayPromotionHandshakeWindow = 2s;
    p.RelayPromotionStableWindow = 5s;
    p.RelayHold = {.Base = 3s, .Max = 15s, .Reset = 600s, .FailureMin = 15s};
  }
  return p;
}

// Escape and relay holds are separate objects, so clearing or failing one leaves the other alone.
// They sit behind shared pointers, so a copy of the State shares them with the original.
State NewState(HoldPolicy escape, HoldPolicy relay) {
  State st;
  st.Holds = std::make_shared<clientpath::Holds>(escape);
  st.Endpoints = std::make_shared<EndpointMemory>(escape);
  st.Transitions = std::make_shared<TransitionStats>();
  st.RelayHolds = std::make_shared<clientpath::Holds>(relay);
  return st;
}

void Reconnected(TransitionStats* stats) {
  if (stats != nullptr) ++stats->ReconnectsTotal;
}

bool State::HasPendingPathFailure() const {
  // An entry may remain with a count of 0, so the presence of a key is not enough.
  for (const auto& [_, n] : ProbeFailures)
    if (n > 0) return true;
  for (const auto& [_, n] : ShapedFailures)
    if (n > 0) return true;
  return false;
}

void State::WitnessCarried(const std::string& node_ref, const std::string& candidate, uint64_t rx, uint64_t tx,
                           uint64_t threshold, const Now& now) {
  if (node_ref.empty()) return;
  // Indexing creates a null slot for a new peer, which is filled once and then reused, so
  // observations gather in one object per peer.
  auto& slot = Carried[node_ref];
  if (!slot) slot = std::make_shared<CarriedData>();
  slot->Observe(candidate, rx, tx, threshold, now.Mono);
}

void State::CountRotation(PathTransitionReason reason, const Now& now) {
  if (!Transitions) return;
  ++Transitions->RotationsTotal;
  Transitions->LastReason = reason;
  // Takes the wall reading because this time is stored as Unix seconds and must still mean
  // something after a restart.
  Transitions->LastAt = now.Wall;
}

void State::ResetForNetworkChange(const std::string& line, const std::vector<std::string>& node_refs, const Now& now) {
  // Cleared before refilling, so peers missing from `node_refs` lose their anchors.
  Anchor.clear();
  for (const auto& ref : node_refs) Anchor[ref] = now.Mono;
  Silent.clear();
  ClassAttempts.clear();
  ProbeFailures.clear();
  ShapedFailures.clear();
  ShapedVerdicts.clear();
  if (Holds) Holds->Clear();
  if (Endpoints) Endpoints->UseLine(line);
  Promotions.clear();
  RelayFallbacks.clear();
  if (RelayHolds) RelayHolds->Clear();
  // The windows are reset in place and keep their map entries, unlike the maps around them, which
  // are emptied.
  for (auto& [_, w] : Throughput)
    if (w) w->Reset();
  ThroughputMoves.clear();
  StreamRefreshes.clear();
  Carried.clear();
  DataRotatedAt.clear();
  PendingApply = true;
}

}  // namespace zanthera::clientpath

namespace zanthera::clientpath {

std::map<std::string, int64_t> State::ReconciledRotation(const networkpolicy::WGConfig* prev,
                                                         const networkpolicy::WGConfig* next) const {
  std::map<std::string, int64_t> out;
  if (next == nullptr) return out;
  for (const auto& peer : next->Peers) {
    const networkpolicy::WGPeer* old = nullptr;
    if (prev != nullptr) {
      for (const auto& p : prev->Peers)
        if (p.NodeRef == peer.NodeRef) old = &p;
    }
    // A peer that is new, or had no endpoints before, can only resume from Selected. If that
    // identity is gone from the new pool it gets no entry, and matching by class is not tried.
    if (old == nullptr || old->Endpoints.empty()) {
      if (auto sel = Selected.find(peer.NodeRef); sel != Selected.end()) {
        if (int i = peer.EndpointIndex(sel->second); i >= 0) out[peer.NodeRef] = i;
      }
      continue;
    }
    const int cur = CurrentIndex(*old);
    // The entry is the identity's index in the new pool, not the old counter: counter 3 over two
    // candidates means index 1, and if that identity now comes first the result is 0. The old pool
    // is not empty here, so `cur` is not -1.
    if (int i = peer.EndpointIndex(old->EndpointIdentityAt(static_cast<size_t>(cur))); i >= 0) {
      out[peer.NodeRef] = i;
      continue;
    }
    const std::string cls = old->TransportClass(old->Endpoints[cur]);
    // The identity is gone, so the first candidate of the same class in pool order takes over. If
    // the class is gone too, the peer gets no entry.
    for (size_t i = 0; i < peer.Endpoints.size(); ++i) {
      if (peer.TransportClass(peer.Endpoints[i]) == cls) {
        out[peer.NodeRef] = static_cast<int64_t>(i);
        break;
      }
    }
  }
  return out;
}

void State::ResetForConfig(const networkpolicy::WGConfig* cfg, const std::string& line, const Now& now) {
  std::vector<std::string> refs;
  // Without a configuration `refs` stays empty: the reset still happens, but no peer is anchored.
  if (cfg != nullptr)
    for (const auto& p : cfg->Peers) refs.push_back(p.NodeRef);
  ResetForNetworkChange(line, refs, now);
}

}  // namespace zanthera::clientpath
