/*
 * Works out the doctor's verdicts on the traffic engine and the routing around it, each as a check
 * with a status, a detail and usually a hint. The engine verdict is a decision tree: it loads the
 * routing profile, looks for the daemon, dials the local proxy port and, for proxy capture, sends
 * a probe through it. The other checks weigh files in the state directory, the snapshot passed in
 * by the caller, or both, and several return nothing when their subject does not apply. Inside a
 * check the order matters, because early returns establish what the later steps rely on.
 */
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/commands/device/doctor.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/os_error.h"
#include "core/timestamp.h"
#include "device/capture/preflight.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/doctor/local_dial.h"
#include "device/engine/resolver.h"
#include "device/networkpolicy/builtin_rules.h"
#include "device/routing/compile.h"
#include "device/routing/profile_store.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/state/portal_probe.h"
#include "device/statefile/state_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using clientdoctor::MakeCheck;

// Bounds a dial to the loopback port, so a port that never answers costs the doctor two seconds at
// most per attempt.
constexpr auto kLocalConnectLimit = 2s;
// Longer than the connect limit because this probe has to travel through the proxy to the worker
// egress, not just reach loopback.
constexpr auto kForwardProbeLimit = 8s;
// The diagnostic address the verified geoip-cn data must contain.
constexpr char kDiagnosticCNAddress[] = "36.1.2.3";

std::string Backticked(const std::string& command) { return "`" + command + "`"; }

}  // namespace

// Drops the rest of the outcome for callers that need the check alone; the decision is made
// entirely in engineProbe.
Check engineCheck(const core::Context& ctx, const std::string& state_dir, int port,
                  const clientdoctor::DocumentGetter& document) {
  return engineProbe(ctx, state_dir, port, document).check;
}

// Returns at the first state that explains what is seen. Most exits build a plain Check that
// converts to the outcome; just the successful forwarding probe also sets the second member to
// true.
engineOutcome engineProbe(const core::Context& ctx, const std::string& state_dir, int port,
                          const clientdoctor::DocumentGetter& document) {
  // The takeover and routing mode decide which states count as healthy, so without a readable
  // profile nothing further is judged. This is a warning, not a failure, since the engine itself
  // may be fine.
  auto profile = routeProfileStore(state_dir).Load();
  if (!profile) {
    return MakeCheck("engine", CHECK_STATUS_WARN, "cannot read the routing profile: " + profile.error().Message(),
                     "fix or delete " + state_dir + "/" + clientrouting::kProfileFile);
  }
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  const std::string connect = Backticked(clientdaemon::TextFor().ConnectCommand());
  const clientdaemon::ProcessRuntime process;
  const std::string owner = process.PortOwnerCommand(port, false);
  const clientdaemon::PresenceResult presence = routeDaemonPresence(ctx, state_dir);
  const v1::TakeoverMode takeover = (*profile)->takeover();

  // Workspace-only routing counts as capture off whatever the takeover says, so a workspace-only
  // profile with TUN takeover skips the TUN branch below.
  const bool capture_off = takeover == v1::TAKEOVER_MODE_OFF || (*profile)->mode() == v1::ROUTING_MODE_WORKSPACE_ONLY;
  // With capture off, a missing daemon is the expected state, and a silent port confirms it. A
  // daemon that is present falls through to the proxy checks instead.
  if (capture_off && !presence.present) {
    if (!clientdoctor::CanConnect(ctx, addr, kLocalConnectLimit)) {
      return MakeCheck("engine", CHECK_STATUS_OK, "network capture is off and the tunnel is down; no engine expected");
    }
    return MakeCheck("engine", CHECK_STATUS_WARN, "the tunnel is down, yet something is listening on " + addr,
                     owner +
                         " names the owner — a leftover zanthera daemon should be killed; another proxy app on "
                         "this port is fine");
  }
  // TUN verdicts rest on the daemon's presence. The port is dialled just to word the detail, since
  // the manual proxy is secondary here, and a closed port still gives OK.
  if (!capture_off && takeover == v1::TAKEOVER_MODE_TUN) {
    // Must come before the plain presence test, which is also true for a stray daemon and would
    // report it as healthy.
    if (presence.present && presence.stray) {
      return MakeCheck("engine", CHECK_STATUS_WARN,
                       fmt::format("TUN capture is active under a stray daemon (pid {})", presence.pid),
                       connect + " re-adopts it (stops the stray, starts a tracked daemon)");
    }
    if (presence.present) {
      if (clientdoctor::CanConnect(ctx, addr, kLocalConnectLimit)) {
        return MakeCheck(
            "engine", CHECK_STATUS_OK,
            fmt::format("TUN capture is active (daemon pid {}); manual proxy listening on {}", presence.pid, addr));
      }
      return MakeCheck("engine", CHECK_STATUS_OK,
                       fmt::format("TUN capture is active (daemon pid {}); manual proxy on {} not up yet (engine "
                                   "starting or converging)",
                                   presence.pid, addr));
    }
    return MakeCheck("engine", CHECK_STATUS_FAIL, "TUN capture is selected but no daemon is running the engine",
                     connect + " starts it");
  }

  // Proxy capture, or capture switched off while a daemon runs.
  const std::string label = presence.stray ? "the (stray) tunnel daemon" : "the tunnel daemon";
  // The dial result splits the rest of the method: a connection leads to the ownership and
  // forwarding checks, a failure to the ones for a daemon with no listener.
  auto conn = clientdoctor::DialTCP(ctx, addr, kLocalConnectLimit);
  if (conn) {
    // Held open for the forwarding probe and closed on every way out.
    struct Closer {
      // Holds a reference, so it must not outlive conn. Being declared after conn, it is destroyed
      // first and closes a stream that still exists.
      net::Stream& s;
      ~Closer() { s.Close(); }
    } closer{**conn};
    if (presence.present) {
      // An accepted connection does not show who accepted it. If the port's listeners are known
      // and the daemon is not among them, another process answered, and probing further would test
      // the wrong engine.
      std::vector<pid_t> listeners = process.ListenerPIDs(port);
      // An empty list means the owner could not be determined, so no mismatch is claimed. If the
      // daemon is one of several listeners the check also moves on.
      if (!listeners.empty() && std::find(listeners.begin(), listeners.end(), presence.pid) == listeners.end()) {
        const pid_t first = listeners.front();
        return MakeCheck("engine", CHECK_STATUS_FAIL,
                         fmt::format("{} is held by pid {}, not {} (pid {}) — a stale instance survived", addr, first,
                                     label, presence.pid),
                         fmt::format("`{}` then {}; until then the live daemon cannot bind the port (if pid {} is a "
                                     "different proxy app, move it off this port instead)",
                                     clientdaemon::TextFor().KillCommand(first), connect, first));
      }
    }
    // The document is fetched this late so that the earlier exits never pay for it. An empty
    // getter is replaced by an empty document, since calling an empty std::function would throw.
    auto [egress, why] = clientdoctor::Runtime{}.WorkerEgress(document ? document() : clientdoctor::Document{});
    // Without an egress address there is no target to probe. The listener is real but its
    // forwarding is unproven, hence a warning that quotes the reason.
    if (!egress.Addr.IsValid()) {
      return MakeCheck(
          "engine", CHECK_STATUS_WARN,
          fmt::format("the proxy is listening on {}, but the forwarding probe was skipped: {}", addr, why));
    }
    const std::string target = net::AddrPort{egress.Addr, egress.Port}.String();
    // Runs over the connection already open, so the process probed is the one that accepted the
    // dial. A listening port alone is not proof: a leftover daemon can keep the port while its
    // forwarding is dead.
    if (auto ok = clientdoctor::WorkerSOCKSVia(**conn, target, kForwardProbeLimit); !ok) {
      return MakeCheck("engine", CHECK_STATUS_FAIL,
                       fmt::format("the proxy on {} cannot forward to the worker egress at {}: {}", addr, target,
                                   ok.error().Message()),
                       "if the port is held by a daemon left over from a previous run, its forwarding is dead while "
                       "the port stays taken — " +
                           owner + " names the owner; kill it and " + connect);
    }
    return {MakeCheck("engine", CHECK_STATUS_OK,
                      fmt::format("the proxy on {} forwards to the worker egress ({})", addr, target)),
            true};
  }
  // The dial failed from here on. A live daemon without a listener is either still coming up or
  // has an engine that did not start.
  if (presence.present) {
    bool starting = false;
    if (!presence.stray) {
      // A stray daemon is not asked whether it is starting. A state directory that cannot be
      // opened counts as not starting, so the result is then the failure below, not a hint to
      // wait.
      auto dir = clientstatefile::StateDir::Open(state_dir);
      starting = dir && residentRuntime().Starting(ctx, *dir, presence.pid);
    }
    if (starting) {
      return MakeCheck("engine", CHECK_STATUS_WARN,
                       fmt::format("the tunnel daemon is still starting; its engine has not bound {} yet", addr),
                       "re-run doctor in ~30s");
    }
    // The log path is looked up by pid, so the hint points at the log of the daemon that was
    // found.
    return MakeCheck("engine", CHECK_STATUS_FAIL,
                     fmt::format("{} is running (pid {}) but nothing is listening on {}", label, presence.pid, addr),
                     "the engine failed to start (or a profile change is still converging, ~30s); recent errors are "
                     "in " +
                         daemonLogPath(ctx, state_dir, presence.pid));
  }
  return MakeCheck("engine", CHECK_STATUS_FAIL, "nothing is listening on " + addr,
                   connect + " starts the daemon and its engine");
}

// Reports the cached policy's identity and age. An unreadable profile gives the same OK as another
// routing mode here, because engineProbe is the one that reports profile errors.
Check smartPolicyCheck(const std::string& state_dir) {
  auto profile = clientrouting::ProfileStore{.Dir = state_dir}.Load();
  if (!profile || (*profile)->mode() != v1::ROUTING_MODE_REGION_SMART) {
    return MakeCheck("smart-policy", CHECK_STATUS_OK, "Smart routing is not active");
  }
  auto policy = clientsmartpolicy::Load(state_dir);
  if (!policy) {
    // A missing file is a normal state with older Smart behavior and stays OK. Other load errors
    // mean that a cache exists but cannot be used, which is worth a warning.
    if (core::IsErrno(policy.error(), ENOENT)) {
      return MakeCheck("smart-policy", CHECK_STATUS_OK, "legacy CN Smart behavior; no policy descriptor confirmed");
    }
    return MakeCheck("smart-policy", CHECK_STATUS_WARN, "the cached Smart policy is unreadable",
                     "reconnect to refresh the policy cache");
  }
  // Built before the freshness test so that fresh and stale policies show the same detail, for
  // example `smart-cn-v1 r3; access CN; observed; refreshed 2027-01-15T08:00:00Z`.
  std::string detail =
      fmt::format("{} r{}; access {}; {}; refreshed {}", policy->PolicyID, policy->Revision, policy->AccessRegion,
                  policy->SelectionReason, core::FormatRFC3339(core::FromUnixSeconds(policy->UpdatedUnix)));
  // Zero or a negative value means no refresh deadline. A deadline equal to the current second is
  // not yet stale.
  if (policy->RefreshAfterUnix > 0 && policy->RefreshAfterUnix < core::UnixSeconds(core::WallNow())) {
    return MakeCheck("smart-policy", CHECK_STATUS_WARN, std::move(detail),
                     "the last valid policy remains active; reconnect to refresh its descriptor");
  }
  return MakeCheck("smart-policy", CHECK_STATUS_OK, std::move(detail));
}

// Evaluates the probe domains against the compiled table and checks which rule decided, not just
// the action. Worker egress chosen by a rule outside the expected index window still counts as
// nonWorker, so the result depends on the table's layout.
managedRouteCounts inspectManagedServiceRoutes(const std::vector<v1::RouteRule>& rules, v1::RouteAction fallback,
                                               int first_user_rule, int user_rules,
                                               const std::vector<std::string>& probe_domains,
                                               const core::IPAddr& address,
                                               const networkpolicy::GeoResolver* resolver) {
  const int end_of_user = first_user_rule + user_rules;
  const int rows = static_cast<int>(networkpolicy::ManagedServices().size());
  // Two rules sit between the user's rules and the window, which then spans one rule plus one per
  // managed service. With first_user_rule 2, three user rules and N services, the user's rules are
  // 2 to 4 and the window is 7 up to but not including 8 + N.
  const int window_start = end_of_user + 2;
  const int window_end = window_start + 1 + rows;
  managedRouteCounts out;
  for (const auto& domain : probe_domains) {
    ++out.examined;
    bool failed = false, overridden = false;
    // Each domain is tried without an address, then with the diagnostic one. A geoip rule placed
    // too early cannot match the first lookup but captures the second, so both are needed to
    // expose it.
    for (const core::IPAddr& addr : {core::IPAddr(), address}) {
      auto v = networkpolicy::Evaluate(rules, fallback, resolver, domain, addr, "", "tcp", 443);
      // A user rule may legitimately win. If it picks Worker it counts as neither failed nor
      // overridden; with another action it is an override, kept apart from a broken table.
      if (v.Index >= first_user_rule && v.Index < end_of_user) {
        if (v.Action != v1::ROUTE_ACTION_WORKER_EGRESS) overridden = true;
        continue;
      }
      bool in_block = v.Action == v1::ROUTE_ACTION_WORKER_EGRESS && v.Index >= window_start && v.Index < window_end;
      if (!in_block) failed = true;
    }
    // The flags are folded after both lookups, so a domain adds at most one to each counter. It
    // can add to both if its two lookups end differently.
    if (failed) ++out.nonWorker;
    if (overridden) ++out.overridden;
  }
  return out;
}

// Returns nothing without a snapshot, a readable profile, Smart mode or the cn_split strategy. The
// remaining steps first make sure that the table rebuilt here is the one the daemon runs, then
// count where the probes land.
std::optional<Check> managedServiceRouteCheck(const std::string& state_dir,
                                              const std::optional<clientstate::Snapshot>& snapshot) {
  if (!snapshot) return std::nullopt;
  auto profile = clientrouting::ProfileStore{.Dir = state_dir}.Load();
  if (!profile || (*profile)->mode() != v1::ROUTING_MODE_REGION_SMART) return std::nullopt;
  const clientstate::Snapshot& s = *snapshot;
  auto desired = desiredRoutePolicyFor(state_dir, s);
  const appliedRoutePolicy applied = appliedRouteFromSnapshot(&s);
  // Tested before the comparison with the desired policy, because blocked traffic is the more
  // serious finding and would otherwise be reported as a mere lack of confirmation.
  if (applied.state == "fail_closed") {
    return MakeCheck("managed-service-routes", CHECK_STATUS_FAIL,
                     "the live route engine is fail-closed; managed-service traffic is blocked",
                     "the daemon retries the authenticated policy compile automatically");
  }
  // The table below is compiled from the files on disk. Unless the daemon confirms that same
  // policy, any verdict would describe rules that may not be in force.
  if (!desired || !applied.Confirms(*desired)) {
    return MakeCheck("managed-service-routes", CHECK_STATUS_WARN,
                     "the daemon has not confirmed that the policy on disk is active",
                     "last-known-good may still be carrying traffic; wait for a successful policy compile");
  }
  // Read after the confirmation, so the strategy is known to belong to the policy on disk.
  if (applied.strategy != "cn_split") return std::nullopt;

  // Portal targets from the snapshot are merged into the profile as extra user rules, so the rule
  // indexes here shift just as the portal state dictates.
  auto [domains, cidrs] = clientrouting::PortalDirectTargets(s.captive_portal_url, clientstate::PortalProbeDomains());
  auto effective = clientrouting::EffectiveProfile(**profile, domains, cidrs);
  auto rules = networkpolicy::EffectiveRulesForSmartPolicy(*effective, {}, v1::SMART_POLICY_STRATEGY_CN_SPLIT);
  if (!rules) {
    return MakeCheck("managed-service-routes", CHECK_STATUS_WARN, "could not compile the active Smart route table",
                     "the daemon keeps the last known-good route policy and retries automatically");
  }
  clientengine::Resolver resolver = clientengine::LoadResolver(state_dir + "/rulesets");
  // Rules that depend on absent rule-set data could not be matched faithfully, and the counts
  // would look valid while being wrong.
  if (!resolver.MissingData(*rules).empty()) {
    return MakeCheck("managed-service-routes", CHECK_STATUS_WARN,
                     "the active route table's geographic rule-set data is not available to diagnostics",
                     "reconnect to reinstall the verified rule-set snapshot, then run Doctor again");
  }
  const core::IPAddr diagnostic = *core::IPAddr::Parse(kDiagnosticCNAddress);
  // Confirms that the address really is in geoip-cn. If it were not, a misplaced geoip rule would
  // never match and the second lookup would pass without testing anything.
  if (!resolver.GeoIPMatch("cn", diagnostic)) {
    return MakeCheck("managed-service-routes", CHECK_STATUS_WARN,
                     "the verified geoip-cn snapshot did not recognize the bounded diagnostic address",
                     "update the client rule-set snapshot before trusting managed-service route attribution");
  }
  const v1::RoutingMode mode = (*profile)->mode();
  // Smart mode was required above, so the fallback at this point is Worker egress.
  const v1::RouteAction fallback = mode == v1::ROUTING_MODE_GLOBAL || mode == v1::ROUTING_MODE_REGION_SMART
                                       ? v1::ROUTE_ACTION_WORKER_EGRESS
                                       : v1::ROUTE_ACTION_DIRECT;
  const int own_rules = (*profile)->user_rules_size();
  std::vector<std::string> probes;
  for (const auto& row : networkpolicy::ManagedServices()) {
    for (auto host : row.ProbeHosts) probes.emplace_back(host);
  }
  // The difference between the two sizes is the number of added portal rules, which come ahead of
  // the user's own. With 5 effective rules and 3 of the user's, the user's range starts at index
  // 2.
  auto counts = inspectManagedServiceRoutes(*rules, fallback, effective->user_rules_size() - own_rules, own_rules,
                                            probes, diagnostic, &resolver);
  // Failures outrank overrides: an override is the user's choice, whereas a failure means that the
  // table breaks its promise.
  if (counts.nonWorker > 0) {
    return MakeCheck("managed-service-routes", CHECK_STATUS_FAIL,
                     fmt::format("{} of {} managed-service route checks selected a non-Worker outbound",
                                 counts.nonWorker, counts.examined),
                     "the active CN Smart policy does not meet its routing promise; keep the last known-good policy "
                     "and reconnect after updating");
  }
  if (counts.overridden == 0) {
    return MakeCheck("managed-service-routes", CHECK_STATUS_OK,
                     fmt::format("all {} managed-service domain-aware routes select Worker, including TUN metadata "
                                 "with a geoip-cn address",
                                 counts.examined));
  }
  // nonWorker is zero here, so examined minus overridden is the number still on Worker: with 7
  // examined and 1 overridden, 6.
  return MakeCheck("managed-service-routes", CHECK_STATUS_WARN,
                   fmt::format("{} managed-service domains are intentionally overridden by user rules; {} still "
                               "select Worker",
                               counts.overridden, counts.examined - counts.overridden),
                   "remove the explicit Direct or Block rule to restore the managed-service Worker route");
}

// Either counter alone raises the warning; with both at zero, or no snapshot, there is nothing to
// report.
std::optional<Check> refreshHealthCheck(const std::optional<clientstate::Snapshot>& snapshot) {
  if (!snapshot || (snapshot->config_refresh_failures == 0 && snapshot->policy_refresh_failures == 0)) {
    return std::nullopt;
  }
  return MakeCheck("policy-refresh", CHECK_STATUS_WARN,
                   fmt::format("last-known-good remains active; {} configuration fetch and {} route-policy refresh "
                               "failures are unresolved",
                               snapshot->config_refresh_failures, snapshot->policy_refresh_failures),
                   "the daemon keeps polling automatically; recovery is recorded only after configuration apply and "
                   "route-policy compilation succeed");
}

// Judges the traffic applications really sent. Path failures drive the status, while a
// destination's own refusals appear in the detail without affecting it. A window of zero seconds
// means no data and gives no check.
std::optional<Check> recentProxyFlowCheck(const std::optional<clientstate::Snapshot>& snapshot, core::WallTime now) {
  if (!snapshot || snapshot->proxy_flows.WindowSeconds == 0) return std::nullopt;
  const clientstate::ProxyFlowSummary& f = snapshot->proxy_flows;
  const uint64_t path_failures = f.PathFailures();
  const uint64_t destination_failures = f.DestinationFailures();
  // One unreachable destination while other traffic succeeds points at that destination, not the
  // path. With no successes the excuse does not hold, because everything may be down.
  const bool one_destination = f.DistinctPathFailures == 1 && f.Successes > 0;
  agent::v1::CheckStatus status = path_failures == 0 || one_destination ? CHECK_STATUS_OK : CHECK_STATUS_WARN;
  // Failing takes at least three path failures and no more successes than path failures. With 3
  // failures across 3 destinations, 2 successes give FAIL and 5 give WARN.
  if (path_failures >= 3 && f.Successes <= path_failures && !one_destination) status = CHECK_STATUS_FAIL;
  if (f.Attempts == 0) {
    return MakeCheck("proxy-flows", CHECK_STATUS_OK,
                     fmt::format("no application used the local proxy in the last {}s", f.WindowSeconds),
                     "this is the traffic applications actually sent, not a synthetic probe; an idle window is not a "
                     "fault");
  }
  std::string detail = fmt::format("real proxy flows in the last {}s: {} succeeded, {} failed", f.WindowSeconds,
                                   f.Successes, f.Failures);
  if (destination_failures > 0) {
    detail += fmt::format(" ({} of them the destination's own refusal or absence, which is not a connection fault)",
                          destination_failures);
  }
  if (one_destination) {
    detail += fmt::format(
        " (all {} path-class failures were one destination that never answered, while other traffic kept working; "
        "`za traffic --failures-only` inside the Worker names it)",
        path_failures);
  }
  if (f.WhileDisconnected > 0) {
    detail += fmt::format(" ({} of them while the private network was down)", f.WhileDisconnected);
  }
  if (!f.LastFailure.empty()) {
    std::string failure = f.LastFailure;
    // Turns the stored class into words, so `network_unreachable` reads as `network unreachable`.
    std::replace(failure.begin(), failure.end(), '_', ' ');
    detail += "; latest failure " + failure;
  }
  if (f.LastFailureUnix > 0) {
    // Clamped at zero because the failure time and now may come from clocks that disagree, and a
    // negative age would make no sense.
    detail += fmt::format(" {}s ago", std::max<int64_t>(core::UnixSeconds(now) - f.LastFailureUnix, 0));
  }
  return MakeCheck("proxy-flows", status, std::move(detail),
                   "retry the affected application; if failures continue, send Feedback so this exact failure class "
                   "and selected Exit are correlated");
}

// Applies to TUN takeover alone. An unreadable profile returns nothing, leaving that report to
// engineProbe.
std::optional<Check> tunConflictCheck(const std::string& state_dir) {
  auto profile = routeProfileStore(state_dir).Load();
  if (!profile || (*profile)->takeover() != v1::TAKEOVER_MODE_TUN) return std::nullopt;
  // The recorded name is passed beside the default because the daemon's interface need not be za0.
  // If the state directory cannot be opened, both names are za0.
  std::string recorded = "za0";
  if (auto dir = clientstatefile::StateDir::Open(state_dir)) recorded = clientdaemon::RecordedInterface(*dir, "za0");
  auto conflicts = clientcapture::CurrentTUNConflicts({"za0", recorded});
  // Failing to list interfaces is reported as a warning, so that it is not mistaken for finding no
  // conflict.
  if (!conflicts) {
    return MakeCheck("tun-conflict", CHECK_STATUS_WARN,
                     "cannot inspect other tunnel interfaces: " + conflicts.error().Message(),
                     "Zanthera stays active; re-run doctor with enough permission to list network interfaces");
  }
  if (conflicts->empty())
    return MakeCheck("tun-conflict", CHECK_STATUS_OK, "no conflicting third-party VPN/TUN is active");
  return MakeCheck("tun-conflict", CHECK_STATUS_WARN,
                   fmt::format("TUN capture is active alongside {}", fmt::join(*conflicts, ", ")),
                   "stop the other VPN/TUN, or use `zanthera network proxy` so both can run");
}

}  // namespace zanthera::cmd
