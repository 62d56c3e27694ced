#pragma once
// ProbeServicePath: the daemon's health probe. It checks in stages that the
// local proxy answers, that a request through it reaches the Worker's egress
// SOCKS service, and that the Worker's egress reaches public canaries.
//
//   auto r = clientrecovery::ProbeServicePath(doc, identity, "127.0.0.1:9918", budget,
//                                             clientdoctor::DefaultEgressCanaries(urls));
//   if (!r.Verified) log(r.Stage);        // "starting_engine", "verifying_data", ...
//
// It never fails: every broken stage is a result. It blocks its caller (the
// daemon's main task) up to 1.5 s for the proxy, then up to max(timeout, 4 s)
// for the Worker request and, per canary, up to 1.5 s plus that time; the
// exchanges run on the process's net::Runtime, so never call it from that
// runtime's threads. Thread-safe.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "device/doctor/egress_canary.h"
#include "device/tunnel/control/identity.h"

namespace zanthera::v1 {
class NetworkConfig;
}

namespace zanthera::clientrecovery {

inline constexpr std::chrono::seconds kMinWorkerProbeTimeout{4};

struct ServicePathResult {
  bool Verified = false;
  // "fetching_config", "worker_unavailable", "starting_engine",
  // "verifying_data"; "" when verified.
  std::string Stage;
  std::string EgressHealth = "unknown";  // "unknown", "healthy", "degraded"
  // "link_unavailable", "not_observed", "canaries_failed",
  // "probe_indeterminate" or "".
  std::string EgressReason = "link_unavailable";
  std::chrono::nanoseconds Latency{0};  // of the Worker request; 0 when not verified

  bool operator==(const ServicePathResult&) const = default;
};

// The stage of a probe that a stop ended: it says nothing of the path.
inline constexpr char kStopped[] = "stopped";

// `doc` null: no document yet. `proxy` is the local proxy's "host:port".
ServicePathResult ProbeServicePath(const v1::NetworkConfig* doc, const zantheraclient::Identity& identity,
                                   std::string_view proxy, std::chrono::nanoseconds timeout,
                                   const std::vector<clientdoctor::EgressCanary>& canaries);
// The same, ended at once when `stop` ends: the exchange under way is
// closed and the result is not verified, stage kStopped (also when `stop`
// has already ended).
ServicePathResult ProbeServicePath(const core::Context& stop, const v1::NetworkConfig* doc,
                                   const zantheraclient::Identity& identity, std::string_view proxy,
                                   std::chrono::nanoseconds timeout,
                                   const std::vector<clientdoctor::EgressCanary>& canaries);

}  // namespace zanthera::clientrecovery
