/*
 * Shows and edits a device's routing profile. The show path gathers the saved profile, the
 * daemon's presence, the cached smart policy and the application record into one routingState,
 * which is then rendered as text or JSON. The edit paths check their input, change the profile
 * inside a withProfileIn callback, and only then wait for the running engine, as --wait asks.
 * Rules are addressed by their zero-based position in the profile, so the printed numbers and
 * those given to the remove command have to agree.
 */
#include "cmd/zanthera/commands/device/routing.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/routing_check.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/host/state_dir.h"
#include "device/daemon/process_runtime.h"
#include "device/routing/profile_store.h"
#include "device/routing/rule_syntax.h"
#include "device/routing/ruleset_store.h"
#include "device/routing/summary.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

std::string RuleLine(int index, const v1::RouteRule& rule) {
  return fmt::format("[{}] {} → {}", index, clientrouting::MatchSummary(&rule.match()),
                     clientrouting::ActionName(rule.action()));
}

// The wait flag is persistent on the routing command, which is why the rule subcommands can read
// it here too. Its default is zero.
Result<void> WaitAfter(const cmdline::Invocation& inv, const std::string& dir) {
  return waitForRouteApplication(inv.ctx, dir, inv.Duration("wait"));
}

Result<void> RunRouting(const cmdline::Invocation& inv) {
  if (inv.args.empty()) {
    ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
    // Waiting comes before loading, so the state shown includes an application that finished
    // during the wait. If the wait fails, nothing is shown.
    ZA_RETURN_IF_ERROR(WaitAfter(inv, dir));
    ZA_ASSIGN_OR_RETURN(routingState s, loadRoutingState(inv.ctx, dir));
    return emitRoutingState(inv, s, routingShowText);
  }
  // The word is checked before the state directory is resolved, so a misspelt mode is refused
  // without going near the directory.
  ZA_ASSIGN_OR_RETURN(int mode, parseRoutingMode(inv.args[0]));
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  const core::Output out = inv.cmd.Out();
  ZA_RETURN_IF_ERROR(withProfileIn(
      dir, "routing",
      [&](v1::RoutingProfile& p) -> Result<void> {
        // parseRoutingMode hands the enum over as a plain int, hence the cast back.
        p.set_mode(static_cast<v1::RoutingMode>(mode));
        return noteIfCaptureOff(p, out);
      },
      out));
  // Reached only when the edit succeeded, and outside the callback, so that the wait concerns the
  // profile with this change in it.
  return WaitAfter(inv, dir);
}

// Parsing and the tag check both come before withProfileIn, so a rule that fails either one never
// enters the profile.
Result<void> RunRuleAdd(const cmdline::Invocation& inv) {
  auto parsed = clientrouting::ParseRule(inv.args[0], inv.String("via"));
  if (!parsed) {
    // An error that already has the user code passes through whole, with whatever else it holds.
    // Any other is replaced by a user error with the same message, so bad rule text is reported as
    // the user's mistake.
    if (domain::CodeOf(parsed.error()) == domain::kCodeUser) return Fail(parsed.error());
    return Fail(domain::New(domain::kCodeUser, parsed.error().Message()));
  }
  const v1::RouteRule rule = std::move(*parsed);
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  clientrouting::RulesetStore rulesets{dir + "/rulesets", clientstatefile::ChownToInvoker};
  // The rule sets live under the state directory, so this check has to follow stateDirFor.
  ZA_RETURN_IF_ERROR(rulesets.RequireMatchTags(rule.match()));
  const core::Output out = inv.cmd.Out();
  ZA_RETURN_IF_ERROR(withProfileIn(
      dir, "rule",
      [&](v1::RoutingProfile& p) -> Result<void> {
        *p.add_user_rules() = rule;
        // The rule is already appended here, so its index is the size minus one: a third rule is
        // announced as [2], the number that removes it again.
        ZA_RETURN_IF_ERROR(out("added " + RuleLine(p.user_rules_size() - 1, rule) + "\n"));
        return noteIfCaptureOff(p, out);
      },
      out));
  return WaitAfter(inv, dir);
}

Result<void> RunRuleRemove(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  const core::Output out = inv.cmd.Out();
  const std::string typed = inv.args[0];
  ZA_RETURN_IF_ERROR(withProfileIn(
      dir, "rule",
      [&](v1::RoutingProfile& p) -> Result<void> {
        // The index is checked inside the callback because its valid range depends on the profile
        // being edited.
        ZA_RETURN_IF_ERROR(removeOwnRule(p, typed, out));
        return noteIfCaptureOff(p, out);
      },
      out));
  return WaitAfter(inv, dir);
}

constexpr char kRoutingLong[] =
    "Show or set where captured traffic goes.\n"
    "\n"
    "  direct  everything goes direct; your own rules are the only exceptions\n"
    "  smart   adapts to the region you connect from; `zanthera routing` shows the active policy\n"
    "  global  everything goes through your Worker, except the built-in LAN bypass and your own rules\n"
    "\n"
    "Your own rules apply in every tier and win over all built-ins, the LAN bypass\n"
    "included. The profile stays on this device. Whether traffic is captured at all\n"
    "is `zanthera network`'s switch.";

// The proxy address is spelled out in this text and not taken from kLocalProxyAddress, so a change
// to that constant has to be repeated here.
constexpr char kRuleAddLong[] =
    "Add one of your own rules. A line copied from a Clash or Surge rule list works\n"
    "unchanged.\n"
    "\n"
    "Rule types (case-insensitive; the engine's snake_case names such as domain_suffix\n"
    "and process_name are accepted too): DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, GEOSITE,\n"
    "IP-CIDR, GEOIP, PROCESS-NAME, DST-PORT.\n"
    "Policies: worker, direct, block; PROXY is an alias of worker and REJECT of block.\n"
    "\n"
    "A bare domain means DOMAIN-SUFFIX and a bare IP or CIDR means IP-CIDR; --via\n"
    "supplies their policy (default worker).\n"
    "\n"
    "PROCESS-NAME takes the executable's name exactly as the operating system spells\n"
    "it, case-sensitively: a rule in the wrong case is stored and never fires. It\n"
    "reaches only traffic the engine can attribute to a local process: everything\n"
    "under TUN takeover; under the proxy tier, what the application itself sends to\n"
    "127.0.0.1:9918. A connection whose owner cannot be identified matches no\n"
    "PROCESS-NAME rule.\n"
    "\n"
    "DST-PORT takes one port or one inclusive range (6881-6889).";

constexpr char kRuleAddExample[] =
    "  zanthera routing rule add example.org\n"
    "  zanthera routing rule add DOMAIN-SUFFIX,example.net,PROXY\n"
    "  zanthera routing rule add GEOSITE,apple,direct\n"
    "  zanthera routing rule add PROCESS-NAME,Telegram,direct\n"
    "  zanthera routing rule add DST-PORT,6881-6889,direct\n"
    "  zanthera routing rule add ads.example.com --via block";

}  // namespace

// Builds the state from its arguments alone. A null policy means none is cached: the smart policy
// fields then keep their defaults, which ToJSON leaves out. The application record and the last
// profile change are not set here; loadRoutingState adds them afterwards.
routingState newRoutingState(const v1::RoutingProfile& profile, bool running, bool stray,
                             const clientsmartpolicy::State* policy) {
  routingState s;
  s.profile_revision = profileRevision(&profile);
  s.network = std::string(clientrouting::TakeoverModeWord(profile.takeover()));
  s.proxy_address = kLocalProxyAddress;
  s.routing = std::string(clientrouting::RoutingModeWord(profile.mode()));
  s.routing_effect = clientrouting::RoutingModeEffect(profile.mode(), policy);
  s.tunnel_running = running;
  s.tunnel_stray = stray;
  if (policy != nullptr) {
    s.smart_policy = policy->PolicyID;
    s.smart_policy_revision = policy->Revision;
    s.access_region = policy->AccessRegion;
    s.smart_policy_selection = policy->SelectionReason;
  }
  for (int i = 0; i < profile.user_rules_size(); ++i) {
    const auto& r = profile.user_rules(i);
    s.rules.push_back({i, clientrouting::MatchSummary(&r.match()), clientrouting::ActionName(r.action())});
  }
  s.summary = clientrouting::SummaryForSmartPolicy(profile, kLocalProxyAddress, policy);
  s.takeover_caveat = clientrouting::TakeoverCaveat(profile.takeover(), kLocalProxyAddress);
  s.smart_mode = profile.mode() == v1::ROUTING_MODE_REGION_SMART;
  // Kept apart from smart_mode because a policy can be cached while another mode is selected, and
  // smart mode can be selected with no policy cached. The policy line needs both.
  s.policy_cached = policy != nullptr;
  return s;
}

// The keys appear in the order they are assigned, since ordered_json keeps insertion order.
// Optional strings that are empty and revisions or times that are zero are left out, while
// booleans are written even when false, so a reader can tell a stopped tunnel from an absent
// field.
nlohmann::ordered_json ToJSON(const routingState& s) {
  nlohmann::ordered_json j;
  j["profile_revision"] = s.profile_revision;
  j["apply_state"] = s.application.apply_state;
  if (!s.application.applied_profile_revision.empty()) {
    j["applied_profile_revision"] = s.application.applied_profile_revision;
  }
  if (s.application.applied_smart_policy_revision != 0) {
    j["applied_smart_policy_revision"] = s.application.applied_smart_policy_revision;
  }
  if (s.application.applied_unix != 0) j["applied_unix"] = s.application.applied_unix;
  if (s.last_profile_change) {
    // The encoded change is JSON text; parsing it nests it as a value, where assigning it directly
    // would give a quoted string.
    j["last_profile_change"] = nlohmann::ordered_json::parse(encodeProfileChange(*s.last_profile_change));
  }
  j["network"] = s.network;
  if (!s.proxy_address.empty()) j["proxy_address"] = s.proxy_address;
  j["routing"] = s.routing;
  j["routing_effect"] = s.routing_effect;
  j["tunnel_running"] = s.tunnel_running;
  j["tunnel_stray"] = s.tunnel_stray;
  if (!s.smart_policy.empty()) j["smart_policy"] = s.smart_policy;
  if (s.smart_policy_revision != 0) j["smart_policy_revision"] = s.smart_policy_revision;
  if (!s.access_region.empty()) j["access_region"] = s.access_region;
  if (!s.smart_policy_selection.empty()) j["smart_policy_selection"] = s.smart_policy_selection;
  // Created before the loop so that a profile without rules gives an empty array and not a missing
  // key.
  j["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : s.rules) {
    nlohmann::ordered_json rule;
    rule["index"] = r.index;
    rule["match"] = r.match;
    rule["action"] = r.action;
    j["rules"].push_back(std::move(rule));
  }
  return j;
}

// Only a profile that cannot be loaded makes this fail.
Result<routingState> loadRoutingState(const core::Context& ctx, const std::string& state_dir) {
  ZA_ASSIGN_OR_RETURN(auto profile, routeProfileStore(state_dir).Load());
  const auto presence = routeDaemonPresence(ctx, state_dir);
  std::optional<clientsmartpolicy::State> policy;
  // A failed load of the cached policy is dropped and counts as no policy, so the rest of the
  // state can still be shown.
  if (auto cached = clientsmartpolicy::Load(state_dir)) policy = std::move(*cached);
  // A stray instance is reported only together with a present one. The policy pointer is borrowed
  // for this call; the state keeps copies of its fields.
  routingState s =
      newRoutingState(*profile, presence.present, presence.present && presence.stray, policy ? &*policy : nullptr);
  s.application = routeApplicationState(state_dir, presence.present);
  // Uses the revision that newRoutingState computed, so it must come after that call.
  s.last_profile_change = loadProfileChange(state_dir, s.profile_revision);
  return s;
}

// Empty unless smart mode is on and a policy is cached, so callers can append it without a check.
// Policy p at revision 3, region x and reason y give "policy     p r3 · access x · y".
std::string routingPolicyLine(const routingState& s) {
  if (!s.smart_mode || !s.policy_cached) return "";
  return fmt::format("policy     {} r{} · access {} · {}\n", s.smart_policy, s.smart_policy_revision, s.access_region,
                     s.smart_policy_selection);
}

// routing_form changes the wording only when no tunnel runs: it adds that nothing applies until
// the connect command is used.
std::string tunnelLine(const routingState& s, bool routing_form) {
  const std::string connect = clientdaemon::TextFor().ConnectCommand();
  // The stray case is tested before the plain running one, which would otherwise match first and
  // hide the advice to re-adopt.
  if (s.tunnel_running && s.tunnel_stray)
    return "tunnel     running (stray instance — `" + connect + "` re-adopts it)\n";
  if (s.tunnel_running) return "tunnel     running\n";
  if (routing_form) return "tunnel     not running — nothing applies until `" + connect + "`\n";
  return "tunnel     not running — `" + connect + "`\n";
}

// Collects into a string what the shared writer sends to an output. The collecting callback always
// returns Ok, so there is no write error to pass on and the result is discarded.
std::string routingApplicationLine(const routingState& s) {
  std::string line;
  (void)writeRouteApplicationLine(
      [&](std::string_view b) {
        line.append(b);
        return Ok();
      },
      s.application, s.profile_revision);
  return line;
}

// The helper lines bring their own newline or are empty, so an absent policy line leaves no gap.
// The caveat is joined straight onto the network word, without a separator.
std::string routingShowText(const routingState& s) {
  std::string out = "routing    " + s.summary + "\n";
  out += routingPolicyLine(s);
  out += routingApplicationLine(s);
  out += "network    " + s.network + s.takeover_caveat + "\n";
  out += tunnelLine(s, true);
  out += "\nyour rules  (apply in every tier, before its built-ins)\n";
  if (s.rules.empty()) {
    out += "  (none — add one with `zanthera routing rule add`, e.g. `rule add example.org`)\n";
  }
  for (const auto& r : s.rules) out += fmt::format("  [{}] {} → {}\n", r.index, r.match, r.action);
  return out;
}

// Silent unless the takeover mode is off. The edit commands call it after their change from inside
// the callback, so a failed write of the note becomes the callback's error.
Result<void> noteIfCaptureOff(const v1::RoutingProfile& profile, const core::Output& out) {
  if (profile.takeover() != v1::TAKEOVER_MODE_OFF) return Ok();
  return out(std::string("note: the network switch is off — this applies only to apps pointed at ") +
             kLocalProxyAddress + "; `zanthera network proxy` captures system-wide\n");
}

Result<int> parseRoutingMode(std::string_view word) {
  if (auto mode = clientrouting::RoutingModeFromWord(word)) return *mode;
  return Fail(domain::New(domain::kCodeUser, "routing must be direct, smart or global"));
}

Result<void> removeOwnRule(v1::RoutingProfile& profile, std::string_view typed, const core::Output& out) {
  // A decimal integer, sign allowed, nothing around it.
  int64_t index = 0;
  const char* end = typed.data() + typed.size();
  // A leading minus is accepted, so -1 parses and is then refused by the range check.
  auto [ptr, ec] = std::from_chars(typed.data(), end, index);
  // The ptr test refuses trailing text such as "2x", where parsing stops after the digit. A number
  // too large for 64 bits sets ec and gets the same message.
  if (typed.empty() || ec != std::errc() || ptr != end) {
    return Fail(domain::New(domain::kCodeUser, "index must be a number"));
  }
  // With three rules, 0 to 2 pass and 3 is refused. The comparison is made on the 64-bit value,
  // before the cast to int, so 4294967296 cannot shrink to 0 and remove the first rule.
  if (index < 0 || index >= profile.user_rules_size()) {
    return Fail(domain::New(domain::kCodeUser, "no rule at index " + std::string(typed)));
  }
  const int i = static_cast<int>(index);
  // Printed before the erase because the text is taken from the rule itself; a failed write
  // returns with the rule still in place. After the erase later rules move down: removing 1 from
  // 0, 1, 2 turns the old 2 into 1, so indexes noted earlier no longer hold.
  ZA_RETURN_IF_ERROR(out("removed " + RuleLine(i, profile.user_rules(i)) + "\n"));
  profile.mutable_user_rules()->erase(profile.mutable_user_rules()->begin() + i);
  return Ok();
}

Result<void> emitRoutingState(const cmdline::Invocation& inv, const routingState& s,
                              std::string (*text)(const routingState&)) {
  // The JSON value is built on every call, but the text function runs only if EmitJSON calls the
  // callback.
  return commandRuntime(inv).EmitJSON(kRoutingSchema, ToJSON(s), [&] { (void)inv.cmd.Out()(text(s)); });
}

std::unique_ptr<cmdline::Command> routingCmd() {
  auto c = std::make_unique<cmdline::Command>("routing [direct|smart|global]");
  c->SetShort("Show or set where traffic goes (direct / adaptive Smart / all via worker)");
  c->SetLong(kRoutingLong);
  // At most one argument gets through, so RunRouting only has to tell an empty list from a single
  // mode word.
  c->SetArgs(cmdline::MaximumNArgs(1));
  c->PersistentFlags().Duration(
      "wait", std::chrono::nanoseconds(0),
      "wait up to this duration for the running engine to confirm the saved profile (for example 30s)");
  // Inherited, so that `routing rule add … --state DIR` works on that directory too.
  addStateFlag(*c, /*persistent=*/true);
  c->SetRun(RunRouting);

  // This command has no run function of its own; it groups add and rm.
  auto rule = std::make_unique<cmdline::Command>("rule");
  rule->SetShort("Add or remove your own rules");

  auto add = std::make_unique<cmdline::Command>("add <rule>");
  add->SetShort("Add a rule: a Clash-style TYPE,VALUE[,POLICY] line, or a bare domain/IP");
  add->SetLong(kRuleAddLong);
  add->SetExample(kRuleAddExample);
  // Exactly one argument is required, which is what lets RunRuleAdd read args[0] unchecked; rm
  // relies on the same limit below.
  add->SetArgs(cmdline::ExactArgs(1));
  // With this default, a bare domain given without a policy is sent through the worker.
  add->Flags().String("via", "worker", "worker | direct | block (when the rule names no policy)");
  add->SetRun(RunRuleAdd);
  rule->AddCommand(std::move(add));

  auto rm = std::make_unique<cmdline::Command>("rm <index>");
  rm->SetShort("Remove one of your rules by index (see `zanthera routing`)");
  rm->SetArgs(cmdline::ExactArgs(1));
  rm->SetRun(RunRuleRemove);
  rule->AddCommand(std::move(rm));

  // Ownership moves to the parent here, so rule must have its own subcommands attached before this
  // line and cannot be used after it.
  c->AddCommand(std::move(rule));
  c->AddCommand(routeTestCmd());
  return c;
}

}  // namespace zanthera::cmd
