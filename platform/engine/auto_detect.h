#pragma once
// auto_detect_interface: the engine's sockets that name no bind_interface
// follow the interface of the current default route.
//
//   auto t = engine::DefaultInterfaceTracker::Start();  // this thread's namespace
//   std::string iface = (*t)->Name();                    // "eth0", "" without a default route
//
// The name is read from the default-interface monitor's latest view, so a
// dial never waits for netlink. Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "platform/engine/config.h"
#include "platform/net/stream.h"

namespace zanthera::netlink {
class NetworkUpdateMonitor;
class DefaultInterfaceMonitor;
}  // namespace zanthera::netlink

namespace zanthera::engine {

class Services;

class DefaultInterfaceTracker {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<DefaultInterfaceTracker>> Start();
  ~DefaultInterfaceTracker();  // Close()
  std::string Name() const;
  void Close();

 private:
  DefaultInterfaceTracker();
  std::unique_ptr<netlink::NetworkUpdateMonitor> net_;
  std::unique_ptr<netlink::DefaultInterfaceMonitor> def_;
};

namespace detail {

// HookFor with the instance's routing mark, and bound to the default
// interface when the options name none, auto-detection is on and no
// destination in `to` is a loopback address (those never leave the host).
net::SocketHook HookForDial(Services& s, const DialOptions& o, const std::vector<core::IPAddr>& to);

}  // namespace detail
}  // namespace zanthera::engine
