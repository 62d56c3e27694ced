#pragma once
// Runtime: the recovery steps that connect the path state machine to the
// live tunnel. Once per reconcile pass each step reads what the tunnel shows
// (handshakes, byte counters, a TCP probe of the Worker's egress, in-band UDP
// probes), hands it to the matching clientpath operation, logs what that
// decided and, when a peer's candidate changed, applies the configuration
// again with every peer on the candidate its rotation counter selects.
//
//   const Runtime rt = NewRuntime(policy, /*allow_stream=*/true, UserspaceHandshakeReader());
//   const Pass pass{.Applier = applier, .State = state, .Config = &cfg, .Document = &doc, .Identity = &identity};
//   rt.RotateDeadPaths(pass, {mark});
//   rt.ProbeWorkerDataPath(pass, {mark});
//
// A Runtime is a value built for one pass; it keeps nothing between calls:
// everything lives in the daemon's State, which the Pass names. Each step
// hands the clientpath operation a State made of just the parts it is meant
// to see (the shared Holds, Endpoints and Transitions, and the maps listed
// for that step in runtime.cpp); a map it was not given starts empty and what
// the operation writes there is dropped after the call. The data-path steps,
// for one, never see or keep the class attempts.
//
// Runs on the daemon's main task only; nothing here locks. The probes block
// that task: the TCP probe up to 3 s, each UDP probe up to 2 s, the carrier
// preflight up to 12 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/networkpolicy/wireguard.h"
#include "device/path/state.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/wg_control.h"

namespace zanthera::v1 {
class NetworkConfig;
}
namespace zanthera::zantheraclient {
struct Identity;
}

namespace zanthera::clientrecovery {

// Functions without arguments called just before an apply; only the first
// entry counts.
using Hooks = std::vector<std::function<void()>>;

// Last handshake per standard-base64 public key.
using HandshakeReader = std::function<core::Result<clientpath::Handshakes>(zantheraclient::Applier&)>;
// The device's peers with their counters.
using PeerReader = std::function<core::Result<std::vector<zantheraclient::PeerStat>>()>;
// A candidate's stream session generation, when it has one.
using SessionGenerationFunc = std::function<std::optional<uint64_t>(const std::string& candidate)>;
// (address, size, timeout) -> echoed, as ProbeUDPEndpoint.
using UDPProbeFunc = std::function<bool(std::string_view address, size_t size, std::chrono::nanoseconds timeout)>;
// (node reference, candidate) -> verdict of one full-size probe.
using ShapedProbeFunc =
    std::function<clientpath::ShapedProbeVerdict(const std::string& node_ref, const std::string& candidate)>;

using RotationMap = std::map<std::string, int64_t>;
using InbandMap = std::map<std::string, bool>;
using VerdictMap = std::map<std::string, clientpath::ShapedProbeVerdict>;

// Opens a TCP connection to `address` ("host:port") and closes it again;
// true when it connected within `timeout`. Blocks.
extern core::Seam<bool(const std::string& address, std::chrono::nanoseconds timeout)> DialTCPProbe;

// The control plane's latest downlink pace report.
struct DownlinkPace {
  bool WriteBound = false;
  core::WallTime ObservedAt{};  // zero: no report
  // Set and at most 70 s old.
  bool Fresh(core::WallTime now) const;
};

// The UserspacePeerHandshakes reader as a HandshakeReader.
HandshakeReader UserspaceHandshakeReader();

// What one reconcile pass works on: the daemon's whole path state and the
// tunnel, configuration, network document and identity of the pass. A step
// without a configuration does nothing; the Worker steps also need the
// document and the identity.
struct Pass {
  zantheraclient::Applier& Applier;
  clientpath::State& State;
  const networkpolicy::WGConfig* Config = nullptr;
  const v1::NetworkConfig* Document = nullptr;
  const zantheraclient::Identity* Identity = nullptr;
};

struct Runtime {
  clientpath::RuntimePolicy Policy;
  bool AllowStream = false;
  HandshakeReader ReadHandshakes;

  // Every step runs its hooks just before it applies the configuration
  // again (callBeforePathApply).

  // Handshake-silence rotation: reads the handshakes ("read handshakes: %v"
  // on failure), then RotateDeadPathsAt.
  void RotateDeadPaths(const Pass& pass, const Hooks& hooks = {}) const;
  void RotateDeadPathsAt(const Pass& pass, const clientpath::Handshakes& handshakes, const Hooks& hooks = {}) const;

  // The data path to the Worker's egress, probed with a TCP connection
  // through the tunnel; rotates after DataProbeFailureLimit counted misses
  // while handshakes stay fresh.
  void ProbeWorkerDataPath(const Pass& pass, const Hooks& hooks = {}) const;
  // The pass already saw Worker data through the local proxy: no probe.
  void AcceptWorkerDataPathProof(const Pass& pass) const;

  // Full-size in-band UDP probes that detect size shaping (the in-band
  // flags and verdicts are the state's Inband and ShapedVerdicts).
  void ProbeShapedPath(const Pass& pass, const Hooks& hooks = {}) const;
  void ProbeShapedPathAt(const Pass& pass, const ShapedProbeFunc& probe, const Hooks& hooks = {}) const;

  // Promotions, on the whole state: judge the running ones (rollbacks
  // applied once, failures registered after the apply), start preferred
  // direct ones (with a carrier preflight, hedged while the peer rides a
  // relay) and relay ones.
  void CheckPromotions(const Pass& pass, const clientpath::Now& now, const Hooks& hooks = {}) const;
  void StartPreferredPromotions(const Pass& pass, const Hooks& hooks = {}) const;
  void StartPreferredPromotionsAt(const Pass& pass, const clientpath::Now& now, const Hooks& hooks = {}) const;
  void StartRelayPromotions(const Pass& pass, const clientpath::Now& now, const Hooks& hooks = {}) const;
};

// A Runtime of the policy, the stream fallback flag and the handshake reader.
Runtime NewRuntime(clientpath::RuntimePolicy policy, bool allow_stream, HandshakeReader reader);

// Applies a copy of `cfg` whose peers sit on the candidate their rotation
// counter selects (0 when absent, modulo the candidates); peers without
// candidates keep their Endpoint. `cfg` itself is never changed.
core::Result<void> ApplyWithRotation(zantheraclient::Applier& applier, const networkpolicy::WGConfig& cfg,
                                     const RotationMap& rotation);
networkpolicy::WGConfig ConfigWithRotation(const networkpolicy::WGConfig& cfg, const RotationMap& rotation);

// Feeds every configured peer's byte counters (one read) to its CarriedData
// in the pass's state, with a 4096-byte threshold.
void WitnessCarriedData(const Pass& pass, const PeerReader& reader, const clientpath::Now& now);

// One sample of every configured peer's counters into its throughput window
// in the pass's state (created on demand: 20 s, 1 MiB, 90 s). The
// write-bound flag of `pace` counts only while it is fresh. Empty when
// nothing was observed.
std::map<std::string, std::vector<clientpath::ThroughputObservation>> ObserveThroughput(
    const Pass& pass, const PeerReader& reader, const SessionGenerationFunc& generation, const DownlinkPace& pace,
    const clientpath::Now& now);

// Calls `reader` at most once and hands its first result to every call.
PeerReader OncePeerReader(PeerReader reader);

// The probe function for ProbeShapedPathAt over the Worker egress peers'
// in-band UDP echo; it records into the pass's state (Inband,
// ShapedVerdicts) and must not outlive it.
ShapedProbeFunc ShapedProbeFor(const Pass& pass, UDPProbeFunc udp_probe);

// The node reference of the peer that carries the Worker's egress, or "".
std::string WorkerPeerRef(const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
                          const zantheraclient::Identity* identity);

namespace detail {
struct EgressPeer {
  std::string Address;  // "host:port", IPv6 in brackets
  std::string NodeRef;
};
std::optional<EgressPeer> workerEgressPeer(const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
                                           const zantheraclient::Identity* identity);
std::map<std::string, std::string> workerEgressPeers(const v1::NetworkConfig* doc, const networkpolicy::WGConfig* cfg,
                                                     const zantheraclient::Identity* identity);
size_t shapedProbeLen(const networkpolicy::WGConfig* cfg, const std::string& node_ref, const std::string& candidate);
void recordShapedProbeVerdict(const std::string& node_ref, VerdictMap* verdicts, clientpath::ShapedProbeVerdict v);
std::string carriedNote(core::MonoTime moved_at, core::MonoTime now);
const networkpolicy::WGPeer* findPeer(const networkpolicy::WGConfig* cfg, const std::string& node_ref);
core::Result<std::vector<uint8_t>> wgKeyBytes(std::string_view key);
// The real TCP probe behind DialTCPProbe.
bool dialTCP(const std::string& address, std::chrono::nanoseconds timeout);
}  // namespace detail

}  // namespace zanthera::clientrecovery
