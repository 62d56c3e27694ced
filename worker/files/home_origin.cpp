/*
 * Splits a Worker Home origin into its parts and decides which clients may reach an http one.
 * ParseHomeOrigin accepts or refuses the text, ValidateHomeOrigin runs the same parse and keeps
 * just the verdict, and privateHomePeer works on parts that were parsed before. The authority is
 * kept as written, without normalising, because it is later compared byte for byte.
 */
#include "worker/files/home_origin.h"

#include <algorithm>

#include "core/ip.h"
#include "platform/net/addr.h"

namespace zanthera::workerfiles {

namespace {

constexpr std::string_view kNotExact = "Worker Home requires an exact private origin without a path";
constexpr std::string_view kNotLiteral = "HTTP Home requires a literal Worker overlay or loopback IP";

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Checks form, not range: "99999" passes, while "99a" and the empty port of "host:" do not.
bool Digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool OverlayOrLoopback(const core::IPAddr& ip) {
  static const core::IPPrefix kOverlay = *core::IPPrefix::Parse("10.64.0.0/10");
  if (ip.Is4() && kOverlay.Contains(ip)) return true;
  return ip.IsLoopback() || (ip.Is4In6() && ip.Unmap().IsLoopback());
}

}  // namespace

core::Result<HomeOrigin> ParseHomeOrigin(std::string_view origin) {
  HomeOrigin o;
  o.Text = std::string(origin);
  std::string_view rest;
  if (origin.starts_with("http://")) {
    o.Scheme = "http";
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    o.Scheme = "https";
    o.HTTPS = true;
    rest = origin.substr(8);
  } else {
    return core::Fail(std::string(kNotExact));
  }
  // Everything after the authority (path, query, fragment) and user
  // information are refused outright.
  if (rest.empty() || rest.find_first_of("/?#@\\ ") != std::string_view::npos)
    return core::Fail(std::string(kNotExact));
  o.HostPort = std::string(rest);
  std::string_view host = rest, port;
  bool bracketed = false;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return core::Fail(std::string(kNotExact));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return core::Fail(std::string(kNotExact));
      port = after.substr(1);
      if (!Digits(port)) return core::Fail(std::string(kNotExact));
    }
    auto ip = core::IPAddr::Parse(host);
    // Brackets are for plain IPv6: an IPv4 address or a zone inside them is refused, for https
    // origins too.
    if (!ip || !ip->Is6() || !ip->Zone().empty()) return core::Fail(std::string(kNotExact));
    bracketed = true;
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (!Digits(port)) return core::Fail(std::string(kNotExact));
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), NameChar)) return core::Fail(std::string(kNotExact));
  }
  if (host.empty()) return core::Fail(std::string(kNotExact));
  o.Host = std::string(host);
  o.Port = std::string(port);
  if (!o.HTTPS) {
    auto ip = core::IPAddr::Parse(o.Host);
    if (!ip || !ip->Zone().empty() || (ip->Is6() && !bracketed) || !OverlayOrLoopback(*ip)) {
      return core::Fail(std::string(kNotLiteral));
    }
  }
  return o;
}

core::Result<void> ValidateHomeOrigin(std::string_view origin) {
  ZA_RETURN_IF_ERROR(ParseHomeOrigin(origin));
  return core::Ok();
}

bool privateHomePeer(const HomeOrigin& origin, std::string_view remote) {
  // A host name such as home.test does not parse as an address, so such an origin admits no client
  // here.
  auto own = core::IPAddr::Parse(origin.Host);
  auto hp = net::SplitHostPortText(remote);
  if (!own || !hp) return false;
  auto client = core::IPAddr::Parse(hp->first);
  if (!client) return false;
  core::IPAddr peer = client->Is4In6() ? client->Unmap() : *client;
  core::IPAddr mine = own->Is4In6() ? own->Unmap() : *own;
  // The two loopback families mix: ::1 may use an origin on 127.0.0.1.
  if (mine.IsLoopback()) return peer.IsLoopback();
  auto net24 = core::IPPrefix::Parse(mine.String() + "/24");
  return net24 && peer.BitLen() == mine.BitLen() && net24->Masked().Contains(peer);
}

}  // namespace zanthera::workerfiles
