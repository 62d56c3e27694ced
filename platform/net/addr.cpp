#include "platform/net/addr.h"

#include <charconv>

#include <fmt/format.h>

namespace zanthera::net {

std::string AddrPort::String() const {
  if (!ip.IsValid()) return "invalid AddrPort";
  if (ip.Is6()) return fmt::format("[{}]:{}", ip.String(), port);
  return fmt::format("{}:{}", ip.String(), port);
}

core::Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return core::Fail(hp.error());
  auto ip = core::IPAddr::Parse(hp->first);
  if (!ip) return core::Fail(fmt::format("address {}: not an IP address", text));
  return AddrPort{*ip, hp->second};
}

core::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return core::Fail(fmt::format("address {}: {}", address, why)); };
  std::string_view host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (rest.empty()) return bad("missing port in address");
    if (rest[0] != ':') return bad("unexpected text after ']'");
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return bad("invalid port");
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace zanthera::net
