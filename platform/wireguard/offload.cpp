#include "platform/wireguard/offload.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zanthera::platform::wireguard {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpUrg = 0x20, kTcpCwr = 0x80;
// IPv4 total length (and IPv6 payload length) are 16 bits.
constexpr size_t kMaxIPPacket = 65535;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The layout of a well-formed IPv4/IPv6 TCP or UDP packet.
struct Layout {
  bool v6 = false;
  size_t ip_len = 0;  // IP header
  uint8_t proto = 0;
  size_t l4_len = 0;  // transport header
  size_t total = 0;   // whole packet
  size_t Header() const { return ip_len + l4_len; }
  size_t Payload() const { return total - Header(); }
};

// Fills `out` for an unfragmented packet of exactly ip.size() bytes.
bool ParseLayout(std::span<const uint8_t> ip, Layout& out) {
  if (ip.size() < 20) return false;
  const uint8_t* p = ip.data();
  if ((p[0] >> 4) == 4) {
    out.v6 = false;
    out.ip_len = size_t{p[0] & 0x0fu} * 4;
    if (out.ip_len < 20 || Get16(p + 2) != ip.size() || (Get16(p + 6) & 0x3fff) != 0) return false;
    out.proto = p[9];
  } else if ((p[0] >> 4) == 6) {
    if (ip.size() < 40 || Get16(p + 4) + size_t{40} != ip.size()) return false;
    out.v6 = true;
    out.ip_len = 40;
    out.proto = p[6];
  } else {
    return false;
  }
  out.total = ip.size();
  if (out.proto == kProtoTcp) {
    if (out.ip_len + 20 > ip.size()) return false;
    out.l4_len = static_cast<size_t>(p[out.ip_len + 12] >> 4) * 4;
    if (out.l4_len < 20) return false;
  } else if (out.proto == kProtoUdp) {
    out.l4_len = 8;
    if (out.ip_len + 8 > ip.size() || Get16(p + out.ip_len + 4) != ip.size() - out.ip_len) return false;
  } else {
    return false;
  }
  return out.Header() <= ip.size();
}

// Fills in the TCP or UDP checksum of a whole packet in place, given the
// sum of its payload (the bytes after the transport header).
void FillTransportChecksum(uint8_t* ip, const Layout& l, uint32_t payload_sum) {
  uint8_t* th = ip + l.ip_len;
  uint8_t* field = th + (l.proto == kProtoTcp ? 16 : 6);
  Put16(field, 0);
  const size_t len = l.total - l.ip_len;
  uint16_t c =
      ChecksumFinish(PseudoHeaderSum({ip, l.total}, l.proto, len) + ChecksumAdd({th, l.l4_len}, 0) + payload_sum);
  if (c == 0 && l.proto == kProtoUdp) c = 0xffff;  // zero means "no checksum"
  Put16(field, c);
}

void FillIPv4HeaderChecksum(uint8_t* ip, size_t ip_len) {
  Put16(ip + 10, 0);
  Put16(ip + 10, ChecksumFinish(ChecksumAdd({ip, ip_len}, 0)));
}

}  // namespace

VnetHeader ParseVnetHeader(std::span<const uint8_t> p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p.data() + 2, 2);
  std::memcpy(&h.gso_size, p.data() + 4, 2);
  std::memcpy(&h.csum_start, p.data() + 6, 2);
  std::memcpy(&h.csum_offset, p.data() + 8, 2);
  return h;
}

void WriteVnetHeader(const VnetHeader& h, std::span<uint8_t> p) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  std::memcpy(p.data() + 2, &h.hdr_len, 2);
  std::memcpy(p.data() + 4, &h.gso_size, 2);
  std::memcpy(p.data() + 6, &h.csum_start, 2);
  std::memcpy(p.data() + 8, &h.csum_offset, 2);
}

namespace {

// The end of ChecksumAdd and ChecksumCopy: `acc` holds the native 32-bit
// words summed so far, p[0..n) (n < 4) the bytes left.
uint32_t ChecksumTail(uint64_t acc, const uint8_t* p, size_t n, uint32_t sum) {
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  {
    // The odd last byte is the high byte of a network-order word.
    const uint8_t pad[2] = {n ? *p : uint8_t{0}, 0};
    uint16_t w;
    std::memcpy(&w, pad, 2);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  const uint16_t native = static_cast<uint16_t>(acc);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&native);
  const uint16_t network = Get16(b);  // reads the native bytes in network order
  return sum + network;
}

}  // namespace

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  // Summed as native 32-bit words; the ones' complement sum commutes with
  // byte order, so one swap at the end gives the network-order sum.
  uint64_t acc = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  return ChecksumTail(acc, p, n, sum);
}

uint32_t ChecksumCopy(uint8_t* dst, std::span<const uint8_t> src, uint32_t sum) {
  // ChecksumAdd's loop, storing each word as it is summed: one pass over
  // the bytes instead of a copy and a sum.
  uint64_t acc = 0;
  const uint8_t* p = src.data();
  size_t n = src.size();
  for (; n >= 4; p += 4, dst += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    std::memcpy(dst, &w, 4);
    acc += w;
  }
  if (n > 0) std::memcpy(dst, p, n);
  return ChecksumTail(acc, p, n, sum);
}

uint16_t ChecksumFinish(uint32_t sum) { return static_cast<uint16_t>(~Fold(sum)); }

uint32_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t len) {
  const bool v6 = (ip[0] >> 4) == 6;
  uint32_t sum = v6 ? ChecksumAdd(ip.subspan(8, 32), 0) : ChecksumAdd(ip.subspan(12, 8), 0);
  sum += proto;
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  return sum;
}

bool TransportChecksumValid(std::span<const uint8_t> ip) {
  Layout l;
  if (!ParseLayout(ip, l)) return false;
  const uint8_t* th = ip.data() + l.ip_len;
  if (l.proto == kProtoUdp && !l.v6 && Get16(th + 6) == 0) return true;
  const size_t len = l.total - l.ip_len;
  return ChecksumFinish(PseudoHeaderSum(ip, l.proto, len) + ChecksumAdd({th, len}, 0)) == 0;
}

uint64_t FlowHash(std::span<const uint8_t> ip) {
  if (ip.empty()) return 0;
  const uint8_t* p = ip.data();
  size_t addr = 0, alen = 0, l4 = 0;
  bool ports = false;
  if ((p[0] >> 4) == 4 && ip.size() >= 20) {
    addr = 12, alen = 4, l4 = size_t{p[0] & 0x0fu} * 4;
    // A fragment's ports are in its first piece only: fragments hash by
    // their addresses, all of them alike.
    ports = (p[9] == kProtoTcp || p[9] == kProtoUdp) && (Get16(p + 6) & 0x3fff) == 0;
  } else if ((p[0] >> 4) == 6 && ip.size() >= 40) {
    addr = 8, alen = 16, l4 = 40;
    ports = p[6] == kProtoTcp || p[6] == kProtoUdp;
  } else {
    return 0;
  }
  if (l4 + 4 > ip.size()) ports = false;
  // Each end as one number: its address folded, then its port.
  uint64_t ends[2] = {0, 0};
  for (int e = 0; e < 2; ++e) {
    for (size_t i = 0; i < alen; i += 4) ends[e] = ends[e] * 0x9e3779b1u + Get32(p + addr + e * alen + i);
    ends[e] = ends[e] << 16 | (ports ? Get16(p + l4 + 2 * e) : 0u);
  }
  uint64_t x = std::min(ends[0], ends[1]) * 0x9e3779b97f4a7c15ull ^ std::max(ends[0], ends[1]);
  // A 64-bit finaliser, so that every input bit reaches the low bits.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

bool FinishChecksum(std::span<uint8_t> ip, DeferredChecksum c) {
  if (!c.Pending()) return true;
  const size_t field = size_t{c.start} + c.offset;
  if (field + 2 > ip.size()) return false;
  // The field holds the pseudo-header sum; the rest is ours to add.
  uint16_t sum = ChecksumFinish(ChecksumAdd(ip.subspan(c.start), 0));
  if (sum == 0 && c.offset == 6) sum = 0xffff;  // UDP: zero means "no checksum"
  Put16(ip.data() + field, sum);
  return true;
}

core::Result<size_t> SplitSuperPacket(const VnetHeader& h, std::span<const uint8_t> pkt,
                                      std::span<std::span<uint8_t>> outs, std::span<size_t> sizes, size_t offset,
                                      std::span<DeferredChecksum> deferred) {
  const bool defer = !deferred.empty();
  const size_t room = std::min({outs.size(), sizes.size(), defer ? deferred.size() : outs.size()});
  if (room == 0) return core::Fail("super-packet needs 1 buffers");
  const uint8_t gso = h.gso_type & static_cast<uint8_t>(~kGsoEcn);
  if (gso == kGsoNone) {
    if (outs[0].size() < offset || pkt.size() > outs[0].size() - offset) return core::Fail("malformed super-packet");
    uint8_t* out = outs[0].data() + offset;
    std::memcpy(out, pkt.data(), pkt.size());
    DeferredChecksum c;
    if (h.flags & kVnetNeedsCsum) {
      c = {h.csum_start, h.csum_offset};
      if (!c.Pending() || size_t{c.start} + c.offset + 2 > pkt.size()) return core::Fail("malformed super-packet");
      if (!defer) FinishChecksum({out, pkt.size()}, c);
    }
    if (defer) deferred[0] = c;
    sizes[0] = pkt.size();
    return size_t{1};
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6 && gso != kGsoUdpL4) return core::Fail("malformed super-packet");
  if (pkt.size() < 20 || h.gso_size == 0) return core::Fail("malformed super-packet");
  Layout l;
  l.v6 = (pkt[0] >> 4) == 6;
  if (!l.v6 && (pkt[0] >> 4) != 4) return core::Fail("malformed super-packet");
  l.ip_len = (h.flags & kVnetNeedsCsum) ? h.csum_start : (l.v6 ? 40 : size_t{pkt[0] & 0x0fu} * 4);
  if (l.ip_len < (l.v6 ? 40u : 20u) || l.ip_len + 8 > pkt.size()) return core::Fail("malformed super-packet");
  l.proto = gso == kGsoUdpL4 ? kProtoUdp : kProtoTcp;
  if (l.proto == kProtoTcp) {
    if (l.ip_len + 20 > pkt.size()) return core::Fail("malformed super-packet");
    l.l4_len = static_cast<size_t>(pkt[l.ip_len + 12] >> 4) * 4;
    if (l.l4_len < 20) return core::Fail("malformed super-packet");
  } else {
    l.l4_len = 8;
  }
  const size_t hdr = l.Header();
  if (hdr > pkt.size()) return core::Fail("malformed super-packet");
  const size_t payload = pkt.size() - hdr;
  const size_t mss = h.gso_size;
  const size_t segments = payload == 0 ? 1 : (payload + mss - 1) / mss;
  if (segments > room) return core::Fail(fmt::format("super-packet needs {} buffers", segments));
  const uint8_t* src = pkt.data();
  const uint16_t id0 = l.v6 ? 0 : Get16(src + 4);
  const uint32_t seq0 = l.proto == kProtoTcp ? Get32(src + l.ip_len + 4) : 0;
  for (size_t i = 0; i < segments; ++i) {
    const size_t seg = std::min(mss, payload - i * mss);
    if (outs[i].size() < offset || hdr + seg > outs[i].size() - offset) return core::Fail("malformed super-packet");
    uint8_t* out = outs[i].data() + offset;
    std::memcpy(out, src, hdr);
    // The payload's sum comes with its copy (it starts at an even offset of
    // the transport header: TCP headers are whole words, UDP's 8 bytes).
    uint32_t payload_sum = 0;
    if (defer)
      std::memcpy(out + hdr, src + hdr + i * mss, seg);
    else
      payload_sum = ChecksumCopy(out + hdr, {src + hdr + i * mss, seg}, 0);
    Layout sl = l;
    sl.total = hdr + seg;
    if (l.v6) {
      Put16(out + 4, static_cast<uint16_t>(sl.total - 40));
    } else {
      Put16(out + 2, static_cast<uint16_t>(sl.total));
      Put16(out + 4, static_cast<uint16_t>(id0 + i));
      FillIPv4HeaderChecksum(out, l.ip_len);
    }
    uint8_t* th = out + l.ip_len;
    if (l.proto == kProtoTcp) {
      Put32(th + 4, seq0 + static_cast<uint32_t>(i * mss));
      if (i + 1 < segments) th[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) th[13] &= static_cast<uint8_t>(~kTcpCwr);
    } else {
      Put16(th + 4, static_cast<uint16_t>(8 + seg));
    }
    if (defer) {
      const uint16_t field = l.proto == kProtoTcp ? 16 : 6;
      Put16(th + field, Fold(PseudoHeaderSum({out, sl.total}, l.proto, sl.total - l.ip_len)));
      deferred[i] = {static_cast<uint16_t>(l.ip_len), field};
    } else {
      FillTransportChecksum(out, sl, payload_sum);
    }
    sizes[i] = sl.total;
  }
  return segments;
}

namespace {

// A run being built: the first packet's layout and what the next must be.
struct OpenRun {
  size_t run = 0;  // index into the output
  std::span<const uint8_t> first;
  Layout layout;
  uint32_t next_seq = 0;
  size_t mss = 0;
  size_t total = 0;  // the coalesced packet's length so far
  bool ended = false;
};

// Same flow: addresses, protocol and ports.
bool SameFlow(std::span<const uint8_t> a, const Layout& la, std::span<const uint8_t> b, const Layout& lb) {
  if (la.v6 != lb.v6 || la.proto != lb.proto || la.ip_len != lb.ip_len) return false;
  const size_t addr = la.v6 ? 8 : 12, alen = la.v6 ? 32 : 8;
  return std::memcmp(a.data() + addr, b.data() + addr, alen) == 0 &&
         std::memcmp(a.data() + la.ip_len, b.data() + lb.ip_len, 4) == 0;
}

// Whether `p` may follow the run's packets in one super-packet.
bool Extends(const OpenRun& r, std::span<const uint8_t> p, const Layout& l, bool verified) {
  if (r.ended || l.l4_len != r.layout.l4_len || l.Payload() == 0 || l.Payload() > r.mss) return false;
  if (r.total + l.Payload() > kMaxIPPacket) return false;
  const uint8_t* a = r.first.data();
  const uint8_t* b = p.data();
  if (l.v6) {
    // Version, traffic class, flow label; next header, hop limit.
    if (std::memcmp(a, b, 4) != 0 || a[6] != b[6] || a[7] != b[7]) return false;
  } else {
    // TOS, flags and fragment offset, TTL, protocol; the header checksum.
    if (a[1] != b[1] || std::memcmp(a + 6, b + 6, 4) != 0) return false;
    if (l.ip_len != 20 || ChecksumFinish(ChecksumAdd(p.subspan(0, 20), 0)) != 0) return false;
  }
  const uint8_t* ta = a + l.ip_len;
  const uint8_t* tb = b + l.ip_len;
  if (l.proto == kProtoTcp) {
    if (Get32(tb + 4) != r.next_seq) return false;
    const uint8_t fb = tb[13];
    if (fb & (kTcpSyn | kTcpRst | kTcpUrg | kTcpCwr)) return false;
    const uint8_t keep = static_cast<uint8_t>(~(kTcpPsh | kTcpFin | kTcpCwr));
    if ((fb & keep) != (ta[13] & keep)) return false;
    // Acknowledgement, data offset, window, urgent pointer, options.
    if (std::memcmp(ta + 8, tb + 8, 5) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0 ||
        std::memcmp(ta + 18, tb + 18, l.l4_len - 18) != 0)
      return false;
  }
  return verified || TransportChecksumValid(p);
}

// Whether `p` may begin a run others join.
bool CanStart(std::span<const uint8_t> p, const Layout& l, bool verified) {
  if (l.Payload() == 0 || l.Header() > sizeof(CoalescedRun::head)) return false;
  if (!l.v6 && (l.ip_len != 20 || ChecksumFinish(ChecksumAdd(p.subspan(0, 20), 0)) != 0)) return false;
  if (l.proto == kProtoTcp) {
    const uint8_t f = p[l.ip_len + 13];
    if (f & (kTcpSyn | kTcpRst | kTcpUrg | kTcpPsh | kTcpFin)) return false;
  }
  return verified || TransportChecksumValid(p);
}

void FinishRun(const OpenRun& r, std::span<const std::span<const uint8_t>> pkts, CoalescedRun& out) {
  if (out.count < 2) return;
  const Layout& l = r.layout;
  const size_t hl = l.Header();
  std::memcpy(out.head.data(), r.first.data(), hl);
  out.head_len = hl;
  uint8_t* ip = out.head.data();
  if (l.v6) {
    Put16(ip + 4, static_cast<uint16_t>(r.total - 40));
  } else {
    Put16(ip + 2, static_cast<uint16_t>(r.total));
    FillIPv4HeaderChecksum(ip, l.ip_len);
  }
  uint8_t* th = ip + l.ip_len;
  const size_t len = r.total - l.ip_len;
  // The kernel completes the checksum from the pseudo-header sum on.
  const uint16_t partial = Fold(PseudoHeaderSum({ip, hl}, l.proto, len));
  if (l.proto == kProtoTcp) {
    const auto last = pkts[out.members[out.count - 1]];
    th[13] |= last[l.ip_len + 13] & (kTcpPsh | kTcpFin);
    Put16(th + 16, partial);
    out.vnet.gso_type = l.v6 ? kGsoTcpV6 : kGsoTcpV4;
    out.vnet.csum_offset = 16;
  } else {
    Put16(th + 4, static_cast<uint16_t>(len));
    Put16(th + 6, partial);
    out.vnet.gso_type = kGsoUdpL4;
    out.vnet.csum_offset = 6;
  }
  out.vnet.flags = kVnetNeedsCsum;
  out.vnet.hdr_len = static_cast<uint16_t>(hl);
  out.vnet.gso_size = static_cast<uint16_t>(r.mss);
  out.vnet.csum_start = static_cast<uint16_t>(l.ip_len);
}

}  // namespace

void PlanCoalesce(std::span<const std::span<const uint8_t>> pkts, bool udp, std::vector<CoalescedRun>& runs,
                  std::span<const bool> verified) {
  runs.clear();
  std::array<OpenRun, 16> open;  // the most recent run of each flow seen, up to 16 flows
  size_t n_open = 0;
  for (size_t i = 0; i < pkts.size(); ++i) {
    const auto p = pkts[i];
    const bool checked = i < verified.size() && verified[i];
    Layout l;
    const bool flow = ParseLayout(p, l) && (udp || l.proto == kProtoTcp);
    OpenRun* mine = nullptr;
    if (flow)
      for (size_t k = 0; k < n_open; ++k)
        if (SameFlow(open[k].first, open[k].layout, p, l)) mine = &open[k];
    if (mine && Extends(*mine, p, l, checked)) {
      CoalescedRun& run = runs[mine->run];
      run.members[run.count++] = static_cast<uint16_t>(i);
      mine->total += l.Payload();
      mine->next_seq += static_cast<uint32_t>(l.Payload());
      const uint8_t f = l.proto == kProtoTcp ? p[l.ip_len + 13] : 0;
      mine->ended = l.Payload() < mine->mss || (f & (kTcpPsh | kTcpFin)) || run.count >= kMaxCoalesced;
      continue;
    }
    if (mine) FinishRun(*mine, pkts, runs[mine->run]);
    runs.emplace_back();
    runs.back().members[0] = static_cast<uint16_t>(i);
    if (!flow) continue;
    if (!mine) {
      if (n_open == open.size()) {
        // Out of slots: the oldest flow's run closes.
        FinishRun(open[0], pkts, runs[open[0].run]);
        std::move(open.begin() + 1, open.end(), open.begin());
        --n_open;
      }
      mine = &open[n_open++];
    }
    *mine = OpenRun{.run = runs.size() - 1, .first = p, .layout = l};
    mine->mss = l.Payload();
    mine->total = l.total;
    mine->next_seq = l.proto == kProtoTcp ? Get32(p.data() + l.ip_len + 4) + static_cast<uint32_t>(l.Payload()) : 0;
    mine->ended = !CanStart(p, l, checked);
  }
  for (size_t k = 0; k < n_open; ++k) FinishRun(open[k], pkts, runs[open[k].run]);
}

}  // namespace zanthera::platform::wireguard
