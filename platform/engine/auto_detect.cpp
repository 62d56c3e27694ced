/*
 * Finds the default route's interface and binds dials to it. The tracker builds one netlink
 * monitor on another, starts the lower one first and closes in reverse. HookForDial picks the
 * interface for each dial, an explicit bind_interface taking precedence.
 */
#include "platform/engine/auto_detect.h"

#include <algorithm>

#include "platform/engine/engine.h"
#include "platform/engine/outbound_internal.h"
#include "platform/netlink/monitor.h"

namespace zanthera::engine {

DefaultInterfaceTracker::DefaultInterfaceTracker()
    : net_(std::make_unique<netlink::NetworkUpdateMonitor>()),
      def_(std::make_unique<netlink::DefaultInterfaceMonitor>(*net_)) {}

DefaultInterfaceTracker::~DefaultInterfaceTracker() { Close(); }

core::Result<std::unique_ptr<DefaultInterfaceTracker>> DefaultInterfaceTracker::Start() {
  std::unique_ptr<DefaultInterfaceTracker> t(new DefaultInterfaceTracker());
  if (auto r = t->net_->Start(); !r) return core::Fail(core::Wrap(r.error(), "auto_detect_interface"));
  if (auto r = t->def_->Start(); !r) return core::Fail(core::Wrap(r.error(), "auto_detect_interface"));
  return t;
}

std::string DefaultInterfaceTracker::Name() const { return def_->Current().name; }

void DefaultInterfaceTracker::Close() {
  def_->Close();
  net_->Close();
}

namespace detail {

net::SocketHook HookForDial(Services& s, const DialOptions& o, const std::vector<core::IPAddr>& to) {
  bool local = std::any_of(to.begin(), to.end(), [](const core::IPAddr& a) { return a.Unmap().IsLoopback(); });
  if (!o.bind_interface.empty() || local) return HookFor(o, s.RoutingMark());
  std::string iface = s.DefaultInterface();
  if (iface.empty()) return HookFor(o, s.RoutingMark());
  // A copy, so the detected interface is not kept in the caller's options.
  DialOptions bound = o;
  bound.bind_interface = std::move(iface);
  return HookFor(bound, s.RoutingMark());
}

}  // namespace detail
}  // namespace zanthera::engine
