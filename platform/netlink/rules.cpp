/*
 * Turns rule and route structs into rtnetlink requests and kernel dumps back into structs, and
 * builds the auto-route setup on top of them. Adds and deletes share one message builder per kind,
 * so a delete carries the same attributes as the add it undoes. AutoRoute::Install adds a default
 * route per enabled family, then that family's rules, and records the entries the kernel accepted;
 * Close walks those records backwards. RemoveAutoRouteLeftovers has no records to go by, so it
 * lists what the kernel holds and picks entries by protocol plus rule priority or route table.
 */
#include "platform/netlink/rules.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>
#include <libmnl/libmnl.h>

#include "core/log.h"
#include "core/os_error.h"
#include "platform/netlink/message_internal.h"
#include "platform/netlink/netlink.h"

namespace zanthera::netlink {

using namespace detail;

namespace {

core::Result<void> ChangeRule(uint16_t type, uint16_t flags, const Rule& rule, std::string_view op) {
  Request req(type, flags);
  auto* h = req.Extra<fib_rule_hdr>();
  h->family = static_cast<uint8_t>(rule.family);
  h->action = FR_ACT_TO_TBL;
  // The header's table field is one byte, so table 2022 goes out as RT_TABLE_UNSPEC here and in
  // full in FRA_TABLE, while RT_TABLE_MAIN (254) fits in both.
  h->table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  mnl_attr_put_u32(req.Header(), FRA_TABLE, rule.table);
  mnl_attr_put_u32(req.Header(), FRA_PRIORITY, rule.priority);
  // Mark 0 under a nonzero mask is a real selector (with a full mask it matches unmarked traffic),
  // so the pair is left out only when both are zero.
  if (rule.fwmark != 0 || rule.fwmask != 0) {
    mnl_attr_put_u32(req.Header(), FRA_FWMARK, rule.fwmark);
    mnl_attr_put_u32(req.Header(), FRA_FWMASK, rule.fwmask);
  }
  if (rule.dst) {
    core::IPPrefix d = rule.dst->Masked();
    h->dst_len = static_cast<uint8_t>(d.Bits());
    mnl_attr_put(req.Header(), FRA_DST, d.Addr().size(), d.Addr().data());
  }
  if (rule.suppress_prefixlength) mnl_attr_put_u32(req.Header(), FRA_SUPPRESS_PREFIXLEN, *rule.suppress_prefixlength);
  if (rule.protocol != 0) mnl_attr_put_u8(req.Header(), FRA_PROTOCOL, rule.protocol);
  return Exchange(req, op);
}

core::Result<void> ChangeTableRoute(uint16_t type, uint16_t flags, const TableRoute& route, std::string_view op) {
  if (!route.dst.IsValid()) return core::Fail(core::ErrnoErr(EINVAL, op, "netlink"));
  const core::IPPrefix d = route.dst.Masked();
  Request req(type, flags);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = static_cast<uint8_t>(FamilyOf(d));
  rtm->rtm_dst_len = static_cast<uint8_t>(d.Bits());
  rtm->rtm_table = route.table < 256 ? static_cast<uint8_t>(route.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = route.protocol;
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(req.Header(), RTA_TABLE, route.table);
  // A default route is expressed by a prefix length of 0 without RTA_DST; the family then comes
  // from the header alone.
  if (d.Bits() > 0) mnl_attr_put(req.Header(), RTA_DST, d.Addr().size(), d.Addr().data());
  mnl_attr_put_u32(req.Header(), RTA_OIF, static_cast<uint32_t>(route.link_index));
  return Exchange(req, op);
}

// The errors that mean a delete had nothing left to remove: no such rule (ENOENT), no such route
// (ESRCH) or a link that has vanished (ENODEV). Close and RemoveAutoRouteLeftovers carry on past
// them.
bool Gone(const core::Err& e) {
  return core::IsErrno(e, ENOENT) || core::IsErrno(e, ESRCH) || core::IsErrno(e, ENODEV);
}

}  // namespace

core::Result<std::vector<Rule>> ListRules(int family) {
  Request req(RTM_GETRULE, NLM_F_DUMP);
  auto* h = req.Extra<fib_rule_hdr>();
  h->family = static_cast<uint8_t>(family);
  std::vector<Rule> out;
  auto r = Exchange(req, "list rules", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWRULE) return;
    const auto* m = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
    if (m->action != FR_ACT_TO_TBL) return;  // blackholes and gotos are none of ours
    Rule rule;
    rule.family = m->family;
    rule.table = m->table;
    ForEachAttr(nlh, sizeof(fib_rule_hdr), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case FRA_TABLE:
          rule.table = mnl_attr_get_u32(a);
          break;
        case FRA_PRIORITY:
          rule.priority = mnl_attr_get_u32(a);
          break;
        case FRA_FWMARK:
          rule.fwmark = mnl_attr_get_u32(a);
          break;
        case FRA_FWMASK:
          rule.fwmask = mnl_attr_get_u32(a);
          break;
        case FRA_SUPPRESS_PREFIXLEN: {
          uint32_t v = mnl_attr_get_u32(a);
          // The kernel reports all ones when no suppression is set; the optional stays empty then,
          // which keeps that case apart from a real value of 0.
          if (v != 0xffffffffu) rule.suppress_prefixlength = v;
          break;
        }
        case FRA_PROTOCOL:
          rule.protocol = mnl_attr_get_u8(a);
          break;
        case FRA_DST: {
          core::IPAddr d = AddrFrom(m->family, a);
          if (d.IsValid()) rule.dst = core::IPPrefix(d, m->dst_len);
          break;
        }
        default:
          break;
      }
    });
    out.push_back(rule);
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<void> AddRule(const Rule& rule) {
  return ChangeRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule, fmt::format("add rule {}", rule.priority));
}

core::Result<void> DelRule(const Rule& rule) {
  return ChangeRule(RTM_DELRULE, 0, rule, fmt::format("delete rule {}", rule.priority));
}

core::Result<std::vector<TableRoute>> ListTableRoutes(uint32_t table) {
  std::vector<TableRoute> out;
  auto r = DumpRoutes("list routes", [&](const RouteEntry& e) {
    if (e.table != table) return;
    core::IPAddr dst = e.dst;
    if (!dst.IsValid()) dst = e.m->rtm_family == AF_INET ? *core::IPAddr::Parse("0.0.0.0") : *core::IPAddr::Parse("::");
    out.push_back(TableRoute{e.table, e.oif, core::IPPrefix(dst, e.m->rtm_dst_len), e.m->rtm_protocol});
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<void> AddTableRoute(const TableRoute& route) {
  return ChangeTableRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route, "add route");
}

core::Result<void> DelTableRoute(const TableRoute& route) {
  return ChangeTableRoute(RTM_DELROUTE, 0, route, "delete route");
}

core::Result<std::unique_ptr<AutoRoute>> AutoRoute::Install(const AutoRouteOptions& o) {
  std::unique_ptr<AutoRoute> ar(new AutoRoute());
  // Undoes the entries recorded so far, which is why routes_ and rules_ grow only after the kernel
  // has accepted an entry.
  auto fail = [&](const core::Err& e) -> core::Result<std::unique_ptr<AutoRoute>> {
    ar->Close();
    return core::Fail(e);
  };
  std::vector<int> families;
  if (o.ipv4) families.push_back(AF_INET);
  if (o.ipv6) families.push_back(AF_INET6);
  for (int family : families) {
    const core::IPPrefix any(*core::IPAddr::Parse(family == AF_INET ? "0.0.0.0" : "::"), 0);
    TableRoute route{kAutoRouteTable, o.link_index, any, kRouteProtocol};
    if (auto r = AddTableRoute(route); !r) return fail(r.error());
    ar->routes_.push_back(route);

    // Rules are added in ascending priority, the order in which the kernel consults them, so the
    // exceptions at 9000 to 9002 are in place before 9003 diverts the rest.
    std::vector<Rule> rules;
    if (o.mark != 0) {
      rules.push_back(Rule{.family = family,
                           .priority = kRulePriorityFirst,
                           .table = RT_TABLE_MAIN,
                           .fwmark = o.mark,
                           .fwmask = 0xffffffffu,
                           .protocol = kRouteProtocol});
    }
    for (const auto& p : o.exclude) {
      if (p.Addr().Is4() != (family == AF_INET)) continue;
      rules.push_back(Rule{.family = family,
                           .priority = kRulePriorityFirst + 1,
                           .table = RT_TABLE_MAIN,
                           .dst = p.Masked(),
                           .protocol = kRouteProtocol});
    }
    if (!o.strict) {
      rules.push_back(Rule{.family = family,
                           .priority = kRulePriorityFirst + 2,
                           .table = RT_TABLE_MAIN,
                           .suppress_prefixlength = 0,
                           .protocol = kRouteProtocol});
    }
    rules.push_back(Rule{
        .family = family, .priority = kRulePriorityFirst + 3, .table = kAutoRouteTable, .protocol = kRouteProtocol});
    for (const auto& rule : rules) {
      if (auto r = AddRule(rule); !r) {
        // The same exclusion twice is one rule.
        if (core::IsErrno(r.error(), EEXIST) && rule.dst) continue;
        return fail(r.error());
      }
      ar->rules_.push_back(rule);
    }
  }
  return ar;
}

AutoRoute::~AutoRoute() { Close(); }

void AutoRoute::Close() {
  // Within a family, backwards order removes the catch-all rule before its exceptions, so excepted
  // traffic is not pulled into the link on the way out. A failed delete is logged and the rest
  // still go; clearing the lists makes a second Close a no-op.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (auto r = DelRule(*it); !r && !Gone(r.error())) {
      core::Log(fmt::format("level=warn netlink: {}", r.error().Message()));
    }
  }
  rules_.clear();
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (auto r = DelTableRoute(*it); !r && !Gone(r.error())) {
      core::Log(fmt::format("level=warn netlink: {}", r.error().Message()));
    }
  }
  routes_.clear();
}

core::Result<size_t> RemoveAutoRouteLeftovers() {
  size_t removed = 0;
  for (int family : {AF_INET, AF_INET6}) {
    ZA_ASSIGN_OR_RETURN(auto rules, ListRules(family));
    for (const auto& rule : rules) {
      // Both marks of ours: a rule of another program may well use our
      // table's number or sit at one of our priorities.
      if (rule.priority < kRulePriorityFirst || rule.priority > kRulePriorityLast) continue;
      if (rule.protocol != kRouteProtocol) continue;
      // The rule goes back as ListRules read it, so the kernel is given its mark, prefix and
      // suppression as well as its priority. An error other than an entry already gone ends the
      // sweep, and earlier removals stay.
      if (auto r = DelRule(rule); !r && !Gone(r.error())) return core::Fail(r.error());
      ++removed;
    }
  }
  ZA_ASSIGN_OR_RETURN(auto routes, ListTableRoutes(kAutoRouteTable));
  for (const auto& route : routes) {
    if (route.protocol != kRouteProtocol) continue;
    if (auto r = DelTableRoute(route); !r && !Gone(r.error())) return core::Fail(r.error());
    ++removed;
  }
  return removed;
}

}  // namespace zanthera::netlink
