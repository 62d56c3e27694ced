// Promotions: moving a peer from a fallback back to its preferred direct
// path or relay on probation, and rolling back the moment the promoted
// candidate does not prove itself.

#include <vector>

#include "device/path/state.h"

namespace zanthera::clientpath {

namespace {

// The filter keeps a reference to the peer, so it must not outlive it. Relayed candidates are
// refused even when their class matches.
CandidateFilter DirectOfClass(const networkpolicy::WGPeer& peer, std::string cls) {
  return [&peer, cls = std::move(cls)](int, const std::string& cand) {
    return endpointClass(peer, cand) == cls && !candidateRelay(peer, cand);
  };
}

bool InRange(const networkpolicy::WGPeer& peer, int index) {
  return index >= 0 && index < static_cast<int>(peer.Endpoints.size());
}

// A stored identity that is no candidate's identity but one of the peer's
// candidate strings becomes that candidate's identity (the endpoint gained
// an id since it was recorded).
std::string CurrentIdentity(const networkpolicy::WGPeer& peer, const std::string& recorded) {
  // A real identity wins over a string match, and a value that matches nothing is returned
  // unchanged, so a later index lookup still reports it as gone.
  if (peer.EndpointIndex(recorded) >= 0) return recorded;
  for (size_t i = 0; i < peer.Endpoints.size(); ++i) {
    if (peer.Endpoints[i] == recorded) return peer.EndpointIdentityAt(i);
  }
  return recorded;
}

}  // namespace

// Configured order decides: for a udp, a relayed stream and a direct quic candidate the result is
// "quic". Empty means there is nothing to return to.
std::string preferredClass(const networkpolicy::WGPeer& peer) {
  for (const auto& cand : peer.Endpoints) {
    const std::string cls = endpointClass(peer, cand);
    if (cls.empty() || cls == "udp" || candidateRelay(peer, cand)) continue;
    return cls;
  }
  return "";
}

// Only proposes a move; StartPromotion carries it out. A running promotion, a silent episode or an
// active hold each end the search early.
Selection State::PreferredReturnCandidate(const networkpolicy::WGPeer* peer, const Now& now) const {
  if (peer == nullptr || peer->Endpoints.empty()) return {};
  const std::string& ref = peer->NodeRef;
  if (Promotions.contains(ref)) return {};
  if (auto s = Silent.find(ref); s != Silent.end() && s->second > 0) return {};
  if (Holds && Holds->Holding(ref)) return {};
  const std::string pref = preferredClass(*peer);
  if (pref.empty()) return {};
  const std::string current = peer->EndpointAt(CurrentIndex(*peer));
  const bool current_relay = candidateRelay(*peer, current);
  // A relay of the preferred class does not stop here, since moving to a direct path of the same
  // class is still a gain.
  if (!current_relay && endpointClass(*peer, current) == pref) return {};
  if (auto s = selectCandidateWithCooling(peer, now, 0, DirectOfClass(*peer, pref), false, ""); s.Found()) return s;
  // From a relay, a direct stream is accepted as second best; a peer on any other path stays where
  // it is.
  if (current_relay) return selectCandidateWithCooling(peer, now, 0, DirectOfClass(*peer, "stream"), false, "");
  return {};
}

// The current candidate must be usable too, because it becomes the fallback. Cool-downs are not
// looked at here.
bool State::CanStartPromotion(const networkpolicy::WGPeer* peer, int index) const {
  if (peer == nullptr || !InRange(*peer, index)) return false;
  return candidateUsable(*peer, peer->Endpoints[index]) &&
         candidateUsable(*peer, peer->EndpointAt(CurrentIndex(*peer)));
}

Transition State::StartPromotion(const networkpolicy::WGPeer* peer, int index, PromotionKind kind, const Now& now,
                                 Duration handshake_window, Duration stable_window) {
  if (peer == nullptr || !InRange(*peer, index) || handshake_window <= Duration::zero() ||
      stable_window < handshake_window) {
    return {};
  }
  const std::string& ref = peer->NodeRef;
  const int old = CurrentIndex(*peer);
  // A verdict from before the start must not satisfy the shaped check in CheckPromotions.
  ShapedVerdicts.erase(ref);
  Rotation[ref] = index;
  Anchor[ref] = now.Mono;
  if (index != old) CountRotation(kind == PromotionKind::kRelay ? kReasonRelayRecovery : kReasonUDPRecovery, now);
  const std::string& from = peer->Endpoints[old];
  // Identities instead of indexes let the promotion survive a reordered configuration. Class and
  // relay flag describe a substitute in case the fallback itself disappears.
  Promotions[ref] = Promotion{.Kind = kind,
                              .Started = now.Mono,
                              .Candidate = peer->EndpointIdentityAt(static_cast<size_t>(index)),
                              .Fallback = peer->EndpointIdentityAt(static_cast<size_t>(old)),
                              .FallbackClass = endpointClass(*peer, from),
                              .FallbackViaEdge = candidateRelay(*peer, from),
                              .HandshakeWindow = handshake_window,
                              .StableWindow = stable_window};
  return Transition{
      .Kind = TransitionKind::kPromotionStarted, .Promotion = kind, .PeerRef = ref, .Endpoint = peer->Endpoints[index]};
}

int State::promotionFallbackIndex(const networkpolicy::WGPeer& peer, const Now& now, const Promotion& promotion) const {
  // The recorded fallback is taken if usable, even while cooling down. Otherwise the ranking looks
  // for a substitute with the same class and relay flag, and a negative index means none.
  if (int i = peer.EndpointIndex(promotion.Fallback); i >= 0 && candidateUsable(peer, peer.Endpoints[i])) return i;
  const CandidateFilter same = [&](int, const std::string& cand) {
    return endpointClass(peer, cand) == promotion.FallbackClass &&
           candidateRelay(peer, cand) == promotion.FallbackViaEdge;
  };
  return selectCandidateWithCooling(&peer, now, 0, same, false, "").Index;
}

RotateResult State::CheckPromotions(const networkpolicy::WGConfig& cfg, const Handshakes& handshakes, const Now& now) {
  RotateResult out;
  std::vector<std::string> refs;
  // The loop below erases from Promotions, so it walks a copy of the keys.
  for (const auto& [ref, _] : Promotions) refs.push_back(ref);
  for (const auto& ref : refs) {
    const networkpolicy::WGPeer* peer = nullptr;
    for (const auto& p : cfg.Peers)
      if (p.NodeRef == ref) peer = &p;
    if (peer == nullptr || peer->Endpoints.empty()) {
      Promotions.erase(ref);
      continue;
    }
    Promotion& pr = Promotions.at(ref);
    pr.Fallback = CurrentIdentity(*peer, pr.Fallback);

    const int c = peer->EndpointIndex(pr.Candidate);
    const int cur = CurrentIndex(*peer);
    // Any other rule that rotated the peer away makes this false, which ends the probation at
    // once.
    const bool on = c >= 0 && peer->EndpointIdentityAt(static_cast<size_t>(cur)) == pr.Candidate;
    const bool direct_stream =
        pr.Kind == PromotionKind::kDirect && c >= 0 && endpointClass(*peer, peer->Endpoints[c]) == "stream";
    bool alive = pr.DataProvenAt > pr.Started;
    if (direct_stream) {
      // A stream carrier completes handshakes on its own: only data counts.
      if (auto cd = Carried.find(ref); cd != Carried.end() && cd->second && cd->second->MovedAt() > pr.Started) {
        alive = true;
      }
    } else if (auto hs = handshakes.find(peer->PublicKey); hs != handshakes.end() && hs->second != core::WallTime{}) {
      // A handshake made before the start proves nothing: with a start at 100 s, one that is 5 s
      // old at 103 s is placed at 98 s and ignored.
      if (PlaceHandshake(peer->PublicKey, hs->second, now) > pr.Started) alive = true;
    }
    // Direct non-stream paths also need a passing shaped probe; a missing verdict counts as not
    // passed.
    bool shaped_ok = true;
    if (pr.Kind == PromotionKind::kDirect && !direct_stream) {
      auto v = ShapedVerdicts.find(ref);
      shaped_ok = v != ShapedVerdicts.end() && v->second == ShapedProbeVerdict::kPass;
    }
    const Duration elapsed = now.Mono - pr.Started;

    if (on && alive && elapsed >= pr.StableWindow && shaped_ok) {
      out.Transitions.push_back(Transition{.Kind = TransitionKind::kPromotionStable,
                                           .Promotion = pr.Kind,
                                           .PeerRef = ref,
                                           .Endpoint = peer->Endpoints[c]});
      if (pr.Kind == PromotionKind::kRelay) RelayFallbacks.erase(ref);
      Silent[ref] = 0;
      Promotions.erase(ref);
      continue;
    }
    // With windows of 20 s and 45 s, a peer without proof waits at 19 s and fails at 20 s; with
    // proof but no shaped pass it fails at 45 s.
    const bool failed =
        !on || (!alive && elapsed >= pr.HandshakeWindow) || (alive && elapsed >= pr.StableWindow && !shaped_ok);
    if (!failed) continue;

    // The failure is recorded before the fallback is chosen, so the ranking can take it into
    // account. A candidate gone from the configuration has no index to fail.
    if (c >= 0) failEndpoint(*peer, c, now);
    // pr refers into the map, so it is copied before the erase destroys it.
    const Promotion done = pr;
    Promotions.erase(ref);
    const int f = promotionFallbackIndex(*peer, now, done);
    // Without a fallback the peer stays where it is and Changed is not set.
    if (f < 0) {
      out.Transitions.push_back(Transition{.Kind = TransitionKind::kPromotionFailed,
                                           .Promotion = done.Kind,
                                           .PeerRef = ref,
                                           .Endpoint = peer->Endpoints[cur]});
      continue;
    }
    Rotation[ref] = f;
    // The fallback gets a fresh silence window in RotateStale.
    Anchor[ref] = now.Mono;
    Silent[ref] = 0;
    if (done.Kind == PromotionKind::kRelay) RelayFallbacks[ref] = peer->Endpoints[f];
    // Another rule may already have put the peer on f, and then no rotation is counted.
    if (f != cur) CountRotation(kReasonProbationRollback, now);
    out.Transitions.push_back(Transition{.Kind = TransitionKind::kPromotionRolledBack,
                                         .Promotion = done.Kind,
                                         .PeerRef = ref,
                                         .Endpoint = peer->Endpoints[f]});
    out.Changed = true;
  }
  return out;
}

// CheckPromotions does not touch the holds, so a failed promotion has to be reported here to delay
// the next attempt.
void State::RegisterPromotionFailure(PromotionKind kind, const std::string& node_ref) {
  if (kind == PromotionKind::kRelay) {
    if (RelayHolds) RelayHolds->Failed(node_ref);
  } else if (Holds) {
    Holds->Escalated(node_ref);
  }
}

// Works over several passes: the first one records the current relay and starts a hold, a later
// one promotes to the earliest relay listed before it once hold and cool-down are over.
RotateResult State::StartRelayPromotions(const networkpolicy::WGConfig& cfg, const Now& now, Duration handshake_window,
                                         Duration stable_window) {
  RotateResult out;
  for (const auto& peer : cfg.Peers) {
    const std::string& ref = peer.NodeRef;
    if (peer.Endpoints.size() < 2 || Promotions.contains(ref)) continue;
    if (auto s = Silent.find(ref); s != Silent.end() && s->second > 0) continue;
    const int cur = CurrentIndex(peer);
    const std::string& current = peer.Endpoints[cur];
    if (!candidateRelay(peer, current)) {
      RelayFallbacks.erase(ref);
      continue;
    }
    int j = -1;
    for (int i = 0; i < cur && j < 0; ++i)
      if (candidateRelay(peer, peer.Endpoints[i])) j = i;
    if (j < 0) {
      RelayFallbacks.erase(ref);
      continue;
    }
    // A match means the hold was set for this same relay. After a move to another relay the
    // recording below starts over.
    if (auto fb = RelayFallbacks.find(ref); fb != RelayFallbacks.end() && fb->second == current) {
      if (RelayHolds && RelayHolds->Holding(ref)) continue;
      if (now.Mono < endpointState(peer, j).RetryAfter || !CanStartPromotion(&peer, j)) continue;
      Transition t = StartPromotion(&peer, j, PromotionKind::kRelay, now, handshake_window, stable_window);
      if (t.Kind != TransitionKind::kNone) {
        out.Transitions.push_back(std::move(t));
        out.Changed = true;
      }
      continue;
    }
    RelayFallbacks[ref] = current;
    if (RelayHolds) RelayHolds->Escalated(ref);
  }
  return out;
}

}  // namespace zanthera::clientpath
