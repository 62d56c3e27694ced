/*
 * Turns a configuration response into the WireGuard configuration to apply. The document is
 * compiled first, then credentials are written into the runtime entries the compiler created, then
 * each peer's candidates are sorted by the path plan. A private lane takes the same path over a
 * copy of the document in which the lane stands in for the device. Credentials are matched by node
 * and endpoint id while runtime entries are keyed by candidate string, so reordering never
 * separates a candidate from its credentials. The remaining functions read the current endpoint
 * out of a finished configuration and format it for display.
 */
#include "device/path/assembly.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/format.h"
#include "core/ip.h"
#include "device/path/state.h"
#include "platform/net/addr.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientpath {

namespace {

using networkpolicy::WGConfig;

// The zero byte keeps the two parts apart: without it, node "ab" with id "c" and node "a" with id
// "bc" would share a key.
std::string CredKey(std::string_view node, std::string_view endpoint_id) {
  std::string k(node);
  k.push_back('\0');
  k.append(endpoint_id);
  return k;
}

// The last credential of each key.
template <typename C>
std::map<std::string, const C*> ByKey(const Repeated<C>& creds) {
  // The values point into creds, so the map must not outlive the list it was built from.
  std::map<std::string, const C*> out;
  for (const C& c : creds) out[CredKey(c.worker_id(), c.endpoint_id())] = &c;
  return out;
}

// The defaulted comparison goes by member order: group, then port, then slot. Port before slot
// means the first endpoint ids of all members in a run come ahead of any member's second id.
// Moving the fields changes the sort.
struct Place {
  int group = 0;
  int port = 0;
  int slot = 0;
  auto operator<=>(const Place&) const = default;
};

// Unplaced candidates sort behind every run of the plan, whatever its number.
constexpr Place kUnplaced{INT_MAX, 0, 0};

// Only whether an edge is used enters the key, not which one, so candidates through different
// edges can share a run and be rotated among each other.
std::string GroupKey(const v1::PathCandidate& c) {
  return fmt::format("{}|{}|{}|{}", static_cast<int>(c.carrier()), c.profile_id(), static_cast<int>(c.reason()),
                     c.via_edge().empty() ? "" : "edge");
}

// Maps the endpoint ids the plan lists for one node to their sort place. Candidates are sorted by
// rank and cut into runs of neighbours with equal group keys; a key that returns after a different
// one starts a new run, so A A B A gives runs 0, 0, 1, 2.
std::map<std::string, Place> PlanPlacement(const v1::PathPlan& plan, const std::string& node_ref, int64_t spread) {
  std::vector<const v1::PathCandidate*> mine;
  for (const auto& c : plan.candidates())
    if (c.peer_ref() == node_ref) mine.push_back(&c);
  std::stable_sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->rank() < b->rank(); });
  std::map<std::string, Place> places;
  int run = 0;
  for (size_t begin = 0; begin < mine.size(); ++run) {
    const std::string key = GroupKey(*mine[begin]);
    size_t end = begin + 1;
    while (end < mine.size() && GroupKey(*mine[end]) == key) ++end;
    const int64_t s = static_cast<int64_t>(end - begin);
    // A run of one, or a spread of zero or less, is not rotated.
    const int64_t d = (s >= 2 && spread >= 1) ? spread % s : 0;
    for (size_t m = 0; m < end - begin; ++m) {
      // Moves member d to slot 0 and wraps those before it to the end. With three members and
      // spread 4, d is 1, so members 0, 1, 2 get slots 2, 0, 1. Adding s keeps the left operand
      // from going negative.
      const int slot = static_cast<int>((static_cast<int64_t>(m) + s - d) % s);
      const auto& ids = mine[begin + m]->endpoint_ids();
      for (int p = 0; p < ids.size(); ++p) {
        if (ids[p].empty()) continue;
        // An id listed twice keeps its first, best-ranked place. Skipped empty ids still use up a
        // port number.
        places.try_emplace(ids[p], Place{run, p, slot});
      }
    }
    begin = end;
  }
  return places;
}

// Plain UDP candidates are in neither map and give an empty id, so the plan cannot place them.
std::string CandidateEndpointID(const networkpolicy::WGPeer& peer, const std::string& cand) {
  if (auto t = peer.WGTLSEndpoints.find(cand); t != peer.WGTLSEndpoints.end()) return t->second.EndpointID;
  if (auto q = peer.WGQUICEndpoints.find(cand); q != peer.WGQUICEndpoints.end()) return q->second.EndpointID;
  return "";
}

// TLS and relay credentials touch disjoint entries, split by ViaEdge, so their order does not
// matter. The order result is dropped because a freshly compiled configuration has no earlier
// order in use to compare with.
void MergeAll(WGConfig* cfg, const v1::GetNetworkConfigResponse& resp) {
  MergeWGTLSCredentials(cfg, resp.wg_tls_credentials());
  MergeWGQUICCredentials(cfg, resp.wg_quic_credentials());
  MergeRelayCredentials(cfg, resp.relay_credentials());
  (void)ApplyPlanOrder(cfg, resp.path_plan());
}

// The X25519 public key of a 32-byte private key; "" when it cannot be derived.
std::string X25519Public(std::string_view priv) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()),
                                   priv.size()),
      EVP_PKEY_free);
  if (!key) return "";
  std::string pub(32, '\0');
  // Passed in as the buffer's capacity and overwritten with the number of bytes written, hence the
  // check against 32 afterwards.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return "";
  }
  return pub;
}

}  // namespace

void MergeWGTLSCredentials(WGConfig* cfg, const Repeated<v1::WGTLSCredential>& creds) {
  if (cfg == nullptr || creds.empty()) return;
  const auto by_key = ByKey(creds);
  for (auto& peer : cfg->Peers) {
    for (auto& [_, rt] : peer.WGTLSEndpoints) {
      // Relayed entries get their ticket and password from MergeRelayCredentials; a direct
      // credential with the same id must not overwrite them.
      if (rt.ViaEdge) continue;
      auto it = by_key.find(CredKey(peer.NodeRef, rt.EndpointID));
      if (it == by_key.end()) continue;
      rt.RouteTicket = it->second->route_ticket();
      rt.CarrierPassword = it->second->carrier_password();
      rt.ExpiresUnix = it->second->expires_unix();
    }
  }
}

void MergeWGQUICCredentials(WGConfig* cfg, const Repeated<v1::WGQUICCredential>& creds) {
  if (cfg == nullptr || creds.empty()) return;
  const auto by_key = ByKey(creds);
  for (auto& peer : cfg->Peers) {
    for (auto& [_, rt] : peer.WGQUICEndpoints) {
      auto it = by_key.find(CredKey(peer.NodeRef, rt.EndpointID));
      // An entry without a matching credential keeps the values it already has; nothing is
      // cleared.
      if (it == by_key.end()) continue;
      rt.RouteTicket = it->second->route_ticket();
      rt.CarrierPassword = it->second->carrier_password();
      rt.SalamanderPassword = it->second->salamander_password();
      rt.ExpiresUnix = it->second->expires_unix();
    }
  }
}

void MergeRelayCredentials(WGConfig* cfg, const Repeated<v1::RelayCredential>& creds) {
  if (cfg == nullptr || creds.empty()) return;
  const auto by_key = ByKey(creds);
  for (auto& peer : cfg->Peers) {
    for (auto& [_, rt] : peer.WGTLSEndpoints) {
      if (!rt.ViaEdge) continue;
      auto it = by_key.find(CredKey(peer.NodeRef, rt.EndpointID));
      if (it == by_key.end()) continue;
      rt.RouteTicket = it->second->route_ticket();
      rt.CarrierPassword = it->second->carrier_password();
      rt.ExpiresUnix = it->second->expires_unix();
      rt.EdgeRegion = it->second->edge_region();
    }
  }
}

PlanOrderResult ApplyPlanOrder(WGConfig* cfg, const v1::PathPlan& plan) {
  PlanOrderResult res;
  if (cfg == nullptr || plan.candidates().empty()) return res;
  for (auto& peer : cfg->Peers) {
    const auto places = PlanPlacement(plan, peer.NodeRef, peer.Spread);
    // A peer the plan does not mention keeps its order and adds nothing to Unclaimed or Unmatched.
    if (places.empty()) continue;
    res.Placed = true;
    const size_t n = peer.Endpoints.size();
    std::vector<std::string> ids(n);
    std::vector<Place> keys(n, kUnplaced);
    for (size_t i = 0; i < n; ++i) {
      ids[i] = CandidateEndpointID(peer, peer.Endpoints[i]);
      if (auto p = places.find(ids[i]); !ids[i].empty() && p != places.end()) keys[i] = p->second;
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts indexes rather than strings so that the same permutation can be applied to both lists.
    // Stability keeps candidates with equal places, the unplaced ones above all, in compiled
    // order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

    std::vector<std::string> endpoints;
    endpoints.reserve(n);
    for (size_t i : order) endpoints.push_back(peer.Endpoints[i]);
    // Lists of different length have no common index, so identities are left as they are.
    if (peer.EndpointIdentities.size() == n) {
      std::vector<std::string> identities;
      identities.reserve(n);
      for (size_t i : order) identities.push_back(peer.EndpointIdentities[i]);
      peer.EndpointIdentities = std::move(identities);
    }
    for (size_t k = 0; k < n; ++k) {
      if (order[k] != k) res.Reordered = true;
      // keys is still indexed by the old position, so it is read through order, while endpoints is
      // already in the new order. This must run before endpoints is moved away.
      if (keys[order[k]] == kUnplaced) res.Unclaimed.push_back(endpoints[k]);
    }
    peer.Endpoints = std::move(endpoints);
    const std::set<std::string> held(ids.begin(), ids.end());
    for (const auto& [id, _] : places)  // map order: ascending
      if (!held.contains(id)) res.Unmatched.push_back(id);
  }
  return res;
}

std::pair<std::optional<WGConfig>, PlanOrderResult> PlanOrdered(const WGConfig* cfg, const v1::PathPlan& plan) {
  if (cfg == nullptr) return {std::nullopt, {}};
  WGConfig copy = *cfg;
  PlanOrderResult res = ApplyPlanOrder(&copy, plan);
  return {std::move(copy), std::move(res)};
}

core::Result<WGConfig> CompileWireGuard(const v1::GetNetworkConfigResponse& resp, std::string_view own_node_ref,
                                        std::string_view private_key) {
  auto cfg = networkpolicy::CompileWireGuard(resp.config(), own_node_ref, private_key);
  // A failed compile returns before merging, since there is no configuration to write into.
  if (!cfg) return cfg;
  MergeAll(&*cfg, resp);
  return cfg;
}

// The checks run from cheap to costly: config present, lane served, key matching. Only then is the
// document copied and compiled under the lane's node reference.
core::Result<WGConfig> CompilePrivateLane(const v1::GetNetworkConfigResponse* resp, std::string_view own_node_ref,
                                          uint32_t lane_id, std::string_view private_key) {
  if (resp == nullptr || !resp->has_config()) {
    return core::Fail(core::Err("clientpath: private lane needs a fresh workspace config"));
  }
  const v1::PrivateOverlayLane* lane = nullptr;
  for (const auto& l : resp->private_lanes()) {
    if (l.lane_id() == lane_id) {
      lane = &l;
      break;
    }
  }
  if (lane == nullptr || lane->node_ref().empty() || lane->overlay_ip().empty()) {
    return core::Fail(core::Err(fmt::format("clientpath: private lane {} is not served", lane_id)));
  }
  const std::string pub = private_key.size() == 32 ? X25519Public(private_key) : "";
  // The empty check is needed on its own: a failed derivation yields an empty string, which would
  // equal a lane that has no public key.
  if (pub.empty() || lane->wg_public_key() != pub) {
    return core::Fail(core::Err(fmt::format("clientpath: private lane {} does not match the local key", lane_id)));
  }
  v1::NetworkConfig doc = resp->config();
  auto* peers = doc.mutable_peers();
  // Walks backwards so that a deletion does not shift the indexes still to be visited. The
  // device's own entry has to go, or it would show up as a peer of its own lane.
  for (int i = peers->size() - 1; i >= 0; --i)
    if (peers->Get(i).node_ref() == own_node_ref) peers->DeleteSubrange(i, 1);
  v1::NetworkPeer* me = doc.add_peers();
  me->set_node_ref(lane->node_ref());
  me->set_wg_public_key(lane->wg_public_key());
  me->set_overlay_ip(lane->overlay_ip());
  auto cfg = networkpolicy::CompileWireGuard(doc, lane->node_ref(), private_key);
  if (!cfg) return cfg;
  MergeAll(&*cfg, *resp);
  return cfg;
}

ActiveEndpointInfo ActiveEndpoint(const WGConfig& cfg, const std::map<std::string, int64_t>& rotations) {
  for (const auto& peer : cfg.Peers) {
    if (peer.Endpoints.empty()) continue;
    auto r = rotations.find(peer.NodeRef);
    const auto n = static_cast<int64_t>(peer.Endpoints.size());
    // The remainder of a negative rotation is negative in C++, so n is added and the remainder
    // taken again: -1 with three candidates gives 2. A peer without a rotation starts at 0.
    const int64_t at = r == rotations.end() ? 0 : ((r->second % n) + n) % n;
    const std::string& cand = peer.Endpoints[static_cast<size_t>(at)];
    if (cand.empty()) continue;
    const std::string cls = peer.TransportClass(cand);
    std::optional<std::string> authority;
    int transport = 0;
    if (cls == "quic") {
      authority = networkpolicy::WGQUICCandidateAddress(cand);
      transport = 4;
    } else if (cls == "stream") {
      authority = networkpolicy::WGTLSCandidateAddress(cand);
      transport = 3;
    }
    // The first peer with a non-empty current candidate decides. If that candidate is plain UDP or
    // its address cannot be read, the answer is "not found" and later peers are not tried.
    if (!authority) return {};
    auto hp = net::SplitHostPort(*authority);
    if (!hp) return {};
    return ActiveEndpointInfo{transport, hp->first, hp->second, true};
  }
  return {};
}

std::string ActiveEndpointKey(const WGConfig& cfg, const std::map<std::string, int64_t>& rotations) {
  const ActiveEndpointInfo a = ActiveEndpoint(cfg, rotations);
  return a.Found ? fmt::format("{}|{}|{}", a.Transport, a.Host, a.Port) : "";
}

// Trimming and lowercasing serve only the comparison; an unlisted region keeps the caller's
// spelling, so "Tokyo" gives "Tokyo Edge".
std::string EdgeRegionLabel(std::string_view region) {
  const std::string lower = core::ToLowerASCII(core::TrimSpace(region));
  if (lower.empty()) return "";
  if (lower == "hk" || lower == "hong-kong") return "HK Edge";
  if (lower == "us" || lower == "us-east" || lower == "us-west") return "US Edge";
  return std::string(region) + " Edge";
}

std::string MaskedEndpoint(std::string_view host, uint16_t port) {
  std::string masked;
  auto ip = core::IPAddr::Parse(host);
  if (!ip) {
    masked = "*";
  } else if (ip->Is4()) {
    masked = fmt::format("*.*.*.{}", ip->As4()[3]);
  } else {
    const auto b = ip->As16();
    // Joins the last two bytes into the final 16-bit group: 0x12 and 0x34 print as 1234, and
    // 2001:db8::1 gives *:*:1.
    masked = fmt::format("*:*:{:x}", (static_cast<unsigned>(b[14]) << 8) | b[15]);
  }
  if (port == 0) return masked;
  // Only the IPv6 form contains a colon at this point. Brackets are added just when a port
  // follows, to keep its colon apart from the address.
  if (masked.find(':') != std::string::npos) masked = "[" + masked + "]";
  return fmt::format("{}:{}", masked, port);
}

}  // namespace zanthera::clientpath
