#pragma once
// The destination a client writes as the first data of every stream, in the
// address form of SOCKS version 5:
//
//   type u8 (1 IPv4, 3 domain name, 4 IPv6) | address (4, 16, or 1 length byte
//   and the name) | port u16
//
//   auto bytes = EncodeAddrPort({.Host = "sp.invalid", .Port = 1});
//   auto dest = co_await ReadAddrPort(stream);     // the server's side

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/net/stream.h"

namespace zanthera::anytls {

struct Destination {
  std::string Host;  // an IP address literal or a name
  uint16_t Port = 0;
  bool operator==(const Destination&) const = default;
};

// Failures: "fqdn too long" for a name over 255 bytes, "unsupported address"
// for an empty host.
core::Result<std::vector<std::byte>> EncodeAddrPort(const Destination& d);

// Reads one address from `s`. Failures: the stream's error (end of stream as
// "EOF" or "unexpected EOF"), "unknown address type %d".
boost::asio::awaitable<core::Result<Destination>> ReadAddrPort(net::Stream& s);

}  // namespace zanthera::anytls
