#pragma once
// `routing`: where captured traffic goes. Shows the stored routing profile
// with what the running daemon applied, sets the routing mode and adds or
// removes the user's own rules, each change through withProfile and
// optionally followed by a wait for the daemon to confirm it (--wait).
// `network` (device/network.h) shows the same view with its own text.
//
//   root.AddCommand(cmd::routingCmd());
//   // zanthera routing global --wait 30s
//   // zanthera routing rule add DOMAIN-SUFFIX,example.org,direct
//   // zanthera routing rule rm 1
//
// Nothing is cached: every run reads the profile, the snapshot and the
// smart-policy cache again. Runs in the command's one flow of control.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/zanthera/commands/device/routing_wait.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "core/err.h"
#include "core/output.h"
#include "platform/cmdline/command.h"

namespace zanthera::clientsmartpolicy {
struct State;
}  // namespace zanthera::clientsmartpolicy

namespace zanthera::cmd {

inline constexpr char kRoutingSchema[] = "zanthera.cli.routing/v1";
// The engine's local proxy that the capture-off texts name.
inline constexpr char kLocalProxyAddress[] = "127.0.0.1:9918";

// One own rule as the view shows it.
struct routingRule {
  int index = 0;
  std::string match;   // clientrouting::MatchSummary
  std::string action;  // clientrouting::ActionName
  bool operator==(const routingRule&) const = default;
};

// The routing view of `routing` and `network` without arguments.
struct routingState {
  std::string profile_revision;
  routeApplication application;  // apply_state and the applied_* fields
  std::optional<profileChange> last_profile_change;
  std::string network;        // "tun", "off", "proxy"
  std::string proxy_address;  // always kLocalProxyAddress
  std::string routing;        // "global", "direct", "smart", "unset"
  std::string routing_effect;
  bool tunnel_running = false;
  bool tunnel_stray = false;
  std::string smart_policy;
  uint64_t smart_policy_revision = 0;
  std::string access_region;
  std::string smart_policy_selection;
  std::vector<routingRule> rules;

  // Kept for the text forms, not part of the record.
  std::string summary;          // SummaryForSmartPolicy of the profile
  std::string takeover_caveat;  // TakeoverCaveat of the takeover
  bool smart_mode = false;      // the mode is REGION_SMART
  bool policy_cached = false;
};

// The view of `profile` with the presence answer and the cached policy (or
// none); the application state and the receipt are left empty.
routingState newRoutingState(const v1::RoutingProfile& profile, bool running, bool stray,
                             const clientsmartpolicy::State* policy);

// The record, keys in the fixed order, empty optional keys left out and
// `rules` always a list.
nlohmann::ordered_json ToJSON(const routingState& s);

// The full view of the profile stored in `state_dir`: the profile's load
// error is returned; a missing or broken smart-policy cache leaves the
// policy fields empty.
[[nodiscard]] core::Result<routingState> loadRoutingState(const core::Context& ctx, const std::string& state_dir);

// The text lines both shows share.
std::string routingPolicyLine(const routingState& s);  // "" unless smart with a cached policy
std::string routingApplicationLine(const routingState& s);
// The tunnel line; `routing_form` adds "nothing applies until" to the
// not-running text.
std::string tunnelLine(const routingState& s, bool routing_form);

// The capture-off note printed after a change when the takeover is OFF.
[[nodiscard]] core::Result<void> noteIfCaptureOff(const v1::RoutingProfile& profile, const core::Output& out);

// REGION_SMART, DIRECT or GLOBAL for the exact lower-case words; code 2
// "routing must be direct, smart or global" otherwise.
[[nodiscard]] core::Result<int> parseRoutingMode(std::string_view word);

// Removes own rule `typed` (the index as typed) from `profile`, printing the
// "removed [i] ..." line: code 2 "index must be a number" or "no rule at
// index <typed>" (nothing changed).
[[nodiscard]] core::Result<void> removeOwnRule(v1::RoutingProfile& profile, std::string_view typed,
                                               const core::Output& out);

// Emits the view through the command's runtime: the envelope with --json,
// else `text` of it.
[[nodiscard]] core::Result<void> emitRoutingState(const cmdline::Invocation& inv, const routingState& s,
                                                  std::string (*text)(const routingState&));

std::string routingShowText(const routingState& s);

std::unique_ptr<cmdline::Command> routingCmd();

}  // namespace zanthera::cmd
