#pragma once
// Reaching a rule's local target through the device's own network, never
// through this program's tunnels: the outgoing interface is chosen from the
// kernel's main and local routing tables, leaving out the TUN interface
// "zanthera-tun", the WireGuard interface and any interface that carries the
// engine's TUN address 172.19.0.1 or the device's overlay address; the socket
// is bound to that interface and marked 0x2024.
//
//   auto s = co_await clientshare::dialOutside(ctx, "tcp4", "192.168.1.20:5432", "100.96.0.7", "za0");
//
// Thread-safe; the only state is the process-wide switch to binding by name
// once the kernel refused SO_BINDTOIFINDEX.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "platform/net/stream.h"

namespace zanthera::clientshare {

// The mark the local engine's TUN auto-redirect lets through; the two move
// together.
inline constexpr uint32_t kOutsideMark = 0x2024;
inline constexpr char kTunInterface[] = "zanthera-tun";

struct localRoute {
  core::IPPrefix Prefix;
  int Index = 0;
  uint64_t Metric = 0;
};

// The unicast and local IPv4 routes of the main (254) and local (255)
// tables, in the kernel's order; a default route as 0.0.0.0/0.
[[nodiscard]] core::Result<std::vector<localRoute>> localRoutes();

// Dials `target` ("IPv4:port", a loopback or private address) over
// `network` within 5 s and `ctx`. Failures: Target's text; "read local
// routes: <cause>"; "no local route outside Zanthera for this target"; the
// socket controls' and the dial's own.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> dialOutside(core::Context ctx, std::string network,
                                                                               std::string target,
                                                                               std::string overlay_address,
                                                                               std::string wg_interface);

namespace detail {
// One up interface as dialOutside judges it.
struct outsideInterface {
  int Index = 0;
  std::string Name;
  std::vector<core::IPAddr> Addrs;
};
// The interfaces that are up, with their addresses.
extern core::Seam<core::Result<std::vector<outsideInterface>>()> UpInterfaces;
// The socket option call of the binding and mark controls (setsockopt).
extern core::Seam<int(int fd, int level, int name, const void* value, unsigned len)> SetSockOpt;
// The route dialOutside chooses for `target`, or nothing.
std::optional<localRoute> ChooseRoute(const std::vector<localRoute>& routes,
                                      const std::vector<outsideInterface>& interfaces, const core::IPAddr& target,
                                      const std::string& overlay_address, const std::string& wg_interface);
// Forgets the switch to binding by name (tests).
void ResetBindFallback();
}  // namespace detail

}  // namespace zanthera::clientshare
