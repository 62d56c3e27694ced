#pragma once
// The device doctor's checks that need the program itself: the account, the
// daemon and the installs that may own it, the local engine and the routing
// policy it runs, the peers through the tunnel, device relay and the control
// plane. Each returns one Check of the local agent API, or none when it has
// nothing to report, and never fails: what it cannot read becomes its text
// or its absence.
//
//   checks.push_back(cmd::accountCheck(state_dir));
//   checks.push_back(cmd::daemonCheck(state_dir, obs));
//   if (auto c = cmd::bootRegistrationCheck()) checks.push_back(*c);
//   checks.push_back(cmd::engineCheck(ctx, state_dir, 9918, document));
//   if (auto c = cmd::relayCheck(ctx, state_dir, peers, grace, document())) checks.push_back(*c);
//   checks.push_back(cmd::controlCheck(ctx, state_dir));
//
// The checks run one after another on the doctor's task; only relayCheck
// starts tasks of its own (its pings), and joins them before it returns.
// Each blocks at most for its probes' limits.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/ip.h"
#include "core/seam.h"
#include "device/doctor/relay.h"
#include "device/doctor/runtime.h"
#include "device/networkpolicy/rules.h"
#include "device/state/conditions.h"
#include "device/state/snapshot.h"
#include "platform/cmdline/command.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::v1 {
class RouteRule;
enum RouteAction : int;
}  // namespace zanthera::v1

namespace zanthera::cmd {

using clientdoctor::Check;

// The one conversion of the host layer's plain checks (tunnel, system
// proxy) into the agent's Check.
Check agentCheck(const doctorCheck& c);

// ---- Account, daemon, boot registration, installs -------------------------

// "account": identity.json and session.json of `state_dir`, read without
// network access and without refreshing or creating anything.
Check accountCheck(const std::string& state_dir);

// "daemon": is a tunnel daemon resident, tracked by wg.pid, still starting.
Check daemonCheck(const std::string& state_dir, const runtimeObservation& obs);

// "autostart": only when the boot registration names a program that is no
// longer installed.
std::optional<Check> bootRegistrationCheck();
std::optional<Check> bootRegistrationCheckFor(const bootRegistration& reg);

// "installs": which install runs the tunnel and which owns the boot
// registration; WARN with a take-over remedy when another one does.
Check installsCheck(pid_t pid, const std::string& state_dir, const ownership& own);
std::string tunnelHolderEvidence(pid_t pid, const ownership& own);
std::string bootHolderEvidence(const ownership& own);

// ---- Engine, policy and flows ---------------------------------------------

// "engine" (always): whether 127.0.0.1:`port` is the right process and
// forwards to the Worker's egress (2 s connects, an 8 s forwarding probe,
// and the document fetch when `document` runs it).
Check engineCheck(const core::Context& ctx, const std::string& state_dir, int port,
                  const clientdoctor::DocumentGetter& document);
// engineCheck's check, and whether its forwarding probe really reached the
// Worker's egress (false for every verdict that probed nothing, OK ones
// such as "no engine expected" included).
struct engineOutcome {
  engineOutcome(Check c, bool reached = false) : check(std::move(c)), reachedWorker(reached) {}
  Check check;
  bool reachedWorker = false;
};
engineOutcome engineProbe(const core::Context& ctx, const std::string& state_dir, int port,
                          const clientdoctor::DocumentGetter& document);

// "smart-policy" (always): whether the accepted Smart policy is current.
Check smartPolicyCheck(const std::string& state_dir);

// "managed-service-routes": whether the managed AI services are routed to
// the Worker as the active CN split promises; none without a snapshot or
// outside Smart routing.
std::optional<Check> managedServiceRouteCheck(const std::string& state_dir,
                                              const std::optional<clientstate::Snapshot>& snapshot);

// Evaluates every probe domain twice (the name alone, and the name with
// `address` as a TUN inbound sees it after sniffing) against `rules`: the
// number of domains, of those with a query that missed the managed-service
// block (a non-Worker route), and of those a user rule overrides.
struct managedRouteCounts {
  int examined = 0;
  int nonWorker = 0;
  int overridden = 0;
  bool operator==(const managedRouteCounts&) const = default;
};
managedRouteCounts inspectManagedServiceRoutes(const std::vector<v1::RouteRule>& rules, v1::RouteAction fallback,
                                               int first_user_rule, int user_rules,
                                               const std::vector<std::string>& probe_domains,
                                               const core::IPAddr& address, const networkpolicy::GeoResolver* resolver);

// "policy-refresh": unresolved configuration and route-policy refresh
// failures; none without them.
std::optional<Check> refreshHealthCheck(const std::optional<clientstate::Snapshot>& snapshot);

// "proxy-flows": how the applications' own proxy flows fared in the
// snapshot's window; none without a window.
std::optional<Check> recentProxyFlowCheck(const std::optional<clientstate::Snapshot>& snapshot, core::WallTime now);

// "tun-conflict": other VPN/TUN interfaces beside TUN capture; none unless
// the profile takes over with TUN.
std::optional<Check> tunConflictCheck(const std::string& state_dir);

// ---- Connection, peers, relay, control -------------------------------------

// `ping -c 2 -W 2 <addr>` within 8 s (and `ctx`), output discarded; its
// failure when it did not exit 0.
[[nodiscard]] core::Result<void> pingPeer(const core::Context& ctx, const core::IPAddr& addr);

// "peer": a ping through the tunnel to `target`, with the interface's packet
// counter and TCP ports 22 and 1080 as evidence when it stays silent.
Check probeCheck(const core::Context& ctx, const std::string& iface, const core::IPAddr& target, bool is_worker);

// "relay": whether fellow devices answer through the Worker; none without
// a document or without fellow devices.
std::optional<Check> relayCheck(const core::Context& ctx, const std::string& state_dir,
                                const std::vector<std::string>& peer_ips, bool grace,
                                const clientdoctor::Document& doc);

// The control plane's view of device liveness: last-seen times and
// platforms by overlay address, and why they are unavailable ("" on
// success). Uses the session's access token as it is (no refresh), 2 s.
struct deviceLiveness {
  clientdoctor::SeenMap lastSeen;
  clientdoctor::AddrMap platforms;
  std::string reason;
};
deviceLiveness deviceLastSeen(const core::Context& ctx, const std::string& state_dir);

// "control": whether the session's control plane answers GET /healthz (any
// status counts).
Check controlCheck(const core::Context& ctx, const std::string& state_dir);

// ---- The run ---------------------------------------------------------------

// The doctor runtime of this build: the command line's control-plane
// transport, the version, the stream-fallback flag as it stands and the
// platform's connect command.
clientdoctor::Runtime doctorRuntime();

// Everything one run reads or probes, so that a test can stand in for the
// machine. defaultDoctorSources wires the real checks.
struct doctorSources {
  std::function<runtimeObservation(const core::Context&, const std::string&)> observe;
  std::function<Check(const std::string&)> account;
  std::function<Check(const std::string&, const runtimeObservation&)> daemon;
  std::function<std::optional<Check>()> bootRegistration;
  std::function<ownership(const std::string&, const presenceTest&)> owners;
  std::function<Check(pid_t, const std::string&, const ownership&)> installs;
  std::function<Check(const std::string&)> smartPolicy;
  std::function<std::optional<Check>(const std::string&, const std::optional<clientstate::Snapshot>&)> managedRoutes;
  std::function<std::optional<Check>(const std::optional<clientstate::Snapshot>&)> refreshHealth;
  std::function<std::optional<Check>(const std::optional<clientstate::Snapshot>&, core::WallTime)> recentFlows;
  // The trimmed wg.iface (empty when missing or blank) and whether reading
  // it was refused for lack of permission.
  std::function<std::pair<std::string, bool>(const std::string&)> recordedInterface;
  std::function<std::pair<doctorCheck, std::vector<std::string>>(const std::string&)> tunnel;
  std::function<Check(const clientstate::Snapshot&, core::WallTime, std::chrono::seconds)> connection;
  std::function<clientdoctor::Document(const core::Context&, const std::string&)> fetchDocument;
  std::function<std::pair<networkpolicy::AddrPort, std::string>(const clientdoctor::Document&)> workerEgress;
  std::function<Check(const core::Context&, const std::string&, const core::IPAddr&, bool)> probe;
  std::function<std::optional<Check>(const core::Context&, const std::string&, const std::vector<std::string>&, bool,
                                     const clientdoctor::Document&)>
      relay;
  std::function<std::optional<Check>(const std::string&, const clientdoctor::DocumentGetter&)> transport;
  std::function<engineOutcome(const core::Context&, const std::string&, int, const clientdoctor::DocumentGetter&)>
      engine;
  std::function<std::optional<doctorCheck>(const std::string&, int, bool)> systemProxy;
  std::function<std::optional<Check>(const std::string&)> tunConflict;
  std::function<std::optional<Check>(bool, bool)> envProxy;
  std::function<bool()> shellHookInstalled;
  std::function<bool()> terminal;
  std::function<std::optional<Check>(const std::string&, int)> outbound;
  std::function<Check(const core::Context&, const std::string&)> control;
  // The device status's conditions, in their order of importance.
  std::function<core::Result<std::vector<clientstate::Condition>>(const core::Context&, std::string_view)> conditions;
};
doctorSources defaultDoctorSources();
// What collectDeviceDoctor runs on (defaultDoctorSources); tests stand in.
extern core::Seam<doctorSources()> DoctorSources;

// The doctor of this device: every check in order, adjusted for a blocking
// condition, `healthy` set. Fails only when the state directory (`state_flag`
// as --state) cannot be resolved; prints nothing.
[[nodiscard]] core::Result<agent::v1::DoctorResponse> collectDeviceDoctor(const core::Context& ctx,
                                                                          std::string_view state_flag,
                                                                          const std::string& device);
[[nodiscard]] core::Result<agent::v1::DoctorResponse> collectDeviceDoctorFrom(const core::Context& ctx,
                                                                              std::string_view state_flag,
                                                                              const std::string& device,
                                                                              const doctorSources& src);

// The doctor command on a device: collects, prints text or
// "zanthera.cli.doctor.device/v1", and ends with code 5 when unhealthy.
[[nodiscard]] core::Result<void> runDeviceDoctorCommand(const cmdline::Invocation& inv, const std::string& device);

inline constexpr char kDeviceDoctorSchema[] = "zanthera.cli.doctor.device/v1";

namespace detail {
// The ping of probeCheck and relayCheck (pingPeer); tests count or slow it.
extern core::Seam<core::Result<void>(const core::Context&, const core::IPAddr&)> PingPeer;
}  // namespace detail

}  // namespace zanthera::cmd
