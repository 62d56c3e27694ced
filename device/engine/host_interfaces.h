#pragma once
// Which of the host's interfaces carry usable addresses, and whether the
// host has working public IPv6 egress.
//
//   auto links = HostNetworkInterfaces({});       // up, not loopback, with global addresses
//   auto best = PickDefault();                    // Wi-Fi, then Ethernet, cellular, other
//   bool v6 = DefaultInterfaceHasPublicIPv6();    // the daemon's answer
//
// The IPv6 answer comes from the main routing table's default routes (over
// rtnetlink), the addresses of the route's interface and the IPv6 path
// prober; an unreadable table falls back to the ranked interface, an
// unlistable host to the permissive answer true. Stateless; thread-safe. The
// prober's synchronous judgement may block the caller for about 1.5 s.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "device/engine/ipv6_prober.h"

namespace zanthera::clientengine {

enum class InterfaceType { kWiFi = 0, kCellular = 1, kEthernet = 2, kOther = 3 };

struct NetworkInterface {
  int index = 0;
  uint32_t mtu = 0;
  std::string name;
  std::string hardware_addr;
  unsigned flags = 0;
  std::vector<core::IPPrefix> addresses;
  InterfaceType type = InterfaceType::kOther;
};

// wl*: Wi-Fi; en*, eth*: Ethernet; wwan*, rmnet*, ccmni*: cellular.
InterfaceType InterfaceTypeByName(std::string_view name);

// Lower is better: Wi-Fi 0, Ethernet 1, cellular 2, other 3.
int InterfaceRank(InterfaceType t);

// IPv6, not IPv4-mapped, global unicast and outside fc00::/7.
bool IsPublicIPv6(const core::IPAddr& a);

// The interfaces that are up, not loopback, not named in `exclude`, not of
// a platform's virtual kinds ("utun", "awdl", "bridge", ...) and not this
// program's own tunnels ("za0", "zanthera-tun"), each with its global
// unicast addresses (private ranges included); those without one are left
// out. The operating system's order.
core::Result<std::vector<NetworkInterface>> HostNetworkInterfaces(const std::vector<std::string>& exclude);

// The best-ranked listed interface, the first of equal rank.
std::optional<NetworkInterface> PickDefault();

// Interface index to whether it has a public IPv6 address.
core::Result<std::map<int, bool>> LinksWithPublicIPv6();

// True when listing fails or finds nothing, else whether some interface
// has a public IPv6 address.
bool UnderlayHasPublicIPv6(const std::function<core::Result<std::vector<NetworkInterface>>()>& list);

// One IPv6 route of the main table, as the kernel lists it.
struct HostRoute {
  int dst_len = 0;   // 0: a default route (also when it has no destination)
  uint8_t type = 0;  // RTN_UNICAST 1; local, blackhole, unreachable, ... above
  int oif = 0;
  std::vector<int> multipath_oifs;  // the next hops' interfaces, in order
};

// The main table's IPv6 routes in the kernel's order (rtnetlink).
extern core::Seam<core::Result<std::vector<HostRoute>>()> MainIPv6Routes;

struct RoutableIPv6Answer {
  bool found = false;
  int index = 0;
  bool readable = false;
};

// The first unicast default route whose interface, or else whose first
// next hop's interface, has a public IPv6 address.
RoutableIPv6Answer RoutableIPv6();

// The prober's synchronous judgement of the interface with `index`; true
// for an index of 0 or less, a listing failure or a missing interface.
bool EgressLinkIPv6Usable(int index, IPv6PathProber* prober);

// Whether the host has working public IPv6 egress: by the routing table,
// else by the ranked interface, else by any listed interface.
bool DefaultInterfaceHasPublicIPv6(IPv6PathProber* prober);
bool DefaultInterfaceHasPublicIPv6();

}  // namespace zanthera::clientengine
