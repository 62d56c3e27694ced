// Choosing a peer's next carrier candidate and moving away from one that
// stopped working. Every move goes through one ranking
// (selectCandidateWithCooling) and one class policy (selectAfterFailure).

#include <algorithm>

#include "device/path/state.h"
#include "platform/net/addr.h"

namespace zanthera::clientpath {

namespace {

// A default time point stands for no stamp, both in LastProvenAt and in handshake marks.
constexpr core::MonoTime kZero{};

const networkpolicy::WGTLSRuntimeConfig* TLSEntry(const networkpolicy::WGPeer& peer, const std::string& cand) {
  auto it = peer.WGTLSEndpoints.find(cand);
  return it == peer.WGTLSEndpoints.end() ? nullptr : &it->second;
}

const networkpolicy::WGQUICRuntimeConfig* QUICEntry(const networkpolicy::WGPeer& peer, const std::string& cand) {
  auto it = peer.WGQUICEndpoints.find(cand);
  return it == peer.WGQUICEndpoints.end() ? nullptr : &it->second;
}

CandidateFilter ClassFilter(const networkpolicy::WGPeer& peer, std::string cls) {
  return [&peer, cls = std::move(cls)](int, const std::string& cand) { return endpointClass(peer, cand) == cls; };
}

struct Ranked {
  int index = 0;
  int tier = 0;  // 0 proven, 1 fresh, 2 failed
  EndpointState state;
  // Steps from the start of the search, not the configured position, which is index.
  int order = 0;
  bool sameHost = false;
};

// x ranks before y in the ready list.
bool Better(const Ranked& x, const Ranked& y) {
  // Tier outweighs everything else. Among proven candidates the latest proof wins, among failed
  // ones the fewest failures. Avoiding the failed host only breaks ties, so one failure on that
  // host still ranks before two elsewhere.
  if (x.tier != y.tier) return x.tier < y.tier;
  if (x.tier == 0 && x.state.LastProvenAt != y.state.LastProvenAt) return x.state.LastProvenAt > y.state.LastProvenAt;
  if (x.tier == 2 && x.state.Failures != y.state.Failures) return x.state.Failures < y.state.Failures;
  if (x.sameHost != y.sameHost) return !x.sameHost;
  return x.order < y.order;
}

}  // namespace

std::string endpointClass(const networkpolicy::WGPeer& peer, const std::string& candidate) {
  return peer.TransportClass(candidate);
}

// Usable means the configuration entry is complete, not that the path works. A quic candidate also
// needs its SalamanderPassword; classes other than quic and stream have no entry to complete.
bool candidateUsable(const networkpolicy::WGPeer& peer, const std::string& candidate) {
  const std::string cls = endpointClass(peer, candidate);
  if (cls == "quic") {
    const auto* q = QUICEntry(peer, candidate);
    return q != nullptr && !q->RouteTicket.empty() && !q->CarrierPassword.empty() && !q->SalamanderPassword.empty() &&
           !q->Server.empty() && !q->ServerName.empty();
  }
  if (cls == "stream") {
    const auto* t = TLSEntry(peer, candidate);
    return t != nullptr && !t->RouteTicket.empty() && !t->CarrierPassword.empty() && !t->Server.empty() &&
           !t->ServerName.empty();
  }
  return true;
}

// 0 covers both a missing entry and a class without expiry, so candidateFresh checks the class
// before comparing.
int64_t candidateExpiry(const networkpolicy::WGPeer& peer, const std::string& candidate) {
  const std::string cls = endpointClass(peer, candidate);
  if (cls == "quic") {
    const auto* q = QUICEntry(peer, candidate);
    return q ? q->ExpiresUnix : 0;
  }
  if (cls == "stream") {
    const auto* t = TLSEntry(peer, candidate);
    return t ? t->ExpiresUnix : 0;
  }
  return 0;
}

bool candidateFresh(const networkpolicy::WGPeer& peer, const std::string& candidate, const Now& now) {
  const std::string cls = endpointClass(peer, candidate);
  if (cls != "quic" && cls != "stream") return true;
  return core::UnixSeconds(now.Wall) < candidateExpiry(peer, candidate);
}

std::string candidateHost(const std::string& candidate) {
  std::string authority = candidate;
  if (auto a = networkpolicy::WGTLSCandidateAddress(candidate)) {
    authority = *a;
  } else if (auto q = networkpolicy::WGQUICCandidateAddress(candidate)) {
    authority = *q;
  }
  auto hp = net::SplitHostPortText(authority);
  return hp ? hp->first : "";
}

// The relay flag comes from the runtime entry, so a candidate without one is never a relay.
bool candidateRelay(const networkpolicy::WGPeer& peer, const std::string& candidate) {
  if (const auto* t = TLSEntry(peer, candidate)) return t->ViaEdge;
  if (const auto* q = QUICEntry(peer, candidate)) return q->ViaEdge;
  return false;
}

int State::CurrentIndex(const networkpolicy::WGPeer& peer) const {
  const auto n = static_cast<int64_t>(peer.Endpoints.size());
  if (n == 0) return -1;
  auto it = Rotation.find(peer.NodeRef);
  const int64_t r = it == Rotation.end() ? 0 : it->second;
  // Brings a rotation left from a longer list, or a negative one, into range: with 3 endpoints, 5
  // gives 2 and -1 gives 2.
  return static_cast<int>(((r % n) + n) % n);
}

// History is kept under the endpoint identity, so it follows an endpoint that changes position.
// Without a store or with a negative index a default state is returned.
EndpointState State::endpointState(const networkpolicy::WGPeer& peer, int index) const {
  if (!Endpoints || peer.Endpoints.empty() || index < 0) return {};
  return Endpoints->Lookup(peer.NodeRef, peer.EndpointIdentityAt(static_cast<size_t>(index)));
}

// Feeds the cool-down and failure count that the ranking reads, so callers record the failure
// before they pick the next candidate.
EndpointState State::failEndpoint(const networkpolicy::WGPeer& peer, int index, const Now& now) {
  if (!Endpoints || peer.Endpoints.empty() || index < 0) return {};
  return Endpoints->Failed(peer.NodeRef, peer.EndpointIdentityAt(static_cast<size_t>(index)), now.Mono);
}

EndpointState State::proveEndpoint(const networkpolicy::WGPeer& peer, int index, const Now& now) {
  if (!Endpoints || peer.Endpoints.empty() || index < 0) return {};
  return Endpoints->Proven(peer.NodeRef, peer.EndpointIdentityAt(static_cast<size_t>(index)), now.Mono);
}

// Sorts the filtered, usable candidates into ready, cooling and expired. A ready one always wins;
// a cooling one is used only if allow_cooling is set; an expired one is the last resort even when
// it is not. start sets who is visited first and thereby settles ties.
Selection State::selectCandidateWithCooling(const networkpolicy::WGPeer* peer, const Now& now, int start,
                                            const CandidateFilter& filter, bool allow_cooling,
                                            const std::string& avoid_host) const {
  if (peer == nullptr || peer->Endpoints.empty()) return {};
  const int n = static_cast<int>(peer->Endpoints.size());
  std::vector<Ranked> ready, cooling, stale;
  for (int i = 0; i < n; ++i) {
    // With 3 endpoints and start 2 the order is 2, 0, 1; start may be one past the end.
    const int idx = (((start + i) % n) + n) % n;
    const std::string& cand = peer->Endpoints[idx];
    if (filter && !filter(idx, cand)) continue;
    if (!candidateUsable(*peer, cand)) continue;
    Ranked r{.index = idx,
             .state = endpointState(*peer, idx),
             .order = i,
             .sameHost = !avoid_host.empty() && candidateHost(cand) == avoid_host};
    if (!candidateFresh(*peer, cand, now)) {
      stale.push_back(r);
      continue;
    }
    // A past proof keeps tier 0 even when the state also shows failures; the cool-down still
    // applies.
    r.tier = r.state.LastProvenAt != kZero ? 0 : (r.state.Failures > 0 ? 2 : 1);
    (now.Mono < r.state.RetryAfter ? cooling : ready).push_back(r);
  }
  auto pick = [&](const Ranked& r) { return Selection{r.index, peer->Endpoints[r.index]}; };
  if (!ready.empty()) return pick(*std::min_element(ready.begin(), ready.end(), Better));
  if (allow_cooling && !cooling.empty()) {
    return pick(*std::min_element(cooling.begin(), cooling.end(), [](const Ranked& x, const Ranked& y) {
      if (x.state.RetryAfter != y.state.RetryAfter) return x.state.RetryAfter < y.state.RetryAfter;
      return Better(x, y);
    }));
  }
  if (!stale.empty()) {
    // The latest expiry; min_element keeps the first visited among equals.
    return pick(*std::min_element(stale.begin(), stale.end(), [&](const Ranked& x, const Ranked& y) {
      return candidateExpiry(*peer, peer->Endpoints[x.index]) > candidateExpiry(*peer, peer->Endpoints[y.index]);
    }));
  }
  return {};
}

// Prefers a move within the failed class, then a change between quic and stream, then whatever is
// left, cooling included. The caller must have recorded the failure of f already. If nothing fits,
// f itself comes back, which callers treat as no rotation.
FailureSelection State::selectAfterFailure(const networkpolicy::WGPeer* peer, int f, const Now& now, bool allow_stream,
                                           int limit) {
  if (peer == nullptr || peer->Endpoints.empty() || f < 0 || f >= static_cast<int>(peer->Endpoints.size())) return {};
  const std::string& failed = peer->Endpoints[f];
  const std::string c = endpointClass(*peer, failed);
  ClassAttempt& attempt = ClassAttempts[peer->NodeRef];
  // Only failures in a row within one class add up; the first in another class starts again at 1.
  if (attempt.Class != c) attempt = ClassAttempt{.Class = c, .Count = 0};
  ++attempt.Count;
  // A candidate with a recorded proof does not exhaust its class, and a limit of 0 turns the rule
  // off. With limit 2, the second failure in a row makes a quic peer skip its quic siblings.
  const bool exhausted = endpointState(*peer, f).LastProvenAt == kZero && limit > 0 && attempt.Count >= limit;
  const std::string avoid = candidateHost(failed);
  const int start = f + 1;
  auto best = [&](const std::string& cls) {
    return selectCandidateWithCooling(peer, now, start, ClassFilter(*peer, cls), false, avoid);
  };

  if (c == "quic") {
    if (!exhausted) {
      if (auto s = best("quic"); s.Found() && s.Index != f) return {s.Index, s.Candidate, false};
    }
    if (allow_stream) {
      if (auto s = best("stream"); s.Found()) return {s.Index, s.Candidate, true};
    }
  } else if (c == "stream") {
    if (allow_stream) {
      if (auto s = best("stream"); s.Found() && s.Index != f) return {s.Index, s.Candidate, false};
    }
    if (auto s = best("quic"); s.Found()) return {s.Index, s.Candidate, false};
  }

  CandidateFilter any;
  // Other classes, such as udp, come straight here. An empty filter accepts every candidate, so it
  // is set only to keep streams out.
  if (!allow_stream) any = [peer](int, const std::string& cand) { return endpointClass(*peer, cand) != "stream"; };
  if (auto s = selectCandidateWithCooling(peer, now, start, any, true, avoid); s.Found()) {
    return {s.Index, s.Candidate, c != "stream" && endpointClass(*peer, s.Candidate) == "stream"};
  }
  return {f, failed, false};
}

// Caches the monotonic point per key, so one stamp keeps its place even if the wall clock steps
// later. A stamp 10 s old at monotonic 100 s is placed at 90 s.
core::MonoTime State::PlaceHandshake(const std::string& key, core::WallTime stamp, const Now& now) {
  auto& mark = HandshakeMarks[key];
  if (mark.first != stamp || mark.second == kZero) {
    // A stamp ahead of the wall clock gets age zero and lands on now, never in the future.
    const auto age = std::max(now.Wall - stamp, core::WallTime::duration::zero());
    mark = {stamp, now.Mono - std::chrono::duration_cast<Duration>(age)};
  }
  return mark.second;
}

// For each peer the silence runs from the later of its anchor and its newest evidence. Once the
// threshold is reached, the current candidate is failed, the next one chosen and the anchor reset,
// so the next one gets a full window.
RotateResult State::RotateStale(const networkpolicy::WGConfig& cfg, const Handshakes& handshakes, const Now& now,
                                Duration silence, Duration recovered_silence, bool allow_stream, int limit) {
  RotateResult out;
  for (const auto& peer : cfg.Peers) {
    const int n = static_cast<int>(peer.Endpoints.size());
    if (n == 0) continue;
    const std::string& ref = peer.NodeRef;

    // The device reports handshakes in Unix time; place them on the
    // monotonic line by their age, so a wall step cannot hide a silence.
    core::MonoTime evidence = kZero;
    if (auto hs = handshakes.find(peer.PublicKey); hs != handshakes.end() && hs->second != core::WallTime{}) {
      evidence = PlaceHandshake(peer.PublicKey, hs->second, now);
    }
    if (auto cd = Carried.find(ref); cd != Carried.end() && cd->second)
      evidence = std::max(evidence, cd->second->MovedAt());

    core::MonoTime reference = Anchor[ref];
    Duration threshold = silence;
    // Evidence older than the anchor belongs to the time before the last move and says nothing
    // about the current candidate.
    if (evidence != kZero && evidence > reference) {
      // Reported once per silent episode, because the count is cleared with it.
      if (int& s = Silent[ref]; s > 0) {
        out.Transitions.push_back(Transition{.Kind = TransitionKind::kRecovered,
                                             .PeerRef = ref,
                                             .Endpoint = peer.EndpointAt(CurrentIndex(peer)),
                                             .Count = s});
        s = 0;
        ClassAttempts.erase(ref);
      }
      reference = evidence;
      threshold = std::max(silence, recovered_silence);
    }
    if (now.Mono - reference < threshold) continue;

    const int f = CurrentIndex(peer);
    const std::string from_class = endpointClass(peer, peer.Endpoints[f]);
    failEndpoint(peer, f, now);
    const int silent = ++Silent[ref];
    Anchor[ref] = now.Mono;
    const FailureSelection sel = selectAfterFailure(&peer, f, now, allow_stream, limit);
    if (sel.Index >= 0) {
      Rotation[ref] = sel.Index;
      if (sel.Index != f) CountRotation(kReasonHandshakeStale, now);
    }
    const std::string current = peer.EndpointAt(CurrentIndex(peer));
    if (Holds) {
      const bool into_stream = from_class != "stream" && endpointClass(peer, current) == "stream";
      // Landing on a relay sets the hold too, even when the class did not change.
      if (into_stream || candidateRelay(peer, current)) Holds->Escalated(ref);
    }
    TransitionKind kind = TransitionKind::kRotated;
    if (sel.Escalated) {
      kind = TransitionKind::kEscalatedToStream;
    } else if (n == 1) {
      kind = TransitionKind::kSoleEndpointReapplied;
    } else if (silent % n == 0) {
      // With 3 endpoints this reports the 3rd, 6th and 9th silent round; the two cases above take
      // precedence.
      kind = TransitionKind::kPoolSilent;
    }
    out.Transitions.push_back(Transition{.Kind = kind,
                                         .PeerRef = ref,
                                         .Endpoint = current,
                                         .Count = silent,
                                         .PoolSize = n,
                                         .Duration = now.Mono - reference});
    out.Changed = true;
  }
  return out;
}

bool State::DataProbeSucceeded(const networkpolicy::WGPeer* peer, const Now& now) {
  if (peer == nullptr) return false;
  const std::string& ref = peer->NodeRef;
  auto pf = ProbeFailures.find(ref);
  // Read before the reset below, since the result tells the caller whether failures preceded this
  // success.
  const bool had = pf != ProbeFailures.end() && pf->second > 0;
  Anchor[ref] = now.Mono;
  Silent[ref] = 0;
  ClassAttempts.erase(ref);
  ProbeFailures[ref] = 0;
  const int f = CurrentIndex(*peer);
  proveEndpoint(*peer, f, now);
  // The proof counts for a promotion only if the peer sits on the promoted candidate and time has
  // passed since its start; CheckPromotions then reads DataProvenAt.
  if (auto p = Promotions.find(ref); p != Promotions.end() && f >= 0 &&
                                     p->second.Candidate == peer->EndpointIdentityAt(static_cast<size_t>(f)) &&
                                     now.Mono > p->second.Started) {
    p->second.DataProvenAt = now.Mono;
  }
  return had;
}

Transition State::RotateDataFailure(const std::string& node_ref, const networkpolicy::WGPeer* peer, const Now& now,
                                    bool allow_stream, int limit) {
  const int f = peer ? CurrentIndex(*peer) : -1;
  if (f >= 0) failEndpoint(*peer, f, now);
  const int silent = ++Silent[node_ref];
  Anchor[node_ref] = now.Mono;
  DataRotatedAt[node_ref] = now.Mono;
  // Without a peer or endpoint the failure is still counted and stamped, but nothing can be
  // rotated.
  if (peer == nullptr || f < 0)
    return Transition{.Kind = TransitionKind::kRotated, .PeerRef = node_ref, .Count = silent};

  const FailureSelection sel = selectAfterFailure(peer, f, now, allow_stream, limit);
  if (sel.Index >= 0) {
    Rotation[node_ref] = sel.Index;
    if (sel.Index != f) CountRotation(kReasonInbandDataFailed, now);
  }
  // Only a move from another class into stream sets the hold here; ending on a relay alone does
  // not, unlike in RotateStale.
  if (Holds && endpointClass(*peer, peer->Endpoints[f]) != "stream" &&
      endpointClass(*peer, peer->EndpointAt(CurrentIndex(*peer))) == "stream") {
    Holds->Escalated(node_ref);
  }
  return Transition{.Kind = sel.Escalated ? TransitionKind::kEscalatedToStream : TransitionKind::kRotated,
                    .PeerRef = node_ref,
                    .Endpoint = sel.Candidate,
                    .Count = silent};
}

std::optional<std::string> State::ShapedProbeCandidate(const networkpolicy::WGPeer* peer) {
  if (peer == nullptr || peer->Endpoints.empty()) return std::nullopt;
  const std::string current = peer->EndpointAt(CurrentIndex(*peer));
  if (endpointClass(*peer, current) == "stream") {
    ShapedFailures[peer->NodeRef] = 0;
    return std::nullopt;
  }
  // A silent peer is left to the rotation rules, so no probe is proposed.
  if (auto s = Silent.find(peer->NodeRef); s != Silent.end() && s->second > 0) return std::nullopt;
  return current;
}

std::pair<bool, std::optional<Transition>> State::RecordShapedProbe(const networkpolicy::WGPeer* peer,
                                                                    ShapedProbeVerdict verdict, const Now& now,
                                                                    int limit, bool allow_stream) {
  if (peer == nullptr || peer->Endpoints.empty()) return {false, std::nullopt};
  const std::string& ref = peer->NodeRef;
  // Any verdict other than kFail breaks the run, so only consecutive failures add up.
  if (verdict != ShapedProbeVerdict::kFail) {
    ShapedFailures[ref] = 0;
    return {false, std::nullopt};
  }
  // With limit 3 the first two failures only count and the third acts.
  if (++ShapedFailures[ref] < limit) return {false, std::nullopt};
  ShapedFailures[ref] = 0;
  const int f = CurrentIndex(*peer);
  failEndpoint(*peer, f, now);
  const std::string avoid = candidateHost(peer->Endpoints[f]);
  auto move = [&](const Selection& s, TransitionKind kind) {
    Rotation[ref] = s.Index;
    Anchor[ref] = now.Mono;
    CountRotation(kReasonShaped, now);
    return std::pair{true,
                     std::optional<Transition>(Transition{.Kind = kind, .PeerRef = ref, .Endpoint = s.Candidate})};
  };
  // Stream is tried first, ahead of another quic candidate, and the search starts at index 0 so
  // ties follow the configured order.
  if (allow_stream) {
    if (auto s = selectCandidateWithCooling(peer, now, 0, ClassFilter(*peer, "stream"), false, avoid); s.Found()) {
      if (Holds) Holds->Escalated(ref);
      return move(s, TransitionKind::kShapedToStream);
    }
  }
  if (endpointClass(*peer, peer->Endpoints[f]) == "quic") {
    if (auto s = selectCandidateWithCooling(peer, now, f + 1, ClassFilter(*peer, "quic"), false, avoid);
        s.Found() && s.Index != f) {
      return move(s, TransitionKind::kSameClassMove);
    }
  }
  // Nothing moved, but the failure is recorded and the run is back at 0, so limit new failures are
  // needed before the next try.
  return {false, Transition{.Kind = TransitionKind::kNoAction, .PeerRef = ref, .Endpoint = peer->Endpoints[f]}};
}

}  // namespace zanthera::clientpath
