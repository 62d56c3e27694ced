#include "device/doctor/egress_canary.h"

#include <algorithm>

#include "core/clock.h"
#include "platform/net/addr.h"

namespace zanthera::clientdoctor {

namespace {

constexpr uint16_t kCanaryDefaultPort = 443;

// The host and port a control-plane base URL names: scheme, user
// information and path dropped, the port 443 unless the URL names one (0
// when it names one that is no port, which makes the canary invalid).
std::pair<std::string, uint16_t> CanaryHostPort(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[') && url.ends_with(']')) {
    return {std::string(url.substr(1, url.size() - 2)), kCanaryDefaultPort};
  }
  auto colons = std::count(url.begin(), url.end(), ':');
  // A bare IPv6 address names no port.
  if (colons == 0 || (colons > 1 && !url.starts_with('['))) return {std::string(url), kCanaryDefaultPort};
  if (auto hp = net::SplitHostPort(url)) return *hp;
  std::string_view host = url.substr(0, url.rfind(':'));
  if (host.starts_with('[')) host = host.substr(1, host.find(']') - 1);
  return {std::string(host), 0};
}

}  // namespace

std::vector<EgressCanary> DefaultEgressCanaries(const std::vector<std::string>& base_urls) {
  std::vector<EgressCanary> out;
  auto canary = [](std::string host, uint16_t port, std::string path) {
    net::TLSConfig tls;
    tls.MinVersion = net::kVersionTLS12;
    tls.ServerName = host;
    return EgressCanary{.Host = std::move(host), .Port = port, .Path = std::move(path), .TLSConfig = std::move(tls)};
  };
  for (const auto& url : base_urls) {
    auto [host, port] = CanaryHostPort(url);
    out.push_back(canary(std::move(host), port, "/healthz"));
  }
  out.push_back(canary(std::string(kPublicCanaryHost), kCanaryDefaultPort, std::string(kPublicCanaryPath)));
  return out;
}

bool WaitRetry(const core::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  return core::Sleep(ctx, d);
}

}  // namespace zanthera::clientdoctor
