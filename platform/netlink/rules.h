#pragma once
// Policy routing over rtnetlink: ip rules, routes in a table of our own,
// and AutoRoute, which sends a host's traffic into one link (a TUN) while
// marked sockets and excluded prefixes keep the main table.
//
//   netlink::RemoveAutoRouteLeftovers();   // a crashed run's rules and routes
//   ZA_ASSIGN_OR_RETURN(auto ar, netlink::AutoRoute::Install({.link_index = tun, .ipv4 = true, .mark = m}));
//   ...
//   ar->Close();                           // removes exactly what Install added
//
// What is ours is recognised by the route protocol kRouteProtocol together
// with the priority range [kRulePriorityFirst, kRulePriorityLast] (rules) or
// table kAutoRouteTable (routes); rules and routes of other programs are
// never touched, even inside that range or in that table. Calls block for at most netlink::kReplyTimeout per
// request, in the calling thread's network namespace. Kernel refusals keep
// their errno (EPERM without the network-administration privilege).
//
// Functions are thread-safe; an AutoRoute is not (one owner).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/err.h"
#include "core/ip.h"

namespace zanthera::netlink {

inline constexpr uint32_t kAutoRouteTable = 2022;
inline constexpr uint32_t kRulePriorityFirst = 9000;
inline constexpr uint32_t kRulePriorityLast = 9009;
// The originator value written on our rules and routes ("proto 211").
inline constexpr uint8_t kRouteProtocol = 211;

// One policy rule as the kernel lists it.
struct Rule {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;  // the table looked up (RT_TABLE_MAIN = 254)
  uint32_t fwmark = 0, fwmask = 0;
  std::optional<core::IPPrefix> dst;  // masked
  // Routes in the looked-up table with a prefix this long or shorter are
  // ignored ("suppress_prefixlength 0" skips only default routes).
  std::optional<uint32_t> suppress_prefixlength;
  uint8_t protocol = 0;
  bool operator==(const Rule&) const = default;
};

core::Result<std::vector<Rule>> ListRules(int family);
core::Result<void> AddRule(const Rule& rule);
core::Result<void> DelRule(const Rule& rule);

// A unicast route in `table` out of the link, protocol kRouteProtocol.
struct TableRoute {
  uint32_t table = 0;
  int link_index = 0;
  core::IPPrefix dst;  // masked; /0 for a default route
  uint8_t protocol = 0;
  bool operator==(const TableRoute&) const = default;
};

// Routes in `table`, both families.
core::Result<std::vector<TableRoute>> ListTableRoutes(uint32_t table);
core::Result<void> AddTableRoute(const TableRoute& route);
core::Result<void> DelTableRoute(const TableRoute& route);

struct AutoRouteOptions {
  int link_index = 0;
  bool ipv4 = true;
  bool ipv6 = false;
  // Without it the main table's more specific routes still win; with it
  // only `exclude` and marked sockets leave outside the link.
  bool strict = false;
  uint32_t mark = 0;                    // sockets carrying it use the main table; 0: none
  std::vector<core::IPPrefix> exclude;  // looked up in the main table
};

// The rules and routes of one Install, removed by Close (or the
// destructor) in reverse order. Removal failures of entries already gone
// are ignored.
class AutoRoute {
 public:
  // Installs default routes into the link in kAutoRouteTable and the rules
  // in the priority range. A failure removes what was added and names the
  // step ("add rule 9003: file exists").
  [[nodiscard]] static core::Result<std::unique_ptr<AutoRoute>> Install(const AutoRouteOptions& options);
  ~AutoRoute();
  AutoRoute(const AutoRoute&) = delete;
  AutoRoute& operator=(const AutoRoute&) = delete;

  void Close();
  const std::vector<Rule>& Rules() const { return rules_; }
  const std::vector<TableRoute>& Routes() const { return routes_; }

 private:
  AutoRoute() = default;
  std::vector<Rule> rules_;
  std::vector<TableRoute> routes_;
};

// Removes rules in the priority range that carry kRouteProtocol (whatever
// table they look up), and the routes of kAutoRouteTable carrying
// kRouteProtocol:
// what a run that could not Close left behind. Returns how many entries it
// removed.
core::Result<size_t> RemoveAutoRouteLeftovers();

}  // namespace zanthera::netlink
