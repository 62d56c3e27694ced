/*
 * Runs the path recovery part of a daemon pass: it retries an unfinished apply, handles dead
 * paths, probes, measures throughput and then looks at promotions. Decisions are kept in the
 * shared path state; a changed path raises PendingApply, and retryPendingApply later hands the
 * rotation to the applier. Throughput observations go two ways: into a bounded queue for the
 * caller to take, and into a judgement that may move the peer or rebuild its stream session.
 */
#include "cmd/zanthera/daemon/path_state.h"

#include <utility>

#include "cmd/zanthera/daemon/path_policy.h"
#include "cmd/zanthera/host/device_linux.h"
#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "device/tunnel/applier/wg_control.h"

namespace zanthera::cmd {

using clientpath::Now;
using clientpath::Transition;
using clientpath::TransitionKind;
using namespace std::chrono_literals;

namespace {

// A pace report stamped further ahead than this is not trusted as fresh: a
// control plane clock that runs ahead must not keep the write-bound flag up.
constexpr auto kPaceAheadLimit = 70s;

// Rounds to the nearest second, with ties going to the even one: 2.5 s becomes 2 s and 2.6 s
// becomes 3 s.
std::string Rounded(std::chrono::nanoseconds d) {
  return core::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// The result points into cfg->Peers, so it holds only while that list is unchanged. A missing
// configuration or an unknown reference gives null.
const networkpolicy::WGPeer* peerByRef(const networkpolicy::WGConfig* cfg, const std::string& ref) {
  if (cfg == nullptr) return nullptr;
  for (const auto& p : cfg->Peers)
    if (p.NodeRef == ref) return &p;
  return nullptr;
}

// Converts by age: a moment 5 s before now.Mono becomes now.Wall minus 5 s. Both clocks must come
// from the same reading, or the gap between them would shift the result.
core::WallTime WallOf(core::MonoTime t, const Now& now) {
  return now.Wall - std::chrono::duration_cast<core::WallTime::duration>(now.Mono - t);
}

}  // namespace

pathState newPathState() {
  pathState ps;
  // Must come before the state is built, as both hold times are taken from this policy.
  ps.policy = pathRuntimePolicy();
  ps.state = std::make_unique<clientpath::State>(clientpath::NewState(ps.policy.EscapeHold, ps.policy.RelayHold));
  return ps;
}

// A missing peer or any other class gives UNSPECIFIED, and recordThroughput drops an observation
// with that transport.
v1::Transport endpointTransport(const networkpolicy::WGPeer* peer, const std::string& candidate) {
  if (peer == nullptr) return v1::TRANSPORT_UNSPECIFIED;
  const std::string cls = peer->TransportClass(candidate);
  if (cls == "quic") return v1::TRANSPORT_WG_QUIC;
  if (cls == "stream") return v1::TRANSPORT_WG_TLS;
  return v1::TRANSPORT_UNSPECIFIED;
}

// Built anew at each call, so a change of streamFallbackSupported takes effect with the next pass.
clientrecovery::Runtime pathState::pathRecoveryRuntime() const {
  return clientrecovery::NewRuntime(policy, streamFallbackSupported.load(), clientrecovery::UserspaceHandshakeReader());
}

void pathState::recordThroughput(v1::Transport transport, const clientpath::ThroughputObservation& obs) {
  if (transport == v1::TRANSPORT_UNSPECIFIED) return;
  // A full queue gives up its oldest entry, so the newest observations survive when nobody takes
  // them for a while.
  if (pending.size() >= kMaxPendingThroughput) pending.erase(pending.begin());
  v1::ThroughputObservation m;
  m.set_downlink(obs.Dir == clientpath::Direction::kDownlink);
  m.set_rate_bytes_per_second(obs.Rate);
  m.set_bytes(obs.Bytes);
  // The cast cuts off the fraction: a window of 9.9 s is sent as 9.
  m.set_window_seconds(std::chrono::duration_cast<std::chrono::seconds>(obs.Window).count());
  m.set_transport(transport);
  // obs.Ended is a monotonic time, which means nothing on another machine, so it is sent as Unix
  // time.
  const Now now = Now::Read();
  m.set_ended_unix(core::UnixSeconds(WallOf(obs.Ended, now)));
  pending.push_back(std::move(m));
}

// Leaves the queue empty, so each observation is handed out once; a caller that fails to deliver
// them finds no copy here.
std::vector<v1::ThroughputObservation> pathState::takeThroughput() { return std::exchange(pending, {}); }

void pathState::observePace(const v1::DownlinkPaceReport* report) {
  // A missing report, or one without a positive time, leaves the earlier pace standing instead of
  // clearing it.
  if (report == nullptr || report->observed_unix() < 1) return;
  pace = clientrecovery::DownlinkPace{.WriteBound = report->write_bound(),
                                      .ObservedAt = core::FromUnixSeconds(report->observed_unix())};
}

void pathState::retryPendingApply(zantheraclient::Applier& applier, const networkpolicy::WGConfig* cfg) {
  if (!state->PendingApply || cfg == nullptr) return;
  if (auto r = clientrecovery::ApplyWithRotation(applier, *cfg, state->Rotation); !r) {
    core::Logf("retry pending path apply: {}", r.error().Message());
    return;
  }
  // Lowered only after a successful apply. After a failure, or while there is no configuration,
  // the flag stays up for the next call.
  state->PendingApply = false;
}

// Turns one observation into evidence, lets the path state decide what follows from it, and logs
// the outcome. A verdict of "not judged" or a state without a transition ends the call with no
// effect on the applier or the hook.
void pathState::judgeThroughput(zantheraclient::Applier& applier, const networkpolicy::WGPeer* peer, const Now& now,
                                const std::function<void()>& hook, const clientpath::ThroughputObservation& obs) {
  if (peer == nullptr) return;
  const std::string cls = peer->TransportClass(obs.Endpoint);
  const clientpath::Expectation e = expectations.For(cls, obs.Dir == clientpath::Direction::kDownlink, now.Mono);
  const clientpath::ThroughputEvidence ev = clientpath::JudgeThroughput(cls, now.Mono, obs, e);
  if (ev.Verdict == clientpath::ThroughputVerdict::kNotJudged) return;
  auto [changed, t] = state->RecordThroughputEvidence(peer, ev, kThroughputMovesAllowed, e, now);
  if (!t) return;
  const std::string& ref = peer->NodeRef;
  switch (t->Kind) {
    case TransitionKind::kSameClassMove:
      core::Logf(
          "level=info event=path.throughput_rotated {} carries {} B/s where {} is expected — trying {} within {} "
          "(move {} of {})",
          ref, obs.Rate, e.Floor, t->Endpoint, cls, t->Count, kThroughputMovesAllowed);
      break;
    case TransitionKind::kNoAction:
      core::Logf(
          "level=warn event=path.throughput_low {} carries {} B/s where {} is expected, and every {} endpoint it "
          "can reach is the same",
          ref, obs.Rate, e.Floor, cls);
      break;
    case TransitionKind::kStreamRefreshStarted:
      streamRefresh(applier, ref, now, *t, obs);
      // Returns without the hook: a refresh rebuilds the session on the endpoint the peer already
      // uses, so there is no new endpoint to apply.
      return;
    case TransitionKind::kStreamRefreshHeld:
      core::Logf(
          "level=warn event=path.throughput_low {} remains slow on {}; stream session refresh is held after {} "
          "attempt(s)",
          ref, t->Endpoint, t->Count);
      break;
    case TransitionKind::kStreamRefreshFailed:
      core::Logf(
          "level=warn event=path.stream_refresh_unhelpful {} remained slow on {} after stream session refresh "
          "attempt {}; keeping the dispatched endpoint under backoff",
          ref, t->Endpoint, t->Count);
      break;
    case TransitionKind::kStreamRefreshExhausted:
      core::Logf(
          "level=warn event=path.stream_refresh_exhausted {} remains slow on {} after {} bounded stream session "
          "refresh attempts; keeping the dispatched endpoint until the attempt window resets",
          ref, t->Endpoint, t->Count);
      break;
    case TransitionKind::kStreamRefreshSucceeded:
      core::Logf(
          "level=info event=path.stream_refresh_recovered {} throughput recovered after stream session refresh "
          "attempt {}; entering success cooldown",
          ref, t->Count);
      break;
    default:
      break;
  }
  // A changed rotation still has to reach the applier. The hook that tick passes in raises
  // PendingApply for that.
  if (changed && hook) hook();
}

void pathState::streamRefresh(zantheraclient::Applier& applier, const std::string& ref, const Now& now,
                              const Transition& t, const clientpath::ThroughputObservation& obs) {
  // The refresh runs inside the pass and holds it up, hence the deadline.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kStreamRefreshTimeout);
  const auto res = zantheraclient::RefreshStreamSession(ctx, applier, t.Endpoint);
  cancel();
  const auto& tr = res.refresh.transition;
  // A refresh fails when it is unsupported, when it reports an error, or when its transition does
  // not fit the request. The endpoint must be the one asked for and the generation must rise: 4 to
  // 5 counts, 5 to 5 does not.
  std::optional<core::Err> err;
  if (!res.supported) {
    err = core::Err("the active applier does not support stream session refresh");
  } else if (res.refresh.error) {
    err = res.refresh.error;
  } else if (tr.Endpoint != t.Endpoint || tr.AfterGeneration <= tr.BeforeGeneration) {
    err = core::Err(fmt::format("invalid stream session transition for {}: {} -> {} on {}", core::Quote(t.Endpoint),
                                tr.BeforeGeneration, tr.AfterGeneration, core::Quote(tr.Endpoint)));
  }
  if (err) {
    state->RecordStreamRefreshFailure(ref, now);
    core::Logf(
        "level=warn event=path.stream_refresh_failed {} kept {} after stream session refresh attempt {} failed: {}",
        ref, t.Endpoint, t.Count, err->Message());
    return;
  }
  // The match uses the endpoint identity seen with the observation, because the pending entry may
  // by now belong to another endpoint. If it does, the session is rebuilt all the same, but its
  // generation is not noted.
  if (recordStreamRefreshApplied(ref, obs.EndpointIdentity, tr.AfterGeneration)) {
    core::Logf(
        "level=info event=path.stream_refreshed {} kept {} and rebuilt carrier session generation {} -> {} after "
        "sustained throughput_low (attempt {})",
        ref, t.Endpoint, tr.BeforeGeneration, tr.AfterGeneration, t.Count);
  } else {
    core::Logf(
        "level=warn event=path.stream_refresh_unattributed {} rebuilt {} generation {} -> {} but its endpoint "
        "identity no longer matches pending recovery state",
        ref, t.Endpoint, tr.BeforeGeneration, tr.AfterGeneration);
  }
}

bool pathState::recordStreamRefreshApplied(const std::string& ref, const std::string& identity, uint64_t generation) {
  auto it = state->StreamRefreshes.find(ref);
  if (it == state->StreamRefreshes.end() || !it->second.Pending || it->second.Endpoint != identity) return false;
  // Two empty identities would pass the comparison above, so an empty one is refused here, as is
  // generation 0. The entry is then left as it was.
  if (identity.empty() || generation == 0) return false;
  it->second.SessionGeneration = generation;
  return true;
}

void pathState::tick(zantheraclient::Applier* applier, const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
                     const zantheraclient::Identity* identity, bool saw_worker_data,
                     const std::function<void()>& on_failure, const std::function<void()>& on_promotion) {
  if (applier == nullptr) return;
  clientpath::State& st = *state;
  // Both hooks hold references to the state and to the caller's callbacks, so they must not be
  // kept beyond this call. The flag goes up before the callback runs; a callback that applies at
  // once can then lower it for good.
  const clientrecovery::Hooks failure{[&st, &on_failure] {
    st.PendingApply = true;
    if (on_failure) on_failure();
  }};
  const clientrecovery::Hooks promotion{[&st, &on_promotion] {
    st.PendingApply = true;
    if (on_promotion) on_promotion();
  }};

  // Comes first so that a change left over from an earlier pass is handed to the applier before
  // new readings are judged.
  retryPendingApply(*applier, cfg);
  const Now now = Now::Read();
  const clientrecovery::PeerReader reader =
      clientrecovery::OncePeerReader([applier] { return zantheraclient::UserspacePeers(*applier); });
  const clientrecovery::Pass pass{
      .Applier = *applier, .State = st, .Config = cfg, .Document = doc, .Identity = identity};
  clientrecovery::WitnessCarriedData(pass, reader, now);
  const clientrecovery::Runtime rt = pathRecoveryRuntime();
  rt.RotateDeadPaths(pass, failure);
  // Worker data that the caller has already seen serves as proof of the path; a probe is sent only
  // without it.
  if (saw_worker_data) {
    rt.AcceptWorkerDataPathProof(pass);
  } else {
    rt.ProbeWorkerDataPath(pass, failure);
  }
  rt.ProbeShapedPath(pass, failure);

  // Positive only for a report stamped later than the local clock: 60 s ahead is accepted, 71 s
  // switches the write-bound flag off. An old report gives a negative difference and passes, with
  // its time handed on beside the flag.
  const bool pace_ahead = pace.ObservedAt - now.Wall > kPaceAheadLimit;
  const auto observed = clientrecovery::ObserveThroughput(
      pass, reader,
      [applier](const std::string& cand) { return zantheraclient::ActiveStreamSessionGeneration(*applier, cand); },
      {.WriteBound = pace.WriteBound && !pace_ahead, .ObservedAt = pace.ObservedAt}, now);
  for (const auto& [ref, list] : observed) {
    // Null for a peer that is not in the configuration; its windows are then logged but neither
    // queued nor judged.
    const networkpolicy::WGPeer* peer = peerByRef(cfg, ref);
    for (const auto& obs : list) {
      core::Logf("peer {}: {} window {} carried {} bytes at {} B/s on {}", ref, clientpath::DirectionString(obs.Dir),
                 Rounded(obs.Window), obs.Bytes, obs.Rate, obs.Endpoint);
      // Queued before the judgement, with the transport of the endpoint that carried the data
      // rather than of one a move may pick next.
      recordThroughput(endpointTransport(peer, obs.Endpoint), obs);
      judgeThroughput(*applier, peer, now, failure.front(), obs);
    }
  }

  // The clock is read again because the probes and a stream refresh may have taken time, which
  // would leave `now` behind.
  rt.CheckPromotions(pass, Now::Read(), promotion);
  rt.StartPreferredPromotions(pass, promotion);
  rt.StartRelayPromotions(pass, Now::Read(), promotion);
}

}  // namespace zanthera::cmd
