#pragma once
// The daemon's engine configuration: the step in front of the routing
// compiler that loads the user's profile, installs the built-in rule sets,
// gathers what only the running device knows and fixes this program's
// engine constants.
//
//   ZA_ASSIGN_OR_RETURN(auto out, compileRouteConfigWithPortalAndExitPolicy(
//       doc, identity, state_dir, "za0", portal_url, suspended, 2s, exit_addr, 12s, lane_proxy));
//   engine.Apply(out.config);        // out.takeover drives the capture controller
//   published = out.desired;         // with state "normal" once it runs
//
// Two halves: `gatherRouteFacts` reads the device (files, interfaces, the
// public-IPv6 verdict); `compileRouteConfigFromFacts` is a pure function of
// the document, the facts and the pass's portal and exit state. Nothing is
// cached between passes, so a saved profile or smart policy is picked up at
// the next pass; only the profile parse and the rule-set install are
// skipped while the files they read are as the last pass left them.
//
// Runs on the daemon's main-loop task; the interface listings and the
// public-IPv6 verdict may block it for about 1.5 s.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/networkpolicy/router_config.h"
#include "device/networkpolicy/rules.h"
#include "device/routing/compile.h"
#include "device/smartpolicy/smart_policy.h"

namespace zanthera::v1 {
class NetworkConfig;
class RoutingProfile;
enum TakeoverMode : int;
}  // namespace zanthera::v1

namespace zanthera::cmd {

// Fixed by the daemon: the connect time-out of the Worker egress outbound
// when it dials the local exit connector.
inline constexpr std::chrono::seconds kExitConnectTimeout{12};

// The name of an active Tailscale tunnel interface, "" when there is none.
// The capture controller's lookup replaces the default, which lists the
// interfaces that are up and not loopback and takes, in name order, the
// first whose lower-case name contains "tailscale" or whose addresses all lie
// in 100.64.0.0/10 or fd7a:115c:a1e0::/48 with at least one in the latter.
extern core::Seam<core::Result<std::string>()> CurrentTailscaleInterface;

// Whether the default interface has a usable public IPv6 path
// (clientengine::DefaultInterfaceHasPublicIPv6).
extern core::Seam<bool()> DefaultInterfaceHasPublicIPv6;

// The base name of this program's executable as the system reports it, else
// of the first program argument, else "zanthera".
std::string selfProcessName();

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the
// profile's deterministic binary encoding (null: zero bytes); "" when it
// cannot be encoded.
std::string profileRevision(const v1::RoutingProfile* profile);

// 64 lower-case hex digits: SHA-256 of "capture-suspended" or
// "capture-active", NUL, "v6" or "no-v6", NUL, the portal URL.
std::string routeRuntimeRevisionFor(std::string_view portal_url, bool capture_suspended, bool public_ipv6);

// What the device knows on this pass.
struct routeFacts {
  std::unique_ptr<v1::RoutingProfile> profile;
  std::optional<clientsmartpolicy::State> smartPolicy;  // none when no usable cache
  std::string tailscaleInterface;
  std::string processName;
  bool publicIPv6 = true;
  std::vector<std::string> portalDomains;
  std::string rulesetDir;
  std::string memoPath;

  routeFacts();
  ~routeFacts();
  routeFacts(routeFacts&&) noexcept;
  routeFacts& operator=(routeFacts&&) noexcept;
};

// What the pass hands the step besides the document.
struct routePassInputs {
  std::string interfaceName = "za0";
  std::string portalURL;
  bool captureSuspended = false;
  std::chrono::nanoseconds workerDialBudget{std::chrono::seconds(2)};
  std::optional<networkpolicy::AddrPort> exitConnector;
  std::chrono::nanoseconds exitConnectTimeout{kExitConnectTimeout};
  std::optional<networkpolicy::AddrPort> laneProxy;
};

struct routeCompileResult {
  networkpolicy::RouterConfig config;
  v1::TakeoverMode takeover{};  // the override or the profile's; SYSTEM_PROXY when neither
  appliedRoutePolicy desired;   // empty state, zero applied time
  bool publicIPv6 = true;       // the verdict the runtime revision was computed with
};

// Loads the profile of `state_dir` (its error returned at once), installs
// the built-in rule sets into "rulesets" when that directory changed since
// the last install (error at once), looks the Tailscale
// interface up only when capture is not suspended and the profile's takeover
// is TUN ("inspect Tailscale interface: %w"), reads the portal probe names,
// the cached smart policy (a failure means none) and the public-IPv6 verdict.
[[nodiscard]] core::Result<routeFacts> gatherRouteFacts(const std::string& state_dir, bool capture_suspended);

// The compile options as the daemon fills them.
clientrouting::RoutingOptions daemonRoutingOptions(const std::string& self_node_id, const routeFacts& facts,
                                                   const routePassInputs& pass);

// The desired record: profile revision, runtime revision, and the cached
// smart policy's id, revision and strategy ("cn_split", "", 0 without one).
appliedRoutePolicy desiredRoutePolicy(const routeFacts& facts, const routePassInputs& pass);

// Compile of the document with the facts; the compiler's errors unchanged.
[[nodiscard]] core::Result<routeCompileResult> compileRouteConfigFromFacts(const v1::NetworkConfig& doc,
                                                                           const std::string& self_node_id,
                                                                           const routeFacts& facts,
                                                                           const routePassInputs& pass);

// gatherRouteFacts, then compileRouteConfigFromFacts.
[[nodiscard]] core::Result<routeCompileResult> compileRouteConfigWithPortalAndExitPolicy(
    const v1::NetworkConfig& doc, const zantheraclient::Identity& identity, const std::string& state_dir,
    const std::string& interface_name, const std::string& portal_url, bool capture_suspended,
    std::chrono::nanoseconds worker_dial_budget, const std::optional<networkpolicy::AddrPort>& exit_connector,
    std::chrono::nanoseconds exit_connect_timeout, const std::optional<networkpolicy::AddrPort>& lane_proxy);

}  // namespace zanthera::cmd
