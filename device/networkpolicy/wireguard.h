#pragma once
// The WireGuard configuration of one node, compiled from the workspace's
// network document: the interface, and a peer for every member this node
// talks to, each with its ordered carrier candidates and the runtime settings
// of every TLS and QUIC carrier endpoint.
//
//   ZA_ASSIGN_OR_RETURN(WGConfig cfg, CompileWireGuard(doc, identity.WorkerID, wg_private_key));
//   log(cfg.String());   // the private key is never written
//
// A candidate is the one name of a carrier route everywhere:
//   WG_UDP   "203.0.113.7:51820"                       identity "wg_udp:<id>" (or "" without id)
//   WG_TLS   "tls://<b64url node>/<b64url id>/<host:port>"   identity "wg_tls:<id>"
//   WG_QUIC  "quic://<b64url node>/<b64url id>/<host:port>"  identity "wg_quic:<id>"
// (IPv6 hosts as "[2001:db8::1]:443"; base64url without padding.)
//
// Records are plain values; the compiler and the helpers are pure and
// thread-safe. A compiled configuration belongs to its caller.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::networkpolicy {

// Profiles of endpoints that name none.
inline constexpr std::string_view kDefaultWGTLSProfile = "stls-go-v1";
inline constexpr std::string_view kDefaultWGQUICProfile = "hy2-salamander-v1";

// Keepalive of members that ask for none.
inline constexpr uint32_t kDefaultPersistentKeepalive = 25;

struct WGInterface {
  std::string PrivateKey;   // standard base64 with padding: a secret
  core::IPPrefix Address;   // the node's overlay address, /32 or /128
  uint16_t ListenPort = 0;  // 0: none
};

// Runtime settings of one TLS carrier endpoint. The compiler fills the first
// part from the document; EdgeRegion and the credentials are merged later.
struct WGTLSRuntimeConfig {
  std::string EndpointID;
  std::string ProfileID;
  bool ViaEdge = false;
  std::string EdgeRegion;
  std::string Server;  // authority, "host:port" or "[v6]:port"
  std::string ServerName;
  uint32_t EffectiveMTU = 0;
  bool StrictMode = false;
  std::string RouteTicket;
  std::string CarrierPassword;
  int64_t ExpiresUnix = 0;

  bool operator==(const WGTLSRuntimeConfig&) const = default;
};

struct WGQUICRuntimeConfig {
  std::string EndpointID;
  std::string ProfileID;
  bool ViaEdge = false;  // relayed QUIC endpoints are never compiled
  std::string Server;
  std::string ServerName;
  uint32_t EffectiveMTU = 0;
  std::string RouteTicket;
  std::string CarrierPassword;
  std::string SalamanderPassword;
  int64_t ExpiresUnix = 0;

  bool operator==(const WGQUICRuntimeConfig&) const = default;
};

struct WGPeer {
  std::string NodeRef;
  std::string PublicKey;  // standard base64 with padding
  // The member's overlay address first, then its allowed_ips as the document
  // wrote them (host bits included), then on the relay peer the relayed
  // members' addresses. Routes and comparisons use MaskedAllowedIPs().
  std::vector<core::IPPrefix> AllowedIPs;
  std::string Endpoint;                         // the candidate in use; "" when none
  std::vector<std::string> Endpoints;           // ordered candidates
  std::vector<std::string> EndpointIdentities;  // one per candidate
  std::map<std::string, WGTLSRuntimeConfig> WGTLSEndpoints;
  std::map<std::string, WGQUICRuntimeConfig> WGQUICEndpoints;
  // Candidate -> transport (1 WG_UDP, 3 WG_TLS, 4 WG_QUIC). An empty map
  // means the peer carries no classes (TransportClass answers by prefix).
  std::map<std::string, v1::Transport> EndpointClasses;
  int64_t Spread = 0;  // never negative
  uint32_t PersistentKeepalive = 0;

  // AllowedIPs with their host bits cleared, in the same order: what goes to
  // WireGuard and into routes.
  std::vector<core::IPPrefix> MaskedAllowedIPs() const;

  // "udp", "stream" or "quic" for a candidate; "" for an empty candidate.
  // Without classes by prefix ("tls://" stream, "quic://" quic, else udp);
  // with classes by lookup, "" for a candidate the map lacks.
  std::string TransportClass(std::string_view candidate) const;

  // The candidate at index mod n; "" when there are none.
  std::string EndpointAt(size_t index) const;

  // The identity at index mod n when EndpointIdentities is parallel to
  // Endpoints and that entry is set, else the candidate itself; "" when there
  // are no candidates.
  std::string EndpointIdentityAt(size_t index) const;

  // The first index whose EndpointIdentityAt equals `identity`, else -1.
  int EndpointIndex(std::string_view identity) const;

  bool operator==(const WGPeer&) const = default;
};

struct WGConfig {
  WGInterface Interface;
  std::vector<WGPeer> Peers;  // sorted by NodeRef, byte order

  // The configuration as a WireGuard configuration file, for logs:
  // "PrivateKey = [redacted]", never the key.
  std::string String() const;
};

// Compiles `doc` for the node `own_node_ref` with its 32-byte X25519 private
// key. Failures, in this order: a validation failure unchanged;
// "networkpolicy: private key is %d bytes, want 32";
// "networkpolicy: node %s is not a member of workspace %s config";
// "networkpolicy: node %s has invalid overlay_ip: %w";
// "networkpolicy: peer %s has invalid overlay_ip: %w";
// "networkpolicy: peer %s has invalid allowed_ip %q: %w".
[[nodiscard]] core::Result<WGConfig> CompileWireGuard(const v1::NetworkConfig& doc, std::string_view own_node_ref,
                                                      std::string_view private_key);

// The IP addresses of every endpoint host of every member, in document order
// (brackets removed; host names skipped; duplicates and relayed endpoints kept).
std::vector<core::IPAddr> PeerEndpointAddrs(const v1::NetworkConfig& doc);

// The authority of a "tls://" (or "quic://") candidate whose rest is three
// non-empty "/"-separated pieces (the third keeps any further "/"); none
// otherwise, and always none for UDP candidates.
std::optional<std::string> WGTLSCandidateAddress(std::string_view candidate);
std::optional<std::string> WGQUICCandidateAddress(std::string_view candidate);

// Class names of the carrier transports: "udp", "stream", "quic"; "" for any
// other transport.
std::string_view TransportClassName(v1::Transport transport);

}  // namespace zanthera::networkpolicy
