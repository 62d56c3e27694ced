#pragma once
// Egress canaries: the public destinations whose answers prove that the
// Worker's egress reaches the Internet, and the cancellable wait between
// diagnostic attempts. No Asio here: the probes that use the canaries are in
// egress_probe.h.
//
//   auto canaries = clientdoctor::DefaultEgressCanaries({"https://control.example"});
//   if (!clientdoctor::WaitRetry(ctx, 2s)) return;   // ctx ended
//
// Plain values; thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "platform/net/tls_config.h"

namespace zanthera::clientdoctor {

// The fixed public canary, last of DefaultEgressCanaries. A setting of this
// build; the port and the path are fixed. It must not be one of the captive
// portal probe hosts: those are routed direct, so a canary among them would
// prove the local network's egress instead of the Worker's.
inline constexpr std::string_view kPublicCanaryHost = "www.apple.com";
inline constexpr std::string_view kPublicCanaryPath = "/library/test/success.html";

// One target whose answer proves public egress.
struct EgressCanary {
  std::string Host;   // name or address, no port; valid when 1 to 255 bytes
  uint16_t Port = 0;  // 0 is invalid
  std::string Path;   // empty: "/"
  // Present: TLS over the tunnel with these settings before the request.
  std::optional<net::TLSConfig> TLSConfig;

  bool operator==(const EgressCanary&) const = default;
};

// A canary per control-plane base URL, in order, for the URL's host (scheme,
// user information and path dropped; a text without a scheme read as host
// and optional port) on the port it names, else 443, at "/healthz" with
// TLS 1.2 or newer for that host; then the fixed public canary. A URL whose
// port is no port gives a canary of port 0, which the probe refuses.
std::vector<EgressCanary> DefaultEgressCanaries(const std::vector<std::string>& base_urls);

// Sleeps `d` or until `ctx` ends: true when the whole time passed. An ended
// context gives false at once.
bool WaitRetry(const core::Context& ctx, std::chrono::nanoseconds d);

}  // namespace zanthera::clientdoctor
