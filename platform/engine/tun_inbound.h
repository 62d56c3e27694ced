#pragma once
// The "tun" inbound: a TUN interface whose TCP flows the kernel's own TCP
// stack terminates behind address translation, and whose UDP flows the
// engine answers itself.
//
//   app S:s -> D:d   --TUN-->  rewritten to P:n -> L:l   --TUN-->  kernel -> listener on L:l
//   listener L:l -> P:n   --TUN-->  rewritten to D:d -> S:s   --TUN-->  app
//
// L is the interface's own address (172.19.0.1, fd00:6e0d::1) and P the
// next address of its prefix (172.19.0.2, fd00:6e0d::2); n is the flow's
// port in the translation table (TunNatTable), through which the accepted
// connection finds S:s and D:d again. UDP packets become one packet
// conversation per application socket (S:s), routed as the router routes
// any association, with replies built as packets from the address asked.
//
// With auto_route the interface becomes the way out of the host
// (netlink::AutoRoute): the engine's sockets carry Services::RoutingMark and
// keep the main table. Malformed packets, fragments, IPv6 extension headers
// and other transports are dropped.
//
// Thread-safety: Start and Close by one owner; the reader threads and the
// flows run on their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "platform/engine/config.h"
#include "platform/engine/engine.h"

namespace zanthera::engine {

inline constexpr char kDefaultTunName[] = "zanthera-tun";
// The TUN is a link that ends in this host (its TCP flows end at the
// kernel's own listener, its datagrams at the engine), so its MTU is as
// large as an IP packet: a flow's segments and acknowledgments are then as
// few as they can be, each one a read and a write of the interface, and a
// datagram crosses whole instead of in fragments the inbound drops.
inline constexpr uint32_t kDefaultTunMTU = 65535;
// The mark of the engine's own sockets while it routes the host through a
// TUN (unless route.default_mark names another).
inline constexpr uint32_t kTunRoutingMark = 0x2022;
inline constexpr size_t kTunTCPFlows = 4096;
// The most concurrent TCP flows "tcp_flows" may ask for (each takes a port
// of the translation table's own range).
inline constexpr size_t kTunMaxTCPFlows = 32768;
inline constexpr size_t kTunUDPFlows = 1024;
inline constexpr std::chrono::seconds kTunUDPTimeout{60};

struct TunInboundOptions {
  std::string interface_name;  // empty: kDefaultTunName
  std::vector<core::IPPrefix> address;
  bool auto_route = false;
  bool strict_route = false;
  bool auto_redirect = false;
  std::string stack;  // "" or "system"
  uint32_t mtu = 0;   // 0: kDefaultTunMTU
  std::vector<core::IPPrefix> route_exclude_address;
  // Concurrent TCP flows of the translation table; 0: kTunTCPFlows. A new
  // flow beyond them is refused with a reset.
  uint32_t tcp_flows = 0;
  // Not a key of the document: an open TUN descriptor (IFF_TUN | IFF_NO_PI)
  // that a host hands in instead of the inbound opening interface_name;
  // the inbound owns it from then on. -1: none.
  int fd = -1;
};

// Reads the inbound's keys; addresses and exclusions must parse ("address:
// ..."), a bare exclusion address is its single-address prefix.
void DecodeTunInbound(Fields& f, TunInboundOptions& out);

// Start failures: "engine: TUN stack %q is not available",
// "engine: TUN auto_redirect is not available", the TUN, netlink and listen
// failures with their errno.
core::Result<std::unique_ptr<Inbound>> NewTunInbound(Services& s, const std::string& tag, const TunInboundOptions& o);

}  // namespace zanthera::engine
