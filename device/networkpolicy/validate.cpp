/*
 * Checks a network document and stops at the first problem, returned as an error that describes
 * it. Validate looks at the document's own fields, then walks the peers once, using maps of the
 * keys and addresses already seen to catch duplicates, and passes their endpoints to
 * ValidateEndpoint. ValidateAnnouncedRoutes goes over the peers again once that walk has
 * succeeded, because it parses their addresses without checking the result. The document itself is
 * not changed.
 */
#include "device/networkpolicy/validate.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {

namespace {

using core::Fail;
using core::IPAddr;
using core::IPPrefix;
using core::Quote;

[[nodiscard]] core::Result<void> ValidateEndpoint(const std::string& node, const v1::Endpoint& ep) {
  // Held as an int because a document may carry a number that the enum does not name.
  int transport = ep.transport();
  // Transports this client does not know yet pass untouched.
  if (transport != v1::TRANSPORT_UNSPECIFIED &&
      (transport < v1::TRANSPORT_WG_UDP || transport > v1::TRANSPORT_WG_QUIC)) {
    return core::Ok();
  }
  // A relay endpoint needs just its route id. Its host and port are not looked at and its
  // transport may be unspecified, which is why that value is refused further down and not before
  // this branch.
  if (!ep.via_edge().empty()) {
    if (ep.relay_route_id().empty()) {
      return Fail(
          fmt::format("networkpolicy: peer {} relay endpoint via {} has no relay_route_id", node, ep.via_edge()));
    }
    return core::Ok();
  }
  if (ep.host().empty()) return Fail(fmt::format("networkpolicy: peer {} has a direct endpoint with no host", node));
  if (ep.port() < 1 || ep.port() > 65535) {
    return Fail(fmt::format("networkpolicy: peer {} endpoint has invalid port {}", node, ep.port()));
  }
  if (transport == v1::TRANSPORT_UNSPECIFIED) {
    return Fail(fmt::format("networkpolicy: peer {} direct endpoint has unspecified transport", node));
  }
  if (transport == v1::TRANSPORT_WG_TLS && (!ep.has_wg_tls() || ep.wg_tls().server_name().empty())) {
    return Fail(fmt::format("networkpolicy: peer {} WG_TLS endpoint has no TLS server name", node));
  }
  if (transport == v1::TRANSPORT_WG_QUIC && (!ep.has_wg_quic() || ep.wg_quic().server_name().empty())) {
    return Fail(fmt::format("networkpolicy: peer {} WG_QUIC endpoint has no TLS server name", node));
  }
  return core::Ok();
}

// A route accepted so far and the peer that announced it, kept for comparison with the routes of
// later peers.
struct Assignment {
  std::string owner;
  IPPrefix prefix;  // masked
};

// Runs after every member passed, so every overlay address is a valid IPv4
// address inside the subnet.
[[nodiscard]] core::Result<void> ValidateAnnouncedRoutes(const v1::NetworkConfig& doc, const IPPrefix& subnet) {
  std::vector<Assignment> assigned;
  for (const auto& peer : doc.peers()) {
    const std::string& node = peer.node_ref();
    IPPrefix own(*IPAddr::Parse(peer.overlay_ip()), 32);
    for (const auto& entry : peer.allowed_ips()) {
      auto parsed = IPPrefix::Parse(entry);
      if (!parsed) {
        return std::unexpected(
            core::WrapAs(parsed.error(), fmt::format("networkpolicy: peer {} has invalid allowed_ip {}: {}", node,
                                                     Quote(entry), parsed.error().Message())));
      }
      IPPrefix prefix = parsed->Masked();
      if (prefix == own) continue;
      if (!prefix.Addr().Is4()) {
        return Fail(fmt::format("networkpolicy: peer {} allowed_ip {} is not IPv4; the overlay routes only IPv4", node,
                                prefix.String()));
      }
      if (prefix.Bits() < 8) {
        return Fail(fmt::format(
            "networkpolicy: peer {} allowed_ip {} is broader than /8; no announced route is legitimately that wide",
            node, prefix.String()));
      }
      if (prefix.Overlaps(subnet)) {
        return Fail(fmt::format(
            "networkpolicy: peer {} allowed_ip {} overlaps workspace subnet {}; only the peer's own /32 may cover "
            "subnet addresses",
            node, prefix.String(), subnet.String()));
      }
      for (const auto& earlier : assigned) {
        if (earlier.owner != node && earlier.prefix.Overlaps(prefix)) {
          return Fail(fmt::format("networkpolicy: peers {} and {} have overlapping allowed_ips {} and {}",
                                  earlier.owner, node, earlier.prefix.String(), prefix.String()));
        }
      }
      assigned.push_back({node, prefix});
    }
  }
  return core::Ok();
}

}  // namespace

[[nodiscard]] core::Result<void> Validate(const v1::NetworkConfig& doc) {
  if (doc.workspace_id().empty()) return Fail("networkpolicy: workspace_id is empty");
  auto subnet = IPPrefix::Parse(doc.subnet());
  if (!subnet) {
    return std::unexpected(core::WrapAs(subnet.error(), fmt::format("networkpolicy: invalid subnet {}: {}",
                                                                    Quote(doc.subnet()), subnet.error().Message())));
  }
  if (!subnet->Addr().Is4() || subnet->Bits() != 24) {
    return Fail(fmt::format("networkpolicy: subnet {} must be an IPv4 /24", subnet->String()));
  }
  const IPPrefix block = subnet->Masked();

  std::set<std::string> seen;
  std::map<std::string, std::string> key_owner;  // raw key bytes -> node_ref
  // Keyed by the parsed address, so the comparison does not depend on how the document spells it.
  std::map<IPAddr, std::string> addr_owner;
  for (const auto& peer : doc.peers()) {
    const std::string& node = peer.node_ref();
    if (node.empty()) return Fail("networkpolicy: peer with empty node_ref");
    if (!seen.insert(node).second) return Fail(fmt::format("networkpolicy: duplicate peer {}", node));
    if (peer.wg_public_key().size() != 32) {
      return Fail(
          fmt::format("networkpolicy: peer {} has a {}-byte wg key, want 32", node, peer.wg_public_key().size()));
    }
    // emplace keeps the first entry, so it->second names the earlier peer in the message.
    if (auto [it, fresh] = key_owner.emplace(peer.wg_public_key(), node); !fresh) {
      return Fail(fmt::format("networkpolicy: peers {} and {} share a wg public key", it->second, node));
    }
    auto addr = IPAddr::Parse(peer.overlay_ip());
    if (!addr) {
      return std::unexpected(
          core::WrapAs(addr.error(), fmt::format("networkpolicy: peer {} has invalid overlay_ip {}: {}", node,
                                                 Quote(peer.overlay_ip()), addr.error().Message())));
    }
    if (!block.Contains(*addr)) {
      return Fail(fmt::format("networkpolicy: peer {} address {} is outside subnet {}", node, addr->String(),
                              subnet->String()));
    }
    int octet = addr->As4()[3];
    if (octet < 10 || octet > 254) {
      return Fail(fmt::format(
          "networkpolicy: peer {} address {} has host octet {} outside the allocatable band (10-254); the allocator "
          "never issues it",
          node, addr->String(), octet));
    }
    if (auto [it, fresh] = addr_owner.emplace(*addr, node); !fresh) {
      return Fail(fmt::format("networkpolicy: peers {} and {} share address {}", it->second, node, addr->String()));
    }
    for (const auto& ep : peer.endpoints()) ZA_RETURN_IF_ERROR(ValidateEndpoint(node, ep));
  }
  return ValidateAnnouncedRoutes(doc, *subnet);
}

}  // namespace zanthera::networkpolicy
