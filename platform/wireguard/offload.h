#pragma once
// Segmentation and coalescing for a TUN device opened with a virtio-net
// header (IFF_VNET_HDR) and TCP/UDP segmentation offloads.
//
// With offloads on, one read from the device may return a super-packet: one
// IP/TCP (or IP/UDP) header and up to 64 KiB of payload, with the header
// saying how large each wire segment is (gso_size) and where a checksum is
// still to be filled in. SplitSuperPacket turns it into the plain IP packets
// the tunnel carries, each with complete, valid checksums.
//
//   VnetHeader h = ParseVnetHeader(read_buf);
//   auto n = SplitSuperPacket(h, read_buf.subspan(kVnetHeaderSize), outs, sizes, offset);
//
// In the other direction PlanCoalesce groups consecutive segments of one TCP
// or UDP flow, in order, into runs the kernel takes back as one super-packet
// (GRO): the run's first header is rewritten to cover all of them, its
// checksum left to the kernel (NEEDS_CSUM with the pseudo-header sum), and
// the others contribute only their payloads. Only segments whose checksums
// verify are ever merged; a TCP segment with PSH or FIN ends its run, one
// with SYN, RST, URG or CWR (CWR only in a run's first) is never merged.
//
// Pure functions on buffers; thread-compatible.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/err.h"

namespace zanthera::platform::wireguard {

// struct virtio_net_hdr, in host byte order (the TUN default on
// little-endian hosts).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;  // UFO: never produced with the offloads we enable
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;

// Requires p.size() >= kVnetHeaderSize.
VnetHeader ParseVnetHeader(std::span<const uint8_t> p);
void WriteVnetHeader(const VnetHeader& h, std::span<uint8_t> p);

// The Internet checksum's running sum over `data` added to `sum`, unfolded.
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum);
// ChecksumAdd over `src`, copying it to `dst` (src.size() bytes, not
// overlapping) in the same pass.
uint32_t ChecksumCopy(uint8_t* dst, std::span<const uint8_t> src, uint32_t sum);
// Folds and complements a running sum.
uint16_t ChecksumFinish(uint32_t sum);
// The pseudo-header sum of an IPv4 or IPv6 packet `ip` for transport
// protocol `proto` and transport length `len`.
uint32_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t len);
// True when the TCP or UDP checksum of the whole IP packet `ip` verifies
// (an IPv4 UDP checksum of zero means "none" and verifies). False for
// anything that is not well-formed IPv4/IPv6 TCP/UDP without IPv6 extension
// headers.
bool TransportChecksumValid(std::span<const uint8_t> ip);

// A hash of the flow of IP packet `ip` that is the same both ways: its
// addresses and, for TCP and UDP outside fragments, its ports, each end
// taken without regard to which one sends. 0 for what is not IPv4 or IPv6.
uint64_t FlowHash(std::span<const uint8_t> ip);

// A TCP or UDP checksum left for whoever sends the packet to finish: the
// checksum field, `offset` bytes after `start` (where the transport header
// begins), holds the folded pseudo-header sum, and the checksum covers the
// packet from `start` to its end. offset 0: nothing is left.
struct DeferredChecksum {
  uint16_t start = 0;
  uint16_t offset = 0;
  bool Pending() const { return offset != 0; }
};

// Completes `c` on IP packet `ip` (a no-op when nothing is pending). False,
// the packet untouched, when the field lies outside it.
bool FinishChecksum(std::span<uint8_t> ip, DeferredChecksum c);

// Splits `pkt` (the bytes after the virtio-net header) into plain IP packets
// written to outs[i] from `offset`, their lengths into sizes[i]; returns how
// many. A packet without GSO is copied as it is, its checksum completed when
// the header asks. Failure ("malformed super-packet", "super-packet needs N
// buffers") writes nothing the caller may use.
//
// With `deferred` given, the TCP/UDP checksums are not computed: each
// packet's is left as deferred[i] says (FinishChecksum), so that the split
// is a plain copy and the pass over the bytes happens where the packet is
// next read anyway. IP headers are complete either way. The room is then
// also bounded by deferred.size().
core::Result<size_t> SplitSuperPacket(const VnetHeader& h, std::span<const uint8_t> pkt,
                                      std::span<std::span<uint8_t>> outs, std::span<size_t> sizes, size_t offset,
                                      std::span<DeferredChecksum> deferred = {});

// The largest number of segments one run carries.
inline constexpr size_t kMaxCoalesced = 64;

// One write of a coalesced run: packets members[0..count) of the input, in
// order (not necessarily adjacent: other flows' packets may lie between).
// For count == 1 the packet goes out as it is behind a zero header. For a
// longer run, `head` (head_len bytes) replaces the first packet's headers and
// every packet contributes the bytes after its own first head_len.
struct CoalescedRun {
  size_t count = 1;
  std::array<uint16_t, kMaxCoalesced> members{};
  VnetHeader vnet;
  std::array<uint8_t, 120> head{};
  size_t head_len = 0;
};

// Groups `pkts` (at most 65535) into runs, appended to `runs` (cleared
// first) in the order of their first packets. Packets of one flow stay in their order; runs of
// different flows may interleave. With `udp` false only TCP is merged.
// verified[i] true says the caller has checked packet i's TCP or UDP
// checksum on these very bytes (TransportChecksumValid), so it is not
// checked again; every other packet is, before it is merged.
void PlanCoalesce(std::span<const std::span<const uint8_t>> pkts, bool udp, std::vector<CoalescedRun>& runs,
                  std::span<const bool> verified = {});

}  // namespace zanthera::platform::wireguard
