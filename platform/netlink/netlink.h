#pragma once
// Links, addresses and routes over rtnetlink (libmnl), as the WireGuard
// interface needs them: look a link up, set its MTU and state, delete it,
// and list, add and remove its addresses and main-table routes.
//
//   auto link = netlink::LinkByName("za0");       // Result<LinkInfo>
//   if (!link && netlink::IsLinkNotFound(link.error())) ...
//   netlink::SetLinkMTU(link->index, 1420);
//
// Every call opens a socket of its own in the calling thread's network
// namespace, waits at most kReplyTimeout for the kernel and closes it again;
// so all functions are thread-safe. Kernel refusals keep their errno
// (core::ErrnoOf): EPERM without the network-administration privilege.
//
// Prefixes are handed to the kernel masked (host bits cleared): the kernel
// refuses a route to 10.1.2.3/16, and "10.1.0.0/16" is the one spelling of
// that destination that comparisons use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"

namespace zanthera::netlink {

inline constexpr std::chrono::seconds kReplyTimeout{5};

// What the kernel tells of a TUN or TAP link (its IFLA_INFO_DATA).
struct TunLinkInfo {
  bool tap = false;               // IFF_TAP rather than IFF_TUN
  bool persistent = false;        // outlives the descriptor that made it
  std::optional<uint32_t> owner;  // the user allowed to attach; unset for none
  std::optional<uint32_t> group;  // likewise for a group
};

struct LinkInfo {
  int index = 0;
  std::string name;
  std::string kind;  // IFLA_INFO_KIND: "wireguard", "tun", "veth"; "" for none (physical links, loopback)
  uint32_t mtu = 0;
  uint32_t flags = 0;              // IFF_UP and friends
  std::optional<TunLinkInfo> tun;  // kind "tun" on a kernel that reports it
};

// The link named `name`. No such link: an error that IsLinkNotFound accepts
// (errno ENODEV).
core::Result<LinkInfo> LinkByName(std::string_view name);
bool IsLinkNotFound(const core::Err& err);

core::Result<void> SetLinkMTU(int index, uint32_t mtu);
// The packets the link queues for its driver (for a TUN: what the kernel
// holds for the reader before it drops).
core::Result<void> SetLinkTxQueueLen(int index, uint32_t packets);
core::Result<void> SetLinkUp(int index);
core::Result<void> DeleteLink(int index);

// The addresses of a link, all families, each with its prefix length (the
// address as the kernel holds it).
core::Result<std::vector<core::IPPrefix>> ListAddrs(int index);
core::Result<void> AddAddr(int index, const core::IPPrefix& addr);
core::Result<void> DelAddr(int index, const core::IPPrefix& addr);

// One main-table route whose output interface is the link.
struct Route {
  int family = 0;                     // AF_INET or AF_INET6
  std::optional<core::IPPrefix> dst;  // none: a default route (no destination)
  // What identifies the route for deletion, as listed.
  uint8_t dst_len = 0;
  uint8_t tos = 0;
  uint8_t protocol = 0;
  uint8_t scope = 0;
  uint8_t type = 0;
  uint32_t priority = 0;
};

// Main-table routes out of the link, all families; cached (cloned) routes
// are skipped.
core::Result<std::vector<Route>> ListRoutes(int index);
// One route of any routing table, as a full dump lists it.
struct AnyRoute {
  int family = 0;
  uint32_t table = 0;                 // RT_TABLE_MAIN 254, RT_TABLE_LOCAL 255, ...
  uint8_t type = 0;                   // RTN_UNICAST 1, RTN_LOCAL 2, ...
  std::optional<core::IPPrefix> dst;  // none: a default route
  int oif = 0;                        // output interface index; 0 for none
  uint32_t priority = 0;
};

// Every route of every table of `family` (AF_INET, AF_INET6), in the
// kernel's order; cached (cloned) routes are skipped.
core::Result<std::vector<AnyRoute>> ListAllRoutes(int family);

// Creates or replaces a unicast, scope-link, main-table route to the masked
// `dst` out of the link, without gateway, source or metric.
core::Result<void> ReplaceRoute(int index, const core::IPPrefix& dst);
core::Result<void> DelRoute(int index, const Route& route);

}  // namespace zanthera::netlink
