/*
 * Builds the doctor's report on this device by running a fixed sequence of checks, in which
 * earlier results decide which later ones run. The checks are reached through a table of
 * functions, filled with the real ones by default and replaceable through a seam. One observation
 * of the daemon, made right after the state directory is claimed, feeds the rest: without a
 * connection state the tunnel and a peer are probed directly, and with one the recorded connection
 * is judged instead. Checks that need the network document share a single fetch. At the end a
 * blocking condition may rework the list before it is finalized and rendered.
 */
#include "cmd/zanthera/commands/device/doctor.h"

#include <atomic>
#include <utility>

#include "cmd/zanthera/commands/device/shell_proxy.h"
#include "cmd/zanthera/commands/device/status.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/state_dir.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "cmd/zanthera/host/version.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/control/transport.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/doctor/connection.h"
#include "device/doctor/run.h"
#include "device/state/snapshot.h"

namespace zanthera::cmd {

namespace {

using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_WARN;
using clientdoctor::AnnotateSlow;

constexpr int kLocalProxyPort = 9918;
// A failing proxy check is reported only as a warning while the recorded connection state is
// younger than this.
constexpr auto kProxyRecoveryWindow = std::chrono::seconds(120);

// Returns the interface name and whether reading it was denied. Only EACCES and EPERM set the
// flag; a missing file gives an empty name and false, so the caller can tell "not recorded" from
// "not allowed to look". Surrounding whitespace is trimmed: "za0\n" becomes "za0".
std::pair<std::string, bool> ReadRecordedInterface(const std::string& state_dir) {
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (!dir) return {"", core::IsErrno(dir.error(), EACCES) || core::IsErrno(dir.error(), EPERM)};
  auto data = dir->ReadFile(clientdaemon::kInterfaceFile);
  if (!data) return {"", core::IsErrno(data.error(), EACCES) || core::IsErrno(data.error(), EPERM)};
  return {std::string(core::TrimSpace(*data)), false};
}

}  // namespace

clientdoctor::Runtime doctorRuntime() {
  return clientdoctor::Runtime{.Transport = clientcontrol::CommandLineTransport(),
                               .Version = kVersion,
                               .StreamFallback = streamFallbackSupported.load(),
                               .ConnectCommand = clientdaemon::TextFor().ConnectCommand()};
}

doctorSources defaultDoctorSources() {
  doctorSources s;
  s.observe = [](const core::Context& ctx, const std::string& dir) { return observeRuntime(ctx, dir); };
  s.account = accountCheck;
  s.daemon = daemonCheck;
  s.bootRegistration = [] { return bootRegistrationCheck(); };
  s.owners = [](const std::string& dir, const presenceTest& p) { return ownershipFor(dir, p); };
  s.installs = installsCheck;
  s.smartPolicy = smartPolicyCheck;
  s.managedRoutes = managedServiceRouteCheck;
  s.refreshHealth = refreshHealthCheck;
  s.recentFlows = recentProxyFlowCheck;
  s.recordedInterface = ReadRecordedInterface;
  s.tunnel = inspectTunnel;
  s.connection = clientdoctor::ConnectionCheck;
  // The runtime is built inside the call, here and in the similar entries below, so each use sees
  // the current stream fallback setting and not the one from when the table was filled.
  s.fetchDocument = [](const core::Context& ctx, const std::string& dir) {
    return doctorRuntime().FetchDocument(ctx, dir);
  };
  s.workerEgress = [](const clientdoctor::Document& d) { return doctorRuntime().WorkerEgress(d); };
  s.probe = probeCheck;
  s.relay = relayCheck;
  s.transport = [](const std::string& dir, const clientdoctor::DocumentGetter& doc) {
    return doctorRuntime().TransportCheck(dir, doc);
  };
  s.engine = engineProbe;
  s.systemProxy = systemProxyCheck;
  s.tunConflict = tunConflictCheck;
  s.envProxy = [](bool hook, bool terminal) { return doctorRuntime().EnvProxyCheck(hook, terminal); };
  s.shellHookInstalled = shellProxyHookInstalled;
  s.terminal = readInATerminal;
  s.outbound = [](const std::string& dir, int port) { return doctorRuntime().OutboundCheck(dir, port); };
  s.control = controlCheck;
  s.conditions = [](const core::Context& ctx,
                    std::string_view flag) -> core::Result<std::vector<clientstate::Condition>> {
    // Collects the whole device status, workers included, and keeps only its conditions.
    auto view = collectDeviceStatusWithWorkers(ctx, flag, /*withWorkers=*/true);
    if (!view) return core::Fail(view.error());
    return view->st.conditions;
  };
  return s;
}

core::Seam<doctorSources()> DoctorSources{defaultDoctorSources};

core::Result<agent::v1::DoctorResponse> collectDeviceDoctor(const core::Context& ctx, std::string_view state_flag,
                                                            const std::string& device) {
  return collectDeviceDoctorFrom(ctx, state_flag, device, DoctorSources());
}

core::Result<agent::v1::DoctorResponse> collectDeviceDoctorFrom(const core::Context& ctx, std::string_view state_flag,
                                                                const std::string& device, const doctorSources& src) {
  // Root reads, and may tighten, files here: the directory is claimed and
  // checked first, as every root command does.
  ZA_ASSIGN_OR_RETURN(const std::string resolved, stateDir(state_flag));
  ZA_ASSIGN_OR_RETURN(const std::string dir, claimStateDir(resolved));
  std::vector<Check> checks;
  // A check may return nothing when it has nothing to report; such a result adds no row.
  auto add = [&](std::optional<Check> c) {
    if (c) checks.push_back(std::move(*c));
  };

  // Observed once. The ownership, install and system proxy checks use this same result, so they
  // cannot disagree about whether the daemon runs. `snap` refers into it.
  const runtimeObservation obs = src.observe(ctx, dir);
  const std::optional<clientstate::Snapshot>& snap = obs.snapshot;

  // The network document: fetched by the first check that needs it, once.
  std::optional<clientdoctor::Document> document;
  const clientdoctor::DocumentGetter getDocument = [&]() -> clientdoctor::Document {
    if (!document) document = src.fetchDocument(ctx, dir);
    return *document;
  };

  add(src.account(dir));
  add(src.daemon(dir, obs));
  add(src.bootRegistration());
  const ownership own = src.owners(dir, [&] { return daemonPresence{.present = obs.running, .pid = obs.pid}; });
  add(src.installs(obs.pid, dir, own));
  add(src.smartPolicy(dir));
  add(src.managedRoutes(dir, snap));
  add(src.refreshHealth(snap));
  add(src.recentFlows(snap, core::WallNow()));

  // Three paths follow from here. Without a state, the tunnel and a peer are probed, then the
  // engine and outbound checks run. With an unverified state, the connection and engine checks run
  // but outbound is skipped. With a verified one, connection and outbound run, the relay too if
  // there are peers, and the engine check is skipped.
  const bool withState = snap && !snap->connection_state.empty();
  // The checks that follow a connection follow a verified one: while the
  // daemon is connected by the Worker's handshake alone, the doctor probes
  // the proxy path itself, as while it connects.
  const bool connected = withState && clientstate::ConnectionVerified(*snap);

  auto start = core::MonoNow();
  // The interface name is taken from the snapshot first, then the recorded file, then the flag.
  // With device za0, za1 in the file and za2 in the snapshot, za2 is inspected.
  const auto [recorded, recordDenied] = src.recordedInterface(dir);
  std::string iface = recorded.empty() ? device : recorded;
  if (snap && !snap->interface.empty()) iface = snap->interface;
  auto [tunnelRaw, peers] = src.tunnel(iface);
  Check tunnel = agentCheck(tunnelRaw);
  // When the record could not be read, the name inspected may be just the flag's value, so a
  // failure does not prove the tunnel is down. It becomes a warning that asks for root.
  if (tunnel.status() == CHECK_STATUS_FAIL && recordDenied) {
    tunnel = clientdoctor::MakeCheck(
        "tunnel", CHECK_STATUS_WARN, "the daemon recorded its interface in a root-owned file this doctor cannot read",
        "re-run as `sudo zanthera doctor` for the tunnel checks; the daemon fixes the file's ownership on its next "
        "restart");
  }
  // With a state the tunnel result is not reported, but the inspection above is still needed for
  // its peers, which the relay check uses.
  if (withState) {
    add(src.connection(*snap, core::WallNow(), clientdoctor::kConnectionGrace));
  } else {
    add(AnnotateSlow(tunnel, start));
  }

  // Whether the peer check pinged the Worker, whose egress the engine check
  // may reach through the tunnel.
  bool peerIsWorker = false;
  if (!withState && tunnel.status() != CHECK_STATUS_FAIL && !peers.empty()) {
    start = core::MonoNow();
    const clientdoctor::Document doc = getDocument();
    auto [egress, why] = src.workerEgress(doc);
    (void)why;
    core::IPAddr target;
    bool isWorker = false;
    if (egress.Addr.IsValid()) {
      const std::string egressText = egress.Addr.String();
      // The Worker's egress is the preferred target, but only if it is among the peers; addresses
      // are compared as text. Otherwise the first peer is probed, and if that does not parse the
      // target stays unset.
      for (const std::string& p : peers) isWorker = isWorker || p == egressText;
    }
    if (isWorker) {
      target = egress.Addr;
    } else if (auto first = core::IPAddr::Parse(peers.front())) {
      target = *first;
    }
    peerIsWorker = isWorker;
    Check peer = *AnnotateSlow(src.probe(ctx, device, target, isWorker), start);
    // Read before the check is moved into the list, because its status cannot be relied on
    // afterwards.
    const bool peerFailed = peer.status() == CHECK_STATUS_FAIL;
    checks.push_back(std::move(peer));
    // The relay is tried only once the Worker itself has answered. No grace applies, since there
    // is no recorded connection that could be reconnecting.
    if (isWorker && !peerFailed) {
      start = core::MonoNow();
      add(AnnotateSlow(src.relay(ctx, dir, peers, false, doc), start));
    }
  }

  // A verified connection implies a state, so this block and the one above exclude each other and
  // the relay is checked at most once.
  if (connected && !peers.empty()) {
    start = core::MonoNow();
    const clientdoctor::Document doc = getDocument();
    const bool grace = clientdoctor::ReconnectGraceActive(&*snap, core::WallNow());
    add(AnnotateSlow(src.relay(ctx, dir, peers, grace, doc), start));
  }

  start = core::MonoNow();
  add(AnnotateSlow(src.transport(dir, getDocument), start));

  bool engineReachedPeer = false;
  if (!connected) {
    start = core::MonoNow();
    auto [engine, reachedWorker] = src.engine(ctx, dir, kLocalProxyPort, getDocument);
    // True only if the probed peer was the Worker and the engine reached it too; reaching it says
    // nothing about some other peer.
    engineReachedPeer = peerIsWorker && reachedWorker;
    if (withState) {
      engine.set_name("proxy");
      const auto since = std::chrono::system_clock::from_time_t(static_cast<time_t>(snap->connection_since_unix));
      // The comparison is strict: a state 90 s old turns the failure into a warning, while one of
      // exactly 120 s stays a failure.
      if (engine.status() == CHECK_STATUS_FAIL && core::WallNow() - since < kProxyRecoveryWindow) {
        engine.set_status(CHECK_STATUS_WARN);
        engine.set_hint("automatic recovery is still within its normal window; re-run doctor if it does not connect");
      }
    }
    add(AnnotateSlow(std::move(engine), start));
  }

  start = core::MonoNow();
  if (auto c = src.systemProxy(dir, kLocalProxyPort, obs.running)) add(AnnotateSlow(agentCheck(*c), start));
  add(src.tunConflict(dir));

  start = core::MonoNow();
  add(AnnotateSlow(src.envProxy(src.shellHookInstalled(), src.terminal()), start));

  // Skipped while a connection state exists but is not verified; the proxy check above already
  // covers that phase.
  if (!withState || connected) {
    start = core::MonoNow();
    add(AnnotateSlow(src.outbound(dir, kLocalProxyPort), start));
  }

  start = core::MonoNow();
  add(AnnotateSlow(src.control(ctx, dir), start));

  // If the conditions cannot be collected the checks stand as they are, and the doctor still
  // reports. Only the first blocking condition is applied, to the whole list at once.
  if (auto conds = src.conditions(ctx, state_flag)) {
    for (const clientstate::Condition& c : *conds) {
      if (c.severity != "blocking") continue;
      checks = clientdoctor::ApplyPrecondition(std::move(checks), &c).first;
      break;
    }
  }

  agent::v1::DoctorResponse response;
  for (Check& c : checks) *response.add_checks() = std::move(c);
  // Comes last because it works on the response with its full list of checks.
  clientdoctor::Finalize(response, engineReachedPeer);
  return response;
}

// If collecting fails, the error is returned and nothing is rendered.
core::Result<void> runDeviceDoctorCommand(const cmdline::Invocation& inv, const std::string& device) {
  ZA_ASSIGN_OR_RETURN(const agent::v1::DoctorResponse response,
                      collectDeviceDoctor(inv.ctx, inv.String("state"), device));
  return commandRuntime(inv).RenderDoctor(kDeviceDoctorSchema, &response);
}

}  // namespace zanthera::cmd
