#pragma once
// Building rtnetlink requests and reading their answers, shared by the
// package's sources: a request buffer, one exchange on a socket of its own,
// and attribute walks.

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <libmnl/libmnl.h>

#include "core/err.h"
#include "core/ip.h"
#include "platform/netlink/socket.h"

namespace zanthera::netlink::detail {

// A request buffer: the header and its payload built in place.
class Request {
 public:
  Request(uint16_t type, uint16_t flags) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  }
  template <class T>
  T* Extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  nlmsghdr* Header() { return nlh_; }

 private:
  std::vector<char> buf_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh_;
};

// Sends the request on a socket of its own and reads until the kernel's
// acknowledgement (or the end of a dump), handing every data message to
// `on_message`.
inline core::Result<void> Exchange(Request& req, std::string_view op, const MessageFn& on_message = {}) {
  ZA_ASSIGN_OR_RETURN(Socket s, OpenSocket(NETLINK_ROUTE));
  return netlink::Exchange(s.get(), req.Header(), op, on_message);
}

using AttrFn = std::function<void(const nlattr*)>;

inline int VisitAttr(const nlattr* a, void* data) {
  (*static_cast<const AttrFn*>(data))(a);
  return MNL_CB_OK;
}

// Calls `fn` for every attribute after the message's fixed header.
inline void ForEachAttr(const nlmsghdr* nlh, size_t header, const AttrFn& fn) {
  (void)mnl_attr_parse(nlh, static_cast<unsigned>(header), VisitAttr, const_cast<AttrFn*>(&fn));
}

inline void ForEachNested(const nlattr* nest, const AttrFn& fn) {
  (void)mnl_attr_parse_nested(nest, VisitAttr, const_cast<AttrFn*>(&fn));
}

inline std::string AttrString(const nlattr* a) { return std::string(mnl_attr_get_str(a)); }

inline core::IPAddr AddrFrom(int family, const nlattr* a) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  if (family == AF_INET && mnl_attr_get_payload_len(a) >= 4) return core::IPAddr::FromBytes4(p);
  if (family == AF_INET6 && mnl_attr_get_payload_len(a) >= 16) return core::IPAddr::FromBytes16(p);
  return {};
}

inline int FamilyOf(const core::IPPrefix& p) { return p.Addr().Is4() ? AF_INET : AF_INET6; }

// One route of a dump with the attributes every listing reads.
struct RouteEntry {
  const rtmsg* m = nullptr;
  uint32_t table = 0;
  int oif = 0;
  core::IPAddr dst;  // invalid: no destination attribute (a default route)
  uint32_t priority = 0;
};

// Dumps the routes of both families, cached clones left out.
inline core::Result<void> DumpRoutes(std::string_view op, const std::function<void(const RouteEntry&)>& fn) {
  for (int family : {AF_INET, AF_INET6}) {
    Request req(RTM_GETROUTE, NLM_F_DUMP);
    req.Extra<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
    auto r = Exchange(req, op, [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWROUTE) return;
      const auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
      if (m->rtm_flags & RTM_F_CLONED) return;
      RouteEntry e{.m = m, .table = m->rtm_table};
      ForEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case RTA_TABLE:
            e.table = mnl_attr_get_u32(a);
            break;
          case RTA_OIF:
            e.oif = static_cast<int>(mnl_attr_get_u32(a));
            break;
          case RTA_DST:
            e.dst = AddrFrom(m->rtm_family, a);
            break;
          case RTA_PRIORITY:
            e.priority = mnl_attr_get_u32(a);
            break;
          default:
            break;
        }
      });
      fn(e);
    });
    if (!r) return core::Fail(r.error());
  }
  return core::Ok();
}

}  // namespace zanthera::netlink::detail
