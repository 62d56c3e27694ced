#pragma once
// Transport: the HTTP client every control-plane call goes through.
//
//   clientcontrol::Transport transport = clientcontrol::CommandLineTransport();   // own ports 9918, 7890
//   http::HttpDoer client = transport.Client();
//   auto accounts = zantherav1connect::NewAccountServiceClient(client, base_url);
//
// The client honours the environment's proxy variables at the moment of each
// request, except a proxy on the loopback interface at one of the program's
// own engine ports, which is bypassed (the engine may be what is down, and
// the control plane must stay reachable without it).
//
// Control-plane requests carry bearer and refresh tokens, so the client
// sends plain http only to loopback hosts (tests and local development) and
// refuses it for any other host before connecting (domain::Error code 2).
//
// Thread-safety: a Transport is a value without mutable state; the client it
// makes may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "foundations/http/http.h"

namespace zanthera::clientcontrol {

// The engine's mixed inbound, then its alternate port.
inline constexpr uint16_t kEngineProxyPort = 9918;
inline constexpr uint16_t kEngineAltProxyPort = 7890;

struct Transport {
  // The local proxy ports of the program's own engine.
  std::vector<uint16_t> OwnProxyPorts;

  // A new HTTP client: a fresh connection pool, Proxy as the proxy choice, a
  // 30 s overall time-out per request, and the plain-http rule above.
  http::HttpDoer Client() const;

  // The proxy for `request` (nothing: connect directly), or the failure of a
  // proxy variable that cannot be parsed, which fails the request:
  //   1. HTTPS_PROXY/https_proxy or HTTP_PROXY/http_proxy by the URL's scheme
  //      (upper case first), NO_PROXY/no_proxy exclusions, and never a proxy
  //      for "localhost" or a loopback destination;
  //   2. a proxy that IsOwnEngineProxy names is dropped: direct.
  [[nodiscard]] core::Result<std::optional<std::string>> Proxy(const http::HttpRequest& request) const;

  // True when `proxy_url` has an explicit port equal, as text, to the decimal
  // form of one of OwnProxyPorts and its host is "localhost" (any case) or a
  // loopback address (127.0.0.0/8, ::1, IPv4-mapped forms). Nothing, a URL
  // without a port, or any other host name is not the own proxy.
  bool IsOwnEngineProxy(const std::optional<std::string>& proxy_url) const;

  // The proxy the environment's variables name for `url`, read now: step 1
  // of Proxy, before the own proxy is dropped (so callers can tell whether
  // the one that applies is the program's own). Fails as Proxy does for a
  // variable that cannot be parsed.
  [[nodiscard]] static core::Result<std::optional<std::string>> EnvironmentProxy(std::string_view url);
};

// The host (brackets removed) and the port text of a proxy URL; the port is
// empty when the URL names none.
struct ProxyHostPort {
  std::string host;
  std::string port;
};
ProxyHostPort ProxyAddress(std::string_view proxy_url);

// The Transport of the command line and the daemon: own ports 9918, 7890.
Transport CommandLineTransport();

// Ok for https, and for http to "localhost" or a loopback address; else
// domain::Error code 2 naming the host, with a hint to use https.
[[nodiscard]] core::Result<void> CheckControlPlaneURL(std::string_view url);

namespace detail {

// The proxy the environment names for `url` (step 1 of Proxy), read now.
[[nodiscard]] core::Result<std::optional<std::string>> ProxyFromEnvironment(std::string_view url);

// Host and port of an authority-form URL's host field, brackets removed;
// `port` is empty when the URL names none.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort SplitHostPort(std::string_view url);

// "localhost" in any case, or a loopback address.
bool IsLoopbackHost(std::string_view host);

}  // namespace detail

}  // namespace zanthera::clientcontrol
