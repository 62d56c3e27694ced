#pragma once
// The WireGuard configuration the device applies: the compiled network
// document with the carrier credentials of the configuration response merged
// into the runtime entries and every peer's candidates in path-plan order;
// the configuration of a private lane; small read-outs of the active endpoint.
//
//   ZA_ASSIGN_OR_RETURN(networkpolicy::WGConfig cfg, CompileWireGuard(resp, own_ref, private_key));
//   auto [copy, res] = PlanOrdered(&current, resp.path_plan());
//   if (res.Reordered) apply(*copy);
//
// Pure functions over the caller's values; nothing keeps state between calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/err.h"
#include "device/networkpolicy/wireguard.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace zanthera::v1 {
class GetNetworkConfigResponse;
class PathPlan;
class WGTLSCredential;
class WGQUICCredential;
class RelayCredential;
}  // namespace zanthera::v1

namespace zanthera::clientpath {

template <typename T>
using Repeated = google::protobuf::RepeatedPtrField<T>;

// Compiles the response's document for `own_node_ref`, merges its TLS, QUIC
// and relay credentials and orders candidates by its path plan. Compiler
// errors come back unchanged.
[[nodiscard]] core::Result<networkpolicy::WGConfig> CompileWireGuard(const v1::GetNetworkConfigResponse& resp,
                                                                     std::string_view own_node_ref,
                                                                     std::string_view private_key);

// Write credentials into the matching runtime entries in place (peer NodeRef
// = worker_id, EndpointID = endpoint_id; the last of equal keys wins). TLS
// credentials touch direct TLS entries only, relay credentials relayed TLS
// entries only (and set EdgeRegion). A null configuration does nothing.
void MergeWGTLSCredentials(networkpolicy::WGConfig* cfg, const Repeated<v1::WGTLSCredential>& creds);
void MergeWGQUICCredentials(networkpolicy::WGConfig* cfg, const Repeated<v1::WGQUICCredential>& creds);
void MergeRelayCredentials(networkpolicy::WGConfig* cfg, const Repeated<v1::RelayCredential>& creds);

struct PlanOrderResult {
  bool Reordered = false;              // some peer's candidate order changed
  bool Placed = false;                 // the plan placed an endpoint id for some peer of the configuration
  std::vector<std::string> Unclaimed;  // candidates the plan did not place, in the new order
  std::vector<std::string> Unmatched;  // ranked ids no candidate of the peer carries, sorted per peer

  bool operator==(const PlanOrderResult&) const = default;
};

// Reorders every peer's Endpoints (and a parallel EndpointIdentities) by the
// plan: plan groups in run order, then ports, then the Spread-rotated slot;
// candidates the plan does not place follow all placed ones in compiled
// order. Endpoint is left alone.
PlanOrderResult ApplyPlanOrder(networkpolicy::WGConfig* cfg, const v1::PathPlan& plan);

// ApplyPlanOrder on a copy; `cfg` keeps its order. Null gives no copy.
std::pair<std::optional<networkpolicy::WGConfig>, PlanOrderResult> PlanOrdered(const networkpolicy::WGConfig* cfg,
                                                                               const v1::PathPlan& plan);

// The configuration of private lane `lane_id` of this device. Fails with
// "clientpath: private lane needs a fresh workspace config",
// "clientpath: private lane %d is not served",
// "clientpath: private lane %d does not match the local key" (the lane's
// public key must be the X25519 public key of `private_key`), or a compiler
// error unchanged.
[[nodiscard]] core::Result<networkpolicy::WGConfig> CompilePrivateLane(const v1::GetNetworkConfigResponse* resp,
                                                                       std::string_view own_node_ref, uint32_t lane_id,
                                                                       std::string_view private_key);

struct ActiveEndpointInfo {
  int Transport = 0;  // 3 WG_TLS, 4 WG_QUIC; 0 when not found
  std::string Host;   // IPv6 without brackets
  uint16_t Port = 0;
  bool Found = false;
};

// The carrier endpoint of the first peer that has a current candidate.
ActiveEndpointInfo ActiveEndpoint(const networkpolicy::WGConfig& cfg, const std::map<std::string, int64_t>& rotations);
// "%d|%s|%d" of transport, host and port; "" when none.
std::string ActiveEndpointKey(const networkpolicy::WGConfig& cfg, const std::map<std::string, int64_t>& rotations);

// "HK Edge", "US Edge", "<region> Edge", or "" for an empty region.
std::string EdgeRegionLabel(std::string_view region);
// "*.*.*.7:443", "[*:*:1]:443", "*" for a host name; port 0 leaves it off.
std::string MaskedEndpoint(std::string_view host, uint16_t port);

}  // namespace zanthera::clientpath
