#pragma once
// The daemon's health steps and its status snapshot: the probe through the
// local proxy that drives the connection state, the captive-portal step,
// the blocking reason of a failed pass, and the three writes of
// daemon-status.json (full publication, traffic publication, heartbeat).
//
//   auto health = probeHealth(st, ctx);
//   reconcilePortal(st, ctx);
//   if (!health.healthy) applyBlockingReason(st, core::WallNow());
//   publishSnapshot(st);
//
// Blocking reasons, first that holds wins: "client.portal_pending" (the
// portal guard is "captive"), "client.version_rejected" (the control plane
// refuses this version), "client.carriers_down" (every carrier dial fails).
// A "connected" tracker is never moved to "blocked".
//
// The first completed WireGuard handshake with the Worker makes the tracker
// "connected" before any probe's verdict: while the tracker waits for it,
// probeHealth runs the probe on a task of its own and looks at the tunnel's
// peers every 100 ms, publishing a snapshot the moment the handshake is
// there, so that `status` reads "connected" as soon as data can move. The
// probe's verdict still decides whether the service path is verified
// (`last_link_success_unix`) and, at the failure threshold, whether the
// connection stands.
//
// probeHealth, reconcilePortal, the blocking reason and publishSnapshot run
// on the main-loop task (the probe of a pass that waits for the handshake on
// a task probeHealth owns and joins); buildSnapshot runs under the publisher's lock;
// publishTraffic runs on the traffic task and reads only the applier's and
// the exit server's counters.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/context.h"
#include "core/seam.h"
#include "device/doctor/egress_canary.h"
#include "device/recovery/service_probe.h"

namespace zanthera::cmd {

inline constexpr char kProxyAddress[] = "127.0.0.1:9918";

struct healthResult {
  bool healthy = false;
  std::string reason;
  std::string egressHealth;
  std::string egressReason;
  std::chrono::nanoseconds elapsed{0};
};

// The service-path probe (clientrecovery::ProbeServicePath), ended by its
// context.
extern core::Seam<clientrecovery::ServicePathResult(
    const core::Context&, const v1::NetworkConfig*, const zantheraclient::Identity&, std::string_view,
    std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>&)>
    ProbeServicePathStep;

// Takes the user's portal-resume marker from the state directory
// (consumePortalResume): true when there was one.
extern core::Seam<bool(const std::string& state_dir)> takePortalResume;

// The kernel interface's byte counters (received, sent); none when they
// cannot be read.
extern core::Seam<std::optional<std::pair<uint64_t, uint64_t>>(const std::string& interface_name)>
    kernelInterfaceTraffic;

// How long a handshake stays current: a session older than this carries
// nothing without a new one.
inline constexpr std::chrono::seconds kHandshakeCurrentFor{180};
// How often probeHealth looks for the first handshake while its probe runs.
inline constexpr std::chrono::milliseconds kHandshakeWatchEvery{100};

// The tunnel's peers: the userspace device's own report when the applier is
// one, else the interface's by name (its control socket or kernel
// WireGuard); "no tunnel device" without an applier. Thread-safe.
extern core::Seam<core::Result<std::vector<zantheraclient::PeerStat>>(zantheraclient::Applier* applier,
                                                                      const std::string& interface_name)>
    tunnelPeerStats;

// Whether the peer that carries this device's Worker egress completed a
// handshake within kHandshakeCurrentFor before `now` (and not later than
// 5 s after it). False without a document, a configuration or readable
// peers.
bool workerHandshakeCompleted(const deviceLoopState& st, core::WallTime now);

// Moves a tracker that waits for the first handshake to "connected" once
// the Worker's handshake completed, logging the transition. Returns whether
// the state changed.
bool noteWorkerHandshake(deviceLoopState& st);

// Probes the Worker's data path through the local proxy, records the egress
// verdict, steps the Worker dial budget (re-applying the engine
// configuration when it moves) and feeds the connection tracker. While the
// tracker waits for the first handshake, the handshake is watched for (and
// published) during the probe, as described above. When `ctx` ends (a stop)
// the probe ends at once and its result changes nothing: not healthy,
// reason "stopped", nothing recorded.
healthResult probeHealth(deviceLoopState& st, const core::Context& ctx);

// The user's resume marker, then the portal guard; the engine configuration
// is re-applied whenever the guard moves.
void reconcilePortal(deviceLoopState& st, const core::Context& ctx);

// The first blocking reason that holds at `now`, or "".
std::string blockingReason(const deviceLoopState& st, core::WallTime now);

// Moves the tracker to "blocked" for the first reason that holds (a
// connected tracker stays). Call only after an unhealthy pass.
void applyBlockingReason(deviceLoopState& st, core::WallTime now);

// Copies the tracker's state and reason and tells the exit server whether
// the connection is "connected".
void publishConnectionState(clientstate::Snapshot& snapshot, const clientstate::ConnectionTracker& tracker,
                            clientexit::Server* exit_server);

struct tunnelTraffic {
  uint64_t rx = 0;
  uint64_t tx = 0;
  bool reported = false;
};

// The userspace device's counters when the applier has one, else the kernel
// interface's by name.
tunnelTraffic liveTunnelTraffic(zantheraclient::Applier* applier, const std::string& interface_name);

// The full record of the table of snapshot fields, at `now`.
clientstate::Snapshot buildSnapshot(deviceLoopState& st, core::WallTime now);

// Records the proxy-flow totals and publishes a full snapshot. Nothing
// without a publisher.
void publishSnapshot(deviceLoopState& st);

// One tick of the traffic publisher: rewrites the counters only while the
// desktop's traffic view is open. Returns whether a record was written.
bool publishTraffic(deviceLoopState& st, core::WallTime now);

}  // namespace zanthera::cmd
