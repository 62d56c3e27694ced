#pragma once
// IP/TCP/UDP packets for the offload tests, built and checked the slow way
// (a byte-at-a-time checksum, fields at their textbook offsets) so the fast
// code under test is never its own reference.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/wireguard/offload.h"

namespace zanthera::platform::wireguard::testpkt {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xffff);
}

// The ones' complement sum of 16-bit big-endian words, byte by byte.
inline uint32_t SlowSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? uint32_t(p[i]) << 8 : p[i];
  return sum;
}
inline uint16_t SlowFold(uint32_t sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

struct Flow {
  bool v6 = false;
  uint8_t proto = 6;                                 // 6 TCP, 17 UDP
  std::string src = "10.89.0.2", dst = "10.89.0.1";  // dotted quad, or 16 hex bytes for IPv6
  uint16_t sport = 40000, dport = 8000;
};

inline std::vector<uint8_t> AddrBytes(const Flow& f, const std::string& a) {
  std::vector<uint8_t> b;
  if (!f.v6) {
    unsigned x[4] = {};
    std::sscanf(a.c_str(), "%u.%u.%u.%u", &x[0], &x[1], &x[2], &x[3]);
    for (unsigned v : x) b.push_back(static_cast<uint8_t>(v));
  } else {
    for (size_t i = 0; i + 1 < a.size() && b.size() < 16; i += 2)
      b.push_back(static_cast<uint8_t>(std::stoi(a.substr(i, 2), nullptr, 16)));
  }
  return b;
}

inline size_t IPHeaderLen(const uint8_t* ip) { return (ip[0] >> 4) == 4 ? size_t(ip[0] & 15) * 4 : 40; }

// The transport checksum of a whole packet, computed from scratch.
inline uint16_t SlowTransportChecksum(const uint8_t* ip, size_t len) {
  const bool v6 = (ip[0] >> 4) == 6;
  const size_t ihl = IPHeaderLen(ip);
  const uint8_t proto = v6 ? ip[6] : ip[9];
  const size_t tlen = len - ihl;
  uint32_t sum = v6 ? SlowSum(ip + 8, 32) : SlowSum(ip + 12, 8);
  sum += proto + static_cast<uint32_t>(tlen);
  const size_t field = proto == 6 ? 16 : 6;
  std::vector<uint8_t> t(ip + ihl, ip + len);
  t[field] = t[field + 1] = 0;
  uint16_t c = static_cast<uint16_t>(~SlowFold(SlowSum(t.data(), t.size(), sum)));
  if (c == 0 && proto == 17) c = 0xffff;
  return c;
}

// True when the IPv4 header (if any) and the transport checksum are right.
inline bool SlowChecksumsValid(std::span<const uint8_t> p) {
  const uint8_t* ip = p.data();
  const size_t ihl = IPHeaderLen(ip);
  if ((ip[0] >> 4) == 4 && SlowFold(SlowSum(ip, ihl)) != 0xffff) return false;
  const uint8_t proto = (ip[0] >> 4) == 6 ? ip[6] : ip[9];
  return Get16(ip + ihl + (proto == 6 ? 16 : 6)) == SlowTransportChecksum(ip, p.size());
}

// One packet of `f` carrying `payload`, with valid checksums. TCP: `seq`,
// `ack`, `flags` and a window of 65535; UDP ignores them.
inline std::vector<uint8_t> Build(const Flow& f, std::span<const uint8_t> payload, uint32_t seq = 0, uint32_t ack = 0,
                                  uint8_t flags = kAck, uint16_t ip_id = 1) {
  const size_t ihl = f.v6 ? 40 : 20, thl = f.proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(ihl + thl + payload.size(), 0);
  uint8_t* ip = p.data();
  const auto s = AddrBytes(f, f.src), d = AddrBytes(f, f.dst);
  if (f.v6) {
    ip[0] = 0x60;
    Put16(ip + 4, static_cast<uint32_t>(p.size() - 40));
    ip[6] = f.proto;
    ip[7] = 64;
    std::memcpy(ip + 8, s.data(), 16);
    std::memcpy(ip + 24, d.data(), 16);
  } else {
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint32_t>(p.size()));
    Put16(ip + 4, ip_id);
    ip[6] = 0x40;  // DF
    ip[8] = 64;
    ip[9] = f.proto;
    std::memcpy(ip + 12, s.data(), 4);
    std::memcpy(ip + 16, d.data(), 4);
    Put16(ip + 10, static_cast<uint16_t>(~SlowFold(SlowSum(ip, 20))));
  }
  uint8_t* t = ip + ihl;
  Put16(t, f.sport);
  Put16(t + 2, f.dport);
  if (f.proto == 6) {
    Put32(t + 4, seq);
    Put32(t + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    Put16(t + 14, 65535);
  } else {
    Put16(t + 4, static_cast<uint32_t>(thl + payload.size()));
  }
  if (!payload.empty()) std::memcpy(t + thl, payload.data(), payload.size());
  Put16(t + (f.proto == 6 ? 16 : 6), SlowTransportChecksum(ip, p.size()));
  return p;
}

// Bytes 0..n-1 of a recognisable stream, starting at stream offset `from`.
inline std::vector<uint8_t> Pattern(size_t from, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((from + i) * 7 + ((from + i) >> 8));
  return b;
}

// The kernel's form of a packet whose checksum the device completes: the
// field holds the folded pseudo-header sum. Returns the virtio-net header
// that goes with it.
inline VnetHeader MakePartial(std::vector<uint8_t>& p, uint8_t gso_type, uint16_t gso_size) {
  const size_t ihl = IPHeaderLen(p.data());
  const bool v6 = (p[0] >> 4) == 6;
  const uint8_t proto = v6 ? p[6] : p[9];
  uint32_t sum = v6 ? SlowSum(p.data() + 8, 32) : SlowSum(p.data() + 12, 8);
  sum += proto + static_cast<uint32_t>(p.size() - ihl);
  const size_t field = ihl + (proto == 6 ? 16 : 6);
  Put16(p.data() + field, SlowFold(sum));
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = gso_type;
  h.gso_size = gso_size;
  h.hdr_len = static_cast<uint16_t>(ihl + (proto == 6 ? 20 : 8));
  h.csum_start = static_cast<uint16_t>(ihl);
  h.csum_offset = proto == 6 ? 16 : 6;
  return h;
}

}  // namespace zanthera::platform::wireguard::testpkt
