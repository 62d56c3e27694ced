/*
 * Drives the device loop's view of its connection and writes it out. A probe or a completed
 * handshake feeds the tracker, the portal guard reads the tracker's state, a blocking reason may
 * then relabel it, and the snapshot copies whatever stands at that moment, so the steps have to
 * run in that order within a pass. The steps share deviceLoopState and pass no results to each
 * other except the probe's healthResult. Changes of the dial budget or the portal guard also
 * re-apply the engine configuration. The seams let a test replace the probe, the peer report, the
 * resume marker and the kernel counters.
 */
#include "cmd/zanthera/daemon/daemon_health.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/daemon/portal_resume.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/version.h"
#include "core/base64.h"
#include "core/format.h"
#include "core/log.h"
#include "device/exit/server.h"
#include "device/log/logger.h"
#include "device/path/assembly.h"
#include "device/recovery/runtime.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/applier/wg_control.h"

namespace zanthera::cmd {
namespace {

// A file that cannot be opened and one that does not start with a number both fail the extraction,
// so the caller gets nullopt and not a misleading 0.
std::optional<uint64_t> ReadCounter(const std::string& path) {
  std::ifstream in(path);
  uint64_t v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

std::optional<std::pair<uint64_t, uint64_t>> SysfsTraffic(const std::string& name) {
  // A name is one path element; anything else has no counters.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  // The name goes into the path as it is, which is why the check above has to come first. For za0
  // the received counter is read from /sys/class/net/za0/statistics/rx_bytes.
  const std::string base = "/sys/class/net/" + name + "/statistics/";
  auto rx = ReadCounter(base + "rx_bytes");
  auto tx = ReadCounter(base + "tx_bytes");
  // Both counters or none, so that a real number is not published beside an unread one.
  if (!rx || !tx) return std::nullopt;
  return std::pair{*rx, *tx};
}

// A number without a case gives an empty string. buildSnapshot still publishes the endpoint's host
// and port then.
std::string TransportName(int transport) {
  switch (transport) {
    case 2:
      return "wg_tcp";
    case 3:
      return "wg_tls";
    case 4:
      return "wg_quic";
    default:
      return "";
  }
}

// Whether the Worker egress peer's carried data moved within the last 60 s.
bool CarriedRecently(const deviceLoopState& st, core::MonoTime now) {
  // The document, the configuration and the identity may each be null here, and an empty reference
  // means that no peer could be named.
  const std::string ref =
      clientrecovery::WorkerPeerRef(st.networkConfig.get(), st.wgConfig ? &*st.wgConfig : nullptr, st.identity);
  if (ref.empty()) return false;
  auto it = st.paths->Carried.find(ref);
  if (it == st.paths->Carried.end() || !it->second) return false;
  const core::MonoTime moved = it->second->MovedAt();
  // A default time is taken as "never moved". Without this check the subtraction would run from
  // the clock's epoch, which may lie near boot, and a machine up for 40 s could seem to have just
  // carried data.
  if (moved == core::MonoTime{}) return false;
  return now - moved < std::chrono::seconds(60);
}

core::Result<std::vector<zantheraclient::PeerStat>> TunnelPeers(zantheraclient::Applier* applier,
                                                                const std::string& interface_name) {
  // Without an applier this daemon brought no interface up to ask about.
  if (applier == nullptr) return core::Fail("no tunnel device");
  // The concrete type picks the source: a userspace device is asked directly, and the interface
  // name matters only for the other appliers.
  if (dynamic_cast<zantheraclient::userspaceTunnel*>(applier) != nullptr)
    return zantheraclient::UserspacePeers(*applier);
  return zantheraclient::WgctrlStat(interface_name).Peers();
}

void LogTransition(const std::string& from, const std::string& to, std::string_view why) {
  clientlog::Event("connection.transition", "{} -> {} ({})", from, to, why);
}

// The edge region of the first peer whose active endpoint is relayed.
std::string ActiveEdgeRegion(const deviceLoopState& st) {
  // Dereferences st.wgConfig unchecked, so the caller must have tested it, as buildSnapshot does.
  for (const auto& peer : st.wgConfig->Peers) {
    const int index = st.paths->CurrentIndex(peer);
    // An index outside the peer's list, such as -1, or 2 for two endpoints, skips the peer instead
    // of reading past the end.
    if (index < 0 || static_cast<size_t>(index) >= peer.Endpoints.size()) continue;
    auto it = peer.WGTLSEndpoints.find(peer.Endpoints[index]);
    if (it != peer.WGTLSEndpoints.end() && it->second.ViaEdge) return it->second.EdgeRegion;
  }
  return "";
}

}  // namespace

core::Seam<clientrecovery::ServicePathResult(const core::Context&, const v1::NetworkConfig*,
                                             const zantheraclient::Identity&, std::string_view,
                                             std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>&)>
    ProbeServicePathStep{[](const core::Context& ctx, const v1::NetworkConfig* doc,
                            const zantheraclient::Identity& identity, std::string_view proxy,
                            std::chrono::nanoseconds timeout, const std::vector<clientdoctor::EgressCanary>& canaries) {
      return clientrecovery::ProbeServicePath(ctx, doc, identity, proxy, timeout, canaries);
    }};
core::Seam<bool(const std::string&)> takePortalResume{consumePortalResume};
core::Seam<core::Result<std::vector<zantheraclient::PeerStat>>(zantheraclient::Applier*, const std::string&)>
    tunnelPeerStats{TunnelPeers};
core::Seam<std::optional<std::pair<uint64_t, uint64_t>>(const std::string&)> kernelInterfaceTraffic{SysfsTraffic};

// Follows one peer through three sources: the document names its node reference, the compiled
// configuration turns that into a base64 public key, and the tunnel's report is searched for the
// key. A missing link anywhere answers false, so an unknown state never counts as a handshake.
bool workerHandshakeCompleted(const deviceLoopState& st, core::WallTime now) {
  if (!st.wgConfig) return false;
  const std::string ref = clientrecovery::WorkerPeerRef(st.networkConfig.get(), &*st.wgConfig, st.identity);
  if (ref.empty()) return false;
  std::string key;
  // The loop does not stop at a match, so with duplicate references the last peer's key is used.
  for (const auto& peer : st.wgConfig->Peers)
    if (peer.NodeRef == ref) key = peer.PublicKey;
  if (key.empty()) return false;
  auto peers = tunnelPeerStats(st.applier, st.interfaceName);
  if (!peers) return false;
  for (const auto& p : *peers) {
    // The length test guards the fixed 32-byte read below, and a time of zero or less counts as no
    // handshake.
    if (p.PublicKey.size() != 32 || p.LastHandshakeUnix <= 0) continue;
    // The report holds raw key bytes and the configuration holds text, so the raw key is encoded
    // before the comparison.
    if (core::Base64Encode(std::string_view(reinterpret_cast<const char*>(p.PublicKey.data()), 32)) != key) continue;
    const core::WallTime at = core::FromUnixSeconds(p.LastHandshakeUnix);
    // The first entry with the key decides. With now at 1000, times from 821 to 1005 pass, while
    // 820 is exactly 180 s old and fails.
    return at <= now + std::chrono::seconds(5) && now - at < kHandshakeCurrentFor;
  }
  return false;
}

// The tracker is asked first, so the tunnel's peers are read only while a first handshake is still
// awaited.
bool noteWorkerHandshake(deviceLoopState& st) {
  if (!st.tracker.WaitsForHandshake()) return false;
  const core::WallTime now = core::WallNow();
  if (!workerHandshakeCompleted(st, now)) return false;
  const std::string before = st.tracker.State();
  if (!st.tracker.HandshakeCompleted(now)) return false;
  LogTransition(before, st.tracker.State(), "first handshake with the Worker completed");
  return true;
}

// Gets a verdict, then writes it in a fixed order: egress fields, dial budget, tracker. Only a
// noted handshake is published from here; the caller has to publish the probe's own outcome.
healthResult probeHealth(deviceLoopState& st, const core::Context& ctx) {
  const auto budget = st.paths.egressBudget.Current();
  const auto canaries = clientdoctor::DefaultEgressCanaries(st.controlBaseURLs);
  // An empty identity gives the probe something to refer to when none is set. It lives in this
  // frame because the probe keeps a reference to it.
  zantheraclient::Identity none;
  const zantheraclient::Identity& identity = st.identity ? *st.identity : none;
  const v1::NetworkConfig* doc = st.networkConfig.get();
  // Captures by reference, so a task made from it points into this stack frame and must have
  // finished before the frame ends.
  const auto probe = [&] { return ProbeServicePathStep(ctx, doc, identity, kProxyAddress, budget, canaries); };
  clientrecovery::ServicePathResult r;
  // A handshake may have completed since the last pass. If noting it ends the wait, the probe runs
  // on this thread and no second one is started.
  if (noteWorkerHandshake(st)) publishSnapshot(st);
  if (!st.tracker.WaitsForHandshake()) {
    r = probe();
  } else {
    // The probe's task, owned by this call and joined before it returns; it
    // reads only what this task leaves alone until then (the document, the
    // identity and the copies above), while this task publishes.
    std::packaged_task<clientrecovery::ServicePathResult()> task(probe);
    // The future must be taken before the task is moved into the thread.
    auto verdict = task.get_future();
    std::thread prober(std::move(task));
    // Each wait lasts up to 100 ms, so a probe of 250 ms leaves room for two looks at the peers,
    // at about 100 and 200 ms.
    while (verdict.wait_for(kHandshakeWatchEvery) != std::future_status::ready) {
      if (ctx.Done()) break;  // the probe ends too
      if (noteWorkerHandshake(st)) {
        publishSnapshot(st);
        break;
      }
    }
    // After a break the probe may still be running. The join waits for its verdict, so an early
    // handshake shortens the time to the snapshot but not this call.
    prober.join();
    // An exception thrown in the probe is rethrown here, on the calling thread.
    r = verdict.get();
  }
  // A probe the stop ended decides nothing.
  if (ctx.Done()) return healthResult{.reason = clientrecovery::kStopped};
  // Read after the probe, so the recorded times mark its end, and one reading serves every step
  // below.
  const auto now = clientpath::Now::Read();
  healthResult h{.healthy = r.Verified,
                 .reason = r.Stage,
                 .egressHealth = r.EgressHealth,
                 .egressReason = r.EgressReason,
                 .elapsed = r.Latency};
  st.egressHealth = h.egressHealth;
  st.egressReason = h.egressReason;
  st.egressObservedAt = now.Wall;
  // Not the same as h.healthy: a verified path can have degraded egress, and then the earlier
  // success time is kept.
  if (h.egressHealth == "healthy") st.lastDataSuccess = now.Wall;
  const bool recent = CarriedRecently(st, now.Mono);
  // True when the budget moved. The engine's Worker outbound uses the budget as its connect
  // timeout, so its configuration must follow: a 1.5 s dial that raises the budget to 4s has to
  // reach the outbound as "4s".
  if (st.paths.egressBudget.Observe(h.elapsed, h.healthy, recent)) {
    const bool completed = st.paths.egressBudget.LastObserved() > std::chrono::nanoseconds(0);
    core::Logf(
        "worker dial budget is now {} (last completed dial {})", core::FormatDuration(st.paths.egressBudget.Current()),
        completed
            ? core::FormatDuration(std::chrono::round<std::chrono::milliseconds>(st.paths.egressBudget.LastObserved()))
            : std::string("none completed yet"));
    applyRouteConfig(st);
  }
  const std::string before = st.tracker.State();
  if (st.tracker.Observe(h.healthy, recent, h.reason, now.Wall)) {
    // The comparison with the earlier state limits Reconnected to the entry into reconnecting;
    // further failed passes in that state do not repeat it.
    if (st.tracker.State() == clientstate::kStateReconnecting && before != clientstate::kStateReconnecting)
      clientpath::Reconnected(st.paths->Transitions.get());
    LogTransition(before, st.tracker.State(), h.reason.empty() ? "private link verified" : h.reason);
  }
  return h;
}

void reconcilePortal(deviceLoopState& st, const core::Context& ctx) {
  // The marker is taken by the left operand, so it is consumed even when Resume has nothing to
  // end. Swapped, the guard would resume without the user having asked.
  if (takePortalResume(st.stateDir) && st.portalGuard.Resume()) {
    clientlog::Event("network_access.changed", "Wi-Fi sign-in mode ended by user; restoring saved capture mode");
    applyRouteConfig(st);
  }
  // Also runs right after a resume, so one pass can apply the configuration twice. The tracker's
  // state is an input, which is why the probe comes first in a pass.
  if (!st.portalGuard.Reconcile(ctx, st.tracker.State())) return;
  if (st.portalGuard.State() == clientstate::kAccessOnline) {
    clientlog::Event("network_access.changed", "online (restoring saved capture mode)");
  } else {
    clientlog::Event("network_access.changed", "{} (automatic capture suspended for bounded Wi-Fi sign-in)",
                     st.portalGuard.State());
  }
  applyRouteConfig(st);
}

std::string blockingReason(const deviceLoopState& st, core::WallTime now) {
  if (st.portalGuard.State() == clientstate::kAccessCaptive) return clientstate::kReasonPortalPending;
  if (!st.compatibilityError.empty()) return clientstate::kReasonVersionRejected;
  std::vector<clientstate::CarrierDial> dials;
  // Reporting dials is an optional interface of the applier. A null applier or one without it
  // makes the cast yield null and leaves the list empty.
  if (auto* reporter = dynamic_cast<zantheraclient::CarrierDialReporter*>(st.applier)) dials = reporter->CarrierDials();
  if (clientstate::CarrierOutage(dials, now).outage) return clientstate::kReasonCarriersDown;
  return "";
}

void applyBlockingReason(deviceLoopState& st, core::WallTime now) {
  const std::string reason = blockingReason(st, now);
  if (reason.empty()) return;
  const std::string before = st.tracker.State();
  // Blocked returns false when it leaves the tracker alone, and then no transition is logged.
  if (st.tracker.Blocked(reason, now))
    LogTransition(before, clientstate::kStateBlocked, clientstate::ConnectionReasonText(reason));
}

void publishConnectionState(clientstate::Snapshot& snapshot, const clientstate::ConnectionTracker& tracker,
                            clientexit::Server* exit_server) {
  snapshot.connection_state = tracker.State();
  snapshot.connection_reason = tracker.Reason();
  // Building a snapshot therefore also acts on the exit server, which hears the current state each
  // time and not only on a change.
  if (exit_server != nullptr) exit_server->ObserveConnection(tracker.State() == clientstate::kStateConnected);
}

tunnelTraffic liveTunnelTraffic(zantheraclient::Applier* applier, const std::string& interface_name) {
  if (applier != nullptr && dynamic_cast<zantheraclient::userspaceTunnel*>(applier) != nullptr) {
    auto t = zantheraclient::UserspaceTraffic(*applier);
    // A userspace device without counters ends the lookup; the kernel is not asked instead. The
    // result keeps reported false, so callers can tell unread counters from real zeros.
    if (!t) return {};
    return {t->rx, t->tx, true};
  }
  auto k = kernelInterfaceTraffic(interface_name);
  if (!k) return {};
  return {k->first, k->second, true};
}

// Every time in the record is based on the one `now` passed in. The configuration, applier, exit
// server and exit switcher may each be absent, and their fields then keep the defaults.
clientstate::Snapshot buildSnapshot(deviceLoopState& st, core::WallTime now) {
  clientstate::Snapshot s;
  s.instance_id = st.instanceID;
  s.pid = ::getpid();
  s.interface = st.interfaceName;
  s.lifecycle_state = "running";
  s.owner_product = st.ownerProduct;
  s.owner_version = kVersion;
  s.owner_program = st.ownerProgram;
  s.run_config_digest = st.runConfigDigest;
  publishConnectionState(s, st.tracker, st.exitServer);
  s.compatibility_error = st.compatibilityError;
  s.config_refresh_failures = st.configRefresh.failures;
  s.config_refresh_last_failure_unix = unixOrZero(st.configRefresh.lastFailure);
  s.config_refresh_last_success_unix = unixOrZero(st.configRefresh.lastSuccess);
  s.policy_refresh_failures = st.policyRefresh.failures;
  s.policy_refresh_last_failure_unix = unixOrZero(st.policyRefresh.lastFailure);
  s.policy_refresh_last_success_unix = unixOrZero(st.policyRefresh.lastSuccess);
  // Readers judge the runtime revision by the daemon's own public-IPv6
  // verdict, published beside the route record once a configuration ran.
  if (st.routePublicIPv6) {
    publishRoutePolicy(s, st.appliedRoute, *st.routePublicIPv6);
  } else {
    st.appliedRoute.publish(s);
  }
  s.connection_since_unix = unixOrZero(st.tracker.Since());
  s.initial_connection_duration_ms = st.tracker.InitialReadyMillis();
  s.config_applied_unix = unixOrZero(st.configAppliedAt);
  s.network_access = st.portalGuard.State();
  s.capture_suspended = st.portalGuard.Restricted();
  s.capture_mode = st.captureMode;
  s.capture_ok = st.captureOK;
  s.capture_degraded = st.captureDegraded;
  s.last_capture_error = st.lastCaptureError;
  s.captive_portal_url = st.portalGuard.URL();
  s.last_link_success_unix = unixOrZero(st.tracker.LastSuccess());
  s.last_data_success_unix = unixOrZero(st.lastDataSuccess);
  s.egress_health = st.egressHealth;
  s.egress_reason = st.egressReason;
  if (st.exitSwitcher != nullptr) s.internet_exit = st.exitSwitcher->InternetExit();
  s.egress_observed_unix = unixOrZero(st.egressObservedAt);
  s.recovery_episode = st.recoveryLane.Episode();
  s.recovery_active = st.recoveryLane.Active();
  s.recovery_started_unix = st.recoveryLane.StartedUnix();
  s.recovery_last_completed_unix = st.recoveryLane.LastCompletedUnix();
  s.recovery_last_duration_seconds = st.recoveryLane.LastDurationSeconds();
  s.recovery_attempts = st.recoveryLane.Attempts();
  // The lane needs both clocks, so the caller's wall time is paired with a fresh monotonic
  // reading; only the wall time of the answer is published.
  if (auto next = st.recoveryLane.NextAttemptAt(clientpath::Now{core::MonoNow(), now}))
    s.recovery_next_attempt_unix = unixOrZero(next->Wall);
  if (st.wgConfig) {
    const auto active = clientpath::ActiveEndpoint(*st.wgConfig, st.paths->Rotation);
    if (active.Found) {
      s.transport = TransportName(active.Transport);
      s.endpoint_host = active.Host;
      s.endpoint_port = active.Port;
      s.edge_region = ActiveEdgeRegion(st);
    }
  }
  if (auto* reporter = dynamic_cast<zantheraclient::CarrierDialReporter*>(st.applier))
    s.carriers = reporter->CarrierDials();
  if (st.applier != nullptr) {
    if (auto live = zantheraclient::UserspaceLiveStat(*st.applier)) {
      s.network_up = true;
      s.peers = live->peers;
      // A negative age means no handshake and leaves the field unset. Otherwise the age is taken
      // back from now: 30 s at 1000 gives 970.
      if (live->since_handshake >= std::chrono::nanoseconds(0))
        s.last_handshake_unix =
            unixOrZero(now - std::chrono::duration_cast<core::WallTime::duration>(live->since_handshake));
    }
  }
  if (auto t = liveTunnelTraffic(st.applier, st.interfaceName); t.reported) {
    s.tunnel_rx_bytes = t.rx;
    s.tunnel_tx_bytes = t.tx;
  }
  if (st.exitServer != nullptr) {
    const auto traffic = st.exitServer->TrafficSnapshot();
    s.public_exit_rx_bytes = traffic.rx;
    s.public_exit_tx_bytes = traffic.tx;
    s.proxy_flows = st.exitServer->ProxyFlowSnapshot();
  }
  return s;
}

// Flow totals are recorded before the publisher is looked at, so the history grows even in a state
// that has none.
void publishSnapshot(deviceLoopState& st) {
  const core::WallTime now = core::WallNow();
  if (st.flowHistory != nullptr && st.exitServer != nullptr)
    st.flowHistory->record(st.exitServer->ProxyFlowTotals(), now);
  if (!st.publisher) return;
  // Passes a builder and not a finished snapshot: one built before the publisher's lock is held
  // could put older counters over those of a traffic publication.
  st.publisher->PublishObserved([&st, now] { return buildSnapshot(st, now); });
}

bool publishTraffic(deviceLoopState& st, core::WallTime now) {
  // With the view closed this returns before any counter is read.
  if (!st.publisher || !desktopTrafficMonitorActive(st.stateDir, now)) return false;
  // The callback gets copies of two pointers and the name, so it does not reach into the loop
  // state while the main loop changes it.
  zantheraclient::Applier* applier = st.applier;
  clientexit::Server* exit_server = st.exitServer;
  const std::string iface = st.interfaceName;
  return st.publisher->PublishTrafficObserved([applier, exit_server, iface] {
    clientstate::TrafficSample sample;
    if (auto t = liveTunnelTraffic(applier, iface); t.reported) {
      sample.tunnel_rx_bytes = t.rx;
      sample.tunnel_tx_bytes = t.tx;
      // Tells measured counters from defaults. The exit counters have no such flag and stay at
      // their defaults without an exit server.
      sample.tunnel_valid = true;
    }
    if (exit_server != nullptr) {
      const auto traffic = exit_server->TrafficSnapshot();
      sample.exit_rx_bytes = traffic.rx;
      sample.exit_tx_bytes = traffic.tx;
    }
    return sample;
  });
}

}  // namespace zanthera::cmd
