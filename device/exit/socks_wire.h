#pragma once
// The SOCKS5 subset the loopback exit server speaks (RFC 1928): no
// authentication, CONNECT and UDP ASSOCIATE, and the UDP request header.
// The texts and the silent refusals are the exit server's own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/net/addr.h"
#include "platform/net/stream.h"

namespace zanthera::clientexit {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

// A SOCKS address as the client gave it.
struct Destination {
  uint8_t atyp = 0;
  // Types 1 and 4: the address text (an IPv4-mapped one in dotted IPv4);
  // type 3: the name bytes as received.
  std::string host;
  uint16_t port = 0;

  // "host:port", "[v6]:port" when the host holds a colon.
  std::string Address() const;
  // "atyp/host/port": one UDP target per key.
  std::string Key() const;
};

// 64-bit FNV-1a of Address(): flow events keep this, never the destination.
uint64_t DestFingerprint(std::string_view address);

struct Request {
  uint8_t command = 0;
  Destination dst;
};

// Method selection. A bad greeting gets no reply; no offer of "no
// authentication" gets 05 FF and fails.
boost::asio::awaitable<core::Result<void>> Negotiate(net::Stream& s);

// The request after the greeting. Fails with "client exit: invalid SOCKS
// request", the address errors of ReadDestination, or the read's error.
boost::asio::awaitable<core::Result<Request>> ReadRequest(net::Stream& s);

// Decodes an address of type `atyp` from the front of `in`, advancing it.
// "client exit: invalid SOCKS domain", "client exit: unsupported SOCKS
// address", or net::UnexpectedEndOfStream() for a short address.
core::Result<Destination> DecodeDestination(uint8_t atyp, std::span<const std::byte>& in);

// 05 code 00, then the bound address (type 1 or 4) and port; an invalid
// `bound` is written as 0.0.0.0:0.
std::vector<std::byte> EncodeReply(uint8_t code, const net::AddrPort& bound = {});
boost::asio::awaitable<core::Result<void>> WriteReply(net::Stream& s, uint8_t code);
boost::asio::awaitable<core::Result<void>> WriteReply(net::Stream& s, uint8_t code, const net::AddrPort& bound);

// A SOCKS5 UDP datagram taken apart; `payload` points into the datagram.
struct UDPDatagram {
  Destination dst;
  std::span<const std::byte> payload;
};
// "client exit: invalid or fragmented SOCKS UDP datagram" for a short
// header or RSV/FRAG not zero; "client exit: zero UDP destination port".
core::Result<UDPDatagram> ParseUDPDatagram(std::span<const std::byte> datagram);
// Appends 00 00 00, the address as `dst` names it, the port and `payload`.
void AppendUDPDatagram(std::vector<std::byte>& out, const Destination& dst, std::span<const std::byte> payload);

}  // namespace zanthera::clientexit
