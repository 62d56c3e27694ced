#pragma once
// Private to platform/net: what listeners and packet sockets share: local
// addresses from text, sockets opened close-on-exec, and the conversions
// between Asio's addresses and ours.

#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/err.h"
#include "platform/net/addr.h"

namespace zanthera::net::detail {

namespace asio = boost::asio;

// Our address of an Asio address and back. A zone survives both ways (as an
// interface name where the index has one).
core::IPAddr FromAsio(const asio::ip::address& a);
asio::ip::address ToAsio(const core::IPAddr& a);
inline AddrPort ToAddrPort(const asio::ip::address& a, uint16_t port) { return AddrPort{FromAsio(a), port}; }

// Where to bind.
struct LocalEndpoint {
  asio::ip::address ip;
  uint16_t port = 0;
  bool dual_stack = false;  // "::" serving IPv4 too (an empty host or "[::]" on "tcp"/"udp")
};

// The local endpoint of `address` on `network`, which must be `base`
// ("tcp" or "udp") or base + "4"/"6". The host is a literal address or empty
// (every address).
core::Result<LocalEndpoint> ListenAddress(std::string_view network, std::string_view base, std::string_view address);

// A non-blocking, close-on-exec socket of `type` for `local`'s family.
// Without IPv6 on the machine, a dual-stack endpoint falls back to 0.0.0.0.
core::Result<int> OpenSocket(LocalEndpoint& local, int type);

}  // namespace zanthera::net::detail
