/*
 * Builds the HTTP client for control-plane calls. Each call first passes CheckControlPlaneURL; the
 * inner curl client gets Proxy as its callback, which reads the environment, applies the no-proxy
 * rules and drops an address that is the engine's own listener. The environment is read on each
 * lookup and not cached here. A malformed proxy value comes back as an error, not as "no proxy".
 */
#include "device/control/transport.h"

#include <stdlib.h>

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "foundations/domain/error.h"
#include "foundations/http/curl_doer.h"

namespace zanthera::clientcontrol {

namespace {

using core::Fail;
using core::Result;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Followed for GET only (the health probe); a Connect POST gets its 3xx as
// a reply, so its body and tokens never travel to where a Location points.
constexpr int kMaxRedirects = 10;

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

// The first of the variables that is set to a non-empty value.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// Owns one curl URL handle and frees it on every way out; copying is deleted because two owners
// would free it twice. The handle is null when curl cannot allocate it, so users test u first.
struct CurlURL {
  CurlURL() : u(curl_url()) {}
  ~CurlURL() { curl_url_cleanup(u); }
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    std::string out;
    // A missing part and a failed read both give an empty string. curl allocates v, so it is
    // copied and then freed; curl_free accepts null.
    if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  }
  CURLU* u;
};

// Scheme, host (brackets removed, lower case) and port (the scheme's default
// when the URL names none) of a request URL.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

Result<Target> ParseTarget(std::string_view url) {
  CurlURL u;
  if (!u.u) return Fail("out of memory");
  // The flag lets schemes that curl does not support parse as well, so that callers can judge the
  // scheme and name it in their own error.
  CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(fmt::format("parse {}: {}", core::Quote(url), curl_url_strerror(rc)));
  Target t{core::ToLowerASCII(u.Get(CURLUPART_SCHEME)), core::ToLowerASCII(u.Get(CURLUPART_HOST)),
           u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // Turns [::1] into ::1, the form the address parser and the loopback test work on.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  // Cuts an IPv6 zone: fe80::1%eth0 becomes fe80::1. The colon test leaves a percent sign in a
  // name alone.
  if (auto zone = t.host.find('%'); zone != std::string::npos && t.host.find(':') != std::string::npos) {
    t.host.resize(zone);
  }
  return t;
}

// The usual no-proxy rules: "*" for everything; an IP address or CIDR
// prefix; a domain that also matches its subdomains ("example.com"), or only
// them (".example.com", "*.example.com"); each optionally with ":port".
bool ExcludedByNoProxy(const std::string& host, const std::string& port) {
  // The matching below compares bytes and ParseTarget has lower-cased the host, so the list is
  // lower-cased too.
  std::string no_proxy = core::ToLowerASCII(GetenvAny("NO_PROXY", "no_proxy"));
  auto ip = core::IPAddr::Parse(host);
  size_t start = 0;
  // For "a,b" start goes 0, 2, 4 and the loop ends as 4 exceeds the size 3. An empty list gives
  // one empty entry, which is skipped.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string p(core::TrimSpace(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (p.find('/') != std::string::npos) {
      auto prefix = core::IPPrefix::Parse(p);
      if (prefix && ip && prefix->Contains(*ip)) return true;
      // An entry with a slash is a prefix or nothing; it is not tried as a domain.
      continue;
    }
    detail::HostPort hp = detail::SplitHostPort(p);
    std::string phost = hp.host, pport = hp.port;
    if (auto pip = core::IPAddr::Parse(phost)) {
      if (ip && *pip == *ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    // "example.com" becomes ".example.com" with match_apex true: it hits a.example.com and
    // example.com, but not badexample.com. "*.example.com" becomes the same suffix with match_apex
    // false, so example.com itself is not hit.
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool match_apex = phost.front() != '.';
    if (match_apex) phost = "." + phost;
    bool hit = host.ends_with(phost) || (match_apex && host == phost.substr(1));
    if (hit && (pport.empty() || pport == port)) return true;
  }
  return false;
}

Result<std::string> ParseProxyValue(const std::string& value) {
  std::string url = value;
  if (url.find("://") == std::string::npos) url = "http://" + url;
  std::string scheme = core::ToLowerASCII(url.substr(0, url.find("://")));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Fail(
        fmt::format("invalid proxy address {}: unsupported proxy scheme {}", core::Quote(value), core::Quote(scheme)));
  }
  CurlURL u;
  if (!u.u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK || u.Get(CURLUPART_HOST).empty()) {
    return Fail(fmt::format("invalid proxy address {}: {}", core::Quote(value),
                            rc != CURLUE_OK ? curl_url_strerror(rc) : "no host"));
  }
  return url;
}

}  // namespace

namespace detail {

HostPort SplitHostPort(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // Goes before the user info is cut, so an @ in a path or query is not taken for the end of the
  // credentials.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  HostPort out;
  if (url.starts_with('[')) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return {std::string(url), ""};
    out.host = url.substr(1, close - 1);
    std::string_view rest = url.substr(close + 1);
    if (rest.starts_with(':')) out.port = rest.substr(1);
    return out;
  }
  auto colon = url.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || url.find(':') != colon) return {std::string(url), ""};
  out.host = url.substr(0, colon);
  out.port = url.substr(colon + 1);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (core::ToLowerASCII(host) == "localhost") return true;
  auto ip = core::IPAddr::Parse(host);
  return ip && ip->Unmap().IsLoopback();
}

Result<std::optional<std::string>> ProxyFromEnvironment(std::string_view url) {
  ZA_ASSIGN_OR_RETURN(Target t, ParseTarget(url));
  std::string value;
  if (t.scheme == "https") {
    value = GetenvAny("HTTPS_PROXY", "https_proxy");
  } else if (t.scheme == "http") {
    value = GetenvAny("HTTP_PROXY", "http_proxy");
  }
  if (value.empty()) return std::nullopt;
  // Loopback targets go direct even when the no-proxy list does not name them.
  if (IsLoopbackHost(t.host)) return std::nullopt;
  if (ExcludedByNoProxy(t.host, t.port)) return std::nullopt;
  // Parsed last, so a malformed value fails only the requests that would have used the proxy.
  ZA_ASSIGN_OR_RETURN(std::string proxy, ParseProxyValue(value));
  return proxy;
}

}  // namespace detail

bool Transport::IsOwnEngineProxy(const std::optional<std::string>& proxy_url) const {
  if (!proxy_url) return false;
  detail::HostPort hp = detail::SplitHostPort(*proxy_url);
  // Both parts must match: a loopback proxy on another port belongs to someone else and is kept.
  if (hp.port.empty() || !detail::IsLoopbackHost(hp.host)) return false;
  for (uint16_t port : OwnProxyPorts) {
    if (hp.port == std::to_string(port)) return true;
  }
  return false;
}

// Unlike Proxy, this leaves the engine's own address in the result.
Result<std::optional<std::string>> Transport::EnvironmentProxy(std::string_view url) {
  return detail::ProxyFromEnvironment(url);
}

ProxyHostPort ProxyAddress(std::string_view proxy_url) {
  detail::HostPort hp = detail::SplitHostPort(proxy_url);
  return {std::move(hp.host), std::move(hp.port)};
}

Result<std::optional<std::string>> Transport::Proxy(const http::HttpRequest& request) const {
  ZA_ASSIGN_OR_RETURN(auto proxy, detail::ProxyFromEnvironment(request.url));
  if (IsOwnEngineProxy(proxy)) return std::nullopt;
  return proxy;
}

Result<void> CheckControlPlaneURL(std::string_view url) {
  ZA_ASSIGN_OR_RETURN(Target t, ParseTarget(url));
  if (t.scheme == "https" || (t.scheme == "http" && detail::IsLoopbackHost(t.host))) return core::Ok();
  return Fail(domain::Newf(domain::kCodeUser,
                           "refusing to reach the control plane at {} over {}: tokens would "
                           "travel in the clear",
                           t.host, t.scheme.empty() ? std::string("an unknown scheme") : t.scheme)
                  .WithHint("use an https:// control-plane URL; plain http is accepted only for loopback hosts"));
}

http::HttpDoer Transport::Client() const {
  // The callback holds a copy, so the client may outlive this Transport; capturing this would
  // dangle.
  Transport self = *this;
  // Shared, so that copies of the returned function use one inner client.
  auto inner = std::make_shared<http::HttpDoer>(http::NewCurlDoer({
      .timeout = kRequestTimeout,
      .proxy = [self](const http::HttpRequest& r) { return self.Proxy(r); },
      .max_redirects = kMaxRedirects,
  }));
  return [inner](const core::Context& ctx, const http::HttpRequest& r) -> Result<http::HttpResponse> {
    // Comes first, so a refused URL opens no connection and looks up no proxy.
    ZA_RETURN_IF_ERROR(CheckControlPlaneURL(r.url));
    return (*inner)(ctx, r);
  };
}

Transport CommandLineTransport() { return Transport{.OwnProxyPorts = {kEngineProxyPort, kEngineAltProxyPort}}; }

}  // namespace zanthera::clientcontrol
