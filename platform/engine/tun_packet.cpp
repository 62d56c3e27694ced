/*
 * Parses IPv4 and IPv6 packets carrying TCP or UDP, rewrites their addresses and ports in place,
 * and builds UDP packets and TCP resets. ParsePacket does the bounds checks and leaves offsets and
 * fields in PacketInfo; RewriteFlow and BuildTCPResetFor use these without checking again, so the
 * info must describe the very packet at hand. Rewriting corrects the checksums by the difference
 * between old and new words, whereas building and ChecksumsValid sum the whole segment. Sums stay
 * unfolded in 32 bits until Fold brings them down to 16.
 */
#include "platform/engine/tun_packet.h"

#include <cstring>

namespace zanthera::engine {

namespace {

// Reads in network byte order, so bytes 0x1f 0x90 give 8080. The caller makes sure that at + 1 is
// inside the span.
uint16_t Get16(std::span<const std::byte> p, size_t at) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(p[at]) << 8) | std::to_integer<unsigned>(p[at + 1]));
}

void Put16(std::span<std::byte> p, size_t at, uint16_t v) {
  p[at] = static_cast<std::byte>(v >> 8);
  p[at + 1] = static_cast<std::byte>(v & 0xff);
}

// One's-complement sum of 16-bit words (an odd byte padded with zero).
uint32_t Sum(std::span<const std::byte> p, uint32_t acc = 0) {
  size_t i = 0;
  // Carries may pile up in the upper half: even 32768 words of 0xffff stay below 2^32, so a packet
  // of the largest size cannot overflow the sum.
  for (; i + 1 < p.size(); i += 2) acc += Get16(p, i);
  if (i < p.size()) acc += std::to_integer<uint32_t>(p[i]) << 8;
  return acc;
}

// One pass can leave a new carry, hence the loop: 0x2ffff becomes 0x10001, then 0x0002.
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

std::span<const std::byte> AddrBytes(const core::IPAddr& a) { return std::as_bytes(std::span(a.data(), a.size())); }

// The pseudo-header sum of RFC 768/793 (IPv4) and RFC 8200 (IPv6).
uint32_t PseudoSum(const core::IPAddr& src, const core::IPAddr& dst, uint8_t proto, size_t l4_len) {
  uint32_t acc = Sum(AddrBytes(src));
  acc = Sum(AddrBytes(dst), acc);
  acc += proto;
  // The length is added as two 16-bit words because the IPv6 pseudo-header has a 32-bit length
  // field; for IPv4 the upper word is zero.
  acc += static_cast<uint32_t>(l4_len >> 16) + static_cast<uint32_t>(l4_len & 0xffff);
  return acc;
}

// RFC 1624: HC' = ~(~HC + ~m + m') for every replaced word.
struct Adjust {
  uint32_t acc = 0;
  void Replace(std::span<const std::byte> old_bytes, std::span<const std::byte> new_bytes) {
    for (size_t i = 0; i + 1 < old_bytes.size(); i += 2) {
      // The cast drops the upper bits that ~ sets after promotion to int. Both spans must have the
      // same length, so an address can only be replaced by one of its own family.
      acc += static_cast<uint16_t>(~Get16(old_bytes, i));
      acc += Get16(new_bytes, i);
    }
  }
  void Replace16(uint16_t o, uint16_t n) {
    // Changing port 80 to 8080 adds 0xffaf + 0x1f90 = 0x11f3f, which folds to 0x1f40, the
    // difference of 8000.
    acc += static_cast<uint16_t>(~o);
    acc += n;
  }
  void Apply(std::span<std::byte> pkt, size_t at) const {
    uint16_t hc = Get16(pkt, at);
    uint16_t out = static_cast<uint16_t>(~Fold(static_cast<uint16_t>(~hc) + acc));
    Put16(pkt, at, out);
  }
};

}  // namespace

std::string_view DropName(Drop d) {
  switch (d) {
    case Drop::kTruncated:
      return "truncated";
    case Drop::kMalformed:
      return "malformed";
    case Drop::kFragment:
      return "fragment";
    case Drop::kExtensionHeader:
      return "extension header";
    case Drop::kUnsupported:
      return "unsupported protocol";
  }
  return "unknown";
}

std::expected<PacketInfo, Drop> ParsePacket(std::span<const std::byte> p) {
  if (p.empty()) return std::unexpected(Drop::kTruncated);
  PacketInfo info;
  info.version = std::to_integer<int>(p[0]) >> 4;
  if (info.version == 4) {
    if (p.size() < 20) return std::unexpected(Drop::kTruncated);
    // The low nibble counts 32-bit words, so a first byte of 0x45 means a 20-byte header.
    size_t ihl = (std::to_integer<size_t>(p[0]) & 0xf) * 4;
    size_t total = Get16(p, 2);
    // Lengths that contradict each other are malformed; lengths that are plausible but exceed the
    // buffer are truncated. Both tests come before the header is summed, which keeps that sum
    // inside the buffer.
    if (ihl < 20 || total < ihl) return std::unexpected(Drop::kMalformed);
    if (total > p.size() || ihl > p.size()) return std::unexpected(Drop::kTruncated);
    uint16_t frag = Get16(p, 6);
    // The mask leaves out DF, so 0x4000 passes while a first fragment with 0x2000 is dropped.
    // Later fragments carry no port numbers to translate by.
    if ((frag & 0x3fff) != 0) return std::unexpected(Drop::kFragment);  // MF or an offset
    // Summed together with its own checksum field, an intact header folds to 0xffff.
    if (Fold(Sum(p.first(ihl))) != 0xffff) return std::unexpected(Drop::kMalformed);
    info.proto = std::to_integer<uint8_t>(p[9]);
    info.src = core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&p[12]));
    info.dst = core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&p[16]));
    info.l4 = ihl;
    // The end comes from the header, not the buffer, so trailing bytes are ignored.
    info.length = total;
  } else if (info.version == 6) {
    if (p.size() < 40) return std::unexpected(Drop::kTruncated);
    size_t plen = Get16(p, 4);
    if (40 + plen > p.size()) return std::unexpected(Drop::kTruncated);
    info.proto = std::to_integer<uint8_t>(p[6]);
    info.src = core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(&p[8]));
    info.dst = core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(&p[24]));
    info.l4 = 40;
    info.length = 40 + plen;
    // The transport header is taken to start right at byte 40, which holds only when the
    // next-header field names TCP or UDP directly.
    if (info.proto != kProtoTCP && info.proto != kProtoUDP) {
      // Hop-by-hop, routing, fragment, destination options, AH, ESP,
      // mobility, HIP, shim6 and the like: not parsed.
      static constexpr uint8_t kExt[] = {0, 43, 44, 50, 51, 60, 135, 139, 140, 253, 254};
      for (uint8_t e : kExt) {
        if (info.proto == e) return std::unexpected(Drop::kExtensionHeader);
      }
      return std::unexpected(Drop::kUnsupported);
    }
  } else {
    return std::unexpected(Drop::kMalformed);
  }
  const size_t l4_len = info.length - info.l4;
  auto l4 = p.subspan(info.l4, l4_len);
  if (info.proto == kProtoTCP) {
    if (l4_len < 20) return std::unexpected(Drop::kTruncated);
    // The high nibble counts 32-bit words: 0x50 gives 20 bytes, 0x80 gives 32 with 12 bytes of
    // options.
    size_t off = (std::to_integer<size_t>(l4[12]) >> 4) * 4;
    if (off < 20) return std::unexpected(Drop::kMalformed);
    if (off > l4_len) return std::unexpected(Drop::kTruncated);
    info.tcp_flags = std::to_integer<uint8_t>(l4[13]);
    info.tcp_seq = (uint32_t(Get16(l4, 4)) << 16) | Get16(l4, 6);
    info.tcp_ack = (uint32_t(Get16(l4, 8)) << 16) | Get16(l4, 10);
    info.payload = info.l4 + off;
  } else if (info.proto == kProtoUDP) {
    if (l4_len < 8) return std::unexpected(Drop::kTruncated);
    size_t ulen = Get16(l4, 4);
    if (ulen < 8) return std::unexpected(Drop::kMalformed);
    if (ulen > l4_len) return std::unexpected(Drop::kTruncated);
    // Bytes behind the UDP length are padding; the packet ends there.
    info.length = info.l4 + ulen;
    info.payload = info.l4 + 8;
  } else {
    return std::unexpected(Drop::kUnsupported);
  }
  // Both protocols keep their ports in the first four bytes, and the length checks above have made
  // sure these exist.
  info.sport = Get16(l4, 0);
  info.dport = Get16(l4, 2);
  return info;
}

// The new addresses must be of the packet's own family. `info` supplies the old values for the
// checksum difference, so it is out of date after the call and the packet has to be parsed again
// before another rewrite.
void RewriteFlow(std::span<std::byte> pkt, const PacketInfo& info, const core::IPAddr& src, uint16_t sport,
                 const core::IPAddr& dst, uint16_t dport, bool partial_checksum) {
  Adjust a;
  a.Replace(AddrBytes(info.src), AddrBytes(src));
  a.Replace(AddrBytes(info.dst), AddrBytes(dst));
  const size_t addr_at = info.version == 4 ? 12 : 8;
  const size_t len = src.size();
  std::memcpy(&pkt[addr_at], src.data(), len);
  std::memcpy(&pkt[addr_at + len], dst.data(), len);
  // The IPv4 header sum covers the addresses but not the ports, so it takes the difference before
  // the ports are added. IPv6 has no header sum.
  if (info.version == 4) a.Apply(pkt, 10);
  Put16(pkt, info.l4, sport);
  Put16(pkt, info.l4 + 2, dport);
  const size_t csum_at = info.l4 + (info.proto == kProtoTCP ? 16 : 6);
  // Here the address difference is added directly, since Apply would complement the field on its
  // way in and out.
  if (partial_checksum) {
    // The field holds the pseudo-header sum, not complemented; the ports
    // are summed by whoever completes it.
    Put16(pkt, csum_at, Fold(Get16(pkt, csum_at) + a.acc));
    return;
  }
  Adjust l4 = a;  // the pseudo-header holds the addresses
  l4.Replace16(info.sport, sport);
  l4.Replace16(info.dport, dport);
  // Zero in UDP over IPv4 means that no checksum was sent; adjusting it would produce a wrong one.
  if (info.proto == kProtoUDP && info.version == 4 && Get16(pkt, csum_at) == 0) return;
  l4.Apply(pkt, csum_at);
  // A UDP sum that comes out as zero is sent as all ones (zero means none).
  if (info.proto == kProtoUDP && Get16(pkt, csum_at) == 0) Put16(pkt, csum_at, 0xffff);
}

namespace {

// Writes the IPv4 (20 bytes, checksummed) or IPv6 (40 bytes) header of a
// packet from `src` to `dst` with `l4_len` transport bytes at the start of
// `p`; returns the header's length.
size_t PutTunIPHeader(std::span<std::byte> p, const core::IPAddr& src, const core::IPAddr& dst, uint8_t proto,
                      size_t l4_len) {
  if (src.Is4()) {
    // The checksum field must be zero when the header is summed below, and the fields not set here
    // stay zero.
    std::memset(p.data(), 0, 20);
    p[0] = std::byte{0x45};
    Put16(p, 2, static_cast<uint16_t>(20 + l4_len));
    Put16(p, 6, 0x4000);  // DF
    p[8] = std::byte{64};
    p[9] = std::byte{proto};
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
    Put16(p, 10, static_cast<uint16_t>(~Fold(Sum(p.first(20)))));
    return 20;
  }
  std::memset(p.data(), 0, 40);
  p[0] = std::byte{0x60};
  // Unlike the IPv4 total length, this excludes the header: a 20-byte TCP segment gives 40 there
  // and 20 here.
  Put16(p, 4, static_cast<uint16_t>(l4_len));
  p[6] = std::byte{proto};
  p[7] = std::byte{64};
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  return 40;
}

}  // namespace

void BuildUDP(std::vector<std::byte>& out, const core::IPAddr& src, uint16_t sport, const core::IPAddr& dst,
              uint16_t dport, std::span<const std::byte> payload) {
  const size_t ip_len = src.Is4() ? 20 : 40;
  const size_t udp_len = 8 + payload.size();
  const size_t start = out.size();
  // The packet is appended and earlier contents of `out` are kept. Growing may move the buffer, so
  // the span is made afterwards and `payload` must not point into `out`.
  out.resize(start + ip_len + udp_len);
  std::span<std::byte> p(out.data() + start, ip_len + udp_len);
  PutTunIPHeader(p, src, dst, kProtoUDP, udp_len);
  auto u = p.subspan(ip_len);
  std::memset(u.data(), 0, 8);
  Put16(u, 0, sport);
  Put16(u, 2, dport);
  // The length fields have 16 bits, so over IPv4 the payload may be at most 65535 - 20 - 8 = 65507
  // bytes.
  Put16(u, 4, static_cast<uint16_t>(udp_len));
  if (!payload.empty()) std::memcpy(&u[8], payload.data(), payload.size());
  // Computed once the ports, length and payload are in place, with the checksum field still zero.
  uint16_t c = static_cast<uint16_t>(~Fold(Sum(u, PseudoSum(src, dst, kProtoUDP, udp_len))));
  Put16(u, 6, c == 0 ? 0xffff : c);
}

void BuildTCPReset(std::vector<std::byte>& out, const core::IPAddr& src, uint16_t sport, const core::IPAddr& dst,
                   uint16_t dport, uint32_t seq, uint32_t ack) {
  constexpr size_t kTCPLen = 20;
  const size_t ip_len = src.Is4() ? 20 : 40;
  const size_t start = out.size();
  out.resize(start + ip_len + kTCPLen);
  std::span<std::byte> p(out.data() + start, ip_len + kTCPLen);
  PutTunIPHeader(p, src, dst, kProtoTCP, kTCPLen);
  auto t = p.subspan(ip_len);
  std::memset(t.data(), 0, kTCPLen);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  Put16(t, 4, static_cast<uint16_t>(seq >> 16));
  Put16(t, 6, static_cast<uint16_t>(seq & 0xffff));
  Put16(t, 8, static_cast<uint16_t>(ack >> 16));
  Put16(t, 10, static_cast<uint16_t>(ack & 0xffff));
  // A data offset of five words, which is a header without options.
  t[12] = std::byte{0x50};
  t[13] = std::byte{kTCPRst | kTCPAck};
  Put16(t, 16, static_cast<uint16_t>(~Fold(Sum(t, PseudoSum(src, dst, kProtoTCP, kTCPLen)))));
}

// The ends are swapped so that the reset appears to come from the address the SYN was sent to. The
// SYN itself takes one sequence number: with seq 1000 and no data the reset acknowledges 1001,
// with 10 bytes of data 1011.
void BuildTCPResetFor(std::vector<std::byte>& out, std::span<const std::byte> syn, const PacketInfo& info) {
  (void)syn;
  // RST|ACK acknowledging the SYN (and whatever data it carried), the
  // answer a closed port gives.
  uint32_t ack = info.tcp_seq + 1 + static_cast<uint32_t>(info.length - info.payload);
  BuildTCPReset(out, info.dst, info.dport, info.src, info.sport, 0, ack);
}

bool ChecksumsValid(std::span<const std::byte> pkt) {
  auto info = ParsePacket(pkt);  // checks the IPv4 header sum
  if (!info) return false;
  auto l4 = pkt.subspan(info->l4, info->length - info->l4);
  if (info->proto == kProtoUDP && info->version == 4 && Get16(l4, 6) == 0) return true;
  // The stored checksum is part of the sum, so an intact segment folds to 0xffff. The span stops
  // at info->length, which keeps padding behind a UDP datagram out of it.
  return Fold(Sum(l4, PseudoSum(info->src, info->dst, info->proto, l4.size()))) == 0xffff;
}

}  // namespace zanthera::engine
