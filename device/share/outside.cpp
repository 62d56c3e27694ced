/*
 * Connects to a local target over one of the device's own interfaces. dialOutside checks the
 * target, reads the kernel's routes and the interfaces that are up, and hands both lists to
 * ChooseRoute, which picks the route. OutsideDialer then wraps Control in a socket hook that binds
 * and marks the socket. Both lists are read anew for each dial, so a changed link or route counts
 * from the next one.
 */
#include "device/share/outside.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "core/clock.h"
#include "core/os_error.h"
#include "device/share/config.h"
#include "platform/netlink/netlink.h"

#ifndef SO_BINDTOIFINDEX
// The generic Linux number, for system headers that lack it. Whether the running kernel knows the
// option shows only when Control tries it.
#define SO_BINDTOIFINDEX 62
#endif

namespace zanthera::clientshare {

using core::Fail;
using core::Result;

namespace {

constexpr uint32_t kMainTable = 254;
constexpr uint32_t kLocalTable = 255;
// Route types as rtnetlink numbers them. localRoutes drops other types, such as broadcast or
// blackhole, because they give no link to dial through.
constexpr uint8_t kUnicast = 1;
constexpr uint8_t kLocal = 2;
constexpr auto kDialTimeout = std::chrono::seconds(5);

// Set once the kernel refused SO_BINDTOIFINDEX; from then on every target
// socket is bound by name.
std::atomic<bool> bind_by_name{false};

Result<std::vector<detail::outsideInterface>> RealUpInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(core::ErrnoErr(errno, "getifaddrs"));
  std::vector<detail::outsideInterface> out;
  // getifaddrs gives one entry per address, so an interface can turn up several times; entries are
  // gathered under its name.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.Name == a->ifa_name; });
    if (it == out.end()) {
      const unsigned index = ::if_nametoindex(a->ifa_name);
      // Zero means the name no longer resolves, for example because the interface went away after
      // the list was taken.
      if (index == 0) continue;
      out.push_back({.Index = static_cast<int>(index), .Name = a->ifa_name});
      // push_back may have moved the elements, so the iterator is taken again.
      it = out.end() - 1;
    }
    // An interface without an address stays in the list with empty Addrs; a route can still point
    // to it.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      it->Addrs.push_back(core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&sin->sin_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      it->Addrs.push_back(core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<void> Control(int fd, int index, const std::string& name, bool bind) {
  if (bind) {
    bool by_name = bind_by_name.load();
    if (!by_name) {
      const int idx = index;
      if (detail::SetSockOpt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
        const int e = errno;
        // These two errors are taken to mean that the option is unknown. Others, such as EPERM,
        // end the dial and leave the switch alone.
        if (e != ENOPROTOOPT && e != EINVAL) return Fail(core::ErrnoErr(e, "setsockopt", "SO_BINDTOIFINDEX"));
        bind_by_name.store(true);
        by_name = true;
      }
    }
    if (by_name &&
        detail::SetSockOpt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<unsigned>(name.size())) != 0) {
      return Fail(core::ErrnoErr(errno, "setsockopt", "SO_BINDTODEVICE"));
    }
  }
  // Unbound sockets get the mark too, and a dial whose socket cannot be marked fails.
  const int mark = static_cast<int>(kOutsideMark);
  if (detail::SetSockOpt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Fail(core::ErrnoErr(errno, "setsockopt", "SO_MARK"));
  }
  return core::Ok();
}

std::shared_ptr<net::Dialer> OutsideDialer(boost::asio::any_io_executor executor, int index, std::string name,
                                           bool bind) {
  // The hook runs later, during the dial, so it owns its copy of the name.
  net::SocketHook hook = [index, name = std::move(name), bind](int fd) { return Control(fd, index, name, bind); };
  return std::make_shared<net::Dialer>(std::move(executor), std::move(hook));
}

}  // namespace

namespace detail {

core::Seam<Result<std::vector<outsideInterface>>()> UpInterfaces(RealUpInterfaces);
// A replacement must set errno when it returns nonzero, because Control reads it to choose between
// fallback and failure.
core::Seam<int(int, int, int, const void*, unsigned)> SetSockOpt([](int fd, int level, int name, const void* value,
                                                                    unsigned len) {
  return ::setsockopt(fd, level, name, value, static_cast<socklen_t>(len));
});

void ResetBindFallback() { bind_by_name.store(false); }

std::optional<localRoute> ChooseRoute(const std::vector<localRoute>& routes,
                                      const std::vector<outsideInterface>& interfaces, const core::IPAddr& target,
                                      const std::string& overlay_address, const std::string& wg_interface) {
  const core::IPAddr tun = core::IPAddr::V4(172, 19, 0, 1);
  // If the overlay address does not parse, only the TUN address and the two names exclude
  // interfaces.
  const auto overlay = core::IPAddr::Parse(overlay_address);
  std::vector<int> candidates;
  for (const auto& i : interfaces) {
    if (i.Name == kTunInterface || i.Name == wg_interface) continue;
    bool excluded = false;
    for (const auto& a : i.Addrs) {
      if (a == tun || (overlay && a == *overlay)) excluded = true;
    }
    if (!excluded) candidates.push_back(i.Index);
  }
  std::optional<localRoute> best;
  for (const auto& r : routes) {
    // Excluded links drop out before prefixes are compared, so a /32 on a tunnel cannot beat a /24
    // elsewhere.
    if (std::find(candidates.begin(), candidates.end(), r.Index) == candidates.end()) continue;
    if (!r.Prefix.Masked().Contains(target)) continue;
    // Metric matters only between equal prefix lengths: a /24 with metric 50 replaces a /24 with
    // metric 100. On a full tie the earlier route stays.
    if (!best || r.Prefix.Bits() > best->Prefix.Bits() ||
        (r.Prefix.Bits() == best->Prefix.Bits() && r.Metric < best->Metric)) {
      best = r;
    }
  }
  return best;
}

}  // namespace detail

Result<std::vector<localRoute>> localRoutes() {
  ZA_ASSIGN_OR_RETURN(auto all, netlink::ListAllRoutes(AF_INET));
  std::vector<localRoute> out;
  for (const auto& r : all) {
    if (r.table != kMainTable && r.table != kLocalTable) continue;
    if (r.type != kUnicast && r.type != kLocal) continue;
    // A route without a destination is the default route. As a /0 it matches any IPv4 target but
    // loses to every longer prefix.
    core::IPPrefix prefix = r.dst ? *r.dst : core::IPPrefix(core::IPAddr::V4(0, 0, 0, 0), 0);
    if (!prefix.IsValid()) continue;
    out.push_back({.Prefix = prefix, .Index = r.oif, .Metric = r.priority});
  }
  return out;
}

boost::asio::awaitable<Result<std::unique_ptr<net::Stream>>> dialOutside(core::Context ctx, std::string network,
                                                                         std::string target,
                                                                         std::string overlay_address,
                                                                         std::string wg_interface) {
  auto addr = Target(target);
  if (!addr) co_return Fail(addr.error());
  auto routes = localRoutes();
  if (!routes) co_return Fail(core::Wrap(routes.error(), "read local routes"));
  auto interfaces = detail::UpInterfaces();
  if (!interfaces) co_return Fail(interfaces.error());
  auto route = detail::ChooseRoute(*routes, *interfaces, addr->IP, overlay_address, wg_interface);
  if (!route) co_return Fail("no local route outside Zanthera for this target");
  std::string name;
  // The fallback to binding by name needs the name. ChooseRoute accepts only indexes from this
  // same list, so one is found.
  for (const auto& i : *interfaces) {
    if (i.Index == route->Index) name = i.Name;
  }
  const bool bind = !addr->IP.IsLoopback() && !addr->IP.IsMulticast();
  // Built outside the coroutine's own expressions: GCC 12 mishandles
  // temporaries with captures there.
  std::shared_ptr<net::Dialer> dialer =
      OutsideDialer(co_await boost::asio::this_coro::executor, route->Index, name, bind);
  std::pair<core::Context, std::function<void()>> timed = core::WithTimeout(ctx, kDialTimeout);
  auto s = co_await dialer->DialContext(timed.first, network, target);
  // Runs whether the dial gave a stream or an error, as no return lies between.
  timed.second();
  co_return s;
}

}  // namespace zanthera::clientshare
