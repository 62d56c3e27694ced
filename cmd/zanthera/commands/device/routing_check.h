#pragma once
// `routing test <domain-or-ip>`: where a destination would go and why,
// without sending anything unless --probe asks for one try through the
// engine (device/routing_probe.h). It evaluates the rule table the daemon compiles
// (captive-portal exceptions, own rules, LAN bypass, the smart tier's
// built-ins, structural rules, the tier's default), names the layer that
// decided and the resolver that would answer the name, and says when the
// live engine has not confirmed the table at all.
//
//   routing->AddCommand(cmd::routeTestCmd());
//   // zanthera routing test example.com --probe
//   // example.com → direct
//   //   no rule matched; the smart tier sends it direct
//   //   reason smart-default (smart-standard-v1 r2)
//   //   DNS: system/app resolver — Zanthera leaves non-CN and private names unchanged
//
// Reads only local state: the stored profile, the smart-policy cache, the
// rule-set files, the daemon's fresh snapshot and the unreachable-host
// memo. Runs in the command's one flow of control.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/zanthera/commands/device/routing_probe.h"
#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "platform/cmdline/command.h"

namespace zanthera::v1 {
enum TakeoverMode : int;
enum RouteAction : int;
}  // namespace zanthera::v1

namespace zanthera::cmd {

inline constexpr char kRouteTestSchema[] = "zanthera.cli.route-test/v1";

// The destination record of one test (networkpolicy::Evaluate's facts).
struct RouteQuery {
  std::string Domain;  // the normalised name; empty for an address literal
  core::IPAddr IP;     // the literal, or --resolved-ip; invalid when none
  std::string Process;
  std::string Protocol;
  uint16_t Port = 0;
};

struct routeTestQueryResult {
  RouteQuery query;
  std::string decision_input;  // "ip-literal", "domain", "domain+ip"
};

// The query for `destination`: an address literal (code 2 "--resolved-ip
// requires a domain destination" with `resolved_ip`), else a name through
// NormalizeDomain (code 2 with its message) with `resolved_ip`, when given,
// an IPv4 or IPv6 address (code 2 "--resolved-ip must be an IPv4 or IPv6
// address"). Process is left empty.
[[nodiscard]] core::Result<routeTestQueryResult> routeTestQuery(std::string_view destination,
                                                                std::string_view resolved_ip, std::string_view protocol,
                                                                uint16_t port);

// Who resolves the name for takeover `t` and verdict `a` (0 for none).
std::string resolverOwner(v1::TakeoverMode t, v1::RouteAction a, const RouteQuery& q);

// The result (the `data` of the envelope), with what its text form needs.
struct routeTestResult {
  std::string destination;
  std::string action;
  std::string tier;
  std::string network;
  bool automatic_capture = false;
  std::string runtime;
  std::string protocol;
  uint16_t port = 0;
  std::string process;
  std::string decision_input;
  std::string resolver_owner;
  std::string matched_by;
  int rule_index = -1;
  std::string match;
  std::string reason;
  std::string smart_policy;
  uint64_t smart_policy_revision = 0;
  std::optional<routeProbeResult> probe;
  std::string probe_verdict;
  bool learned_fallback = false;

  // Text form only.
  bool standard_tier = false;     // the smart strategy is STANDARD
  std::string final_action_name;  // ActionName of the tier's default
  std::string owner_lines;        // writeOwnerLines, already rendered
};

nlohmann::ordered_json ToJSON(const routeTestResult& r);
std::string routeTestText(const routeTestResult& r);

// What TUN and the proxy reach of an app a PROCESS-NAME rule names.
std::string processReachCaveat(v1::TakeoverMode t);

std::unique_ptr<cmdline::Command> routeTestCmd();

namespace detail {
// The captive-portal probe host names the daemon keeps direct
// (clientstate::PortalProbeDomains).
extern core::Seam<std::vector<std::string>()> RoutePortalDomains;
}  // namespace detail

}  // namespace zanthera::cmd
