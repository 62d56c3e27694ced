#pragma once
// Route rules: validation of a routing profile, the effective rule list (the
// user's rules, then the built-in tiers), and the evaluator that tells which
// rule decides one destination, the way the engine would.
//
//   ZA_ASSIGN_OR_RETURN(auto rules, EffectiveRulesForSmartPolicy(profile, {}, strategy));
//   RouteVerdict v = Evaluate(rules, v1::ROUTE_ACTION_DIRECT, &geo, "chatgpt.com", {}, "", "tcp", 443);
//   // v.Action, v.Index (-1 when the fallback decided)
//
// A rule matches when every non-empty predicate group matches (names,
// addresses, processes, protocols, ports) and a group matches when any of
// its entries does; `invert` flips the result.
//
// Pure functions over their arguments and constant tables; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::networkpolicy {

// Answers geo predicates from the installed rule sets. Implementations must
// be thread-safe if they are shared.
class GeoResolver {
 public:
  virtual ~GeoResolver() = default;
  virtual bool GeoIPMatch(std::string_view tag, const core::IPAddr& addr) const = 0;
  virtual bool GeositeMatch(std::string_view tag, std::string_view name) const = 0;
};

struct PortRange {
  uint16_t Start = 0;
  uint16_t End = 0;
};

// An IP address with a port.
struct AddrPort {
  core::IPAddr Addr;
  uint16_t Port = 0;

  bool operator==(const AddrPort&) const = default;
};

struct RouteVerdict {
  v1::RouteAction Action{};
  int Index = -1;  // position of the deciding rule; -1: the fallback
};

// "networkpolicy: routing mode is unspecified";
// "networkpolicy: routing mode %d predates the 2026-07 model; reset the profile";
// "networkpolicy: user rule %d: %w" with the rule's own failure as the cause.
[[nodiscard]] core::Result<void> ValidateProfile(const v1::RoutingProfile& profile);

// "start-end", 1 <= start < end <= 65535. Failures (no prefix):
// "want start-end", "start must be 1..65535", "end must be 1..65535",
// "start must be below end".
[[nodiscard]] core::Result<PortRange> ParsePortRange(std::string_view text);

// The profile's user rules (copied, in order), the private ranges DIRECT,
// the intranet suffixes and the sanitised extras DIRECT, in REGION_SMART the
// STANDARD or CN-split tier, and unless DIRECT the code-hosting suffixes
// through the Worker. Fails as ValidateProfile, or with
// "networkpolicy: invalid intranet suffix %q ..." for a bad extra.
[[nodiscard]] core::Result<std::vector<v1::RouteRule>> EffectiveRulesForSmartPolicy(
    const v1::RoutingProfile& profile, const std::vector<std::string>& extra_suffixes,
    v1::SmartPolicyStrategy strategy);

// The first rule that matches the destination, or (fallback, -1). `host` may
// be empty, `addr` invalid, `process` and `protocol` empty and `port` 0 for
// unknown facts; a host that is not a valid domain counts as no host. With no
// resolver, geo predicates never match.
RouteVerdict Evaluate(const std::vector<v1::RouteRule>& rules, v1::RouteAction fallback, const GeoResolver* resolver,
                      std::string_view host, const core::IPAddr& addr, std::string_view process,
                      std::string_view protocol, uint16_t port);

// The SOCKS egress of the first other member that publishes one on a valid
// overlay address; none when no member does.
std::optional<AddrPort> WorkerEgressFor(const v1::NetworkConfig& doc, std::string_view own_node_ref);

// Whether the device's own resolver owns `name`: after trimming, one trailing
// dot removed and lowercasing, the name ends with an intranet suffix or an
// extra one as plain text ("mylan" ends with "lan"); the mesh VPN suffix does
// not count.
bool IsIntranetDNSName(std::string_view name, const std::vector<std::string>& extra_suffixes);

namespace detail {

// A prefix with its host bits as written, or a bare address as its
// single-address prefix (an IPv6 zone dropped).
[[nodiscard]] core::Result<core::IPPrefix> parseCIDR(std::string_view text);

// Trimmed, lowercased, empty entries dropped; each must be a valid domain.
[[nodiscard]] core::Result<std::vector<std::string>> sanitizeIntranetSuffixes(const std::vector<std::string>& suffixes);

// The intranet suffixes followed by `extra`, without the mesh VPN suffix.
std::vector<std::string> IntranetSuffixesWithoutMesh(const std::vector<std::string>& extra);

}  // namespace detail

}  // namespace zanthera::networkpolicy
