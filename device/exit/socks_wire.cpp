/*
 * Reads and writes the SOCKS5 messages that the exit server exchanges with its clients. On a TCP
 * stream, Negotiate comes first and ReadRequest second, each taking exactly its own bytes, and
 * WriteReply sends the outcome. UDP datagrams carry the same address form behind a small header,
 * so DecodeDestination serves both ReadRequest and ParseUDPDatagram, and AppendUDPDatagram builds
 * the header for the way back. Nothing here dials or keeps state between calls.
 */
#include "device/exit/socks_wire.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/ip.h"

namespace zanthera::clientexit {

namespace asio = boost::asio;
using core::Result;

namespace {

constexpr std::byte kVersion{5};

}  // namespace

std::string Destination::Address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Destination::Key() const { return fmt::format("{}/{}/{}", atyp, host, port); }

// 64-bit FNV-1a: xor in a byte, then multiply, with overflow wrapping. Bytes are read as unsigned
// so that those above 0x7f hash the same on every platform.
uint64_t DestFingerprint(std::string_view address) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : address) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

asio::awaitable<Result<void>> Negotiate(net::Stream& s) {
  std::array<std::byte, 2> head{};
  if (auto r = co_await net::ReadFull(s, head); !r) co_return core::Fail(r.error());
  if (head[0] != kVersion || head[1] == std::byte{0}) co_return core::Fail("client exit: invalid SOCKS greeting");
  // The count is a single byte, so 255 entries hold the longest list a client can announce.
  std::array<std::byte, 255> methods{};
  auto offered = std::span(methods).first(static_cast<size_t>(head[1]));
  if (auto r = co_await net::ReadFull(s, offered); !r) co_return core::Fail(r.error());
  bool none = false;
  for (std::byte m : offered) none = none || m == std::byte{0};
  // A refusal (0xff) is written before the error is returned, so the client learns why the
  // connection ends.
  const std::array<std::byte, 2> answer{kVersion, none ? std::byte{0} : std::byte{0xff}};
  if (auto w = co_await s.Write(answer); !w) co_return core::Fail(w.error());
  if (!none) co_return core::Fail("client exit: SOCKS client offered no supported authentication");
  co_return core::Ok();
}

// Moves `in` past what it decodes, leaving the bytes after the port to the caller. After an error
// `in` may already be partly used up. Port 0 is accepted here.
Result<Destination> DecodeDestination(uint8_t atyp, std::span<const std::byte>& in) {
  auto take = [&](size_t n) -> Result<std::span<const std::byte>> {
    if (in.size() < n) return core::Fail(net::UnexpectedEndOfStream());
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  };
  Destination d{.atyp = atyp};
  switch (atyp) {
    case kAtypIPv4: {
      ZA_ASSIGN_OR_RETURN(auto b, take(4));
      d.host = core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(b.data())).String();
      break;
    }
    case kAtypIPv6: {
      ZA_ASSIGN_OR_RETURN(auto b, take(16));
      auto ip = core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(b.data()));
      d.host = (ip.Is4In6() ? ip.Unmap() : ip).String();
      break;
    }
    case kAtypDomain: {
      auto len = take(1);
      // A missing length byte and a length of zero give the same error.
      if (!len || (*len)[0] == std::byte{0}) return core::Fail("client exit: invalid SOCKS domain");
      ZA_ASSIGN_OR_RETURN(auto name, take(static_cast<size_t>((*len)[0])));
      d.host.assign(reinterpret_cast<const char*>(name.data()), name.size());
      break;
    }
    default:
      return core::Fail("client exit: unsupported SOCKS address");
  }
  ZA_ASSIGN_OR_RETURN(auto port, take(2));
  // High byte first: 01 bb is 443.
  d.port = static_cast<uint16_t>((static_cast<unsigned>(port[0]) << 8) | static_cast<unsigned>(port[1]));
  return d;
}

// Reads no further than the request, because payload bytes may follow directly and belong to the
// relay. The command is passed on unchecked.
asio::awaitable<Result<Request>> ReadRequest(net::Stream& s) {
  std::array<std::byte, 4> head{};
  if (auto r = co_await net::ReadFull(s, head); !r) co_return core::Fail(r.error());
  if (head[0] != kVersion || head[2] != std::byte{0}) co_return core::Fail("client exit: invalid SOCKS request");
  const auto atyp = static_cast<uint8_t>(head[3]);
  // Read exactly the address and port the type calls for.
  std::array<std::byte, 1 + 255 + 2> addr{};
  size_t need = 0;
  switch (atyp) {
    case kAtypIPv4:
      need = 4 + 2;
      break;
    case kAtypIPv6:
      need = 16 + 2;
      break;
    case kAtypDomain: {
      if (auto r = co_await net::ReadFull(s, std::span(addr).first(1)); !r)
        co_return core::Fail("client exit: invalid SOCKS domain");
      if (addr[0] == std::byte{0}) co_return core::Fail("client exit: invalid SOCKS domain");
      // Length byte, name and port: a name of 11 bytes needs 14.
      need = 1 + static_cast<size_t>(addr[0]) + 2;
      break;
    }
    default:
      co_return core::Fail("client exit: unsupported SOCKS address");
  }
  // A domain's length byte is already in addr[0], so the next read starts behind it.
  const size_t have = atyp == kAtypDomain ? 1 : 0;
  if (auto r = co_await net::ReadFull(s, std::span(addr).subspan(have, need - have)); !r) {
    // The header has arrived, so an end of stream here means a truncated request and not a client
    // that left between messages.
    const core::Err e = r.error().Is(net::EndOfStream()) ? net::UnexpectedEndOfStream() : r.error();
    co_return core::Fail(e);
  }
  std::span<const std::byte> in(addr.data(), need);
  auto dst = DecodeDestination(atyp, in);
  if (!dst) co_return core::Fail(dst.error());
  co_return Request{.command = static_cast<uint8_t>(head[1]), .dst = std::move(*dst)};
}

std::vector<std::byte> EncodeReply(uint8_t code, const net::AddrPort& bound) {
  std::vector<std::byte> out{kVersion, std::byte{code}, std::byte{0}};
  const bool v6 = bound.IsValid() && bound.ip.Is6() && !bound.ip.Is4In6();
  if (v6) {
    out.push_back(std::byte{kAtypIPv6});
    auto b = bound.ip.As16();
    for (uint8_t x : b) out.push_back(std::byte{x});
  } else {
    out.push_back(std::byte{kAtypIPv4});
    std::array<uint8_t, 4> b{};
    if (bound.IsValid()) b = bound.ip.As4();
    for (uint8_t x : b) out.push_back(std::byte{x});
  }
  const uint16_t port = bound.IsValid() ? bound.port : 0;
  out.push_back(std::byte(port >> 8));
  out.push_back(std::byte(port & 0xff));
  return out;
}

asio::awaitable<Result<void>> WriteReply(net::Stream& s, uint8_t code) {
  // The local buffer lives in the coroutine frame, so it lasts until the write is done.
  const std::vector<std::byte> reply = EncodeReply(code);
  co_return co_await s.Write(reply);
}

// `bound` must live until the write ends (callers await it at once).
asio::awaitable<Result<void>> WriteReply(net::Stream& s, uint8_t code, const net::AddrPort& bound) {
  const std::vector<std::byte> reply = EncodeReply(code, bound);
  co_return co_await s.Write(reply);
}

Result<UDPDatagram> ParseUDPDatagram(std::span<const std::byte> datagram) {
  // The size check must come first, as the others index the header. Fragments are refused because
  // nothing here reassembles them.
  if (datagram.size() < 4 || datagram[0] != std::byte{0} || datagram[1] != std::byte{0} || datagram[2] != std::byte{0})
    return core::Fail("client exit: invalid or fragmented SOCKS UDP datagram");
  std::span<const std::byte> in = datagram.subspan(4);
  ZA_ASSIGN_OR_RETURN(Destination dst, DecodeDestination(static_cast<uint8_t>(datagram[3]), in));
  if (dst.port == 0) return core::Fail("client exit: zero UDP destination port");
  // Decoding has moved `in` past the port, so the remainder is the payload, which may be empty.
  return UDPDatagram{.dst = std::move(dst), .payload = in};
}

// Appends to `out` without clearing it, so a caller that reuses the buffer must empty it first.
void AppendUDPDatagram(std::vector<std::byte>& out, const Destination& dst, std::span<const std::byte> payload) {
  out.insert(out.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{dst.atyp}});
  auto push = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(std::byte{p[i]});
  };
  if (dst.atyp == kAtypDomain) {
    // The length must fit in one byte. Names from DecodeDestination do, as their length came from
    // one.
    out.push_back(std::byte(dst.host.size()));
    push(reinterpret_cast<const uint8_t*>(dst.host.data()), dst.host.size());
  } else {
    auto ip = core::IPAddr::Parse(dst.host);
    if (dst.atyp == kAtypIPv4) {
      std::array<uint8_t, 4> b{};
      if (ip && (ip->Is4() || ip->Is4In6())) b = ip->As4();
      push(b.data(), b.size());
    } else {
      std::array<uint8_t, 16> b{};
      if (ip) b = ip->As16();
      push(b.data(), b.size());
    }
  }
  out.push_back(std::byte(dst.port >> 8));
  out.push_back(std::byte(dst.port & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace zanthera::clientexit
