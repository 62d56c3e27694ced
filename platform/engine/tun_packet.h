#pragma once
// IP packets as the TUN inbound reads and writes them: parsing the IPv4 and
// IPv6 headers with their TCP or UDP header, rewriting addresses and ports
// in place (checksums adjusted incrementally, RFC 1624), and building UDP
// replies.
//
//   auto p = engine::ParsePacket(bytes);        // or a Drop reason
//   if (p && p->proto == engine::kProtoTCP) engine::RewriteFlow(bytes, *p, src, sport, dst, dport);
//
// Only whole, unfragmented packets without IPv6 extension headers are
// accepted; everything else is a Drop. Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/ip.h"

namespace zanthera::engine {

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

// TCP flags.
inline constexpr uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPAck = 0x10;

enum class Drop {
  kTruncated,        // shorter than its headers or its length fields
  kMalformed,        // a version, header length or length field that cannot be
  kFragment,         // an IPv4 fragment (or DF-less packet with MF/offset)
  kExtensionHeader,  // IPv6 with a next header other than TCP or UDP
  kUnsupported,      // another transport (ICMP, ...)
};

std::string_view DropName(Drop d);

struct PacketInfo {
  int version = 0;  // 4 or 6
  uint8_t proto = 0;
  core::IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  size_t l4 = 0;       // offset of the transport header
  size_t payload = 0;  // offset of the transport payload
  size_t length = 0;   // the packet's own length (bytes after it are padding)
  uint8_t tcp_flags = 0;
  uint32_t tcp_seq = 0, tcp_ack = 0;  // the sequence and acknowledgment numbers (TCP)
};

// The headers of `pkt`.
std::expected<PacketInfo, Drop> ParsePacket(std::span<const std::byte> pkt);

// Replaces the addresses and ports of a parsed TCP or UDP packet (same
// family) and adjusts the IPv4 header and transport checksums. A UDP
// checksum of zero (none, IPv4 only) stays zero. With `partial_checksum`
// the transport checksum field holds only the pseudo-header's sum, which
// the kernel completes (an offloaded packet, VIRTIO_NET_HDR_F_NEEDS_CSUM):
// only the addresses change it then.
void RewriteFlow(std::span<std::byte> pkt, const PacketInfo& info, const core::IPAddr& src, uint16_t sport,
                 const core::IPAddr& dst, uint16_t dport, bool partial_checksum = false);

// A whole IPv4 or IPv6 UDP packet (by the family of `src`, which `dst`
// shares) carrying `payload`, checksums computed. Appended to `out`.
void BuildUDP(std::vector<std::byte>& out, const core::IPAddr& src, uint16_t sport, const core::IPAddr& dst,
              uint16_t dport, std::span<const std::byte> payload);

// The reset (RST|ACK) that refuses the TCP SYN `syn` (parsed as `info`),
// from its destination to its source, checksums computed. Appended to
// `out`.
void BuildTCPResetFor(std::vector<std::byte>& out, std::span<const std::byte> syn, const PacketInfo& info);

// A reset (RST|ACK) from src:sport to dst:dport with sequence number `seq`
// acknowledging `ack`, checksums computed. Appended to `out`.
void BuildTCPReset(std::vector<std::byte>& out, const core::IPAddr& src, uint16_t sport, const core::IPAddr& dst,
                   uint16_t dport, uint32_t seq, uint32_t ack);

// The Internet checksum of a whole packet's headers, for tests: true when
// the IPv4 header (if any) and the transport checksum verify.
bool ChecksumsValid(std::span<const std::byte> pkt);

}  // namespace zanthera::engine
