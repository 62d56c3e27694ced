#pragma once
// "zanthera-dns-family": forwards to one upstream DNS transport, but while
// the device has no working public IPv6 path it answers AAAA questions
// itself (NOERROR, no records; the upstream is not asked) and removes the
// ipv6hint parameters from SVCB and HTTPS answers, so that applications
// keep to IPv4 while IPv4 works.
//
//   {"type": "zanthera-dns-family", "tag": "dns-guarded", "upstream": "dns"}
//
// With a default-interface monitor, the default interface decides: no
// public IPv6 address on it, or a path the IPv6 prober judges dead, means
// no IPv6. Without one, the host's link list does: any public IPv6 address
// on any listed interface counts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/engine/host_interfaces.h"
#include "device/engine/ipv6_prober.h"
#include "platform/engine/engine.h"

namespace zanthera::clientengine {

namespace asio = boost::asio;

// What watches the host's default interface, when something does.
class DefaultInterfaceMonitor {
 public:
  virtual ~DefaultInterfaceMonitor() = default;
  // The current default interface, if there is one.
  virtual std::optional<ProbeInterface> DefaultInterface() = 0;
};

struct DNSFamilyGuardOptions {
  std::string upstream;
  // Not configurable; the engine host's defaults when empty: no monitor,
  // the host listing and the process's prober.
  DefaultInterfaceMonitor* monitor = nullptr;
  std::function<core::Result<std::vector<NetworkInterface>>()> links;
  IPv6PathProber* prober = nullptr;
};

engine::OptionDecoder DNSFamilyGuardDecoder();

// Fails with "engine: DNS family guard needs an upstream transport".
core::Result<std::unique_ptr<engine::DNSTransport>> NewDNSFamilyGuardTransport(engine::Services& s,
                                                                               const std::string& tag,
                                                                               const DNSFamilyGuardOptions& o);

}  // namespace zanthera::clientengine
