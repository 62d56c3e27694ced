/*
 * Converts between socket address text and its parts. Parsing is layered: SplitHostPortText cuts
 * the text by its brackets and colons, SplitHostPort turns the port into a number, and
 * AddrPort::Parse then requires the host to be an IP literal. A failure in a lower layer ends the
 * ones above it.
 */
#include "platform/net/addr.h"

#include <charconv>

#include <fmt/format.h>

namespace zanthera::net {

std::string AddrPort::String() const {
  if (!ip.IsValid()) return "invalid AddrPort";
  // The brackets keep the port's colon apart from those inside the IPv6 address.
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

core::Result<std::pair<std::string, std::string>> SplitHostPortText(std::string_view address) {
  auto bad = [&](std::string_view why) { return core::Fail(fmt::format("address {}: {}", address, why)); };
  std::string_view host;
  size_t port_at = 0;     // the port's first byte
  size_t open_from = 0;   // no '[' from here on
  size_t close_from = 0;  // no ']' from here on
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) {
      return bad(address.find(':') == std::string_view::npos ? "missing port in address" : "missing ']' in address");
    }
    auto rest = address.substr(close + 1);
    if (rest.empty()) return bad("missing port in address");
    if (rest[0] != ':') return bad("unexpected text after ']'");
    if (rest.find(':', 1) != std::string_view::npos) return bad("too many colons in address");
    host = address.substr(1, close - 1);
    // In "[::1]:53" `close` is 4, so the host is the 3 bytes from 1 and the port starts at 6. The
    // bracket searches below then begin past this one legitimate pair.
    port_at = close + 2;
    open_from = 1;
    close_from = close + 1;
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    // Splitting at the last colon leaves any other in the host: "::1" gives ":" and is refused.
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port_at = colon + 1;
  }
  if (address.find('[', open_from) != std::string_view::npos) return bad("unexpected '[' in address");
  if (address.find(']', close_from) != std::string_view::npos) return bad("unexpected ']' in address");
  // `port_at` is at most the text's size, so "host:" yields an empty port.
  return std::pair{std::string(host), std::string(address.substr(port_at))};
}

core::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  ZA_ASSIGN_OR_RETURN(auto hp, SplitHostPortText(address));
  const std::string& port = hp.second;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so the `end` check refuses "53x"; 65536 fits `unsigned`
  // and needs the range check before the cast.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return core::Fail(fmt::format("address {}: invalid port", address));
  }
  return std::pair{std::move(hp.first), static_cast<uint16_t>(value)};
}

}  // namespace zanthera::net
