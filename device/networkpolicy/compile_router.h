#pragma once
// CompileRouter: the engine's configuration from the user's routing profile
// and the device's compile options; FailClosedPublic: the variant that stops
// every public flow while the overlay and the program's own traffic go on.
//
//   CompileOptions o;
//   o.Mode = EngineMode::kTUN;
//   o.WorkerEgress = {worker_overlay_ip, 1080};
//   o.PrivateSubnet = subnet;
//   ...
//   ZA_ASSIGN_OR_RETURN(RouterConfig cfg, CompileRouter(profile, o));
//
// Route rules run in this order: (TUN) sniff and DNS hijack; the workspace
// subnet to "overlay"; (TUN, Tailscale) the mesh ranges; (TUN) the program's
// own process direct; the effective rules; then the final outbound.
//
// Pure functions; thread-safe. Results belong to the caller.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "device/networkpolicy/proto_fwd.h"
#include "device/networkpolicy/router_config.h"
#include "device/networkpolicy/rules.h"

namespace zanthera::networkpolicy {

enum class EngineMode : int32_t {
  kProxy = 0,  // only the local mixed inbound
  kTUN = 1,    // the TUN inbound and the mixed inbound
};

// What the daemon knows and wants on one pass. Every zero value is usable
// and means what its comment says.
struct CompileOptions {
  EngineMode Mode = EngineMode::kProxy;
  bool DirectFallback = false;  // failed direct flows may retry through the Worker
  std::string DirectMemoPath;   // where the host remembers unreachable destinations
  bool DirectViaHost = false;   // the host's direct outbound even without fallback
  std::vector<std::string> NoFallback;
  v1::SmartPolicyStrategy Strategy{};
  AddrPort WorkerEgress;           // required
  AddrPort ManagedExit;            // no address: no managed exit
  core::IPPrefix PrivateSubnet;    // required
  std::string WireGuardInterface;  // required in TUN mode unless InProcessOverlay
  bool InProcessOverlay = false;
  AddrPort OverlayProxy;                           // loopback SOCKS proxy into the overlay; no address: none
  std::chrono::nanoseconds WorkerEgressBudget{0};  // <= 0: 2 s
  uint32_t TUNMTU = 0;                             // 0: the engine's default
  std::string LogLevel;                            // "": "warn"
  std::string LogOutput;                           // "": the engine's default output, no timestamps
  std::string TailscaleInterface;                  // "": no Tailscale routes
  std::string SelfProcessName;                     // required in TUN mode
  std::vector<core::IPAddr> EndpointAddrs;         // carrier endpoints, kept out of the TUN
  std::string TUNInterface;
  bool AutoRedirect = false;
  uint16_t ProxyListenPort = 0;  // required
  bool NoSystemProxy = false;
  std::string DNSUpstream;  // "": by strategy
  std::vector<std::string> IntranetSuffixes;
  std::string RuleSetDir;
  bool GlobalModeAllowed = false;
  bool TUNIPv4Only = false;
};

// A new configuration, or the first failure: the profile's validation
// failure; "networkpolicy: global mode is gated on ..."; "networkpolicy:
// worker egress endpoint is required"; "networkpolicy: private subnet is
// required"; the two TUN-mode requirements; the managed-exit failure; the
// overlay-kind failures; the listen-port failure; "networkpolicy: unknown
// engine mode %d".
[[nodiscard]] core::Result<RouterConfig> CompileRouter(const v1::RoutingProfile& profile,
                                                       const CompileOptions& options);

// `config` with its route rules cut down to the overlay rules and the
// program's own bypass, in order, followed by one rule that rejects
// everything else. Everything else is the input's.
RouterConfig FailClosedPublic(const RouterConfig& config);

namespace detail {

// The rule the compiler writes so that the program's own flows stay direct in
// TUN mode: {inbound ["tun-in"], process_name [name], outbound "direct"}.
bool isCompilerSelfProcessBypass(const RouterRouteRule& rule);

// The connect timeout text toward the Worker egress: "2s" for d <= 0.
std::string workerEgressBudget(std::chrono::nanoseconds d);

}  // namespace detail

}  // namespace zanthera::networkpolicy
