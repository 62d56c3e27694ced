/*
 * Answers where one destination would be routed and why, without changing the stored profile. A
 * run rebuilds the effective rule table from the profile and the cached smart policy, evaluates
 * the query against it and labels the winning rule by its position. If a daemon is running, that
 * answer stands only when its published policy confirms the one computed from disk; otherwise a
 * runtime-state result replaces it. The finished record is then extended with resolver,
 * learned-fallback and optional probe details, and both the JSON and the text form are written
 * from that same record.
 */
#include "cmd/zanthera/commands/device/routing_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/routing.h"
#include "cmd/zanthera/commands/device/routing_wait.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/daemon/loop_state.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/format.h"
#include "device/engine/resolver.h"
#include "device/networkpolicy/builtin_rules.h"
#include "device/networkpolicy/domain_name.h"
#include "device/networkpolicy/rules.h"
#include "device/reach/links.h"
#include "device/reach/memo.h"
#include "device/routing/compile.h"
#include "device/routing/ruleset_store.h"
#include "device/routing/summary.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/state/portal_probe.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace detail {
// RunRouteTest calls this once and uses the list twice, to build the effective profile and to set
// E, so the table and its labels rest on the same portal domains.
core::Seam<std::vector<std::string>()> RoutePortalDomains{[] { return clientstate::PortalProbeDomains(); }};
}  // namespace detail

namespace {

using core::Fail;
using core::Ok;
using core::Result;

constexpr char kProxyAddress[] = "127.0.0.1:9918";

// The bytes are read as unsigned char because a signed char would make UTF-8 bytes negative: 0xC3
// would become -61, fall below 0x20 and reject a non-ASCII name here.
bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A rule counts as process-bound only if its match lists at least one process, so an empty list is
// the same as no condition.
bool HasProcesses(const v1::RouteRule& r) { return r.has_match() && r.match().processes_size() > 0; }
bool HasPorts(const v1::RouteRule& r) {
  return r.has_match() && (r.match().ports_size() > 0 || r.match().port_ranges_size() > 0);
}

std::string RuleCount(size_t n) { return n == 1 ? "1 rule" : fmt::format("{} rules", n); }

// The owner and port lines for the verdict of `matched` (null: the tier's
// default decided).
std::string OwnerLines(const std::vector<v1::RouteRule>& table, const v1::RouteRule* matched,
                       const std::string& process, v1::TakeoverMode reach, uint16_t port) {
  std::string out;
  // A named process gets the exact-comparison note even if no rule looks at processes. Without
  // one, the line appears only when the table has process rules that could not be tested.
  if (!process.empty()) {
    out += fmt::format("  owner: answered as {} — PROCESS-NAME compares the executable's name exactly, case included\n",
                       process);
  } else {
    size_t n = 0;
    for (const auto& r : table) n += HasProcesses(r) ? 1 : 0;
    if (n > 0) {
      out += fmt::format(
          "  owner: none named, so {} matching on PROCESS-NAME could not be evaluated — pass --process to include {}\n",
          RuleCount(n), n == 1 ? "it" : "them");
    }
  }
  if (matched != nullptr && HasProcesses(*matched)) out += "  " + processReachCaveat(reach) + "\n";
  // The port is reported as the deciding condition only when the winning rule itself has one.
  // Otherwise the code below counts the port rules in the table, to show that another --port might
  // change the answer. With port 443 and two such rules it prints "this answer used 443 — 2 rules
  // in the table match on DST-PORT".
  if (matched != nullptr && HasPorts(*matched)) {
    out += fmt::format("  port: matched on destination port {} (--port changes it)\n", port);
    return out;
  }
  size_t m = 0;
  for (const auto& r : table) m += HasPorts(r) ? 1 : 0;
  if (m > 0) {
    out += fmt::format("  port: this answer used {} — {} in the table {} on DST-PORT (--port changes it)\n", port,
                       RuleCount(m), m == 1 ? "matches" : "match");
  }
  return out;
}

// Turns the resolver_owner words into text. Most come from resolverOwner, but "client-engine-cn"
// is set directly in RunRouteTest. A word without a branch here prints as "unknown", so a new one
// needs its own line.
std::string DNSText(std::string_view owner) {
  if (owner == "edge") return "Edge resolver in the selected exit region";
  if (owner == "none") return "none — the request is blocked before resolution";
  if (owner == "worker") return "Worker resolver at the traffic egress";
  if (owner == "client-engine") return "Zanthera client engine (encrypted direct resolver)";
  if (owner == "system-or-app") return "system/app resolver — Zanthera leaves non-CN and private names unchanged";
  if (owner == "already-resolved") return "none — the route decision already includes a resolved IP";
  if (owner == "client-engine-cn") return "Zanthera client engine (local CN resolver with encrypted fallback)";
  return "unknown";
}

std::string DefaultReason(v1::RoutingMode mode) {
  switch (mode) {
    case v1::ROUTING_MODE_GLOBAL:
      return "global-default";
    case v1::ROUTING_MODE_DIRECT:
      return "direct-default";
    case v1::ROUTING_MODE_REGION_SMART:
      return "smart-default";
    default:
      return "";
  }
}

// The probe step: whether a probe can stand for the verdict, and the probe.
routeProbeResult ProbeStep(const cmdline::Invocation& inv, const routeTestResult& r,
                           std::optional<v1::RouteAction> verdict, const std::string& canonical) {
  // The checks run in order and the first refusal is the one reported. This one comes first
  // because a query with both domain and IP describes a TUN flow, which the proxy cannot replay
  // whatever the verdict is.
  if (r.decision_input == "domain+ip") {
    return unsupportedProbe(
        "TUN",
        "the loopback proxy cannot reproduce a TUN flow that retained a resolved IP and then recovered its domain");
  }
  // The verdict is empty only after RunRouteTest has replaced the action with "unknown". With no
  // daemon running it is still set, so this check does not stop the probe in that case.
  if (!verdict)
    return unsupportedProbe(kProbeProxyAddress, "the daemon has not confirmed that this rule table is active");
  if (r.protocol != "tcp") return unsupportedProbe(kProbeProxyAddress, "the engine's proxy carries TCP only");
  if (*verdict == v1::ROUTE_ACTION_BLOCK) {
    return unsupportedProbe(kProbeProxyAddress, "this destination is blocked by a rule, so there is nothing to reach");
  }
  if (!r.process.empty()) {
    return unsupportedProbe(kProbeProxyAddress, "the probe would leave as this command, not as " + r.process +
                                                    ", so it cannot travel the path a PROCESS-NAME rule selects");
  }
  // Reached only for a TCP query with a known, non-blocking verdict and no assumed process.
  return probeThroughEngine(inv.ctx, kProbeProxyAddress, canonical, r.port);
}

Result<void> RunRouteTest(const cmdline::Invocation& inv) {
  // ExactArgs(1) in routeTestCmd guarantees that this element exists.
  const std::string destination = inv.args[0];
  // Whatever is typed travels into rule matching, the probe's request line
  // and the text form; a control character has no place in any of them.
  if (HasControlCharacter(destination)) {
    return Fail(domain::New(domain::kCodeUser, "destination must not contain control characters"));
  }
  const std::string resolved_ip = inv.String("resolved-ip");
  const std::string protocol = inv.String("protocol");
  const uint16_t port = inv.Uint16("port");
  // Trimming makes a --process value of only spaces count as none named.
  const std::string process(core::TrimSpace(inv.String("process")));

  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  // The wait has to come before the load, so that the profile read next is the one stored after
  // waiting. A failed wait ends the command without an answer.
  ZA_RETURN_IF_ERROR(waitForRouteApplication(inv.ctx, dir, inv.Duration("wait")));
  ZA_ASSIGN_OR_RETURN(auto profile, routeProfileStore(dir).Load());
  const v1::TakeoverMode takeover = profile->takeover();
  // This looks at the takeover stored in the profile, not at whether a tunnel is up, so
  // --resolved-ip also works before connecting.
  if (!resolved_ip.empty() && takeover != v1::TAKEOVER_MODE_TUN) {
    return Fail(domain::New(domain::kCodeUser, "--resolved-ip models TUN sniffing and requires TUN takeover"));
  }
  std::optional<clientsmartpolicy::State> policy;
  // A policy that cannot be loaded is not an error: the strategy is then derived from a null
  // policy, and the policy name and revision stay out of the result.
  if (auto cached = clientsmartpolicy::Load(dir)) policy = std::move(*cached);
  if (protocol != "tcp" && protocol != "udp") {
    return Fail(domain::New(domain::kCodeUser, "protocol must be tcp or udp"));
  }

  const bool running = routeDaemonPresence(inv.ctx, dir).present;
  auto snapshot = daemonSnapshotStore(dir).ReadFresh(core::WallNow());
  // Without a fresh snapshot, capture counts as not suspended. A running daemon without a snapshot
  // is still caught below, where its policy cannot be confirmed.
  const bool suspended = snapshot && snapshot->capture_suspended;

  const std::vector<std::string> portal_domains = detail::RoutePortalDomains();
  auto effective = clientrouting::EffectiveProfile(*profile, portal_domains, {});
  const v1::SmartPolicyStrategy strategy = clientsmartpolicy::StrategyEnum(policy ? &*policy : nullptr);
  auto table_or = networkpolicy::EffectiveRulesForSmartPolicy(*effective, {}, strategy);
  if (!table_or) return Fail(domain::New(domain::kCodeUser, table_or.error().Message()));
  const std::vector<v1::RouteRule>& table = *table_or;
  const v1::RoutingMode mode = profile->mode();
  // E, U and B are the sizes of consecutive blocks in the table and are used below to name the
  // tier of the matched rule. This relies on the table order: runtime exception, own rules, two
  // LAN rules, smart built-ins, then the rest. If the table builder changes that order or a
  // block's size, these counts must change with it, or answers carry the wrong label.
  const int E = portal_domains.empty() ? 0 : 1;
  const int U = profile->user_rules_size();
  int B = 0;
  if (mode == v1::ROUTING_MODE_REGION_SMART) {
    // The size must come from the list that belongs to the same strategy the table was built with;
    // outside smart mode B stays 0 and the block vanishes.
    B = static_cast<int>(strategy == v1::SMART_POLICY_STRATEGY_STANDARD ? networkpolicy::StandardWorkerRules().size()
                                                                        : networkpolicy::CNSplitRules().size());
  }

  ZA_ASSIGN_OR_RETURN(routeTestQueryResult q, routeTestQuery(destination, resolved_ip, protocol, port));
  q.query.Process = process;

  // The result of the bundled install is dropped on purpose: a rule set that the table needs and
  // that is still absent shows up in MissingData and ends the command there.
  const std::string ruleset_dir = dir + "/rulesets";
  (void)clientrouting::RulesetStore{ruleset_dir, clientstatefile::ChownToInvoker}.InstallBundled();
  const clientengine::Resolver resolver = clientengine::LoadResolver(ruleset_dir);
  if (auto missing = resolver.MissingData(table); !missing.empty()) {
    return Fail(
        domain::New(domain::kCodeIncompatible, "cannot answer accurately: this device has no rule-set data for " +
                                                   fmt::format("{}", fmt::join(missing, ", ")))
            .WithHint("those rules decide where traffic goes, and without the data the answer could be "
                      "exactly backwards"));
  }

  // The action for traffic that no rule matches. Global mode and smart mode with the CN split send
  // it to the worker; direct mode and smart mode with the standard strategy send it direct.
  const v1::RouteAction final_action =
      mode == v1::ROUTING_MODE_GLOBAL ||
              (mode == v1::ROUTING_MODE_REGION_SMART && strategy == v1::SMART_POLICY_STRATEGY_CN_SPLIT)
          ? v1::ROUTE_ACTION_WORKER_EGRESS
          : v1::ROUTE_ACTION_DIRECT;
  const networkpolicy::RouteVerdict v = networkpolicy::Evaluate(
      table, final_action, &resolver, q.query.Domain, q.query.IP, q.query.Process, q.query.Protocol, q.query.Port);
  // Kept apart from r.action because it can become empty: the daemon check below clears it when
  // the active policy is unconfirmed, and the memo and probe steps depend on that.
  std::optional<v1::RouteAction> verdict = v.Action;
  // Points into the table held by table_or, which must therefore stay unmoved and unchanged until
  // OwnerLines has run. A negative index means that the default decided.
  const v1::RouteRule* matched = v.Index >= 0 ? &table[static_cast<size_t>(v.Index)] : nullptr;

  routeTestResult r;
  r.destination = destination;
  r.action = clientrouting::ActionName(v.Action);
  r.tier = std::string(clientrouting::RoutingModeWord(mode));
  r.network = std::string(clientrouting::TakeoverModeWord(takeover));
  r.automatic_capture = running && !suspended && takeover != v1::TAKEOVER_MODE_OFF;
  // The order ranks the states: a stopped daemon hides the other two, and a sign-in pause is
  // reported before a takeover that is off.
  r.runtime = !running                            ? "not-running"
              : suspended                         ? "captive-sign-in"
              : takeover == v1::TAKEOVER_MODE_OFF ? "manual-proxy"
                                                  : "automatic-capture";
  r.protocol = protocol;
  r.port = port;
  r.process = process;
  r.decision_input = q.decision_input;
  // While capture is suspended, traffic behaves as if takeover were off, though r.network still
  // shows the stored mode. For a TUN profile during sign-in, a direct public domain is thus
  // reported as "system-or-app" instead of "client-engine".
  const v1::TakeoverMode reach = suspended ? v1::TAKEOVER_MODE_OFF : takeover;
  r.resolver_owner = resolverOwner(reach, v.Action, q.query);
  if (matched != nullptr) r.match = clientrouting::MatchSummary(&matched->match());
  // Walks the block limits from the front. With E = 1, U = 2 and B = 10, index 0 is the runtime
  // exception, 1 and 2 are own rules, 3 and 4 the LAN bypass, 5 to 14 the smart built-ins, and 15
  // onwards structural.
  const int i = v.Index;
  if (i < 0) {
    r.matched_by = "tier-default";
    r.reason = DefaultReason(mode);
  } else if (i < E) {
    r.matched_by = "runtime-exception";
    r.reason = "runtime-exception";
  } else if (i < E + U) {
    r.matched_by = "user-rule";
    // Subtracting E gives the position among the user's own rules, counted from 0: table index 2
    // with E = 1 becomes rule 1.
    r.rule_index = i - E;
    r.reason = "user-rule";
  } else if (i < E + U + 2) {
    r.matched_by = "lan-bypass";
    r.reason = "private-bypass";
  } else if (i < E + U + 2 + B) {
    r.matched_by = "tier-builtin";
    r.reason = v.Action == v1::ROUTE_ACTION_WORKER_EGRESS ? "smart-region-worker" : "smart-region-direct";
  } else {
    r.matched_by = "structural";
    r.reason = "structural-ruleset-update";
  }

  // What the live engine runs, when one runs: the daemon's own published
  // record against the desired one computed with the daemon's inputs (its
  // portal, its suspension, its IPv6 verdict), never this host's guesses.
  if (running) {
    const appliedRoutePolicy published = appliedRouteFromSnapshot(snapshot ? &*snapshot : nullptr);
    // Stays empty when the daemon confirms the computed policy, and then the answer from disk
    // stands as it is.
    std::optional<std::string> override_action;
    if (published.state == kRouteFailClosed) {
      // In the fail-closed state a query with a domain is reported as blocked, while a bare
      // address gets "unknown", because its rule cannot be reconstructed here.
      if (!q.query.Domain.empty()) {
        override_action = "block";
        r.reason = "public-fail-closed";
      } else {
        override_action = "unknown";
        r.reason = "fail-closed-address-rule-not-reconstructable";
      }
    } else {
      // A missing snapshot is turned into a failed result, so it takes the same path as a policy
      // that differs: the action becomes "unknown".
      auto desired = snapshot ? desiredRoutePolicyFor(dir, *snapshot) : Result<appliedRoutePolicy>(Fail("no snapshot"));
      if (!desired || !published.Confirms(*desired)) {
        override_action = "unknown";
        r.reason = "active-policy-not-confirmed";
      }
    }
    // The fields taken from the disk table are replaced together, so that the output cannot pair a
    // live state with a rule that may not be active. "block" keeps a verdict, which makes
    // ProbeStep refuse as blocked; "unknown" leaves none, which makes it refuse as unconfirmed.
    if (override_action) {
      r.action = *override_action;
      verdict = *override_action == "block" ? std::optional(v1::ROUTE_ACTION_BLOCK) : std::nullopt;
      r.matched_by = "runtime-state";
      r.match.clear();
      r.rule_index = -1;
      matched = nullptr;
      r.resolver_owner = *override_action == "block" ? "none" : "unknown";
    }
  }
  // Must follow the override above. That step changes r.reason, so a runtime-state answer no
  // longer passes this test and keeps its own resolver owner.
  if (takeover != v1::TAKEOVER_MODE_TUN && r.reason == "smart-region-direct") r.resolver_owner = "client-engine-cn";
  if (mode == v1::ROUTING_MODE_REGION_SMART && policy) {
    r.smart_policy = policy->PolicyID;
    r.smart_policy_revision = policy->Revision;
  }
  // An empty verdict is not equal to DIRECT, so an unconfirmed policy skips the memo, as does a
  // query without a domain. The memo is opened with the fingerprint of the current line, since
  // reachability is remembered per network.
  if (verdict == v1::ROUTE_ACTION_DIRECT && !q.query.Domain.empty()) {
    auto memo = clientreach::Memo::Open(dir + "/direct-fallback.json", clientreach::LineFingerprint());
    r.learned_fallback = memo->Unreachable(q.query.Domain);
  }
  // Set from the strategy in whatever mode is active; routeTestText reads it only for a smart
  // built-in match.
  r.standard_tier = strategy == v1::SMART_POLICY_STRATEGY_STANDARD;
  r.final_action_name = clientrouting::ActionName(final_action);
  // These lines describe rules in the disk table, so they are left out when the daemon's state
  // replaced that answer.
  if (r.matched_by != "runtime-state") r.owner_lines = OwnerLines(table, matched, process, reach, port);

  if (inv.Bool("probe")) {
    // The probe leaves with the spelling the verdict was computed for.
    const std::string canonical = q.query.Domain.empty() ? q.query.IP.String() : q.query.Domain;
    // ProbeStep reads r, so the probe has to come after its fields are final. A probe that fails
    // or is refused becomes part of the record and does not fail the command.
    r.probe = ProbeStep(inv, r, verdict, canonical);
    r.probe_verdict = routeProbeVerdict(*r.probe, verdict == v1::ROUTE_ACTION_DIRECT);
  }
  return commandRuntime(inv).EmitJSON(kRouteTestSchema, ToJSON(r), [&] { (void)inv.cmd.Out()(routeTestText(r)); });
}

constexpr char kRouteTestExample[] =
    "  zanthera routing test example.com\n"
    "  zanthera routing test 192.168.1.20\n"
    "  zanthera routing test dns.example.net --protocol udp --port 53\n"
    "  zanthera routing test 203.0.113.7 --process Telegram\n"
    "  zanthera routing test example.org --probe";

}  // namespace

Result<routeTestQueryResult> routeTestQuery(std::string_view destination, std::string_view resolved_ip,
                                            std::string_view protocol, uint16_t port) {
  routeTestQueryResult out;
  out.query.Protocol = std::string(protocol);
  out.query.Port = port;
  if (auto ip = core::IPAddr::Parse(destination)) {
    if (!resolved_ip.empty()) {
      return Fail(domain::New(domain::kCodeUser, "--resolved-ip requires a domain destination"));
    }
    out.query.IP = *ip;
    out.decision_input = "ip-literal";
    return out;
  }
  auto name = networkpolicy::NormalizeDomain(destination);
  if (!name) return Fail(domain::New(domain::kCodeUser, name.error().Message()));
  // From here on the normalised name is used for matching, the memo and the probe, while the
  // output still shows the destination as typed.
  out.query.Domain = *name;
  if (resolved_ip.empty()) {
    out.decision_input = "domain";
    return out;
  }
  auto ip = core::IPAddr::Parse(resolved_ip);
  if (!ip) return Fail(domain::New(domain::kCodeUser, "--resolved-ip must be an IPv4 or IPv6 address"));
  out.query.IP = *ip;
  out.decision_input = "domain+ip";
  return out;
}

std::string resolverOwner(v1::TakeoverMode t, v1::RouteAction a, const RouteQuery& q) {
  // A known IP wins over the action, so a "domain+ip" query yields "already-resolved" even when
  // the verdict is block or worker.
  if (q.IP.IsValid()) return "already-resolved";
  switch (a) {
    case v1::ROUTE_ACTION_DIRECT:
      // The client engine is named only under TUN and for a name that is not an intranet one;
      // otherwise a direct name stays with the system or app resolver.
      return t != v1::TAKEOVER_MODE_TUN || networkpolicy::IsIntranetDNSName(q.Domain, {}) ? "system-or-app"
                                                                                          : "client-engine";
    case v1::ROUTE_ACTION_WORKER_EGRESS:
      return "worker";
    case v1::ROUTE_ACTION_MANAGED_EXIT:
      return "edge";
    case v1::ROUTE_ACTION_BLOCK:
      return "none";
    default:
      return "unknown";
  }
}

std::string processReachCaveat(v1::TakeoverMode t) {
  // Only TUN gets the unlimited wording. Callers pass the effective reach, so a suspended TUN
  // profile gets the proxy text below.
  if (t == v1::TAKEOVER_MODE_TUN)
    return "reach: TUN captures every local connection, so this rule covers all of that app's traffic";
  return fmt::format(
      "reach: only what the app sends to {} can be attributed to it — traffic that ignores the proxy setting is not, "
      "and no PROCESS-NAME rule reaches it (`zanthera network tun` removes that limit)",
      kProxyAddress);
}

nlohmann::ordered_json ToJSON(const routeTestResult& r) {
  nlohmann::ordered_json j;
  j["destination"] = r.destination;
  j["action"] = r.action;
  j["tier"] = r.tier;
  j["network"] = r.network;
  j["automatic_capture"] = r.automatic_capture;
  j["runtime"] = r.runtime;
  j["protocol"] = r.protocol;
  j["port"] = r.port;
  // Optional keys are left out when empty rather than written as blanks, so readers must accept
  // their absence. rule_index is always written, with -1 for a runtime-state answer.
  if (!r.process.empty()) j["process"] = r.process;
  j["decision_input"] = r.decision_input;
  j["resolver_owner"] = r.resolver_owner;
  j["matched_by"] = r.matched_by;
  j["rule_index"] = r.rule_index;
  if (!r.match.empty()) j["match"] = r.match;
  j["reason"] = r.reason;
  if (!r.smart_policy.empty()) j["smart_policy"] = r.smart_policy;
  if (r.smart_policy_revision != 0) j["smart_policy_revision"] = r.smart_policy_revision;
  // The probe and its verdict appear together or not at all, because RunRouteTest sets both in one
  // step.
  if (r.probe) {
    j["probe"] = ToJSON(*r.probe);
    j["probe_verdict"] = r.probe_verdict;
  }
  if (r.learned_fallback) j["learned_fallback"] = true;
  return j;
}

std::string routeTestText(const routeTestResult& r) {
  std::string out = fmt::format("{} → {}\n", r.destination, r.action);
  // The "automatic-capture" state has no branch and adds no line, since the answer then needs no
  // reservation.
  if (r.runtime == "not-running") {
    out += "  runtime: tunnel/engine is not running; this is the rule that applies after connect\n";
  } else if (r.runtime == "manual-proxy") {
    out += fmt::format("  runtime: automatic capture is off; this applies only to apps using {}\n", kProxyAddress);
  } else if (r.runtime == "captive-sign-in") {
    out += fmt::format(
        "  runtime: automatic capture is temporarily paused for Wi-Fi sign-in; apps explicitly using {} remain "
        "routed\n",
        kProxyAddress);
  }
  // The words tested here must match those RunRouteTest assigns to matched_by. The last branch
  // takes whatever is left, so a new word without its own branch would be printed as a ruleset
  // update.
  if (r.matched_by == "runtime-state") {
    out += fmt::format("  live engine state: {}; disk rules are not presented as active\n", r.reason);
  } else if (r.matched_by == "user-rule") {
    out += fmt::format("  matched your rule [{}]: {}\n", r.rule_index, r.match);
  } else if (r.matched_by == "lan-bypass") {
    out += fmt::format("  built-in LAN/private bypass: {}\n", r.match);
  } else if (r.matched_by == "tier-builtin") {
    // The standard strategy is tested before the reason, because the two texts below speak of the
    // CN list, which belongs to the other strategy.
    if (r.standard_tier) {
      out += fmt::format("  smart tier built-in (managed service via worker): {}\n", r.match);
    } else if (r.reason == "smart-region-worker") {
      out += fmt::format("  smart tier built-in (excluded from the CN list — unreachable over direct egress): {}\n",
                         r.match);
    } else {
      out += fmt::format("  smart tier built-in (CN direct): {}\n", r.match);
    }
  } else if (r.matched_by == "tier-default") {
    out += fmt::format("  no rule matched; the {} tier sends it {}\n", r.tier, r.final_action_name);
  } else if (r.matched_by == "runtime-exception") {
    out += fmt::format("  runtime safety exception: {}\n", r.match);
  } else {
    out += fmt::format("  built-in: ruleset updates ride the worker ({})\n", r.match);
  }
  // The owner lines arrive with indentation and line ends in place, and are empty for a
  // runtime-state answer.
  out += r.owner_lines;
  if (!r.smart_policy.empty()) {
    out += fmt::format("  reason {} ({} r{})\n", r.reason, r.smart_policy, r.smart_policy_revision);
  } else {
    out += fmt::format("  reason {}\n", r.reason);
  }
  if (r.learned_fallback) {
    out +=
        "  learned: direct egress could not reach this destination on this network, so the engine is sending it "
        "through the worker\n";
  }
  out += "  DNS: " + DNSText(r.resolver_owner) + "\n";
  if (r.probe) out += writeProbeLines(*r.probe, r.probe_verdict);
  return out;
}

std::unique_ptr<cmdline::Command> routeTestCmd() {
  auto c = std::make_unique<cmdline::Command>("test <domain-or-ip>");
  c->SetShort("Explain where a destination would go, and why");
  c->SetExample(kRouteTestExample);
  c->SetArgs(cmdline::ExactArgs(1));
  // The flag names and types must agree with the lookups in RunRouteTest. The flag accepts any
  // string; the check for tcp or udp happens there.
  c->Flags().String("protocol", "tcp", "tcp | udp");
  c->Flags().Uint16("port", 443, "destination port");
  c->Flags().String("resolved-ip", "",
                    "also evaluate the real IP an application resolved before TUN sniffing (never resolved "
                    "automatically)");
  c->Flags().String("process", "",
                    "answer as if this executable owned the connection, e.g. Telegram or Telegram.exe (without it, "
                    "PROCESS-NAME rules cannot match)");
  c->Flags().Bool("probe", false,
                  "also try the connection, and report whether the path this verdict selects actually reaches it");
  c->SetRun(RunRouteTest);
  return c;
}

}  // namespace zanthera::cmd
