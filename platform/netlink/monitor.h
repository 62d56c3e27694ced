#pragma once
// The kernel's link, address and route notifications, and the interface
// that carries the default route.
//
//   netlink::NetworkUpdateMonitor net;
//   ZA_RETURN_IF_ERROR(net.Start());                 // subscribes in this thread's namespace
//   netlink::DefaultInterfaceMonitor def(net);
//   def.RegisterCallback([](const netlink::DefaultInterface& d, int flags) { ... });
//   ZA_RETURN_IF_ERROR(def.Start());                 // dumps the default route now
//   ...
//   def.Close(); net.Close();
//
// The update monitor reads its subscription socket on the process runtime
// (net::Runtime::Process()) and calls its callbacks there, once per burst
// of messages the kernel queued. Its sockets are opened by Start in the
// calling thread's network namespace; the default-route dumps use a socket
// of the monitor's own, so they read that namespace too.
//
// The default-interface monitor calls back only when the default route's
// interface or gateway changes, or that interface's link flags or
// addresses change; nothing else it hears makes a call.
//
// Start, Close and RegisterCallback are thread-safe; Close may be called
// from a callback. Callbacks must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"

namespace zanthera::netlink {

// What a burst of notifications was about (bits).
enum UpdateKind : unsigned {
  kLinkUpdate = 1,
  kAddressUpdate = 2,
  kRouteUpdate = 4,
  kOverrun = 8,  // the kernel dropped notifications: anything may have changed
};

class NetworkUpdateMonitor {
 public:
  NetworkUpdateMonitor();
  ~NetworkUpdateMonitor();  // Close()
  NetworkUpdateMonitor(const NetworkUpdateMonitor&) = delete;
  NetworkUpdateMonitor& operator=(const NetworkUpdateMonitor&) = delete;

  // Errors keep their errno ("socket", "bind"). A second Start is an error.
  core::Result<void> Start();
  // Stops reading and closes the sockets; no callback runs after it returns
  // (unless called from one). Idempotent.
  void Close();
  // `fn` gets the UpdateKind bits of each burst.
  void RegisterCallback(std::function<void(unsigned kinds)> fn);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct DefaultInterface {
  int index = 0;  // 0: there is no default route
  std::string name;
  core::IPAddr gateway;  // invalid for a route without one (a point-to-point link)
  uint32_t link_flags = 0;
  std::vector<core::IPPrefix> addrs;

  bool operator==(const DefaultInterface&) const = default;
};

// Flags of a default-interface callback.
enum DefaultInterfaceChange : int {
  kInterfaceChanged = 1,  // another interface (or none)
  kGatewayChanged = 2,
  kLinkChanged = 4,  // the same interface's flags or addresses
};

// The main table's default route (IPv4 first, then IPv6; the lowest metric
// wins) with its interface's flags and addresses, read in the calling
// thread's namespace.
core::Result<DefaultInterface> ReadDefaultInterface();

class DefaultInterfaceMonitor {
 public:
  explicit DefaultInterfaceMonitor(NetworkUpdateMonitor& updates);
  ~DefaultInterfaceMonitor();  // Close()
  DefaultInterfaceMonitor(const DefaultInterfaceMonitor&) = delete;
  DefaultInterfaceMonitor& operator=(const DefaultInterfaceMonitor&) = delete;

  // Reads the current default route; the update monitor must be started.
  core::Result<void> Start();
  void Close();
  void RegisterCallback(std::function<void(const DefaultInterface&, int flags)> fn);
  // The default interface as last read.
  DefaultInterface Current() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zanthera::netlink
