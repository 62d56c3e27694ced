/*
 * Reads and changes Linux links, addresses and routes with rtnetlink messages built by libmnl.
 * Each operation fills a Request, fixed header first and attributes after it, and passes it to
 * Exchange, which opens a socket, sends the message and reads until the kernel acknowledges it or
 * ends the dump. Data messages go to a callback that filters and decodes them into the result. The
 * sequence counter is the only state shared between calls.
 */
#include "packages/zantheraclient/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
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

#include "packages/core/os_error.h"
#include "packages/zantheraclient/netlink_socket.h"

namespace zanthera::zantheraclient::netlink {
namespace {

// A request buffer: the header and its payload built in place.
class Request {
 public:
  // NLM_F_ACK is set on each request, so a change that returns no data still gets a reply for
  // Exchange to end on.
  Request(uint16_t type, uint16_t flags) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  }
  // Call this once and before adding attributes, as it appends at the current end of the message.
  // The new header is zeroed, so fields the caller does not set are 0.
  template <class T>
  T* Extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  nlmsghdr* Header() { return nlh_; }

 private:
  // nlh_ points into this storage, so the vector must not be resized. Being a member, it is
  // allocated before the constructor body writes the header.
  std::vector<char> buf_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh_;
};

// Sends the request on a socket of its own and reads until the kernel's
// acknowledgement (or the end of a dump), handing every data message to
// `on_message`.
core::Result<void> Exchange(Request& req, std::string_view op, const MessageFn& on_message = {}) {
  ZA_ASSIGN_OR_RETURN(Socket s, OpenSocket(NETLINK_ROUTE));
  return netlink::Exchange(s.get(), req.Header(), op, on_message);
}

using AttrFn = std::function<void(const nlattr*)>;

// Adapts libmnl's C callback to a std::function passed through the data pointer. MNL_CB_OK makes
// the parser go on to the next attribute.
int VisitAttr(const nlattr* a, void* data) {
  (*static_cast<const AttrFn*>(data))(a);
  return MNL_CB_OK;
}

// Calls `fn` for every attribute after the message's fixed header.
void ForEachAttr(const nlmsghdr* nlh, size_t header, const AttrFn& fn) {
  (void)mnl_attr_parse(nlh, static_cast<unsigned>(header), VisitAttr, const_cast<AttrFn*>(&fn));
}

void ForEachNested(const nlattr* nest, const AttrFn& fn) {
  (void)mnl_attr_parse_nested(nest, VisitAttr, const_cast<AttrFn*>(&fn));
}

// Copies the text, so the result does not depend on the receive buffer that the attribute lies in.
std::string AttrString(const nlattr* a) { return std::string(mnl_attr_get_str(a)); }

// Checks the payload's length before 4 or 16 bytes are read from it. A short payload or another
// family gives an invalid address, which callers detect with IsValid.
core::IPAddr AddrFrom(int family, const nlattr* a) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  if (family == AF_INET && mnl_attr_get_payload_len(a) >= 4) return core::IPAddr::FromBytes4(p);
  if (family == AF_INET6 && mnl_attr_get_payload_len(a) >= 16) return core::IPAddr::FromBytes16(p);
  return {};
}

int FamilyOf(const core::IPPrefix& p) { return p.Addr().Is4() ? AF_INET : AF_INET6; }

// RTM_NEWLINK without NLM_F_CREATE changes the existing link with this index. The fill callback
// runs once the fixed header is in place, so it may set fields in it or append attributes.
core::Result<void> ChangeLink(int index, const std::function<void(nlmsghdr*, ifinfomsg*)>& fill, std::string_view op) {
  Request req(RTM_NEWLINK, 0);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  fill(req.Header(), ifm);
  return Exchange(req, op);
}

}  // namespace

void SocketCloser::operator()(mnl_socket* s) const { mnl_socket_close(s); }

core::Result<Socket> OpenSocket(int protocol) {
  // The handle is owned from here on, so each early return below closes it. The error is built
  // from errno before that close can change it.
  Socket s(mnl_socket_open2(protocol, SOCK_CLOEXEC));
  if (!s) return core::Fail(core::ErrnoErr(errno, "socket", "netlink"));
  // MNL_SOCKET_AUTOPID lets the kernel assign the port id, so several sockets of one process do
  // not clash.
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return core::Fail(core::ErrnoErr(errno, "bind", "netlink"));
  // The kernel answers at once; a bound wait keeps a wedged stack from
  // holding the caller forever.
  timeval tv{};
  tv.tv_sec = kReplyTimeout.count();
  if (::setsockopt(mnl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    return core::Fail(core::ErrnoErr(errno, "setsockopt", "netlink"));
  // Errors come back with their request only, not a copy of it.
  int one = 1;
  (void)mnl_socket_setsockopt(s.get(), NETLINK_CAP_ACK, &one, sizeof one);
  (void)mnl_socket_setsockopt(s.get(), NETLINK_EXT_ACK, &one, sizeof one);
  // Both options are best effort: their results are dropped and the socket is returned either way.
  return s;
}

namespace {

// Sees data messages only, since libmnl handles acknowledgements, errors and the end of a dump
// itself. An empty function ignores the data.
int Dispatch(const nlmsghdr* nlh, void* data) {
  const auto* fn = static_cast<const MessageFn*>(data);
  if (*fn) (*fn)(nlh);
  return MNL_CB_OK;
}

uint32_t NextSeq() {
  // Starts at the current time and wraps around at 2^32. The atomic increment gives concurrent
  // callers different numbers.
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(::time(nullptr))};
  return seq.fetch_add(1);
}

}  // namespace

// The socket stays the caller's. Replies are matched against this request's sequence number and
// the socket's port id, and libmnl treats a mismatch as an error, so no unread replies to an
// earlier request may be left on the socket.
core::Result<void> Exchange(mnl_socket* s, nlmsghdr* nlh, std::string_view op, const MessageFn& on_message) {
  nlh->nlmsg_seq = NextSeq();
  if (mnl_socket_sendto(s, nlh, nlh->nlmsg_len) < 0) return core::Fail(core::ErrnoErr(errno, op, "netlink"));
  const uint32_t portid = mnl_socket_get_portid(s);
  std::vector<char> buf(32768);  // a dump part of the kernel fits
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means that the receive timeout set in OpenSocket ran out, so it is reported as
      // ETIMEDOUT.
      return core::Fail(core::ErrnoErr(errno == EAGAIN ? ETIMEDOUT : errno, op, "netlink"));
    }
    // Cleared so that an error below carries the errno libmnl set for this reply and not an older
    // one; if it is still 0, EIO is used.
    errno = 0;
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, Dispatch,
                       const_cast<MessageFn*>(&on_message));
    if (r == MNL_CB_ERROR) return core::Fail(core::ErrnoErr(errno != 0 ? errno : EIO, op, "netlink"));
    // STOP comes from the acknowledgement or the end of a dump. Any other result means that more
    // is to come, so the loop reads again.
    if (r == MNL_CB_STOP) return core::Ok();
  }
}

core::Result<LinkInfo> LinkByName(std::string_view name) {
  // IFNAMSIZ counts the terminating zero: with its value of 16, names of up to 15 characters pass.
  // A longer name cannot belong to a link, so it gets the same ENODEV as a missing one.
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
    ForEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case IFLA_IFNAME: l.name = AttrString(a); break;
        case IFLA_MTU: l.mtu = mnl_attr_get_u32(a); break;
        // The kind is nested one level deeper; a link that reports none keeps the default value.
        case IFLA_LINKINFO:
          ForEachNested(a, [&](const nlattr* b) {
            if (mnl_attr_get_type(b) == IFLA_INFO_KIND) l.kind = AttrString(b);
          });
          break;
        default: break;
      }
    });
    found = std::move(l);
  });
  if (!r) return core::Fail(r.error());
  // Covers an exchange that succeeded without delivering a link message.
  if (!found) return core::Fail(core::ErrnoErr(ENODEV, "look up link", name));
  return *found;
}

// Matches the ENODEV that LinkByName makes itself as well as the kernel's own.
bool IsLinkNotFound(const core::Err& err) { return core::IsErrno(err, ENODEV); }

core::Result<void> SetLinkMTU(int index, uint32_t mtu) {
  return ChangeLink(index, [&](nlmsghdr* nlh, ifinfomsg*) { mnl_attr_put_u32(nlh, IFLA_MTU, mtu); }, "set link mtu");
}

core::Result<void> SetLinkUp(int index) {
  return ChangeLink(
      index,
      [](nlmsghdr*, ifinfomsg* ifm) {
        ifm->ifi_flags = IFF_UP;
        // ifi_change is the mask of the flags to alter, so the link's other flags stay as they
        // are.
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

core::Result<std::vector<core::IPPrefix>> ListAddrs(int index) {
  Request req(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = req.Extra<ifaddrmsg>();
  ifa->ifa_family = AF_UNSPEC;
  std::vector<core::IPPrefix> out;
  auto r = Exchange(req, "list addresses", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* m = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    // The dump is not limited to one interface, so the selection is made here.
    if (static_cast<int>(m->ifa_index) != index) return;
    core::IPAddr local, address;
    ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == IFA_LOCAL) local = AddrFrom(m->ifa_family, a);
      if (mnl_attr_get_type(a) == IFA_ADDRESS) address = AddrFrom(m->ifa_family, a);
    });
    // IFA_LOCAL is the interface's own address on point-to-point links;
    // IFA_ADDRESS is the peer's there and the same value elsewhere.
    core::IPAddr own = local.IsValid() ? local : address;
    // The choice waits until all attributes are read, so their order in the message does not
    // matter.
    if (own.IsValid()) out.emplace_back(own, m->ifa_prefixlen);
  });
  if (!r) return core::Fail(r.error());
  return out;
}

namespace {

core::Result<void> ChangeAddr(uint16_t type, uint16_t flags, int index, const core::IPPrefix& addr,
                              std::string_view op) {
  // An invalid prefix is refused before a socket is opened.
  if (!addr.IsValid()) return core::Fail(core::ErrnoErr(EINVAL, op, "netlink"));
  Request req(type, flags);
  auto* ifa = req.Extra<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(FamilyOf(addr));
  ifa->ifa_prefixlen = static_cast<uint8_t>(addr.Bits());
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // The address is sent unmasked, as its host bits are the interface's own address. Local and peer
  // address are equal, which makes it an ordinary address and not a point-to-point one.
  mnl_attr_put(req.Header(), IFA_LOCAL, addr.Addr().size(), addr.Addr().data());
  mnl_attr_put(req.Header(), IFA_ADDRESS, addr.Addr().size(), addr.Addr().data());
  return Exchange(req, op);
}

}  // namespace

core::Result<void> AddAddr(int index, const core::IPPrefix& addr) {
  // With these two flags, adding an address that is already there succeeds instead of failing with
  // EEXIST.
  return ChangeAddr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, addr, "add address");
}

core::Result<void> DelAddr(int index, const core::IPPrefix& addr) {
  return ChangeAddr(RTM_DELADDR, 0, index, addr, "delete address");
}

core::Result<std::vector<Route>> ListRoutes(int index) {
  std::vector<Route> out;
  // Each family gets a dump of its own. If one fails, the error is returned and routes already
  // collected are dropped.
  for (int family : {AF_INET, AF_INET6}) {
    Request req(RTM_GETROUTE, NLM_F_DUMP);
    auto* rtm = req.Extra<rtmsg>();
    rtm->rtm_family = static_cast<uint8_t>(family);
    auto r = Exchange(req, "list routes", [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWROUTE) return;
      const auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
      // Cloned entries are cached results of lookups, not configured routes.
      if (m->rtm_flags & RTM_F_CLONED) return;
      Route route;
      route.family = m->rtm_family;
      route.dst_len = m->rtm_dst_len;
      route.tos = m->rtm_tos;
      route.protocol = m->rtm_protocol;
      route.scope = m->rtm_scope;
      route.type = m->rtm_type;
      // The header's field has only 8 bits, so a larger table id arrives in RTA_TABLE, which
      // overrides this value.
      uint32_t table = m->rtm_table;
      int oif = 0;
      core::IPAddr dst;
      ForEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case RTA_TABLE: table = mnl_attr_get_u32(a); break;
          case RTA_OIF: oif = static_cast<int>(mnl_attr_get_u32(a)); break;
          case RTA_DST: dst = AddrFrom(m->rtm_family, a); break;
          case RTA_PRIORITY: route.priority = mnl_attr_get_u32(a); break;
          default: break;
        }
      });
      // A multipath route names its interfaces in nested next hops and not in RTA_OIF, so oif
      // stays 0 and the route does not match a real index.
      if (table != RT_TABLE_MAIN || oif != index) return;
      // A default route carries no RTA_DST; it is listed with dst unset and dst_len 0.
      if (dst.IsValid()) route.dst = core::IPPrefix(dst, m->rtm_dst_len);
      out.push_back(route);
    });
    if (!r) return core::Fail(r.error());
  }
  return out;
}

core::Result<void> ReplaceRoute(int index, const core::IPPrefix& dst) {
  if (!dst.IsValid()) return core::Fail(core::ErrnoErr(EINVAL, "add route", "netlink"));
  // The kernel refuses an IPv4 route with bits set beyond the prefix length. For a /24 the last 8
  // bits are cleared here.
  const core::IPPrefix masked = dst.Masked();
  Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = static_cast<uint8_t>(FamilyOf(masked));
  rtm->rtm_dst_len = static_cast<uint8_t>(masked.Bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_BOOT;
  // Link scope fits a route without a gateway: destinations are reached directly through the
  // interface.
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  // A prefix of length 0 is the default route, which is expressed by leaving the destination out.
  if (masked.Bits() > 0) mnl_attr_put(req.Header(), RTA_DST, masked.Addr().size(), masked.Addr().data());
  mnl_attr_put_u32(req.Header(), RTA_OIF, static_cast<uint32_t>(index));
  return Exchange(req, "add route");
}

// Takes an entry as ListRoutes returns it and sends its fields back, so that the kernel picks that
// route and not another one to the same destination. The main table is fixed because ListRoutes
// reports no other.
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
  // Priority 0 is left out, which matches a route that was listed without the attribute.
  if (route.priority != 0) mnl_attr_put_u32(req.Header(), RTA_PRIORITY, route.priority);
  return Exchange(req, "delete route");
}

}  // namespace zanthera::zantheraclient::netlink
