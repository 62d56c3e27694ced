#pragma once
// The Worker Home origin: scheme "://" host with an optional ":" port and
// nothing else. It is fixed when `home serve` starts and compared byte for
// byte with the request's Host, the Origin header of unsafe requests and
// the origin of every login ticket and browser session.
//
//   auto o = workerfiles::ParseHomeOrigin("http://10.64.1.2:9916");
//   if (!o) return Fail(o.error());   // "HTTP Home requires a literal ..."
//   o->HostPort;                      // "10.64.1.2:9916"
//   privateHomePeer(*o, "10.64.1.77:50123");   // true: same /24
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::workerfiles {

struct HomeOrigin {
  std::string Text;      // as given: "https://home.test:9916"
  std::string Scheme;    // "http" or "https"
  std::string HostPort;  // the authority as written: "home.test:9916", "[::1]:9916"
  std::string Host;      // without port and brackets: "home.test", "::1"
  std::string Port;      // "" when the origin names none
  bool HTTPS = false;
};

// Checks `origin` and gives its parts. Failures:
//   "Worker Home requires an exact private origin without a path": not
//     http or https, an empty host, user information, a path (a trailing
//     "/" too), a query (a lone "?" too) or a fragment;
//   "HTTP Home requires a literal Worker overlay or loopback IP": an http
//     origin whose host is not an IP address in 10.64.0.0/10 nor loopback.
// An https origin may name any host.
[[nodiscard]] core::Result<HomeOrigin> ParseHomeOrigin(std::string_view origin);
[[nodiscard]] core::Result<void> ValidateHomeOrigin(std::string_view origin);

// True when a client at `remote` ("ip:port") may use an http Home on
// `origin`: for a loopback origin a loopback client, else a client in the
// origin address's /24. An IPv4-mapped client counts as IPv4. Anything that
// does not parse is refused.
bool privateHomePeer(const HomeOrigin& origin, std::string_view remote);

}  // namespace zanthera::workerfiles
