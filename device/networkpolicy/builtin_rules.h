#pragma once
// The built-in routing tables: private ranges and intranet suffixes that stay
// direct, the control-plane API hosts, the managed AI services and the code
// hosting sites that go through the Worker, and the smart tiers built from
// them. Constant data; every list is in its fixed order.

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::networkpolicy {

inline constexpr std::array<std::string_view, 10> kPrivateRanges = {
    "127.0.0.0/8",    "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
    "169.254.0.0/16", "224.0.0.0/4", "::1/128",       "fc00::/7",       "fe80::/10",
};

// The mesh VPN's private DNS suffix; it has its own resolver in TUN mode, so
// the intranet lists of the DNS plan and of IsIntranetDNSName leave it out.
inline constexpr std::string_view kMeshVPNSuffix = "ts.net";

inline constexpr std::array<std::string_view, 8> kIntranetSuffixes = {
    "local", "localhost", "lan", "home.arpa", "internal", "arpa", kMeshVPNSuffix, "3gppnetwork.org",
};

// One managed service: its tag (also the name of its domain rule set), the
// domain suffixes that route it, and the host names the doctor probes.
struct ManagedService {
  std::string_view Tag;
  std::vector<std::string_view> DomainSuffixes;
  std::vector<std::string_view> ProbeHosts;
};

// The rows "openai", "anthropic", "google-gemini", in that order.
const std::vector<ManagedService>& ManagedServices();

inline constexpr std::array<std::string_view, 3> kCodeHostingSuffixes = {
    "github.com",
    "githubusercontent.com",
    "jsdelivr.net",
};

// The location-services host that must leave through the Worker in the CN
// split, ahead of the general Apple rule.
inline constexpr std::string_view kAppleLocationHost = "gs-loc.apple.com";

// The smart tiers placed after the LAN and intranet rules. Each call builds
// new rule messages.
std::vector<v1::RouteRule> StandardWorkerRules();
std::vector<v1::RouteRule> CNSplitRules();

namespace detail {

// {domain_suffixes: suffixes} with the action.
v1::RouteRule DomainSuffixRule(std::span<const std::string_view> suffixes, v1::RouteAction action);

}  // namespace detail

}  // namespace zanthera::networkpolicy
