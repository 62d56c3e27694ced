/*
 * Converts a Destination to its wire bytes and back. EncodeAddrPort picks the form from the host's
 * text: what parses as an IP address goes out as raw address bytes, anything else as a
 * length-prefixed name. ReadAddrPort asks the stream for exactly the bytes each field needs, so
 * whatever follows the port stays there for the next reader.
 */
#include "third_party/anytls/anytls/address.h"

#include <cstring>

#include <fmt/format.h>

#include "core/ip.h"
#include "platform/net/errors.h"

namespace zanthera::anytls {

namespace {

// Loops because ReadSome may return fewer bytes than asked for. A read of 0 is the end of the
// stream: a plain one if `first` is set and nothing has been read, an unexpected one otherwise. An
// empty `out` succeeds without reading.
boost::asio::awaitable<core::Result<void>> ReadFull(net::Stream& s, std::span<std::byte> out, bool first) {
  size_t have = 0;
  while (have < out.size()) {
    auto r = co_await s.ReadSome(out.subspan(have));
    if (!r) co_return core::Fail(r.error());
    if (*r == 0) co_return core::Fail(first && have == 0 ? net::EndOfStream() : net::UnexpectedEndOfStream());
    have += *r;
  }
  co_return core::Ok();
}

}  // namespace

core::Result<std::vector<std::byte>> EncodeAddrPort(const Destination& d) {
  std::vector<std::byte> out;
  if (d.Host.empty()) return core::Fail("unsupported address");
  auto ip = core::IPAddr::Parse(d.Host);
  if (ip && ip->IsValid()) {
    out.push_back(std::byte(ip->Is4() ? 1 : 4));
    const auto* p = reinterpret_cast<const std::byte*>(ip->data());
    out.insert(out.end(), p, p + ip->size());
  } else {
    // The length must fit the single byte pushed below; 256 would wrap to 0.
    if (d.Host.size() > 255) return core::Fail("fqdn too long");
    out.push_back(std::byte{3});
    out.push_back(std::byte(d.Host.size()));
    const auto* p = reinterpret_cast<const std::byte*>(d.Host.data());
    out.insert(out.end(), p, p + d.Host.size());
  }
  // High byte first: 443 is 0x01bb and goes out as 01 bb.
  out.push_back(std::byte(d.Port >> 8));
  out.push_back(std::byte(d.Port & 0xff));
  return out;
}

boost::asio::awaitable<core::Result<Destination>> ReadAddrPort(net::Stream& s) {
  std::byte type[1];
  auto t = co_await ReadFull(s, type, true);
  if (!t) co_return core::Fail(t.error());
  Destination d;
  // Holds the longest name, since a one-byte length is at most 255.
  std::byte addr[256];
  switch (std::to_integer<uint8_t>(type[0])) {
    case 1:
    case 4: {
      const size_t n = std::to_integer<uint8_t>(type[0]) == 1 ? 4 : 16;
      auto r = co_await ReadFull(s, std::span(addr, n), false);
      if (!r) co_return core::Fail(r.error());
      const auto* b = reinterpret_cast<const uint8_t*>(addr);
      d.Host = (n == 4 ? core::IPAddr::FromBytes4(b) : core::IPAddr::FromBytes16(b)).String();
      break;
    }
    case 3: {
      std::byte len[1];
      auto r = co_await ReadFull(s, len, false);
      if (!r) co_return core::Fail(r.error());
      const size_t n = std::to_integer<uint8_t>(len[0]);
      auto name = co_await ReadFull(s, std::span(addr, n), false);
      if (!name) co_return core::Fail(name.error());
      d.Host.assign(reinterpret_cast<const char*>(addr), n);
      break;
    }
    default:
      co_return core::Fail(fmt::format("unknown address type {}", std::to_integer<int>(type[0])));
  }
  std::byte port[2];
  auto p = co_await ReadFull(s, port, false);
  if (!p) co_return core::Fail(p.error());
  d.Port = uint16_t((std::to_integer<uint16_t>(port[0]) << 8) | std::to_integer<uint16_t>(port[1]));
  co_return d;
}

}  // namespace zanthera::anytls
