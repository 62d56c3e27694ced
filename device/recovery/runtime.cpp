/*
 * Carries out the path-recovery steps of a pass: it gathers evidence such as handshakes, probe
 * answers and byte counters, lets the clientpath State decide, and applies the chosen endpoints to
 * the tunnel. Decisions are kept as per-peer counters in the Rotation map, which
 * ConfigWithRotation turns into concrete endpoints. Several steps lend part of the State to their
 * decision through OnPartialState and must apply only after it has returned. The Runtime methods
 * are const; what they change is reached through the Pass. A failed apply is logged and the new
 * rotation stays recorded.
 */
#include "device/recovery/runtime.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/base64.h"
#include "core/format.h"
#include "core/ip.h"
#include "core/log.h"
#include "device/networkpolicy/rules.h"
#include "device/tunnel/applier/hedged_prepare.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/control/identity.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrecovery {

using clientpath::Now;
using clientpath::ShapedProbeVerdict;
using clientpath::State;
using clientpath::Transition;
using clientpath::TransitionKind;
using namespace std::chrono_literals;

namespace {

constexpr auto kDataProbeTimeout = 3s;
constexpr auto kUDPProbeTimeout = 2s;
constexpr auto kPreflightTimeout = 12s;
constexpr auto kHedgeDelay = 350ms;
// Matches the promotion preflight, which collects at most two candidates: the preferred one and
// one of the other carrier class.
constexpr int kHedgeParallel = 2;
// A failed egress dial is ignored while the peer's last recorded delivery is younger than this.
constexpr auto kCarriedRecently = 60s;
constexpr uint64_t kCarriedThreshold = 4096;
constexpr auto kPaceFreshness = 70s;
// The upper bound of the full-size probe; shapedProbeLen lowers it for a QUIC candidate with a
// smaller known MTU.
constexpr size_t kShapedProbeLen = 1452;

// The maps of the daemon's State that each step hands to its clientpath
// operations, beside the shared Holds, Endpoints and Transitions. Every
// other part is absent for the operation.
constexpr auto kDeadPathParts = std::tuple(&State::Rotation, &State::Anchor, &State::Silent, &State::ClassAttempts,
                                           &State::Carried, &State::HandshakeMarks);
// Carried and DataRotatedAt are here because the probe step reads them itself to hold back a
// rotation, besides what the State operations use.
constexpr auto kDataProbeParts =
    std::tuple(&State::Rotation, &State::Anchor, &State::Silent, &State::ProbeFailures, &State::Promotions,
               &State::Carried, &State::DataRotatedAt, &State::HandshakeMarks);
constexpr auto kDataProofParts =
    std::tuple(&State::Rotation, &State::Anchor, &State::Silent, &State::ProbeFailures, &State::Promotions);
// Inband and ShapedVerdicts are left out on purpose of the swap: the function from ShapedProbeFor
// writes them straight into the daemon's State while this step runs, so moving them away would
// make it work on empty maps.
constexpr auto kShapedParts = std::tuple(&State::Rotation, &State::Anchor, &State::Silent, &State::ShapedFailures);

// Runs `op` on a State made of `parts` of `whole`: each listed map is moved
// in for the call and back afterwards (also when `op` throws), so the
// operation works on the daemon's maps in place, while what it writes into
// any other part is dropped with the partial State.
template <class Parts, class Op>
decltype(auto) OnPartialState(State& whole, const Parts& parts, Op&& op) {
  // While the operation runs, the listed maps of the whole State are the empty ones of this
  // object. The operation must therefore use its own argument and not reach for the same maps
  // through the Pass.
  State partial;
  partial.Holds = whole.Holds;
  partial.Endpoints = whole.Endpoints;
  partial.Transitions = whole.Transitions;
  // Swapping is its own inverse, so the same function lends the maps and returns them.
  auto exchange = [&] { std::apply([&](auto... m) { (std::swap(partial.*m, whole.*m), ...); }, parts); };
  exchange();
  struct Restore {
    decltype(exchange)& back;
    ~Restore() { back(); }
  } restore{exchange};
  // The result is built before the maps are swapped back and before the partial State is
  // destroyed, so an operation must return values, not references or pointers into its State.
  return op(partial);
}

// Only the first hook is called; an empty list or an empty function means there is nothing to run.
void callBeforePathApply(const Hooks& hooks) {
  if (!hooks.empty() && hooks.front()) hooks.front()();
}

// A missing reader is an error rather than an empty map, because an empty map would read as peers
// that have no handshake. Callers differ on failure: the dead-path and promotion checks stop,
// while the data-path probe carries on without this evidence.
core::Result<clientpath::Handshakes> readHandshakes(const Runtime& rt, zantheraclient::Applier& applier) {
  if (!rt.ReadHandshakes) return core::Fail("peer handshake reader is unavailable");
  return rt.ReadHandshakes(applier);
}

void applyPromotionRotation(zantheraclient::Applier& applier, const networkpolicy::WGConfig& cfg,
                            const RotationMap& rotation, std::string_view label, const Hooks& hooks) {
  // The hook has to run before the tunnel changes, and it runs even if the apply then fails.
  callBeforePathApply(hooks);
  if (auto r = ApplyWithRotation(applier, cfg, rotation); !r)
    core::Logf("apply after {}: {}", label, r.error().Message());
}

int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string shapedProbeVerdictName(ShapedProbeVerdict v) {
  switch (v) {
    case ShapedProbeVerdict::kPass:
      return "shaped_pass";
    case ShapedProbeVerdict::kFail:
      return "shaped_fail";
    default:
      return "shaped_unknown_no_inband";
  }
}

std::string JoinHostPort(const core::IPAddr& a, uint16_t port) {
  return a.Is6() ? fmt::format("[{}]:{}", a.String(), port) : fmt::format("{}:{}", a.String(), port);
}

// The first peer in configuration order wins when allowed ranges overlap. The result points into
// the configuration and is valid only as long as that is.
const networkpolicy::WGPeer* PeerForAddress(const networkpolicy::WGConfig& cfg, const core::IPAddr& a) {
  for (const auto& p : cfg.Peers)
    for (const auto& pre : p.AllowedIPs)
      if (pre.Contains(a)) return &p;
  return nullptr;
}

// Statistics by raw public key.
std::map<std::vector<uint8_t>, const zantheraclient::PeerStat*> IndexStats(
    const std::vector<zantheraclient::PeerStat>& stats) {
  // The map holds pointers into the given vector, so callers must keep the vector alive and
  // unchanged while they use it. If a key occurs twice, the first entry is kept.
  std::map<std::vector<uint8_t>, const zantheraclient::PeerStat*> by_key;
  for (const auto& s : stats) by_key.emplace(s.PublicKey, &s);
  return by_key;
}

}  // namespace

core::Seam<bool(const std::string&, std::chrono::nanoseconds)> DialTCPProbe{
    [](const std::string& address, std::chrono::nanoseconds timeout) { return detail::dialTCP(address, timeout); }};

// A default ObservedAt means no pace was ever observed and is not fresh. The limit is inclusive:
// an age of exactly 70 s still counts.
bool DownlinkPace::Fresh(core::WallTime now) const {
  return ObservedAt != core::WallTime{} && now - ObservedAt <= kPaceFreshness;
}

HandshakeReader UserspaceHandshakeReader() {
  return [](zantheraclient::Applier& applier) -> core::Result<clientpath::Handshakes> {
    auto hs = zantheraclient::UserspacePeerHandshakes(applier);
    if (!hs) return std::unexpected(hs.error());
    return clientpath::Handshakes(hs->begin(), hs->end());
  };
}

Runtime NewRuntime(clientpath::RuntimePolicy policy, bool allow_stream, HandshakeReader reader) {
  Runtime rt;
  rt.Policy = std::move(policy);
  rt.AllowStream = allow_stream;
  rt.ReadHandshakes = std::move(reader);
  return rt;
}

// ---- applying ----

networkpolicy::WGConfig ConfigWithRotation(const networkpolicy::WGConfig& cfg, const RotationMap& rotation) {
  // Works on a copy, so the caller's configuration keeps its own Endpoint values and the full
  // candidate pool for later rotations.
  networkpolicy::WGConfig out = cfg;
  for (auto& p : out.Peers) {
    // Without candidates there is nothing to choose, and the modulo below would divide by zero.
    if (p.Endpoints.empty()) continue;
    // A peer that has no entry in the rotation map uses its first candidate.
    int64_t counter = 0;
    if (auto r = rotation.find(p.NodeRef); r != rotation.end()) counter = r->second;
    const auto n = static_cast<int64_t>(p.Endpoints.size());
    // A negative counter still selects a candidate rather than wrapping
    // through size_t.
    const int64_t index = ((counter % n) + n) % n;
    std::string candidate = p.EndpointAt(static_cast<size_t>(index));
    // An empty candidate leaves the Endpoint that the configuration came with.
    if (!candidate.empty()) p.Endpoint = std::move(candidate);
  }
  return out;
}

core::Result<void> ApplyWithRotation(zantheraclient::Applier& applier, const networkpolicy::WGConfig& cfg,
                                     const RotationMap& rotation) {
  return applier.Apply(ConfigWithRotation(cfg, rotation));
}

// ---- dead paths ----

void Runtime::RotateDeadPaths(const Pass& pass, const Hooks& hooks) const {
  // Checked before the handshakes are read, so a pass without a configuration does not touch the
  // applier.
  if (pass.Config == nullptr) return;
  auto hs = readHandshakes(*this, pass.Applier);
  if (!hs) {
    core::Logf("read handshakes: {}", hs.error().Message());
    return;
  }
  RotateDeadPathsAt(pass, *hs, hooks);
}

// Separate from RotateDeadPaths so that a caller can supply handshakes it already has. The State
// does the choosing; this method logs each transition and applies the configuration once, however
// many peers moved.
void Runtime::RotateDeadPathsAt(const Pass& pass, const clientpath::Handshakes& handshakes, const Hooks& hooks) const {
  const networkpolicy::WGConfig* cfg = pass.Config;
  if (cfg == nullptr) return;
  const Now now = Now::Read();
  bool changed = false;
  {
    auto res = OnPartialState(pass.State, kDeadPathParts, [&](State& st) {
      return st.RotateStale(*cfg, handshakes, now, Policy.SilenceThreshold, Policy.RecoveredSilenceThreshold,
                            AllowStream, Policy.ClassAttemptLimit);
    });
    changed = res.Changed;
    for (const auto& t : res.Transitions) {
      const int64_t secs = Seconds(t.Duration);
      switch (t.Kind) {
        case TransitionKind::kRecovered:
          core::Logf("peer {} recovered on {} after {} rotation(s)", t.PeerRef, t.Endpoint, t.Count);
          break;
        case TransitionKind::kRotated:
          core::Logf("peer {} silent for {}s: rotating endpoint to {}", t.PeerRef, secs, t.Endpoint);
          break;
        case TransitionKind::kEscalatedToStream:
          core::Logf("peer {} silent for {}s — {} dead paths in a row, escalating to the WG_TLS fallback {}", t.PeerRef,
                     secs, t.Count, t.Endpoint);
          break;
        case TransitionKind::kSoleEndpointReapplied:
          core::Logf("peer {} silent for {}s: re-applying its only endpoint {} (re-resolves and re-converges)",
                     t.PeerRef, secs, t.Endpoint);
          break;
        case TransitionKind::kPoolSilent:
          // The time shown is an estimate, the rotation count times the silence threshold: with a
          // threshold of 180 s, five rotations print as about 15 minutes.
          core::Logf(
              "peer {}: all {} endpoint candidates silent ({} rotations, ~{}): likely the worker is down, this "
              "machine is offline, or the path is blocked wholesale; still retrying the pool",
              t.PeerRef, t.PoolSize, t.Count,
              core::FormatDuration(std::chrono::round<std::chrono::minutes>(t.Count * Policy.SilenceThreshold)));
          break;
        default:
          break;
      }
    }
  }
  if (!changed) return;
  // From here on the daemon's own Rotation map holds the new counters again. During the operation
  // above it was swapped out and empty, and an apply there would have put the peers back on their
  // first candidates.
  callBeforePathApply(hooks);
  if (auto r = ApplyWithRotation(pass.Applier, *cfg, pass.State.Rotation); !r)
    core::Logf("apply after rotation: {}", r.error().Message());
}

// ---- the Worker's data path ----

namespace detail {

// The identity's WorkerID selects the egress address in the document, but the peer is then found
// by which allowed range contains that address. The returned NodeRef is thus the configured peer
// that carries the traffic. None is returned if any link of this chain is missing.
std::optional<EgressPeer> workerEgressPeer(const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
                                           const zantheraclient::Identity* identity) {
  if (doc == nullptr || cfg == nullptr || identity == nullptr) return std::nullopt;
  auto egress = networkpolicy::WorkerEgressFor(*doc, identity->WorkerID);
  if (!egress) return std::nullopt;
  const networkpolicy::WGPeer* p = PeerForAddress(*cfg, egress->Addr);
  if (p == nullptr) return std::nullopt;
  return EgressPeer{JoinHostPort(egress->Addr, egress->Port), p->NodeRef};
}

// Collects a probe address for the document's other peers. The entry whose node_ref is the
// identity's WorkerID is left out, so a shaped probe for that reference ends as unknown.
std::map<std::string, std::string> workerEgressPeers(const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
                                                     const zantheraclient::Identity* identity) {
  std::map<std::string, std::string> out;
  if (doc == nullptr || cfg == nullptr || identity == nullptr) return out;
  for (const auto& m : doc->peers()) {
    // The range check must come before the cast to 16 bits below, which would otherwise turn 65537
    // into port 1.
    if (m.node_ref() == identity->WorkerID || m.egress_socks_port() == 0 || m.egress_socks_port() > 65535) continue;
    auto a = core::IPAddr::Parse(m.overlay_ip());
    if (!a) continue;
    for (const auto& p : cfg->Peers) {
      if (p.NodeRef != m.node_ref()) continue;
      // The address must lie in the allowed range of the peer with the same reference; otherwise a
      // probe would test another peer's path, or none.
      const bool carries = std::any_of(p.AllowedIPs.begin(), p.AllowedIPs.end(),
                                       [&](const core::IPPrefix& pre) { return pre.Contains(*a); });
      if (carries) {
        out[m.node_ref()] = JoinHostPort(*a, static_cast<uint16_t>(m.egress_socks_port()));
        break;
      }
    }
  }
  return out;
}

// Picks the payload size that counts as full size for a candidate. Every lookup that fails falls
// back to 1452.
size_t shapedProbeLen(const networkpolicy::WGConfig* cfg, const std::string& node_ref, const std::string& candidate) {
  if (!candidate.starts_with("quic://")) return kShapedProbeLen;
  const networkpolicy::WGPeer* p = findPeer(cfg, node_ref);
  if (p == nullptr) return kShapedProbeLen;
  auto q = p->WGQUICEndpoints.find(candidate);
  if (q == p->WGQUICEndpoints.end()) return kShapedProbeLen;
  // An EffectiveMTU of 1300 gives a probe of 1300, while 0 or anything from 1452 up gives 1452.
  // Probing above the route's own limit would fail for a reason other than shaping.
  if (q->second.EffectiveMTU >= 1 && q->second.EffectiveMTU < kShapedProbeLen) return q->second.EffectiveMTU;
  return kShapedProbeLen;
}

// Stores the newest verdict and logs only when availability changes. The sequence unknown,
// unknown, pass, fail writes two lines: one at the first unknown and one at the pass. A first
// verdict that is already pass or fail writes none.
void recordShapedProbeVerdict(const std::string& node_ref, VerdictMap* verdicts, ShapedProbeVerdict v) {
  if (verdicts == nullptr) return;
  auto prev = verdicts->find(node_ref);
  const bool present = prev != verdicts->end();
  // Copied before the assignment below, which overwrites the very entry that prev points to.
  const ShapedProbeVerdict before = present ? prev->second : ShapedProbeVerdict::kUnknown;
  (*verdicts)[node_ref] = v;
  if (v == ShapedProbeVerdict::kUnknown && (!present || before != ShapedProbeVerdict::kUnknown)) {
    core::Logf(
        "peer {}: shaped probe unavailable for active QUIC route — verdict=shaped_unknown_no_inband; not counting a "
        "path failure",
        node_ref);
  } else if (present && before == ShapedProbeVerdict::kUnknown && v != ShapedProbeVerdict::kUnknown) {
    core::Logf("peer {}: shaped probe evidence resumed (verdict={})", node_ref, shapedProbeVerdictName(v));
  }
}

// A default time stands for no recorded delivery; without this check its distance from now would
// be printed as a meaningless age.
std::string carriedNote(core::MonoTime moved_at, core::MonoTime now) {
  if (moved_at == core::MonoTime{}) return "no delivery ever recorded on this path";
  return fmt::format("last delivery {} ago",
                     core::FormatDuration(std::chrono::round<std::chrono::seconds>(now - moved_at)));
}

const networkpolicy::WGPeer* findPeer(const networkpolicy::WGConfig* cfg, const std::string& node_ref) {
  if (cfg == nullptr) return nullptr;
  for (const auto& p : cfg->Peers)
    if (p.NodeRef == node_ref) return &p;
  return nullptr;
}

core::Result<std::vector<uint8_t>> wgKeyBytes(std::string_view key) {
  // Standard base64 only: the URL-safe alphabet is not a WireGuard key.
  if (key.find_first_of("-_") != std::string_view::npos) return core::Fail("invalid WireGuard key encoding");
  // The raw bytes are needed because IndexStats keys its entries by raw public key, not by text.
  auto raw = core::Base64Decode(key);
  if (!raw || raw->empty()) return core::Fail("invalid WireGuard key encoding");
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

}  // namespace detail

// An empty string stands for no Worker peer, so callers must check it before using it as a
// reference.
std::string WorkerPeerRef(const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
                          const zantheraclient::Identity* identity) {
  auto e = detail::workerEgressPeer(doc, cfg, identity);
  return e ? e->NodeRef : std::string();
}

// Dials the Worker's egress through the tunnel and moves the peer to another endpoint after
// repeated misses. A miss leads to a rotation only if nothing was delivered recently, the failure
// limit is reached, the handshake is not itself stale and the last data rotation is long enough
// ago. The checks that cost least come first; the handshakes are read only once the limit is
// reached.
void Runtime::ProbeWorkerDataPath(const Pass& pass, const Hooks& hooks) const {
  const networkpolicy::WGConfig* cfg = pass.Config;
  if (pass.Document == nullptr || cfg == nullptr) return;
  auto egress = detail::workerEgressPeer(pass.Document, cfg, pass.Identity);
  if (!egress) return;
  const std::string& ref = egress->NodeRef;
  // These two are declared outside the operation because the log line after it reports the age of
  // the last delivery.
  core::MonoTime moved_at{};
  Now now;
  // The rotation, when the probe decided one.
  const std::optional<Transition> rotated =
      OnPartialState(pass.State, kDataProbeParts, [&](State& st) -> std::optional<Transition> {
        // Read before the dial, which may block for its whole timeout, so the ages below refer to
        // the start of the probe.
        now = Now::Read();
        const networkpolicy::WGPeer* peer = detail::findPeer(cfg, ref);

        if (DialTCPProbe(egress->Address, kDataProbeTimeout)) {
          if (st.DataProbeSucceeded(peer, now))
            core::Logf("peer {}: data path recovered (egress {} answers)", ref, egress->Address);
          return std::nullopt;
        }
        // A recent delivery means this miss is not counted, but earlier misses stay counted. The
        // entry can exist with a null pointer, hence the second test.
        if (auto c = st.Carried.find(ref); c != st.Carried.end() && c->second) moved_at = c->second->MovedAt();
        // Data moved through the peer a moment ago: one failed connection is
        // not a dead path.
        if (moved_at != core::MonoTime{} && now.Mono - moved_at < kCarriedRecently) return std::nullopt;

        // DataProbeMissed
        if (++st.ProbeFailures[ref] < Policy.DataProbeFailureLimit) return std::nullopt;
        // With a limit of 3, misses one and two return above and the third arrives here. The count
        // is cleared before the remaining checks, so if one of them blocks the rotation, three new
        // misses are needed for another try.
        st.ProbeFailures[ref] = 0;

        auto hs = readHandshakes(*this, pass.Applier);
        // This check needs both a reading and a known peer. If the handshakes cannot be read, the
        // rotation is still allowed on the probe's evidence alone; if they were read but lack this
        // peer, it is not.
        if (hs && peer != nullptr) {
          auto h = hs->find(peer->PublicKey);
          if (h == hs->end()) return std::nullopt;
          // Silent peers belong to the dead-path rotation.
          if (now.Mono - st.PlaceHandshake(peer->PublicKey, h->second, now) >= Policy.SilenceThreshold)
            return std::nullopt;
        }
        // Gives the endpoint chosen last time one silence threshold to prove itself before the
        // data probe may replace it.
        if (auto d = st.DataRotatedAt.find(ref); d != st.DataRotatedAt.end() && d->second != core::MonoTime{} &&
                                                 now.Mono - d->second < Policy.SilenceThreshold)
          return std::nullopt;
        return st.RotateDataFailure(ref, peer, now, AllowStream, Policy.ClassAttemptLimit);
      });
  if (!rotated) return;
  const Transition& t = *rotated;
  // An escalation logs this line in addition to the general one below, which names the new
  // endpoint.
  if (t.Kind == TransitionKind::kEscalatedToStream)
    core::Logf("peer {}: {} dead paths in a row — escalating to the WG_TLS fallback", ref, t.Count);
  core::Logf(
      "peer {}: handshakes are fresh but the data path is dead (egress {} missed {} probes, {}) — rotating endpoint "
      "to {}; a router mishandling long-lived UDP flows is the usual cause",
      ref, egress->Address, Policy.DataProbeFailureLimit, detail::carriedNote(moved_at, now.Mono), t.Endpoint);
  callBeforePathApply(hooks);
  if (auto r = ApplyWithRotation(pass.Applier, *cfg, pass.State.Rotation); !r)
    core::Logf("apply after data-path rotation: {}", r.error().Message());
}

// Records a success that was seen elsewhere, without dialing. It reports to the same
// DataProbeSucceeded as the probe and never applies a configuration itself.
void Runtime::AcceptWorkerDataPathProof(const Pass& pass) const {
  if (pass.Document == nullptr || pass.Config == nullptr) return;
  auto egress = detail::workerEgressPeer(pass.Document, pass.Config, pass.Identity);
  if (!egress) return;
  const bool recovered = OnPartialState(pass.State, kDataProofParts, [&](State& st) {
    return st.DataProbeSucceeded(detail::findPeer(pass.Config, egress->NodeRef), Now::Read());
  });
  if (recovered) core::Logf("peer {}: data path recovered (local proxy completed a Worker request)", egress->NodeRef);
}

// ---- shaped paths ----

ShapedProbeFunc ShapedProbeFor(const Pass& pass, UDPProbeFunc udp_probe) {
  // The returned function keeps plain pointers to the configuration and to two maps of the State,
  // so both must outlive it. The addresses are copied in, so the document and the identity need
  // not.
  const networkpolicy::WGConfig* cfg = pass.Config;
  InbandMap* inband = &pass.State.Inband;
  VerdictMap* verdicts = &pass.State.ShapedVerdicts;
  auto egress = detail::workerEgressPeers(pass.Document, cfg, pass.Identity);
  return [cfg, inband, verdicts, udp_probe = std::move(udp_probe), egress = std::move(egress)](
             const std::string& ref, const std::string& candidate) {
    const size_t size = detail::shapedProbeLen(cfg, ref, candidate);
    auto e = egress.find(ref);
    if (e != egress.end() && inband != nullptr) {
      // Creates the entry as false on first contact. Nothing in this function sets it back, so
      // after one answer the small probe is not repeated for this peer.
      bool& in = (*inband)[ref];
      if (!in) {
        // A small probe has to be answered first. Until then silence proves nothing about packet
        // size, and the verdict is unknown rather than a failure.
        if (udp_probe(e->second, 0, kUDPProbeTimeout)) {
          in = true;
          core::Logf("peer {}: worker answers in-band probes at {} — shaped-path detection now rides the live flow",
                     ref, e->second);
        }
      }
      // Reached in the same call that got the first answer, so one call may wait for two probes in
      // turn.
      if (in) {
        const ShapedProbeVerdict v =
            udp_probe(e->second, size, kUDPProbeTimeout) ? ShapedProbeVerdict::kPass : ShapedProbeVerdict::kFail;
        detail::recordShapedProbeVerdict(ref, verdicts, v);
        return v;
      }
    }
    // No egress address or no answer yet: recorded as unknown, which the log text describes as not
    // counting against the path.
    detail::recordShapedProbeVerdict(ref, verdicts, ShapedProbeVerdict::kUnknown);
    return ShapedProbeVerdict::kUnknown;
  };
}

void Runtime::ProbeShapedPath(const Pass& pass, const Hooks& hooks) const {
  if (pass.Config == nullptr) return;
  ProbeShapedPathAt(pass, ShapedProbeFor(pass, zantheraclient::ProbeUDPEndpoint), hooks);
}

// Takes the probe as a parameter, so the decisions can be run with any source of verdicts. An
// empty function ends the step before the State is touched.
void Runtime::ProbeShapedPathAt(const Pass& pass, const ShapedProbeFunc& probe, const Hooks& hooks) const {
  const networkpolicy::WGConfig* cfg = pass.Config;
  if (cfg == nullptr || !probe) return;
  const bool allow_stream = AllowStream;
  const bool changed = OnPartialState(pass.State, kShapedParts, [&](State& st) {
    bool moved = false;
    for (const auto& peer : cfg->Peers) {
      auto candidate = st.ShapedProbeCandidate(&peer);
      if (!candidate) continue;
      const ShapedProbeVerdict v = probe(peer.NodeRef, *candidate);
      // The clock is read anew for each peer because the probe before it may have blocked for
      // seconds.
      auto [c, t] = st.RecordShapedProbe(&peer, v, Now::Read(), Policy.ShapedFailureLimit, allow_stream);
      // The flag decides whether to apply, while the transition decides only what is logged. A
      // later peer without a change must not clear the flag set by an earlier one.
      moved = moved || c;
      if (!t) continue;
      switch (t->Kind) {
        case TransitionKind::kSameClassMove:
          core::Logf(
              "peer {}: QUIC data probe failed and no stream fallback is ready — rotating shared UDP endpoint to {}",
              peer.NodeRef, t->Endpoint);
          break;
        case TransitionKind::kShapedToStream:
          core::Logf(
              "peer {}: full-size UDP probes die while small packets pass — the path shapes WireGuard by size (or "
              "drops near-MTU packets); switching to the WG_TLS fallback {}",
              peer.NodeRef, t->Endpoint);
          break;
        case TransitionKind::kNoAction:
          core::Logf(
              "peer {}: full-size UDP probes die while small packets pass — the path shapes WireGuard by size (or "
              "drops near-MTU packets), and {}; large transfers will stall on this path",
              peer.NodeRef,
              allow_stream ? "the endpoint pool has no credential-ready WG_TLS candidate"
                           : "this platform's tunnel cannot ride the WG_TLS fallback yet");
          break;
        default:
          break;
      }
    }
    return moved;
  });
  if (!changed) return;
  callBeforePathApply(hooks);
  if (auto r = ApplyWithRotation(pass.Applier, *cfg, pass.State.Rotation); !r)
    core::Logf("apply after shaped-path escalation: {}", r.error().Message());
}

// ---- carried data and throughput ----

void WitnessCarriedData(const Pass& pass, const PeerReader& reader, const Now& now) {
  const networkpolicy::WGConfig* cfg = pass.Config;
  State* state = &pass.State;
  const RotationMap& rotation = pass.State.Rotation;
  if (cfg == nullptr || !reader) return;
  auto stats = reader();
  if (!stats || stats->empty()) return;
  auto by_key = IndexStats(*stats);
  for (const auto& p : cfg->Peers) {
    auto key = detail::wgKeyBytes(p.PublicKey);
    // A key that cannot be decoded skips this peer only; the others are still examined.
    if (!key) continue;
    auto s = by_key.find(*key);
    if (s == by_key.end()) continue;
    int64_t counter = 0;
    if (auto r = rotation.find(p.NodeRef); r != rotation.end()) counter = r->second;
    // The candidate is passed along with the totals because the record concerns a path, not just a
    // peer.
    state->WitnessCarried(p.NodeRef, p.EndpointAt(static_cast<size_t>(counter)), s->second->RxBytes, s->second->TxBytes,
                          kCarriedThreshold, now);
  }
}

std::map<std::string, std::vector<clientpath::ThroughputObservation>> ObserveThroughput(
    const Pass& pass, const PeerReader& reader, const SessionGenerationFunc& generation, const DownlinkPace& pace,
    const Now& now) {
  // Peers whose window yields nothing have no entry, so an empty map means no observations in this
  // pass.
  std::map<std::string, std::vector<clientpath::ThroughputObservation>> out;
  const networkpolicy::WGConfig* cfg = pass.Config;
  auto* windows = &pass.State.Throughput;
  const RotationMap& rotation = pass.State.Rotation;
  if (cfg == nullptr || !reader) return out;
  auto stats = reader();
  if (!stats || stats->empty()) return out;
  auto by_key = IndexStats(*stats);
  // One value for the whole pass: a write-bound pace older than 70 s no longer counts as demand
  // for any peer.
  const bool demand = pace.WriteBound && pace.Fresh(now.Wall);
  for (const auto& p : cfg->Peers) {
    auto key = detail::wgKeyBytes(p.PublicKey);
    if (!key) continue;
    auto s = by_key.find(*key);
    if (s == by_key.end()) continue;
    // The window is created on a peer's first pass and stays in the State, since an observation
    // spans several passes.
    auto& w = (*windows)[p.NodeRef];
    if (!w) w = std::make_shared<clientpath::ThroughputWindow>(clientpath::ThroughputContract{20s, 1 << 20, 90s});
    int64_t counter = 0;
    if (auto r = rotation.find(p.NodeRef); r != rotation.end()) counter = r->second;
    const std::string candidate = p.EndpointAt(static_cast<size_t>(counter));
    const std::string identity = p.EndpointIdentityAt(static_cast<size_t>(counter));
    uint64_t gen = 0;
    // Generation 0 covers both a missing function and a candidate for which it returns nothing.
    if (generation) gen = generation(candidate).value_or(0);
    auto obs = w->Observe(now.Mono, s->second->RxBytes, s->second->TxBytes, candidate, identity, gen, demand);
    if (!obs.empty()) out[p.NodeRef] = std::move(obs);
  }
  return out;
}

PeerReader OncePeerReader(PeerReader reader) {
  struct Once {
    PeerReader reader;
    std::optional<core::Result<std::vector<zantheraclient::PeerStat>>> result;
  };
  // Held by shared pointer so that copies of the returned function share one result.
  // WitnessCarriedData and ObserveThroughput then see the same counters when given the same
  // reader. A new one is needed for each fresh reading.
  auto once = std::make_shared<Once>(Once{std::move(reader), std::nullopt});
  return [once]() -> core::Result<std::vector<zantheraclient::PeerStat>> {
    // A failure is kept like a success, so a reader that failed is not asked again. There is no
    // lock around this test.
    if (!once->result) {
      if (once->reader)
        once->result = once->reader();
      else
        once->result = core::Result<std::vector<zantheraclient::PeerStat>>(core::Fail("peer reader is unavailable"));
    }
    return *once->result;
  };
}

// ---- promotions ----

void Runtime::CheckPromotions(const Pass& pass, const Now& now, const Hooks& hooks) const {
  const networkpolicy::WGConfig* cfg = pass.Config;
  State* state = &pass.State;
  zantheraclient::Applier& applier = pass.Applier;
  // With no promotion under way the handshakes are not read at all.
  if (cfg == nullptr || state->Promotions.empty()) return;
  auto hs = readHandshakes(*this, applier);
  // Without handshakes a promotion can be neither confirmed nor rolled back, so it stays open for
  // a later pass.
  if (!hs) return;
  auto res = state->CheckPromotions(*cfg, *hs, now);
  for (const auto& t : res.Transitions) {
    switch (t.Kind) {
      case TransitionKind::kPromotionStable:
        core::Logf("peer {}: promotion stable — keeping {}", t.PeerRef, t.Endpoint);
        break;
      case TransitionKind::kPromotionRolledBack:
        core::Logf("peer {}: promotion failed — returning immediately to {}", t.PeerRef, t.Endpoint);
        break;
      case TransitionKind::kPromotionFailed:
        core::Logf("peer {}: promotion failed and its authorized rollback expired — recovery will select a fresh route",
                   t.PeerRef);
        break;
      default:
        break;
    }
  }
  // Promotions that ended as stable are already on their endpoint; the apply depends on the State
  // reporting a change.
  if (res.Changed) applyPromotionRotation(applier, *cfg, state->Rotation, "promotion rollback", hooks);
  // After the apply, so a failed promotion's holds do not delay the rollback.
  for (const auto& t : res.Transitions)
    if (t.Kind == TransitionKind::kPromotionRolledBack || t.Kind == TransitionKind::kPromotionFailed)
      state->RegisterPromotionFailure(t.Promotion, t.PeerRef);
}

void Runtime::StartPreferredPromotions(const Pass& pass, const Hooks& hooks) const {
  StartPreferredPromotionsAt(pass, Now::Read(), hooks);
}

namespace {
// A bare host:port is not a carrier candidate; its promotion starts without the preflight below.
bool CarrierCandidate(const std::string& c) { return c.starts_with("quic://") || c.starts_with("tls://"); }
}  // namespace

// Looks for a better direct path for each peer and starts a controlled promotion on it. Carrier
// candidates must first pass a preflight while the live endpoint stays in use. The started
// promotions are applied together at the end and judged later by CheckPromotions.
void Runtime::StartPreferredPromotionsAt(const Pass& pass, const Now& now, const Hooks& hooks) const {
  const networkpolicy::WGConfig* cfg = pass.Config;
  State* state = &pass.State;
  zantheraclient::Applier& applier = pass.Applier;
  if (cfg == nullptr) return;
  bool changed = false;
  for (const auto& peer : cfg->Peers) {
    clientpath::Selection sel = state->PreferredReturnCandidate(&peer, now);
    if (!sel.Found() || !state->CanStartPromotion(&peer, sel.Index)) continue;
    int index = sel.Index;
    if (CarrierCandidate(sel.Candidate)) {
      // The index is kept beside the name, since the preflight reports names while the State works
      // with indexes.
      std::vector<std::pair<std::string, int>> prepare{{sel.Candidate, sel.Index}};
      const int current = state->CurrentIndex(peer);
      const std::string live = current >= 0 ? peer.EndpointAt(static_cast<size_t>(current)) : std::string();
      auto tls = peer.WGTLSEndpoints.find(live);
      if (tls != peer.WGTLSEndpoints.end() && tls->second.ViaEdge) {
        // On a relay: race the other carrier class beside the preferred one.
        const bool quic = sel.Candidate.starts_with("quic://");
        for (int i = 0; i < static_cast<int>(peer.Endpoints.size()); ++i) {
          const std::string& c = peer.Endpoints[static_cast<size_t>(i)];
          if (i == sel.Index || i == current || !CarrierCandidate(c)) continue;
          // Skips candidates of the preferred one's own class: if that is QUIC, the first TLS
          // candidate that may start a promotion joins the race, and the search ends there.
          if (c.starts_with("quic://") == quic) continue;
          if (!state->CanStartPromotion(&peer, i)) continue;
          prepare.emplace_back(c, i);
          break;
        }
      }
      std::vector<std::string> endpoints;
      for (const auto& [c, _] : prepare) endpoints.push_back(c);
      // The limit covers one peer's whole race, not each endpoint in it; peers are handled one
      // after another.
      auto [ctx, cancel] = core::WithTimeout(core::Background(), kPreflightTimeout);
      zantheraclient::HedgedResult r =
          zantheraclient::PrepareHedgedEndpoints(ctx, applier, endpoints, kHedgeDelay, kHedgeParallel);
      cancel();
      // Failed endpoints are reported even when the other one won. They are marked by endpoint
      // identity and with the pass's time, not the time at which they failed.
      for (const auto& [c, err] : r.Failures) {
        if (!state->Endpoints) break;
        for (const auto& [pc, pi] : prepare)
          if (pc == c)
            state->Endpoints->Failed(peer.NodeRef, peer.EndpointIdentityAt(static_cast<size_t>(pi)), now.Mono);
      }
      // Nothing has been rotated for this peer yet, so skipping it here keeps its live path
      // undisturbed.
      if (r.Winner.empty()) {
        std::string joined;
        for (const auto& [c, err] : r.Failures) {
          if (!joined.empty()) joined += "\n";
          joined += err.Message();
        }
        core::Logf("peer {}: carrier candidate preflight failed ({}) — keeping the live fallback", peer.NodeRef,
                   joined);
        continue;
      }
      // The winner may be the other class rather than the preferred candidate, so the promotion
      // must use the winner's index.
      for (const auto& [pc, pi] : prepare)
        if (pc == r.Winner) index = pi;
      core::Logf("peer {}: carrier preflight passed on {}", peer.NodeRef, r.Winner);
    }
    Transition t = state->StartPromotion(&peer, index, clientpath::PromotionKind::kDirect, now,
                                         Policy.PromotionHandshakeWindow, Policy.PromotionStableWindow);
    // The State may still decline to start; the configuration is then not applied on this peer's
    // account.
    if (t.Kind != TransitionKind::kNone) {
      core::Logf("peer {}: preferred direct path is ready — starting controlled promotion on {}", t.PeerRef,
                 t.Endpoint);
      changed = true;
    }
  }
  if (changed) applyPromotionRotation(applier, *cfg, state->Rotation, "preferred direct promotion", hooks);
}

// Leaves the choice of relay entirely to the State and runs no preflight. These promotions have
// their own handshake and stability windows, separate from those of the direct ones.
void Runtime::StartRelayPromotions(const Pass& pass, const Now& now, const Hooks& hooks) const {
  const networkpolicy::WGConfig* cfg = pass.Config;
  State* state = &pass.State;
  zantheraclient::Applier& applier = pass.Applier;
  if (cfg == nullptr) return;
  auto res =
      state->StartRelayPromotions(*cfg, now, Policy.RelayPromotionHandshakeWindow, Policy.RelayPromotionStableWindow);
  for (const auto& t : res.Transitions)
    core::Logf("peer {}: preferred Relay is eligible again — starting controlled promotion on {}", t.PeerRef,
               t.Endpoint);
  // As with direct promotions, one apply covers all peers that moved.
  if (res.Changed) applyPromotionRotation(applier, *cfg, state->Rotation, "preferred Relay promotion", hooks);
}

}  // namespace zanthera::clientrecovery
