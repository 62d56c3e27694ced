#pragma once
// AddrPort: an IP address and a port, the address of a listener or of a
// datagram's sender, printable the way users read socket addresses. This
// header has no Asio in it:
//
//   auto a = net::AddrPort::Parse("[::1]:53");   // Result<AddrPort>
//   a->String();                                  // "[::1]:53"
//
// Values are immutable and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/err.h"
#include "core/ip.h"

namespace zanthera::net {

struct AddrPort {
  core::IPAddr ip;  // invalid for "no address"
  uint16_t port = 0;

  bool IsValid() const { return ip.IsValid(); }

  // "1.2.3.4:53", "[2001:db8::1]:53", "[fe80::1%eth0]:53"; "invalid AddrPort"
  // when the address is invalid.
  std::string String() const;

  // A literal address and port ("1.2.3.4:53", "[::1]:53"); host names are
  // refused. Failures read "address X: <why>".
  [[nodiscard]] static core::Result<AddrPort> Parse(std::string_view text);

  bool operator==(const AddrPort&) const = default;
};

// "host:port" split, the port kept as text (it may be empty or a service
// name); "[v6]:port" loses its brackets, a zone stays with the host. The host
// may be empty (":0"). Failures read "address X: <why>": "missing port in
// address", "too many colons in address" (a bare IPv6 address, or a colon
// after "[v6]:port"), "missing ']' in address", "unexpected text after ']'",
// "unexpected '[' in address", "unexpected ']' in address".
core::Result<std::pair<std::string, std::string>> SplitHostPortText(std::string_view address);

// As SplitHostPortText, with the port a decimal number up to 65535; any
// other port text fails with "address X: invalid port".
core::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace zanthera::net
