/*
 * Builds network documents that Validate can accept, so that a test changes just the part it is
 * about. Document gives a shell without peers, AddPeer adds members to it and AddEndpoint adds
 * endpoints to a member.
 */
#pragma once
// Small builders for network documents in tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy::fixtures {

// The deprecated TCP transport, by number.
inline constexpr auto kWGTCP = static_cast<v1::Transport>(2);

// A 32-byte key whose bytes are all `fill`.
inline std::string Key(char fill) { return std::string(32, fill); }

// The result points into doc, which owns it. Peers need different key_fill values, or Validate
// reports a shared key.
inline v1::NetworkPeer* AddPeer(v1::NetworkConfig& doc, std::string_view node, std::string_view overlay_ip,
                                char key_fill) {
  v1::NetworkPeer* p = doc.add_peers();
  p->set_node_ref(std::string(node));
  p->set_overlay_ip(std::string(overlay_ip));
  p->set_wg_public_key(Key(key_fill));
  return p;
}

inline v1::Endpoint* AddEndpoint(v1::NetworkPeer* p, v1::Transport transport, std::string_view host, uint32_t port,
                                 std::string_view id, int32_t priority = 0) {
  v1::Endpoint* e = p->add_endpoints();
  e->set_transport(transport);
  e->set_host(std::string(host));
  e->set_port(port);
  e->set_id(std::string(id));
  e->set_priority(priority);
  // Validate refuses a direct endpoint of these two transports without a server name.
  if (transport == v1::TRANSPORT_WG_TLS) e->mutable_wg_tls()->set_server_name("tls.example");
  if (transport == v1::TRANSPORT_WG_QUIC) e->mutable_wg_quic()->set_server_name("quic.example");
  return e;
}

// The default is a /24 because Validate takes no other size.
inline v1::NetworkConfig Document(std::string_view subnet = "10.20.30.0/24") {
  v1::NetworkConfig doc;
  doc.set_workspace_id("ws_1");
  doc.set_subnet(std::string(subnet));
  return doc;
}

}  // namespace zanthera::networkpolicy::fixtures
