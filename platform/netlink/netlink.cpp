/*
 * Builds rtnetlink requests for links, addresses and routes, and turns the replies into plain
 * structs. Each operation fills the fixed header of its message, appends attributes and passes the
 * request to Exchange, or walks a dump through DumpRoutes. The set and delete calls share small
 * helpers where only an attribute or a message type differs. The listing calls filter by
 * interface, table or family on this side, so an index that matches nothing gives an empty list,
 * not an error.
 */
#include "platform/netlink/netlink.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <libmnl/libmnl.h>

#include "core/os_error.h"
#include "platform/netlink/message_internal.h"
#include "platform/netlink/socket.h"

namespace zanthera::netlink {

using namespace detail;

namespace {

// Sends RTM_NEWLINK without NLM_F_CREATE, which changes an existing link and never makes one. fill
// runs after the family and index are set and may append attributes through the header or edit the
// ifinfomsg in place.
core::Result<void> ChangeLink(int index, const std::function<void(nlmsghdr*, ifinfomsg*)>& fill, std::string_view op) {
  Request req(RTM_NEWLINK, 0);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  fill(req.Header(), ifm);
  return Exchange(req, op);
}

// The kernel puts the owner and group only when they are set.
TunLinkInfo ParseTunData(const nlattr* data) {
  TunLinkInfo t;
  ForEachNested(data, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case IFLA_TUN_TYPE:
        // The type is IFF_TUN (1) or IFF_TAP (2), so testing the IFF_TAP bit tells them apart.
        t.tap = (mnl_attr_get_u8(a) & IFF_TAP) != 0;
        break;
      case IFLA_TUN_PERSIST:
        t.persistent = mnl_attr_get_u8(a) != 0;
        break;
      case IFLA_TUN_OWNER:
        t.owner = mnl_attr_get_u32(a);
        break;
      case IFLA_TUN_GROUP:
        t.group = mnl_attr_get_u32(a);
        break;
      default:
        break;
    }
  });
  return t;
}

}  // namespace

core::Result<LinkInfo> LinkByName(std::string_view name) {
  // IFNAMSIZ is 16 and counts the terminating NUL, so a name has at most 15 characters. An empty
  // or longer one cannot exist and gets the same ENODEV as an unknown link, without asking the
  // kernel.
  if (name.empty() || name.size() >= IFNAMSIZ) return core::Fail(core::ErrnoErr(ENODEV, "look up link", name));
  Request req(RTM_GETLINK, 0);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(req.Header(), IFLA_IFNAME, std::string(name).c_str());
  std::optional<LinkInfo> found;
  auto r = Exchange(req, "look up link", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    LinkInfo l;
    l.index = info->ifi_index;
    l.flags = info->ifi_flags;
    // Points into the received message, so it is used before the callback returns. Parsing waits
    // until all attributes are walked because the layout of IFLA_INFO_DATA depends on the kind,
    // and this way their order does not matter.
    const nlattr* tun_data = nullptr;
    ForEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case IFLA_IFNAME:
          l.name = AttrString(a);
          break;
        case IFLA_MTU:
          l.mtu = mnl_attr_get_u32(a);
          break;
        case IFLA_LINKINFO:
          ForEachNested(a, [&](const nlattr* b) {
            if (mnl_attr_get_type(b) == IFLA_INFO_KIND) l.kind = AttrString(b);
            if (mnl_attr_get_type(b) == IFLA_INFO_DATA) tun_data = b;
          });
          break;
        default:
          break;
      }
    });
    if (l.kind == "tun" && tun_data != nullptr) l.tun = ParseTunData(tun_data);
    found = std::move(l);
  });
  if (!r) return core::Fail(r.error());
  // The exchange succeeded but carried no link message; callers still get an error that
  // IsLinkNotFound accepts.
  if (!found) return core::Fail(core::ErrnoErr(ENODEV, "look up link", name));
  return *found;
}

bool IsLinkNotFound(const core::Err& err) { return core::IsErrno(err, ENODEV); }

core::Result<void> SetLinkMTU(int index, uint32_t mtu) {
  return ChangeLink(
      index, [&](nlmsghdr* nlh, ifinfomsg*) { mnl_attr_put_u32(nlh, IFLA_MTU, mtu); }, "set link mtu");
}

core::Result<void> SetLinkTxQueueLen(int index, uint32_t packets) {
  return ChangeLink(
      index, [&](nlmsghdr* nlh, ifinfomsg*) { mnl_attr_put_u32(nlh, IFLA_TXQLEN, packets); }, "set link txqueuelen");
}

core::Result<void> SetLinkUp(int index) {
  return ChangeLink(
      index,
      [](nlmsghdr*, ifinfomsg* ifm) {
        // ifi_change is the mask of the bits to alter: with IFF_UP in both fields the link goes up
        // and its other flags stay as they are.
        ifm->ifi_flags = IFF_UP;
        ifm->ifi_change = IFF_UP;
      },
      "set link up");
}

core::Result<void> DeleteLink(int index) {
  Request req(RTM_DELLINK, 0);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  return Exchange(req, "delete link");
}

// The dump covers the addresses of all links, and those of other interfaces are dropped in the
// callback.
core::Result<std::vector<core::IPPrefix>> ListAddrs(int index) {
  Request req(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = req.Extra<ifaddrmsg>();
  ifa->ifa_family = AF_UNSPEC;
  std::vector<core::IPPrefix> out;
  auto r = Exchange(req, "list addresses", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* m = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (static_cast<int>(m->ifa_index) != index) return;
    core::IPAddr local, address;
    ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == IFA_LOCAL) local = AddrFrom(m->ifa_family, a);
      if (mnl_attr_get_type(a) == IFA_ADDRESS) address = AddrFrom(m->ifa_family, a);
    });
    // IFA_LOCAL is the interface's own address on point-to-point links;
    // IFA_ADDRESS is the peer's there and the same value elsewhere.
    core::IPAddr own = local.IsValid() ? local : address;
    if (own.IsValid()) out.emplace_back(own, m->ifa_prefixlen);
  });
  if (!r) return core::Fail(r.error());
  return out;
}

namespace {

core::Result<void> ChangeAddr(uint16_t type, uint16_t flags, int index, const core::IPPrefix& addr,
                              std::string_view op) {
  if (!addr.IsValid()) return core::Fail(core::ErrnoErr(EINVAL, op, "netlink"));
  Request req(type, flags);
  auto* ifa = req.Extra<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(FamilyOf(addr));
  ifa->ifa_prefixlen = static_cast<uint8_t>(addr.Bits());
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // The same value in both attributes describes an ordinary address; a different IFA_ADDRESS would
  // name a point-to-point peer.
  mnl_attr_put(req.Header(), IFA_LOCAL, addr.Addr().size(), addr.Addr().data());
  mnl_attr_put(req.Header(), IFA_ADDRESS, addr.Addr().size(), addr.Addr().data());
  return Exchange(req, op);
}

}  // namespace

core::Result<void> AddAddr(int index, const core::IPPrefix& addr) {
  // With create and replace together, adding an address the link already has succeeds instead of
  // failing with EEXIST.
  return ChangeAddr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, addr, "add address");
}

core::Result<void> DelAddr(int index, const core::IPPrefix& addr) {
  return ChangeAddr(RTM_DELADDR, 0, index, addr, "delete address");
}

core::Result<std::vector<Route>> ListRoutes(int index) {
  std::vector<Route> out;
  auto r = DumpRoutes("list routes", [&](const RouteEntry& e) {
    if (e.table != RT_TABLE_MAIN || e.oif != index) return;
    // Everything DelRoute sends back is copied here, so a listed route can be handed to it
    // unchanged.
    Route route;
    route.family = e.m->rtm_family;
    route.dst_len = e.m->rtm_dst_len;
    route.tos = e.m->rtm_tos;
    route.protocol = e.m->rtm_protocol;
    route.scope = e.m->rtm_scope;
    route.type = e.m->rtm_type;
    route.priority = e.priority;
    // A default route has no destination attribute; dst then stays unset while dst_len is 0.
    if (e.dst.IsValid()) route.dst = core::IPPrefix(e.dst, e.m->rtm_dst_len);
    out.push_back(route);
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<std::vector<AnyRoute>> ListAllRoutes(int family) {
  std::vector<AnyRoute> out;
  auto r = DumpRoutes("list routes", [&](const RouteEntry& e) {
    // Filters the same dump by family only, so routes of other tables and those without an output
    // interface are kept.
    if (e.m->rtm_family != family) return;
    AnyRoute route{
        .family = e.m->rtm_family, .table = e.table, .type = e.m->rtm_type, .oif = e.oif, .priority = e.priority};
    if (e.dst.IsValid()) route.dst = core::IPPrefix(e.dst, e.m->rtm_dst_len);
    out.push_back(route);
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<void> ReplaceRoute(int index, const core::IPPrefix& dst) {
  if (!dst.IsValid()) return core::Fail(core::ErrnoErr(EINVAL, "add route", "netlink"));
  const core::IPPrefix masked = dst.Masked();
  Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = static_cast<uint8_t>(FamilyOf(masked));
  rtm->rtm_dst_len = static_cast<uint8_t>(masked.Bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_BOOT;
  // Link scope says that destinations are reached directly on the interface, which fits a route
  // without a gateway.
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  if (masked.Bits() > 0) mnl_attr_put(req.Header(), RTA_DST, masked.Addr().size(), masked.Addr().data());
  mnl_attr_put_u32(req.Header(), RTA_OIF, static_cast<uint32_t>(index));
  return Exchange(req, "add route");
}

core::Result<void> DelRoute(int index, const Route& route) {
  Request req(RTM_DELROUTE, 0);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = static_cast<uint8_t>(route.family);
  rtm->rtm_dst_len = route.dst_len;
  rtm->rtm_tos = route.tos;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = route.protocol;
  rtm->rtm_scope = route.scope;
  rtm->rtm_type = route.type;
  if (route.dst) mnl_attr_put(req.Header(), RTA_DST, route.dst->Addr().size(), route.dst->Addr().data());
  mnl_attr_put_u32(req.Header(), RTA_OIF, static_cast<uint32_t>(index));
  // A metric of 0 is what a route listed without RTA_PRIORITY has, so the attribute is left out
  // again.
  if (route.priority != 0) mnl_attr_put_u32(req.Header(), RTA_PRIORITY, route.priority);
  return Exchange(req, "delete route");
}

}  // namespace zanthera::netlink
