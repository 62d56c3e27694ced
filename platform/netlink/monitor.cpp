/*
 * Turns rtnetlink notifications into callbacks and keeps the last known state of the interface
 * behind the default route. One non-blocking socket, subscribed to link, address and route groups,
 * is drained on an asio strand, and what a burst held is merged into one set of bits for the
 * registered functions. The default-interface monitor hooks itself into that list, ignores the
 * bits, dumps the state again over a second socket and reports only differences from its stored
 * copy. The update monitor has to be started first, because its Start opens that dump socket.
 */
#include "platform/netlink/monitor.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <libmnl/libmnl.h>

#include "core/os_error.h"
#include "platform/net/stream.h"
#include "platform/netlink/message_internal.h"

namespace zanthera::netlink {

using namespace detail;
namespace asio = boost::asio;

namespace {

// Set while a monitor's callbacks run, so that a Close from one of them
// does not wait for itself.
thread_local bool in_callback = false;

struct Candidate {
  bool found = false;
  uint32_t priority = 0;
  int oif = 0;
  core::IPAddr gateway;
};

core::Result<Candidate> DefaultRoute(mnl_socket* s, int family) {
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  req.Extra<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
  Candidate best;
  ZA_RETURN_IF_ERROR(netlink::Exchange(s, req.Header(), "list routes", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // A default route has destination length 0. The type test drops blackhole and unreachable
    // defaults, which lead to no interface.
    if (m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST || (m->rtm_flags & RTM_F_CLONED)) return;
    Candidate c{true, 0, 0, {}};
    // rtm_table has only 8 bits, so RTA_TABLE, which carries the full 32-bit id, overrides it when
    // present.
    uint32_t table = m->rtm_table;
    ForEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_TABLE:
          table = mnl_attr_get_u32(a);
          break;
        case RTA_OIF:
          c.oif = static_cast<int>(mnl_attr_get_u32(a));
          break;
        case RTA_GATEWAY:
          c.gateway = AddrFrom(m->rtm_family, a);
          break;
        case RTA_PRIORITY:
          c.priority = mnl_attr_get_u32(a);
          break;
        case RTA_MULTIPATH:
          // The first next hop stands for the route.
          if (c.oif == 0 && mnl_attr_get_payload_len(a) >= sizeof(rtnexthop)) {
            const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(a));
            c.oif = nh->rtnh_ifindex;
          }
          break;
        default:
          break;
      }
    });
    if (table != RT_TABLE_MAIN || c.oif == 0) return;
    // A route without RTA_PRIORITY counts as metric 0 and so beats one with metric 100. The strict
    // comparison keeps the first listed of two equal metrics.
    if (!best.found || c.priority < best.priority) best = c;
  }));
  return best;
}

core::Result<DefaultInterface> ReadDefault(mnl_socket* s) {
  DefaultInterface out;
  ZA_ASSIGN_OR_RETURN(Candidate c, DefaultRoute(s, AF_INET));
  // IPv6 is asked only when IPv4 has no default at all; metrics are not compared across families,
  // so an IPv4 route of metric 600 wins over an IPv6 one of metric 100.
  if (!c.found) {
    ZA_ASSIGN_OR_RETURN(c, DefaultRoute(s, AF_INET6));
  }
  if (!c.found) return out;
  out.index = c.oif;
  out.gateway = c.gateway;
  Request link(RTM_GETLINK, 0);
  auto* ifm = link.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = c.oif;
  auto got = netlink::Exchange(s, link.Header(), "get link", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    out.link_flags = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh))->ifi_flags;
    ForEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == IFLA_IFNAME) out.name = AttrString(a);
    });
  });
  // The link may go between the two reads; the next notification says so.
  if (!got && core::ErrnoOf(got.error()) != ENODEV) return core::Fail(got.error());
  Request addrs(RTM_GETADDR, NLM_F_DUMP);
  addrs.Extra<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  ZA_RETURN_IF_ERROR(netlink::Exchange(s, addrs.Header(), "list addresses", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* m = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (static_cast<int>(m->ifa_index) != out.index) return;
    core::IPAddr local, address;
    ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == IFA_LOCAL) local = AddrFrom(m->ifa_family, a);
      if (mnl_attr_get_type(a) == IFA_ADDRESS) address = AddrFrom(m->ifa_family, a);
    });
    // IPv6 addresses often come with IFA_ADDRESS alone, while on a point-to-point link IFA_ADDRESS
    // is the peer; hence IFA_LOCAL first.
    core::IPAddr own = local.IsValid() ? local : address;
    if (own.IsValid()) out.addrs.emplace_back(own, m->ifa_prefixlen);
  }));
  return out;
}

}  // namespace

core::Result<DefaultInterface> ReadDefaultInterface() {
  ZA_ASSIGN_OR_RETURN(Socket s, OpenSocket(NETLINK_ROUTE));
  return ReadDefault(s.get());
}

// mu guards started, closed and callbacks; dump_mu guards the dump socket and is held for a whole
// read, so requests and replies of two readers cannot mix. Where both are held, mu is taken first.
struct NetworkUpdateMonitor::Impl : std::enable_shared_from_this<Impl> {
  std::mutex mu;
  bool started = false;
  bool closed = false;
  std::vector<std::function<void(unsigned)>> callbacks;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::unique_ptr<asio::posix::stream_descriptor> desc;  // used on the strand only

  // The dump socket of the monitor's namespace, for the default monitor.
  std::mutex dump_mu;
  Socket dump;

  // Waits for one readable event. The handler's shared pointer keeps this object alive while the
  // wait is pending, even if the monitor itself is destroyed.
  void Arm() {
    desc->async_wait(asio::posix::stream_descriptor::wait_read,
                     asio::bind_executor(*strand, [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->OnReadable(ec);
                     }));
  }

  void OnReadable(const boost::system::error_code& ec) {
    // Closing the descriptor ends a pending wait with an error; is_open covers a completion that
    // was already queued when the close ran.
    if (ec || !desc->is_open()) return;
    unsigned kinds = 0;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      ssize_t n = ::recv(desc->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The receive queue overflowed and messages were lost. The socket stays usable, so the
        // loop goes on reading and the bit tells callbacks not to rely on the other kinds.
        if (errno == ENOBUFS) {
          kinds |= kOverrun;
          continue;
        }
        break;  // EAGAIN: the burst is read
      }
      int len = static_cast<int>(n);
      // One datagram may hold several messages; mnl_nlmsg_next takes each one's length off len
      // until mnl_nlmsg_ok finds no whole message left.
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
           nlh = mnl_nlmsg_next(nlh, &len)) {
        switch (nlh->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK:
            kinds |= kLinkUpdate;
            break;
          case RTM_NEWADDR:
          case RTM_DELADDR:
            kinds |= kAddressUpdate;
            break;
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
            kinds |= kRouteUpdate;
            break;
          default:
            break;
        }
      }
    }
    std::vector<std::function<void(unsigned)>> fns;
    {
      // The list is copied so that callbacks run without mu; one that calls Close or
      // RegisterCallback would otherwise deadlock.
      std::lock_guard l(mu);
      if (closed) return;
      fns = callbacks;
    }
    // One link message and two route messages in a burst give 1 | 4 = 5 and a single call of each
    // function.
    if (kinds != 0) {
      in_callback = true;
      for (auto& fn : fns) fn(kinds);
      in_callback = false;
    }
    // async_wait fires once, so it is armed again here; messages that came during the callbacks
    // are still queued and complete the new wait at once. Testing closed and arming under one lock
    // means Close either prevents the wait or posts its close after it.
    std::lock_guard l(mu);
    if (!closed) Arm();
  }
};

NetworkUpdateMonitor::NetworkUpdateMonitor() : impl_(std::make_shared<Impl>()) {}
NetworkUpdateMonitor::~NetworkUpdateMonitor() { Close(); }

// Works once: it also fails with EALREADY after Close. A failed attempt leaves started false, so
// it can be repeated.
core::Result<void> NetworkUpdateMonitor::Start() {
  std::lock_guard l(impl_->mu);
  if (impl_->started || impl_->closed) return core::Fail(core::ErrnoErr(EALREADY, "start", "netlink monitor"));
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return core::Fail(core::ErrnoErr(errno, "socket", "netlink"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return core::Fail(core::ErrnoErr(e, "bind", "netlink"));
  }
  // A socket stays in the namespace it was created in. Opening the dump socket here, not on first
  // use, ties it to the caller's namespace whichever runtime thread reads through it later.
  auto dump = OpenSocket(NETLINK_ROUTE);
  if (!dump) {
    ::close(fd);
    return core::Fail(dump.error());
  }
  {
    std::lock_guard d(impl_->dump_mu);
    impl_->dump = std::move(*dump);
  }
  impl_->strand.emplace(asio::make_strand(net::Runtime::Process().Executor()));
  // The descriptor owns fd from here on and closes it.
  impl_->desc = std::make_unique<asio::posix::stream_descriptor>(*impl_->strand, fd);
  impl_->started = true;
  impl_->Arm();
  return core::Ok();
}

void NetworkUpdateMonitor::Close() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    if (impl_->started) {
      auto done = std::make_shared<std::promise<void>>();
      auto fut = done->get_future();
      // desc belongs to the strand, so the close is posted there. The handler holds the Impl and
      // the promise by shared pointer, since it may run after the wait below has timed out.
      asio::post(*impl_->strand, [self = impl_, done] {
        boost::system::error_code ec;
        self->desc->close(ec);
        done->set_value();
      });
      // OnReadable may be ahead of the posted close and needs mu to finish, so the lock is dropped
      // for the wait. It is taken again because the lock_guard unlocks on leaving the scope.
      impl_->mu.unlock();
      // From a callback the strand is busy with the caller itself, so the posted close could not
      // run until this returns.
      if (!in_callback) fut.wait_for(std::chrono::seconds(2));
      impl_->mu.lock();
    }
  }
  // Waits for a default-route read in progress; later reads find no socket and fail with ENOTCONN.
  std::lock_guard d(impl_->dump_mu);
  impl_->dump.reset();
}

void NetworkUpdateMonitor::RegisterCallback(std::function<void(unsigned)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->callbacks.push_back(std::move(fn));
}

struct DefaultInterfaceMonitor::Impl {
  std::shared_ptr<NetworkUpdateMonitor::Impl> net;
  mutable std::mutex mu;
  bool started = false;
  bool closed = false;
  DefaultInterface current;
  std::vector<std::function<void(const DefaultInterface&, int)>> callbacks;

  core::Result<DefaultInterface> Read() {
    std::lock_guard d(net->dump_mu);
    if (!net->dump) return core::Fail(core::ErrnoErr(ENOTCONN, "read default route", "netlink monitor"));
    return ReadDefault(net->dump.get());
  }

  void Refresh() {
    auto now = Read();
    if (!now) return;  // the next notification reads again
    int flags = 0;
    std::vector<std::function<void(const DefaultInterface&, int)>> fns;
    {
      std::lock_guard l(mu);
      if (closed) return;
      if (now->index != current.index || now->name != current.name) flags |= kInterfaceChanged;
      if (now->gateway != current.gateway) flags |= kGatewayChanged;
      if (now->link_flags != current.link_flags || now->addrs != current.addrs) flags |= kLinkChanged;
      if (flags == 0) return;
      current = *now;
      fns = callbacks;
    }
    // Called without mu, so a callback may use Current, Close or RegisterCallback.
    for (auto& fn : fns) fn(*now, flags);
  }
};

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitor& updates) : impl_(std::make_shared<Impl>()) {
  // Sharing the Impl keeps its mutexes and callback list valid even if the NetworkUpdateMonitor is
  // destroyed first.
  impl_->net = std::shared_ptr<NetworkUpdateMonitor::Impl>(updates.impl().shared_from_this());
}

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

core::Result<void> DefaultInterfaceMonitor::Start() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->started || impl_->closed)
      return core::Fail(core::ErrnoErr(EALREADY, "start", "default interface monitor"));
  }
  // The first read only fills current and makes no callback; on failure nothing is registered and
  // Start may be called again.
  ZA_ASSIGN_OR_RETURN(DefaultInterface first, impl_->Read());
  {
    std::lock_guard l(impl_->mu);
    impl_->current = std::move(first);
    impl_->started = true;
  }
  // A strong pointer in the list would form a cycle, since this Impl already holds the update
  // monitor's. With a weak one the hook does nothing once the monitor is gone.
  std::weak_ptr<Impl> weak = impl_;
  {
    std::lock_guard l(impl_->net->mu);
    impl_->net->callbacks.push_back([weak](unsigned) {
      if (auto self = weak.lock()) self->Refresh();
    });
  }
  return core::Ok();
}

// Only sets the flag. The hook stays registered, but Refresh stops at the flag before it changes
// current or copies the callbacks.
void DefaultInterfaceMonitor::Close() {
  std::lock_guard l(impl_->mu);
  impl_->closed = true;
}

void DefaultInterfaceMonitor::RegisterCallback(std::function<void(const DefaultInterface&, int)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->callbacks.push_back(std::move(fn));
}

DefaultInterface DefaultInterfaceMonitor::Current() const {
  std::lock_guard l(impl_->mu);
  return impl_->current;
}

}  // namespace zanthera::netlink
