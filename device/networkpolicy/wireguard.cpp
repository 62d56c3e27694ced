/*
 * Compiles a validated network document into the WireGuard configuration of one node.
 * CompileWireGuard finds the node's own entry, decides whether a relay is needed, then builds one
 * peer per remaining member, and BuildCandidates fills in that peer's ordered carrier routes.
 * Results do not depend on the order of members in the document, because lists are sorted and
 * choices use the node reference. The helpers hold pointers into the document, so it must outlive
 * the compilation, but the returned configuration owns its data. Candidate strings link the parts:
 * they key the runtime settings and can be split again to recover the address.
 */
#include "device/networkpolicy/wireguard.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/format.h"
#include "device/networkpolicy/validate.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {

namespace {

using core::Fail;
using core::IPAddr;
using core::IPPrefix;

// The largest int32, so std::min with any priority replaces it and a group without direct
// endpoints sorts last.
constexpr int32_t kUnranked = 2147483647;

// RFC 4648 section 5, without padding.
std::string Base64URL(std::string_view data) {
  // For "wkr_a" the encoder gives "d2tyX2E=", and dropping the padding leaves "d2tyX2E".
  std::string s = core::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    // A "/" in the encoded text would be taken for a separator when CandidateAddress splits a
    // candidate.
    if (c == '/') c = '_';
  }
  return s;
}

// Each bracket is removed on its own, without checking for a pair. The result is a view into the
// caller's string and must not outlive it.
std::string_view StripBrackets(std::string_view host) {
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

std::string Authority(const v1::Endpoint& ep) {
  std::string_view host = StripBrackets(ep.host());
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart. Since
  // brackets were stripped first, "2001:db8::1" and "[2001:db8::1]" both give "[2001:db8::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, ep.port());
  return fmt::format("{}:{}", host, ep.port());
}

// 32-bit FNV-1a over a, sep and b. The separator keeps pairs such as "ab","c" and "a","bc" from
// hashing the same bytes. Changing the constants or the order would move nodes to other starting
// candidates.
uint32_t FNV1a32(std::string_view a, char sep, std::string_view b) {
  uint32_t h = 0x811c9dc5u;
  // The byte must be unsigned: a sign-extended value from 0x80 up would also flip the upper bits
  // of the hash.
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (unsigned char c : a) mix(c);
  mix(static_cast<unsigned char>(sep));
  for (unsigned char c : b) mix(c);
  return h;
}

// Members without endpoints (devices) spread over a peer's candidates by
// their position among all such members; everyone else by a hash of the pair.
int64_t SpreadIndex(const std::vector<std::string>& listeners_missing, std::string_view own, std::string_view member) {
  // The position is the same for every peer of this node. With dev_a, dev_b and dev_c lacking
  // endpoints, dev_b gets 1 and starts at the second of three candidates.
  auto it = std::find(listeners_missing.begin(), listeners_missing.end(), own);
  if (it != listeners_missing.end()) return it - listeners_missing.begin();
  // The mask keeps the hash within 0 to 2147483647, so Spread stays non-negative as Rotate's cast
  // to size_t requires.
  return static_cast<int64_t>(FNV1a32(own, '|', member) & 0x7fffffffu);
}

// Rotates left by spread mod n, keeping the cyclic order: a, b, c with spread 4 becomes b, c, a.
// Lists shorter than two return early, which also avoids a modulo by zero.
template <class T>
void Rotate(std::vector<T>& items, int64_t spread) {
  size_t n = items.size();
  if (n < 2) return;
  size_t r = static_cast<size_t>(spread) % n;
  if (r != 0) std::rotate(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(r), items.end());
}

// Lower numbers come first, and endpoints of equal priority keep their document order because the
// sort is stable.
std::vector<const v1::Endpoint*> SortedByPriority(std::vector<const v1::Endpoint*> eps) {
  std::stable_sort(eps.begin(), eps.end(),
                   [](const v1::Endpoint* a, const v1::Endpoint* b) { return a->priority() < b->priority(); });
  return eps;
}

// Candidates of one transport, kept together when groups are ordered. The two lists are parallel,
// so every candidate pushed needs an identity pushed too, even an empty one.
struct CandidateGroup {
  v1::Transport transport;
  std::vector<std::string> candidates;
  std::vector<std::string> identities;
  int32_t rank = kUnranked;
};

uint16_t ListenPortFor(const v1::NetworkPeer& self) {
  const v1::Endpoint* best = nullptr;
  for (const auto& ep : self.endpoints()) {
    if (ep.transport() != v1::TRANSPORT_WG_UDP || !ep.via_edge().empty() || ep.port() == 0) continue;
    // The strict comparison keeps the first endpoint when priorities are equal.
    if (!best || ep.priority() < best->priority()) best = &ep;
  }
  // The cast loses nothing, since Validate has already refused direct endpoints with ports above
  // 65535.
  return best ? static_cast<uint16_t>(best->port()) : 0;
}

IPPrefix SingleAddress(const IPAddr& a) { return IPPrefix(a, a.BitLen()); }

bool ContainsMasked(const std::vector<IPPrefix>& list, const IPPrefix& p) {
  IPPrefix m = p.Masked();
  return std::any_of(list.begin(), list.end(), [&](const IPPrefix& q) { return q.Masked() == m; });
}

// A null peer means no relaying: this node has endpoints of its own, or no other member has any.
struct Relay {
  const v1::NetworkPeer* peer = nullptr;
  std::vector<IPPrefix> relayed;  // sorted by address
};

// A node without endpoints of its own reaches the other devices through the
// listening member with the smallest node reference.
Relay DeviceRelay(const v1::NetworkConfig& doc, const v1::NetworkPeer& self) {
  Relay relay;
  if (self.endpoints_size() != 0) return relay;
  for (const auto& p : doc.peers()) {
    // Members are told apart by address, so self must refer to an element of doc and not to a
    // copy.
    if (&p == &self || p.endpoints_size() == 0) continue;
    if (!relay.peer || p.node_ref() < relay.peer->node_ref()) relay.peer = &p;
  }
  if (!relay.peer) return relay;
  std::vector<IPAddr> addrs;
  for (const auto& p : doc.peers()) {
    if (&p == &self || p.endpoints_size() != 0) continue;
    if (auto a = IPAddr::Parse(p.overlay_ip())) addrs.push_back(*a);
  }
  // Sorting makes the order of the relayed addresses independent of the document.
  std::sort(addrs.begin(), addrs.end());
  for (const auto& a : addrs) relay.relayed.push_back(SingleAddress(a));
  return relay;
}

// The lowest priority number among the member's direct endpoints of this transport, or kUnranked
// when there are none.
int32_t GroupRank(const v1::NetworkPeer& member, v1::Transport transport) {
  int32_t rank = kUnranked;
  for (const auto& ep : member.endpoints()) {
    if (ep.transport() == transport && ep.via_edge().empty()) rank = std::min(rank, ep.priority());
  }
  return rank;
}

std::string CarrierCandidate(std::string_view scheme, const std::string& node, const v1::Endpoint& ep) {
  return fmt::format("{}{}/{}/{}", scheme, Base64URL(node), Base64URL(ep.id()), Authority(ep));
}

// Sorts the endpoints into one list per transport, orders each list, then joins the lists by rank.
// It reads peer.Spread, so the caller must set that first.
void BuildCandidates(const v1::NetworkPeer& member, WGPeer& peer) {
  std::vector<const v1::Endpoint*> quic, udp, tls;
  for (const auto& ep : member.endpoints()) {
    bool direct = ep.via_edge().empty();
    bool addressed = !ep.host().empty() && ep.port() != 0 && !ep.id().empty();
    switch (ep.transport()) {
      case v1::TRANSPORT_WG_QUIC:
        // QUIC is taken only when direct; the TLS case below has no such condition and accepts
        // relayed endpoints that carry a host, port and id.
        if (ep.has_wg_quic() && direct && addressed) quic.push_back(&ep);
        break;
      case v1::TRANSPORT_WG_UDP:
        if (direct) udp.push_back(&ep);
        break;
      case v1::TRANSPORT_WG_TLS:
        if (ep.has_wg_tls() && addressed) tls.push_back(&ep);
        break;
      default:
        break;  // WG_TCP and unknown transports never become candidates
    }
  }

  CandidateGroup quic_group{v1::TRANSPORT_WG_QUIC, {}, {}, GroupRank(member, v1::TRANSPORT_WG_QUIC)};
  quic = SortedByPriority(std::move(quic));
  Rotate(quic, peer.Spread);
  for (const v1::Endpoint* ep : quic) {
    std::string cand = CarrierCandidate("quic://", member.node_ref(), *ep);
    WGQUICRuntimeConfig rt;
    rt.EndpointID = ep->id();
    rt.ProfileID = ep->profile_id().empty() ? std::string(kDefaultWGQUICProfile) : ep->profile_id();
    rt.Server = Authority(*ep);
    rt.ServerName = ep->wg_quic().server_name();
    rt.EffectiveMTU = ep->wg_quic().effective_mtu();
    quic_group.identities.push_back("wg_quic:" + rt.EndpointID);
    // The candidate is the key of both maps, so it is moved into the list only after them.
    peer.WGQUICEndpoints[cand] = std::move(rt);
    peer.EndpointClasses[cand] = v1::TRANSPORT_WG_QUIC;
    quic_group.candidates.push_back(std::move(cand));
  }

  CandidateGroup udp_group{v1::TRANSPORT_WG_UDP, {}, {}, GroupRank(member, v1::TRANSPORT_WG_UDP)};
  udp = SortedByPriority(std::move(udp));
  Rotate(udp, peer.Spread);
  for (const v1::Endpoint* ep : udp) {
    std::string cand = Authority(*ep);
    // An endpoint without id still adds an empty identity to keep the lists parallel.
    // EndpointIdentityAt then falls back to the candidate itself.
    udp_group.identities.push_back(ep->id().empty() ? std::string() : "wg_udp:" + ep->id());
    peer.EndpointClasses[cand] = v1::TRANSPORT_WG_UDP;
    udp_group.candidates.push_back(std::move(cand));
  }

  CandidateGroup tls_group{v1::TRANSPORT_WG_TLS, {}, {}, GroupRank(member, v1::TRANSPORT_WG_TLS)};
  // TLS endpoints stay in plain priority order: the spread is not applied to them.
  for (const v1::Endpoint* ep : SortedByPriority(std::move(tls))) {
    std::string cand = CarrierCandidate("tls://", member.node_ref(), *ep);
    WGTLSRuntimeConfig rt;
    rt.EndpointID = ep->id();
    rt.ProfileID = ep->profile_id().empty() ? std::string(kDefaultWGTLSProfile) : ep->profile_id();
    rt.ViaEdge = !ep->via_edge().empty();
    rt.Server = Authority(*ep);
    rt.ServerName = ep->wg_tls().server_name();
    rt.EffectiveMTU = ep->wg_tls().effective_mtu();
    rt.StrictMode = ep->wg_tls().strict_mode();
    tls_group.identities.push_back("wg_tls:" + rt.EndpointID);
    peer.WGTLSEndpoints[cand] = std::move(rt);
    peer.EndpointClasses[cand] = v1::TRANSPORT_WG_TLS;
    tls_group.candidates.push_back(std::move(cand));
  }

  // Relayed endpoints never raise a group: a group of relayed endpoints only
  // ranks last.
  std::vector<CandidateGroup> groups{std::move(quic_group), std::move(udp_group), std::move(tls_group)};
  // Groups of equal rank keep the order QUIC, UDP, TLS from the list above. If UDP has priority 5
  // and QUIC 10, all UDP candidates come before the QUIC ones.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const CandidateGroup& a, const CandidateGroup& b) { return a.rank < b.rank; });
  for (auto& g : groups) {
    for (auto& c : g.candidates) peer.Endpoints.push_back(std::move(c));
    for (auto& i : g.identities) peer.EndpointIdentities.push_back(std::move(i));
  }
  peer.Endpoint = peer.Endpoints.empty() ? std::string() : peer.Endpoints.front();
}

std::optional<std::string> CandidateAddress(std::string_view candidate, std::string_view scheme) {
  if (!candidate.starts_with(scheme)) return std::nullopt;
  std::string_view rest = candidate.substr(scheme.size());
  size_t a = rest.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  if (a == 0 || b == a + 1 || b + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(b + 1));
}

}  // namespace

std::vector<IPPrefix> WGPeer::MaskedAllowedIPs() const {
  std::vector<IPPrefix> out;
  out.reserve(AllowedIPs.size());
  for (const auto& p : AllowedIPs) out.push_back(p.Masked());
  return out;
}

std::string_view TransportClassName(v1::Transport transport) {
  switch (transport) {
    case v1::TRANSPORT_WG_UDP:
      return "udp";
    case v1::TRANSPORT_WG_TLS:
      return "stream";
    case v1::TRANSPORT_WG_QUIC:
      return "quic";
    default:
      return "";
  }
}

std::string WGPeer::TransportClass(std::string_view candidate) const {
  if (candidate.empty()) return "";
  if (EndpointClasses.empty()) {
    if (candidate.starts_with("tls://")) return "stream";
    if (candidate.starts_with("quic://")) return "quic";
    return "udp";
  }
  // The map's key type is std::string, so the view is copied for the lookup.
  auto it = EndpointClasses.find(std::string(candidate));
  if (it == EndpointClasses.end()) return "";
  return std::string(TransportClassName(it->second));
}

std::string WGPeer::EndpointAt(size_t index) const {
  if (Endpoints.empty()) return "";
  // Indexes past the end wrap around: with three candidates, index 4 gives candidate 1. The empty
  // check above must come first to avoid a modulo by zero.
  return Endpoints[index % Endpoints.size()];
}

std::string WGPeer::EndpointIdentityAt(size_t index) const {
  if (Endpoints.empty()) return "";
  size_t i = index % Endpoints.size();
  if (EndpointIdentities.size() == Endpoints.size() && !EndpointIdentities[i].empty()) return EndpointIdentities[i];
  return Endpoints[i];
}

// Searches by the same fallback rule as EndpointIdentityAt, so a candidate without its own
// identity is found by its candidate string.
int WGPeer::EndpointIndex(std::string_view identity) const {
  for (size_t i = 0; i < Endpoints.size(); ++i) {
    if (EndpointIdentityAt(i) == identity) return static_cast<int>(i);
  }
  return -1;
}

std::string WGConfig::String() const {
  std::string out = "[Interface]\nPrivateKey = [redacted]\n";
  out += fmt::format("Address = {}\n", Interface.Address.String());
  if (Interface.ListenPort != 0) out += fmt::format("ListenPort = {}\n", Interface.ListenPort);
  for (const auto& p : Peers) {
    out += fmt::format("\n[Peer]\n# {}\n", p.NodeRef);
    out += fmt::format("PublicKey = {}\n", p.PublicKey);
    std::string allowed;
    for (size_t i = 0; i < p.AllowedIPs.size(); ++i) {
      if (i) allowed += ", ";
      // Prefixes are printed as stored, host bits included, unlike the output of MaskedAllowedIPs.
      allowed += p.AllowedIPs[i].String();
    }
    out += fmt::format("AllowedIPs = {}\n", allowed);
    if (!p.Endpoint.empty()) out += fmt::format("Endpoint = {}\n", p.Endpoint);
    if (p.PersistentKeepalive != 0) out += fmt::format("PersistentKeepalive = {}\n", p.PersistentKeepalive);
  }
  return out;
}

[[nodiscard]] core::Result<WGConfig> CompileWireGuard(const v1::NetworkConfig& doc, std::string_view own_node_ref,
                                                      std::string_view private_key) {
  // Must run first: the code below relies on distinct node references, so the first match is the
  // only one, and on ports that fit 16 bits.
  ZA_RETURN_IF_ERROR(Validate(doc));
  if (private_key.size() != 32) {
    return Fail(fmt::format("networkpolicy: private key is {} bytes, want 32", private_key.size()));
  }
  const v1::NetworkPeer* self = nullptr;
  for (const auto& p : doc.peers()) {
    if (p.node_ref() == own_node_ref) {
      self = &p;
      break;
    }
  }
  if (!self) {
    return Fail(
        fmt::format("networkpolicy: node {} is not a member of workspace {} config", own_node_ref, doc.workspace_id()));
  }
  auto own_addr = IPAddr::Parse(self->overlay_ip());
  if (!own_addr) {
    return std::unexpected(
        core::Wrap(own_addr.error(), fmt::format("networkpolicy: node {} has invalid overlay_ip", own_node_ref)));
  }
  Relay relay = DeviceRelay(doc, *self);

  WGConfig cfg;
  cfg.Interface.PrivateKey = core::Base64Encode(private_key);
  cfg.Interface.Address = SingleAddress(*own_addr);
  cfg.Interface.ListenPort = ListenPortFor(*self);

  std::vector<std::string> without_endpoints;
  for (const auto& p : doc.peers()) {
    if (p.endpoints_size() == 0) without_endpoints.push_back(p.node_ref());
  }
  // Sorted so that a node's position, and with it its spread, does not change when the document
  // lists members in another order.
  std::sort(without_endpoints.begin(), without_endpoints.end());

  for (const auto& member : doc.peers()) {
    if (&member == self) continue;
    // With a relay, the other devices get no peer of their own; their addresses are added to the
    // relay peer below. Without one they stay as peers that have no candidates.
    if (relay.peer && member.endpoints_size() == 0) continue;
    auto addr = IPAddr::Parse(member.overlay_ip());
    if (!addr) {
      return std::unexpected(
          core::Wrap(addr.error(), fmt::format("networkpolicy: peer {} has invalid overlay_ip", member.node_ref())));
    }
    WGPeer peer;
    peer.NodeRef = member.node_ref();
    peer.PublicKey = core::Base64Encode(member.wg_public_key());
    peer.AllowedIPs.push_back(SingleAddress(*addr));
    for (const auto& entry : member.allowed_ips()) {
      auto p = IPPrefix::Parse(entry);
      if (!p) {
        return std::unexpected(
            core::WrapAs(p.error(), fmt::format("networkpolicy: peer {} has invalid allowed_ip {}: {}",
                                                member.node_ref(), core::Quote(entry), p.error().Message())));
      }
      if (p->Masked() == peer.AllowedIPs.front()) continue;
      peer.AllowedIPs.push_back(*p);
    }
    if (&member == relay.peer) {
      // WireGuard picks the outgoing peer by allowed IPs, so these entries are what sends traffic
      // for the other devices to the relay.
      for (const auto& p : relay.relayed) {
        if (!ContainsMasked(peer.AllowedIPs, p)) peer.AllowedIPs.push_back(p);
      }
    }
    // Zero means unset here, so a member cannot use it to turn keepalives off.
    peer.PersistentKeepalive =
        member.persistent_keepalive() == 0 ? kDefaultPersistentKeepalive : member.persistent_keepalive();
    // Has to precede BuildCandidates, which rotates by this value.
    peer.Spread = SpreadIndex(without_endpoints, own_node_ref, member.node_ref());
    BuildCandidates(member, peer);
    cfg.Peers.push_back(std::move(peer));
  }
  // Node references are distinct after validation, so the order is fully determined even without a
  // stable sort.
  std::sort(cfg.Peers.begin(), cfg.Peers.end(), [](const WGPeer& a, const WGPeer& b) { return a.NodeRef < b.NodeRef; });
  return cfg;
}

std::vector<IPAddr> PeerEndpointAddrs(const v1::NetworkConfig& doc) {
  std::vector<IPAddr> out;
  for (const auto& p : doc.peers()) {
    for (const auto& ep : p.endpoints()) {
      // A host name fails to parse and is skipped without an error; brackets come off first so
      // that "[2001:db8::1]" is read as an address.
      if (auto a = IPAddr::Parse(StripBrackets(ep.host()))) out.push_back(*a);
    }
  }
  return out;
}

std::optional<std::string> WGTLSCandidateAddress(std::string_view candidate) {
  return CandidateAddress(candidate, "tls://");
}

std::optional<std::string> WGQUICCandidateAddress(std::string_view candidate) {
  return CandidateAddress(candidate, "quic://");
}

}  // namespace zanthera::networkpolicy
