// Acting on throughput verdicts: moves within the class, then rebuilds of a
// stream carrier's session.
//
//   idle --2nd slow verdict--> pending --pass on new generation--> succeeded (cooldown 3600 s)
//                                  |
//                                  +--slow on new generation / rebuild failed--> back-off, Consecutive 2
//   three rebuilds in one 2-hour window: exhausted until the window is 2 hours old.

#include <algorithm>

#include "device/path/state.h"

namespace zanthera::clientpath {

namespace {

using namespace std::chrono_literals;

// Closes a pending rebuild as failed and sets the back-off. Attempts must already include the
// failed one, because the wait is derived from it.
void StreamRefreshFailed(StreamRefresh& r, const Now& now) {
  r.Pending = false;
  // A known new generation becomes the one under judgement, so further slow verdicts on it
  // continue the streak and do not start another.
  if (r.SessionGeneration != 0) r.EvidenceGeneration = r.SessionGeneration;
  r.SessionGeneration = 0;
  // Skips the step where a first slow verdict is merely noted: the next one on this generation
  // makes 3 and goes straight to the back-off check.
  r.Consecutive = 2;
  Duration b = 300s;
  // Attempts 1, 2 and 3 give 300, 600 and 1200 s; from attempt 5 the doubling reaches 4800 s and
  // the cap below cuts it to 3600 s.
  for (int i = 1; i < r.Attempts && b < 3600s; ++i) b *= 2;
  b = std::min<Duration>(b, 3600s);
  r.RetryAfter = core::Later(now.Mono, b);
}

}  // namespace

// Turns one verdict into at most one action. A slow verdict first tries another candidate of the
// same class while moves remain; a rebuild is considered for stream after that. The boolean tells
// whether there is something to apply.
std::pair<bool, std::optional<Transition>> State::RecordThroughputEvidence(const networkpolicy::WGPeer* peer,
                                                                           const ThroughputEvidence& evidence,
                                                                           int moves_allowed, const Expectation&,
                                                                           const Now& now) {
  if (peer == nullptr || peer->Endpoints.empty()) return {false, std::nullopt};
  const int f = CurrentIndex(*peer);
  const std::string cls = endpointClass(*peer, peer->Endpoints[f]);
  if (cls.empty()) return {false, std::nullopt};
  const std::string& ref = peer->NodeRef;
  switch (evidence.Verdict) {
    case ThroughputVerdict::kPass:
      return {false, recordThroughputPass(ref, peer->EndpointIdentityAt(static_cast<size_t>(f)), evidence, now)};
    case ThroughputVerdict::kSlow: {
      if (ThroughputMoves[ref] < moves_allowed) {
        auto filter = [&](int, const std::string& c) { return endpointClass(*peer, c) == cls; };
        Selection s = selectCandidateWithCooling(peer, now, f + 1, filter, false, "");
        // The filter also admits the current candidate, and selecting that would be no move.
        if (s.Found() && s.Index != f) {
          failEndpoint(*peer, f, now);
          Rotation[ref] = s.Index;
          Anchor[ref] = now.Mono;
          const int moves = ++ThroughputMoves[ref];
          // The refresh record describes the endpoint just left, so its attempts and back-off must
          // not follow the peer.
          StreamRefreshes.erase(ref);
          CountRotation(kReasonShaped, now);
          return {true,
                  Transition{
                      .Kind = TransitionKind::kSameClassMove, .PeerRef = ref, .Endpoint = s.Candidate, .Count = moves}};
        }
      }
      if (cls == "stream") return recordSlowStream(*peer, f, evidence, now);
      return {false, Transition{.Kind = TransitionKind::kNoAction, .PeerRef = ref, .Endpoint = peer->Endpoints[f]}};
    }
    case ThroughputVerdict::kNotJudged:
      break;
  }
  return {false, std::nullopt};
}

// Handles a slow verdict on a stream endpoint by resolving a pending rebuild, counting the streak,
// or starting a rebuild when no wait or limit forbids it.
std::pair<bool, std::optional<Transition>> State::recordSlowStream(const networkpolicy::WGPeer& peer, int f,
                                                                   const ThroughputEvidence& ev, const Now& now) {
  const std::string& ref = peer.NodeRef;
  const std::string id = peer.EndpointIdentityAt(static_cast<size_t>(f));
  const std::string& cand = peer.Endpoints[f];
  if (!ev.EndpointIdentity.empty() && ev.EndpointIdentity != id) return {false, std::nullopt};
  const uint64_t g = ev.SessionGeneration;
  StreamRefresh r;
  // Works on a copy that result() writes back; the bare returns leave the stored record as it was.
  // A record for another endpoint is replaced by a new one.
  if (auto it = StreamRefreshes.find(ref); it != StreamRefreshes.end() && it->second.Endpoint == id) {
    r = it->second;
  } else {
    r.Endpoint = id;
    r.EvidenceGeneration = g;
  }
  auto result = [&](bool changed, TransitionKind kind, int count) {
    StreamRefreshes[ref] = r;
    return std::pair{
        changed, std::optional<Transition>(Transition{.Kind = kind, .PeerRef = ref, .Endpoint = cand, .Count = count})};
  };
  if (r.Pending) {
    // With the new generation still at 0, or evidence from an older session, the verdict says
    // nothing about the rebuild.
    if (r.SessionGeneration == 0 || g < r.SessionGeneration) return {false, std::nullopt};
    if (g == r.SessionGeneration) {
      r.EvidenceGeneration = g;
      StreamRefreshFailed(r, now);
      return result(false, TransitionKind::kStreamRefreshFailed, r.Attempts);
    }
    // The session has been replaced again since the rebuild, so the rebuild is closed without
    // back-off and this verdict counts as the first on the newer generation.
    r.Pending = false;
    r.SessionGeneration = 0;
    r.EvidenceGeneration = g;
    r.Consecutive = 0;
  }
  // A streak is valid within one session generation only.
  if (g != r.EvidenceGeneration) {
    r.EvidenceGeneration = g;
    r.Consecutive = 0;
  }
  // The window runs from its first rebuild and later ones do not extend it. The cooldown after a
  // success is left in force.
  if (r.WindowStarted != core::MonoTime{} && now.Mono - r.WindowStarted >= kRefreshWindow) {
    r.WindowStarted = {};
    r.Attempts = 0;
    r.RetryAfter = {};
  }
  if (++r.Consecutive == 1) return result(false, TransitionKind::kNoAction, 1);
  // The streak keeps growing while held, so the first slow verdict after the wait can start a
  // rebuild. Being checked before the limit, a third failure reads as held for 1200 s and then as
  // exhausted.
  if (now.Mono < r.CooldownUntil || now.Mono < r.RetryAfter) {
    return result(false, TransitionKind::kStreamRefreshHeld, r.Attempts);
  }
  if (r.Attempts >= kRefreshMaxAttempts) return result(false, TransitionKind::kStreamRefreshExhausted, r.Attempts);
  if (r.WindowStarted == core::MonoTime{}) r.WindowStarted = now.Mono;
  ++r.Attempts;
  r.Pending = true;
  // Zero marks the rebuilt session's generation as not yet known.
  r.SessionGeneration = 0;
  return result(true, TransitionKind::kStreamRefreshStarted, r.Attempts);
}

// A pass settles a pending rebuild when it comes from the rebuilt session, and otherwise at most
// ends a slow streak.
std::optional<Transition> State::recordThroughputPass(const std::string& ref, const std::string& i,
                                                      const ThroughputEvidence& ev, const Now& now) {
  auto it = StreamRefreshes.find(ref);
  if (it == StreamRefreshes.end()) return std::nullopt;
  StreamRefresh& r = it->second;
  const uint64_t g = ev.SessionGeneration;
  const std::string& e = ev.EndpointIdentity;
  if (r.Pending && r.SessionGeneration != 0 && e == r.Endpoint && e == i) {
    // A pass on a later session does not credit the rebuild: there is no cooldown, and the
    // attempts still count.
    if (r.SessionGeneration < g) {
      r.Pending = false;
      r.SessionGeneration = 0;
      r.EvidenceGeneration = g;
      r.Consecutive = 0;
      return std::nullopt;
    }
    if (r.SessionGeneration == g) {
      // Saved before the reset below so that the transition can report how many attempts it took.
      const int attempts = r.Attempts;
      r.Consecutive = 0;
      r.Pending = false;
      r.SessionGeneration = 0;
      r.Attempts = 0;
      r.WindowStarted = {};
      r.RetryAfter = {};
      r.EvidenceGeneration = g;
      r.CooldownUntil = core::Later(now.Mono, kRefreshCooldown);
      return Transition{.Kind = TransitionKind::kStreamRefreshSucceeded, .PeerRef = ref, .Count = attempts};
    }
    return std::nullopt;
  }
  // Evidence without an identity is accepted here, but not for a pending rebuild, where it must
  // name the endpoint. Attempts and back-off survive this pass.
  if (!r.Pending && (e.empty() || e == i) && r.Endpoint == i) {
    r.EvidenceGeneration = g;
    r.Consecutive = 0;
  }
  return std::nullopt;
}

// Handles a rebuild that failed outright. Requiring Pending means a repeated report neither
// lengthens the back-off nor yields a second transition.
std::optional<Transition> State::RecordStreamRefreshFailure(const std::string& ref, const Now& now) {
  auto it = StreamRefreshes.find(ref);
  if (it == StreamRefreshes.end() || !it->second.Pending) return std::nullopt;
  StreamRefreshFailed(it->second, now);
  return Transition{.Kind = TransitionKind::kStreamRefreshFailed, .PeerRef = ref, .Count = it->second.Attempts};
}

}  // namespace zanthera::clientpath
