#pragma once
// Compile: the device-side entry to routing. Takes the network document, the
// user's routing profile and the device's facts and settings, puts the
// captive-portal probe targets in front of the user's rules, finds the
// Worker egress, compiles the engine configuration and sends the probe names
// to the device's own resolver.
//
//   clientrouting::RoutingOptions o;        // the daemon's template: TUN name, 9918, auto redirect
//   o.NodeRef = identity.WorkerID;
//   o.PortalDomains = clientstate::PortalProbeDomains();
//   ZA_ASSIGN_OR_RETURN(auto out, clientrouting::Compile(doc, profile, o));
//   engine.Apply(out.Config);               // out.Takeover: what the capture controller applies
//
// Pure functions; thread-safe. The caller's profile is never modified and
// results belong to the caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/err.h"
#include "device/networkpolicy/proto_fwd.h"
#include "device/networkpolicy/router_config.h"
#include "device/networkpolicy/rules.h"

namespace zanthera::v1 {
enum TakeoverMode : int;
}  // namespace zanthera::v1

namespace zanthera::clientrouting {

// The input of Compile, passed by copy. The member defaults are the daemon's
// template before it fills the record.
struct RoutingOptions {
  std::string NodeRef;  // this device's node reference
  std::string WireGuardInterface;
  std::string TailscaleInterface;  // "": none
  std::string SelfProcessName;
  std::string TUNInterface = "zanthera-tun";
  bool AutoRedirect = true;
  uint16_t ProxyListenPort = 9918;  // the local mixed inbound on 127.0.0.1
  bool NoSystemProxy = false;
  std::string RuleSetDir;
  bool TUNIPv4Only = false;
  std::vector<std::string> PortalDomains;            // captive-portal probe domains
  std::vector<std::string> PortalCIDRs;              // captive-portal addresses as prefixes
  std::optional<v1::TakeoverMode> TakeoverOverride;  // replaces the profile's takeover for this compile
  v1::SmartPolicyStrategy Strategy{};
  std::string DirectMemoPath;  // "": no direct fallback
  std::chrono::nanoseconds WorkerEgressBudget{0};
  networkpolicy::AddrPort WorkerEgressOverride;  // with an address: replaces the document's egress
  std::chrono::nanoseconds WorkerEgressOverrideBudget{0};
  networkpolicy::AddrPort OverlayProxy;  // no address: none
};

struct CompileResult {
  networkpolicy::RouterConfig Config;
  v1::TakeoverMode Takeover{};  // the capture mode to apply; never unspecified
};

// The engine configuration and the capture mode. Failures, in this order:
// "network document has an invalid subnet %q: %w"; "no worker in this
// workspace publishes an egress endpoint yet"; CompileRouter's error
// unchanged.
[[nodiscard]] core::Result<CompileResult> Compile(const v1::NetworkConfig& doc, const v1::RoutingProfile& profile,
                                                  const RoutingOptions& options);

// A deep copy of `profile` whose user rules start with {domains} DIRECT and
// {cidrs} DIRECT for the non-empty lists, so that they win over every other
// rule.
std::unique_ptr<v1::RoutingProfile> EffectiveProfile(const v1::RoutingProfile& profile,
                                                     const std::vector<std::string>& domains,
                                                     const std::vector<std::string>& cidrs);

// With a DNS section and domains: the server {local, "dns-captive-local"}
// goes first, and the DNS rule for exactly these domains (or a new first
// rule) uses it. Otherwise nothing changes.
void configureDirectProbeDNS(networkpolicy::RouterConfig* config, const std::vector<std::string>& domains);

// The names and prefixes that must stay direct for a portal: the probe
// domains, plus the host of an http or https URL without user information
// (an IP address as its single-address prefix; a name unless a probe domain
// equals it ignoring case).
std::pair<std::vector<std::string>, std::vector<std::string>> PortalDirectTargets(
    std::string_view portal_url, const std::vector<std::string>& probe_domains);

}  // namespace zanthera::clientrouting
