/*
 * Builds the list of TLS endpoints to probe, one per base URL and a public one at the end, and
 * paces the retries between probes.
 */
#include "packages/clientdoctor/egress_canary.h"

#include "packages/core/clock.h"

namespace zanthera::clientdoctor {

std::vector<EgressCanary> DefaultEgressCanaries(const std::vector<std::string>& base_urls) {
  std::vector<EgressCanary> out;
  auto canary = [](std::string host, std::string path) {
    net::TLSConfig tls;
    tls.MinVersion = net::kVersionTLS12;
    // Copied before `host` is moved below; the other order would leave the server name
    // unspecified.
    tls.ServerName = host;
    return EgressCanary{.Host = std::move(host), .Port = 443, .Path = std::move(path), .TLSConfig = std::move(tls)};
  };
  for (const auto& url : base_urls) {
    std::string host = url;
    // Nothing after the scheme is split off, so an entry should be a bare host.
    if (url.size() > 7 && url.starts_with("https://")) host = url.substr(8);
    out.push_back(canary(std::move(host), "/healthz"));
  }
  out.push_back(canary(std::string(kPublicCanaryHost), std::string(kPublicCanaryPath)));
  return out;
}

bool WaitRetry(const core::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  return core::Sleep(ctx, d);
}

}  // namespace zanthera::clientdoctor
