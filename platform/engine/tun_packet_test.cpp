/*
 * Checks packet parsing, in-place rewriting and packet building, and the TunNatTable that gives
 * TCP flows a port each. TCP test packets are summed by local helpers, so an error in the
 * library's checksum code cannot hide itself; UDP packets come from BuildUDP and are judged
 * through ChecksumsValid and ParsePacket. The table tests drive Outbound with an application's
 * segments and Inbound with the kernel's, then look at ports, size and counters. Each test or case
 * builds a table of its own, and inside it the order of the segments is what moves a flow from
 * half-open to live to closing.
 */
#include "platform/engine/tun_packet.h"

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "platform/engine/tun_nat.h"

namespace zanthera::engine {
namespace {

// The parse result is dereferenced unchecked, so only well-formed address literals may be passed.
core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

// Adds up big-endian 16-bit words and leaves the carries in the upper half for Fold. `acc`
// continues an earlier sum, such as pseudo-header and then segment; every range but the last must
// have an even length, or the words after it would be paired wrongly.
uint32_t SumWords(const std::byte* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2)
    acc += (std::to_integer<uint32_t>(p[i]) << 8) | std::to_integer<uint32_t>(p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero: 0x15 adds 0x1500.
  if (n % 2) acc += std::to_integer<uint32_t>(p[n - 1]) << 8;
  return acc;
}
// Adds the carries back into the low 16 bits until none is left. One round may not be enough:
// 0x1ffff gives 0x10000, which gives 1. The result is not complemented; callers that need a
// checksum field do that themselves.
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}
// Writes in network byte order, high byte first. The packet must already reach to at + 1.
void Put16(std::vector<std::byte>& p, size_t at, uint16_t v) {
  p[at] = std::byte(v >> 8);
  p[at + 1] = std::byte(v & 0xff);
}

// A TCP packet written out in full, independently of the code under test.
std::vector<std::byte> TCP(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                           size_t payload = 0) {
  core::IPAddr s = A(src), d = A(dst);
  const bool v4 = s.Is4();
  // `tcp` is header and payload together, the length that the pseudo-header needs.
  const size_t ip = v4 ? 20 : 40, tcp = 20 + payload;
  std::vector<std::byte> p(ip + tcp);
  if (v4) {
    // Version 4 and a header of 5 words, which is 20 bytes without options.
    p[0] = std::byte{0x45};
    Put16(p, 2, uint16_t(ip + tcp));
    // Only the don't-fragment bit is set; the more-fragments bit and the offset stay zero, so the
    // packet counts as whole.
    Put16(p, 6, 0x4000);
    p[8] = std::byte{64};
    p[9] = std::byte{kProtoTCP};
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    // Has to follow the other header fields. The checksum field itself is still zero from the
    // vector's initialization, as the sum requires.
    Put16(p, 10, uint16_t(~Fold(SumWords(p.data(), 20))));
  } else {
    p[0] = std::byte{0x60};
    // The IPv6 length leaves out the fixed 40-byte header, where the IPv4 field above counts the
    // whole packet.
    Put16(p, 4, uint16_t(tcp));
    p[6] = std::byte{kProtoTCP};
    p[7] = std::byte{64};
    std::memcpy(&p[8], s.data(), 16);
    std::memcpy(&p[24], d.data(), 16);
  }
  Put16(p, ip, sport);
  Put16(p, ip + 2, dport);
  // Fills the upper half of the sequence number, making it 0x12340000.
  Put16(p, ip + 4, 0x1234);
  // A data offset of 5 words: a 20-byte TCP header without options.
  p[ip + 12] = std::byte{0x50};
  p[ip + 13] = std::byte{flags};
  Put16(p, ip + 14, 65535);
  // Differing bytes make a payload read at the wrong offset change the sum. Values wrap at 256, so
  // byte 37 is 259 - 256 = 3.
  for (size_t i = 0; i < payload; ++i) p[ip + 20 + i] = std::byte(i * 7);
  uint32_t pseudo = SumWords(reinterpret_cast<const std::byte*>(s.data()), s.size());
  // Protocol and length are added as plain numbers, which equals adding their pseudo-header words
  // because both fit in 16 bits.
  pseudo = SumWords(reinterpret_cast<const std::byte*>(d.data()), d.size(), pseudo) + kProtoTCP + uint32_t(tcp);
  // Comes last, since the sum covers the ports, flags and payload written above, with the checksum
  // field still zero.
  Put16(p, ip + 16, uint16_t(~Fold(SumWords(&p[ip], tcp, pseudo))));
  return p;
}

// `payload` is a length, not data: the packet carries that many bytes of 0x5a. Unlike TCP, this
// relies on BuildUDP, itself under test.
std::vector<std::byte> UDP(const char* src, uint16_t sport, const char* dst, uint16_t dport, size_t payload) {
  std::vector<std::byte> data(payload, std::byte{0x5a}), out;
  BuildUDP(out, A(src), sport, A(dst), dport, data);
  return out;
}

// Takes the packet by value, so an edit for one case leaves the shared base packet as it was for
// the next.
template <class F>
std::vector<std::byte> Edit(std::vector<std::byte> p, F f) {
  f(p);
  return p;
}

// Many rejected cases are one edit away from a packet that is accepted, which ties the expected
// reason to that one field.
TEST(ParsePacket, AcceptsWholePacketsAndDropsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::byte> pkt;
    // Empty means the packet must be accepted; only then is `proto` compared.
    std::optional<Drop> drop;
    uint8_t proto = 0;
  };
  auto tcp4 = TCP("172.19.0.1", 40000, "203.0.113.10", 80, kTCPSyn, 10);
  auto tcp6 = TCP("fd00:6e0d::1", 40000, "2001:db8::10", 443, kTCPAck, 3);
  auto udp4 = UDP("172.19.0.1", 5353, "192.0.2.53", 53, 30);
  auto udp6 = UDP("fd00:6e0d::1", 5353, "2001:db8::53", 53, 0);
  // The cases also fix the order of the parser's checks. The two fragment edits leave the IPv4
  // header checksum stale and still expect kFragment, so fragments have to be recognized before
  // the checksum is judged. For lengths, udp6 has an empty payload and so a UDP length of 8: 7 is
  // below the header, 9 runs past the packet.
  const Case cases[] = {
      {"tcp4", tcp4, std::nullopt, kProtoTCP},
      {"tcp6", tcp6, std::nullopt, kProtoTCP},
      {"udp4", udp4, std::nullopt, kProtoUDP},
      {"udp6 empty payload", udp6, std::nullopt, kProtoUDP},
      {"padding after the packet", Edit(tcp4, [](auto& p) { p.resize(p.size() + 6); }), std::nullopt, kProtoTCP},
      {"empty", {}, Drop::kTruncated},
      {"short ipv4 header", std::vector<std::byte>(tcp4.begin(), tcp4.begin() + 19), Drop::kTruncated},
      {"short ipv6 header", std::vector<std::byte>(tcp6.begin(), tcp6.begin() + 39), Drop::kTruncated},
      {"total length beyond the read", std::vector<std::byte>(tcp4.begin(), tcp4.end() - 1), Drop::kTruncated},
      {"ipv6 payload beyond the read", std::vector<std::byte>(tcp6.begin(), tcp6.end() - 1), Drop::kTruncated},
      {"tcp header cut",
       Edit(TCP("10.0.0.1", 1, "10.0.0.2", 2, kTCPSyn),
            [](auto& p) {
              // Leaves 20 bytes of IPv4 header and 10 of TCP. Total length and header checksum are
              // made to match the cut, so the short TCP header is the one thing left to reject.
              p.resize(30);
              Put16(p, 2, 30);
              // The old checksum must be zeroed first, because the sum below covers its two bytes.
              p[10] = p[11] = std::byte{0};
              Put16(p, 10, uint16_t(~Fold(SumWords(p.data(), 20))));
            }),
       Drop::kTruncated},
      {"tcp data offset beyond the segment", Edit(tcp4, [](auto& p) { p[20 + 12] = std::byte{0xf0}; }),
       Drop::kTruncated},
      {"tcp data offset below 5", Edit(tcp4, [](auto& p) { p[20 + 12] = std::byte{0x40}; }), Drop::kMalformed},
      {"version 5", Edit(tcp4, [](auto& p) { p[0] = std::byte{0x55}; }), Drop::kMalformed},
      {"header length below 20", Edit(tcp4, [](auto& p) { p[0] = std::byte{0x44}; }), Drop::kMalformed},
      {"bad header checksum", Edit(tcp4, [](auto& p) { p[8] = std::byte{63}; }), Drop::kMalformed},
      {"total length below the header", Edit(tcp4, [](auto& p) { Put16(p, 2, 10); }), Drop::kMalformed},
      {"udp length below 8", Edit(udp6, [](auto& p) { Put16(p, 44, 7); }), Drop::kMalformed},
      {"udp length beyond the packet", Edit(udp6, [](auto& p) { Put16(p, 44, 9); }), Drop::kTruncated},
      {"more fragments", Edit(udp4, [](auto& p) { Put16(p, 6, 0x2000); }), Drop::kFragment},
      {"fragment offset", Edit(udp4, [](auto& p) { Put16(p, 6, 0x0010); }), Drop::kFragment},
      {"ipv6 hop-by-hop", Edit(tcp6, [](auto& p) { p[6] = std::byte{0}; }), Drop::kExtensionHeader},
      {"ipv6 fragment header", Edit(tcp6, [](auto& p) { p[6] = std::byte{44}; }), Drop::kExtensionHeader},
      {"icmpv6", Edit(tcp6, [](auto& p) { p[6] = std::byte{58}; }), Drop::kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte>& pkt = c.pkt;
    auto r = ParsePacket(pkt);
    if (c.drop) {
      ASSERT_FALSE(r) << "accepted";
      // Comparing names rather than enum values makes a mismatch readable in the test output.
      EXPECT_EQ(DropName(r.error()), DropName(*c.drop));
    } else {
      ASSERT_TRUE(r) << DropName(r.error());
      EXPECT_EQ(r->proto, c.proto);
    }
  }
}

TEST(ParsePacket, ReadsAddressesPortsAndFlags) {
  auto p = TCP("fd00:6e0d::1", 40001, "2001:db8::10", 443, kTCPSyn | kTCPAck, 5);
  auto r = ParsePacket(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 6);
  EXPECT_EQ(r->src, A("fd00:6e0d::1"));
  EXPECT_EQ(r->dst, A("2001:db8::10"));
  EXPECT_EQ(r->sport, 40001);
  EXPECT_EQ(r->dport, 443);
  EXPECT_EQ(r->tcp_flags, kTCPSyn | kTCPAck);
  // 40 bytes of IPv6 header and 20 of TCP put the payload at 60; its 5 bytes end the packet at 65.
  EXPECT_EQ(r->payload, 60u);
  EXPECT_EQ(r->length, 65u);
}

TEST(RewriteFlow, KeepsChecksumsValidAgainstAFullRecomputation) {
  // The fixed seed makes a failing round come back when the same build runs again.
  std::mt19937 rng(7);
  const char* v4[] = {"172.19.0.1", "172.19.0.2", "203.0.113.10", "10.255.255.254", "0.0.0.1"};
  const char* v6[] = {"fd00:6e0d::1", "fd00:6e0d::2", "2001:db8::ffff", "fe80::1"};
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    // The low two bits of `i` choose the packet: 0 is TCP over IPv4, 1 TCP over IPv6, 2 UDP over
    // IPv4 and 3 UDP over IPv6, 100 rounds of each.
    bool six = i % 2;
    auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
    const char* s = six ? pick(v6) : pick(v4);
    const char* d = six ? pick(v6) : pick(v4);
    std::vector<std::byte> pkt = (i % 4 < 2) ? TCP(s, uint16_t(rng()), d, uint16_t(rng()), kTCPAck, rng() % 50)
                                             : UDP(s, uint16_t(rng()), d, uint16_t(rng()), rng() % 50);
    ASSERT_TRUE(ChecksumsValid(pkt));
    auto info = ParsePacket(pkt);
    ASSERT_TRUE(info);
    // The new addresses stay in the packet's family, as RewriteFlow demands. They may equal the
    // old ones, so a rewrite that changes no address is covered too.
    core::IPAddr ns = A(six ? pick(v6) : pick(v4)), nd = A(six ? pick(v6) : pick(v4));
    uint16_t nsp = uint16_t(rng()), ndp = uint16_t(rng());
    RewriteFlow(pkt, *info, ns, nsp, nd, ndp);
    EXPECT_TRUE(ChecksumsValid(pkt));
    // Valid checksums alone would not show a value written to the wrong field, so the packet is
    // parsed again and compared.
    auto after = ParsePacket(pkt);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->src, ns);
    EXPECT_EQ(after->dst, nd);
    EXPECT_EQ(after->sport, nsp);
    EXPECT_EQ(after->dport, ndp);
  }
}

// An offloaded segment carries only the pseudo-header sum; the kernel adds
// the segment's own sum later. Rewritten, the completed sum must verify.
TEST(RewriteFlow, AdjustsAPartialChecksumByTheAddressesOnly) {
  struct Case {
    const char* src;
    const char* dst;
    const char* new_src;
    const char* new_dst;
  };
  const Case cases[] = {
      {"172.19.0.1", "203.0.113.10", "172.19.0.2", "172.19.0.1"},
      {"172.19.0.1", "172.19.0.2", "203.0.113.10", "172.19.0.1"},
      {"fd00:6e0d::1", "2001:db8::10", "fd00:6e0d::2", "fd00:6e0d::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto pkt = TCP(c.src, 40000, c.dst, 80, kTCPAck, 33);
    auto info = ParsePacket(pkt);
    ASSERT_TRUE(info);
    // The checksum sits 16 bytes into the TCP header.
    const size_t csum = info->l4 + 16;
    // The folded pseudo-header sum, not complemented. The segment length comes from `info`, which
    // the rewrite leaves unchanged, so the same lambda gives the value before and after.
    auto partial = [&](const core::IPAddr& s, const core::IPAddr& d) {
      uint32_t acc = SumWords(reinterpret_cast<const std::byte*>(s.data()), s.size());
      acc = SumWords(reinterpret_cast<const std::byte*>(d.data()), d.size(), acc) + kProtoTCP +
            uint32_t(info->length - info->l4);
      return Fold(acc);
    };
    // Replaces the finished checksum that TCP() stored.
    Put16(pkt, csum, partial(info->src, info->dst));
    // The ports change as well, yet the sum expected below is made from the addresses alone. The
    // ports are counted when the segment itself is summed; adjusting for them here would count
    // them twice.
    RewriteFlow(pkt, *info, A(c.new_src), 10001, A(c.new_dst), 33333, /*partial_checksum=*/true);
    EXPECT_EQ(pkt[csum], std::byte(partial(A(c.new_src), A(c.new_dst)) >> 8));
    EXPECT_EQ(pkt[csum + 1], std::byte(partial(A(c.new_src), A(c.new_dst)) & 0xff));
    // What the kernel does: sum the segment with the partial sum in place.
    uint16_t done = uint16_t(~Fold(SumWords(&pkt[info->l4], info->length - info->l4)));
    Put16(pkt, csum, done);
    EXPECT_TRUE(ChecksumsValid(pkt));
  }
}

TEST(RewriteFlow, LeavesAnAbsentIPv4UDPChecksumAbsent) {
  auto pkt = UDP("172.19.0.1", 1000, "192.0.2.53", 53, 12);
  // Offset 26 is the UDP checksum: 20 bytes of IPv4 header and 6 into the UDP header.
  Put16(pkt, 26, 0);
  auto info = ParsePacket(pkt);
  ASSERT_TRUE(info);
  RewriteFlow(pkt, *info, A("192.0.2.53"), 53, A("172.19.0.1"), 1000);
  // Zero says that no checksum was made. Treating it as a sum and adjusting it could produce a
  // value that a receiver would then verify and reject.
  EXPECT_EQ(pkt[26], std::byte{0});
  EXPECT_EQ(pkt[27], std::byte{0});
  EXPECT_TRUE(ChecksumsValid(pkt));
}

TEST(TunNatTable, NewFlowsOnlyFromASynAndBothDirectionsFindThem) {
  // Room for 4 flows, with ports taken from the 8 starting at 10000.
  TunNatTable nat(4, 10000, 8);
  TunFlowKey k{A("172.19.0.1"), A("203.0.113.10"), 40000, 80};
  EXPECT_FALSE(nat.Outbound(k, kTCPAck)) << "a stray segment starts nothing";
  EXPECT_FALSE(nat.Outbound(k, kTCPSyn | kTCPAck));
  EXPECT_FALSE(nat.Outbound(k, kTCPRst));
  auto n = nat.Outbound(k, kTCPSyn);
  ASSERT_TRUE(n);
  // A later segment of a known flow needs no SYN and gets the port it was given first.
  EXPECT_EQ(nat.Outbound(k, kTCPAck), n);
  EXPECT_EQ(nat.Lookup(*n), k);
  EXPECT_EQ(nat.Inbound(*n, kTCPAck), k);
  EXPECT_FALSE(nat.Lookup(static_cast<uint16_t>(*n + 1)));
  EXPECT_FALSE(nat.Lookup(9999));
  // The refused segments above left no entries behind.
  EXPECT_EQ(nat.Size(), 1u);
}

TEST(TunNatTable, AFullTableEvictsHalfOpenAndClosedFlowsFirst) {
  auto key = [](uint16_t i) { return TunFlowKey{A("172.19.0.1"), A("203.0.113.10"), i, 80}; };
  struct Case {
    const char* name;
    // Flows 1..4 are opened; `established` of them complete the handshake,
    // `closed` of the established ones then end.
    int established;
    int closed;
    uint16_t evicted;  // the flow a fifth SYN pushes out
  };
  // With no flow established, flow 1 goes as the oldest. With 1 to 3 established, flow 4 is the
  // one still half-open. With all four established and a FIN sent on flow 1, flow 1 goes before
  // the live ones.
  const Case cases[] = {
      {"all half-open: the oldest", 0, 0, 1},
      {"one half-open among live flows: it", 3, 0, 4},
      {"a closed flow goes before live ones", 4, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunNatTable nat(4, 10000, 8);
    std::vector<uint16_t> ports;
    // Opening in order puts the port of flow i at ports[i - 1].
    for (uint16_t i = 1; i <= 4; ++i) ports.push_back(*nat.Outbound(key(i), kTCPSyn));
    // The application's ACK alone makes the flow live for the table; no SYN-ACK was shown to it
    // through Inbound.
    for (uint16_t i = 1; i <= c.established; ++i) ASSERT_TRUE(nat.Outbound(key(i), kTCPAck));
    // One FIN leaves the flow in the table, since the other side has not closed, but makes it give
    // way sooner.
    for (uint16_t i = 1; i <= c.closed; ++i) ASSERT_TRUE(nat.Outbound(key(i), kTCPFin | kTCPAck));
    TunNatOutcome what;
    ASSERT_TRUE(nat.Outbound(key(5), kTCPSyn, &what));
    EXPECT_FALSE(what.refused);
    EXPECT_EQ(what.evicted, ports[c.evicted - 1]);
    EXPECT_EQ(nat.Size(), 4u);
    EXPECT_EQ(nat.Evictions(), 1u);
    // An ACK cannot open a flow, so this probe tells which flows survived without changing the
    // set.
    for (uint16_t i = 1; i <= 4; ++i) {
      EXPECT_EQ(nat.Outbound(key(i), kTCPAck).has_value(), i != c.evicted) << "flow " << i;
    }
  }
}

// A flow still opening that gives way either never reached its application
// (nothing to tell it: it sends its SYN again) or did, through the
// listener's SYN-ACK: then the application holds it for open and the table
// names the reset it needs, with the listener's next sequence number.
TEST(TunNatTable, AnEvictedFlowThatWasAnsweredNamesItsReset) {
  auto key = [](uint16_t i) { return TunFlowKey{A("172.19.0.1"), A("203.0.113.10"), i, 80}; };
  struct Case {
    const char* name;
    // The kernel's segments for flow 1 before the fifth SYN: flags, seq, ack.
    std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> answers;
    bool fin;  // flow 1 then established and closing
    // Sequence and acknowledgment number of the expected reset; empty when none is to be named.
    std::optional<std::pair<uint32_t, uint32_t>> reset;
  };
  // The reset's sequence number is one past the SYN-ACK's, because a SYN takes up one number: 7000
  // gives 7001, and 0xffffffff wraps to 0. A repeated SYN-ACK must not add a second one. The
  // acknowledgment is taken over as it was sent.
  const Case cases[] = {
      {"never answered", {}, false, std::nullopt},
      {"answered", {{kTCPSyn | kTCPAck, 7000, 5001}}, false, std::pair{7001u, 5001u}},
      {"answered twice (the SYN-ACK sent again)",
       {{kTCPSyn | kTCPAck, 0xffffffff, 5001}, {kTCPSyn | kTCPAck, 0xffffffff, 5001}},
       false,
       std::pair{0u, 5001u}},
      {"refused by the listener", {{kTCPRst | kTCPAck, 0, 5001}}, false, std::nullopt},
      {"closing: its relay is the caller's to reset", {{kTCPSyn | kTCPAck, 7000, 5001}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunNatTable nat(4, 10000, 8);
    std::vector<uint16_t> ports;
    for (uint16_t i = 1; i <= 4; ++i) ports.push_back(*nat.Outbound(key(i), kTCPSyn));
    for (auto [flags, seq, ack] : c.answers) nat.Inbound(ports[0], flags, seq, ack);
    if (c.fin) {
      ASSERT_TRUE(nat.Outbound(key(1), kTCPAck));
      ASSERT_TRUE(nat.Outbound(key(1), kTCPFin | kTCPAck));
    }
    // Flows 2 to 4 are live, so flow 1 (or, refused, nothing) gives way.
    for (uint16_t i = 2; i <= 4; ++i) ASSERT_TRUE(nat.Outbound(key(i), kTCPAck));
    TunNatOutcome what;
    ASSERT_TRUE(nat.Outbound(key(5), kTCPSyn, &what));
    // After the listener's RST, flow 1 has already left, so the fifth SYN finds room and there is
    // no evicted port to compare.
    if (nat.Size() == 4 && what.evicted) {
      EXPECT_EQ(*what.evicted, ports[0]);
      EXPECT_EQ(what.evicted_key, key(1));
    }
    // Has to be an assertion that stops the test, as the lines below dereference the reset.
    ASSERT_EQ(what.evicted_reset.has_value(), c.reset.has_value());
    if (c.reset) {
      EXPECT_EQ(what.evicted_reset->seq, c.reset->first);
      EXPECT_EQ(what.evicted_reset->ack, c.reset->second);
    }
  }
}

// A live flow is never dropped for a new one: the SYN is refused and the
// established flows keep their ports.
TEST(TunNatTable, AFullTableOfLiveFlowsRefusesTheNewSyn) {
  auto key = [](uint16_t i) { return TunFlowKey{A("172.19.0.1"), A("203.0.113.10"), i, 80}; };
  TunNatTable nat(4, 10000, 8);
  std::vector<uint16_t> ports;
  for (uint16_t i = 1; i <= 4; ++i) {
    auto n = nat.Outbound(key(i), kTCPSyn);
    ASSERT_TRUE(n);
    ports.push_back(*n);
    // The ACK after each SYN makes the flow live; without it the fifth SYN would evict a half-open
    // flow instead of being refused.
    ASSERT_TRUE(nat.Outbound(key(i), kTCPAck));
  }
  TunNatOutcome what;
  EXPECT_FALSE(nat.Outbound(key(5), kTCPSyn, &what));
  EXPECT_TRUE(what.refused);
  EXPECT_FALSE(what.evicted);
  EXPECT_EQ(nat.Refusals(), 1u);
  EXPECT_EQ(nat.Evictions(), 0u);
  for (uint16_t i = 1; i <= 4; ++i) {
    // `what` still holds the refusal from the fifth SYN, so this also checks that Outbound clears
    // it for a segment that succeeds.
    EXPECT_EQ(nat.Outbound(key(i), kTCPAck, &what), ports[i - 1]) << "flow " << i;
    EXPECT_FALSE(what.refused);
    EXPECT_EQ(nat.Inbound(ports[i - 1], kTCPAck), key(i));
  }
}

// Flows leave the table when they end, so a table never fills with
// finished flows.
TEST(TunNatTable, AFlowIsReleasedByAResetOrOnceBothSidesClosed) {
  const TunFlowKey k{A("172.19.0.1"), A("203.0.113.10"), 40000, 80};
  struct Step {
    bool out;  // the application's segment, else the kernel's
    uint8_t flags;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // after the handshake; the last one releases the flow
  };
  // A close takes a FIN from each side and then an ACK of the later one; the flow stays through
  // the second FIN, although that segment carries an ACK too. A reset from either side needs just
  // the one segment.
  const Case cases[] = {
      {"application resets", {{true, kTCPRst}}},
      {"kernel resets", {{false, kTCPRst | kTCPAck}}},
      {"application closes first",
       {{true, kTCPFin | kTCPAck}, {false, kTCPAck}, {false, kTCPFin | kTCPAck}, {true, kTCPAck}}},
      {"kernel closes first",
       {{false, kTCPFin | kTCPAck}, {true, kTCPAck}, {true, kTCPFin | kTCPAck}, {false, kTCPAck}}},
      {"both at once", {{true, kTCPFin | kTCPAck}, {false, kTCPFin | kTCPAck}, {true, kTCPAck}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunNatTable nat(4, 10000, 8);
    auto n = nat.Outbound(k, kTCPSyn);
    ASSERT_TRUE(n);
    ASSERT_EQ(nat.Inbound(*n, kTCPSyn | kTCPAck), k);
    ASSERT_EQ(nat.Outbound(k, kTCPAck), n);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& st = c.steps[i];
      // Every step, the releasing one included, is still translated.
      if (st.out) {
        EXPECT_EQ(nat.Outbound(k, st.flags), n) << "step " << i;
      } else {
        EXPECT_EQ(nat.Inbound(*n, st.flags), k) << "step " << i;
      }
      // The entry must last until the final step and be gone right after it: releasing early would
      // strand the last ACK.
      EXPECT_EQ(nat.Size(), i + 1 == c.steps.size() ? 0u : 1u) << "step " << i;
    }
    EXPECT_FALSE(nat.Lookup(*n));
    EXPECT_FALSE(nat.Outbound(k, kTCPAck)) << "a segment after the end starts nothing";
  }
}

TEST(TunPacket, AResetRefusesASyn) {
  struct Case {
    const char* src;
    const char* dst;
    size_t payload;  // data carried by the SYN
  };
  const Case cases[] = {
      {"172.19.0.2", "203.0.113.10", 0}, {"fd00:6e0d::2", "2001:db8::10", 0}, {"10.0.0.1", "10.0.0.2", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    const bool v4 = A(c.src).Is4();
    const size_t ip_len = v4 ? 20 : 40;
    // Zero-filled, so fields not set below, the TCP checksum among them, stay zero. ParsePacket
    // has to accept the SYN all the same.
    std::vector<std::byte> syn(ip_len + 20 + c.payload);
    auto put16 = [&](size_t at, uint16_t v) {
      syn[at] = std::byte(v >> 8);
      syn[at + 1] = std::byte(v & 0xff);
    };
    if (v4) {
      syn[0] = std::byte{0x45};
      put16(2, static_cast<uint16_t>(syn.size()));
      syn[8] = std::byte{64};
      syn[9] = std::byte{kProtoTCP};
      std::memcpy(&syn[12], A(c.src).data(), 4);
      std::memcpy(&syn[16], A(c.dst).data(), 4);
      uint32_t sum = 0;
      for (size_t i = 0; i < 20; i += 2)
        sum += (std::to_integer<uint32_t>(syn[i]) << 8) | std::to_integer<uint32_t>(syn[i + 1]);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      put16(10, static_cast<uint16_t>(~sum));
    } else {
      syn[0] = std::byte{0x60};
      put16(4, static_cast<uint16_t>(20 + c.payload));
      syn[6] = std::byte{kProtoTCP};
      syn[7] = std::byte{64};
      std::memcpy(&syn[8], A(c.src).data(), 16);
      std::memcpy(&syn[24], A(c.dst).data(), 16);
    }
    put16(ip_len, 40001);
    put16(ip_len + 2, 443);
    put16(ip_len + 4, 0xfffe);  // sequence 0xfffeffff: the ack wraps
    put16(ip_len + 6, 0xffff);
    syn[ip_len + 12] = std::byte{0x50};
    syn[ip_len + 13] = std::byte{kTCPSyn};
    auto info = ParsePacket(syn);
    ASSERT_TRUE(info.has_value());
    // The three bytes stand for earlier content; the reset is looked for behind them.
    std::vector<std::byte> out(3, std::byte{0xaa});  // appended after what is there
    BuildTCPResetFor(out, syn, *info);
    auto rst = std::span(out).subspan(3);
    ASSERT_TRUE(ChecksumsValid(rst));
    auto r = ParsePacket(rst);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->src, A(c.dst));
    EXPECT_EQ(r->dst, A(c.src));
    EXPECT_EQ(r->sport, 443);
    EXPECT_EQ(r->dport, 40001);
    EXPECT_EQ(r->tcp_flags, kTCPRst | kTCPAck);
    auto t = rst.subspan(r->l4);
    // Read straight from bytes 8 to 11 of the TCP header instead of through the parser's tcp_ack.
    uint32_t ack = (std::to_integer<uint32_t>(t[8]) << 24) | (std::to_integer<uint32_t>(t[9]) << 16) |
                   (std::to_integer<uint32_t>(t[10]) << 8) | std::to_integer<uint32_t>(t[11]);
    // The SYN counts as one and its data as their length: 0xfffeffff gives 0xffff0000 without data
    // and 0xffff0007 with 7 bytes. The carry crosses from the low half into the high half.
    EXPECT_EQ(ack, static_cast<uint32_t>(0xfffeffffu + 1 + c.payload));
  }
}

TEST(TunPacket, AResetWithGivenNumbers) {
  for (auto [from, to] : {std::pair{"203.0.113.10", "172.19.0.1"}, std::pair{"2001:db8::10", "fd00:6e0d::1"}}) {
    SCOPED_TRACE(from);
    const core::IPAddr src = A(from), dst = A(to);
    std::vector<std::byte> out;
    // Both numbers have the top bit set, so a signed or narrowed conversion on the way would show.
    BuildTCPReset(out, src, 80, dst, 40001, 0x80000001u, 0xfffffffeu);
    ASSERT_TRUE(ChecksumsValid(out));
    auto r = ParsePacket(out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->src, src);
    EXPECT_EQ(r->dst, dst);
    EXPECT_EQ(r->sport, 80);
    EXPECT_EQ(r->dport, 40001);
    EXPECT_EQ(r->tcp_flags, kTCPRst | kTCPAck);
    EXPECT_EQ(r->tcp_seq, 0x80000001u);
    EXPECT_EQ(r->tcp_ack, 0xfffffffeu);
    EXPECT_EQ(r->length, out.size());
  }
}

TEST(TunNatTable, ASynFloodStaysWithinTheBoundAndPortsAreReusedLast) {
  // There are 16384 ports for 10000 flows. Evictions free ports along the way, yet no flow should
  // be given a used one while fresh ones remain.
  TunNatTable nat(4096, 10000, 16384);
  std::set<uint16_t> first_ports;
  for (uint16_t p = 0; p < 10000; ++p) {
    // The flows differ only in destination port, so the whole key has to tell them apart. The + 1
    // keeps port 0 out.
    TunFlowKey k{A("172.19.0.1"), A("203.0.113.10"), 40000, static_cast<uint16_t>(p + 1)};
    auto n = nat.Outbound(k, kTCPSyn);
    ASSERT_TRUE(n);
    ASSERT_GE(*n, 10000);
    ASSERT_LT(*n, 10000 + 16384);
    EXPECT_TRUE(first_ports.insert(*n).second) << "port " << *n << " reused before all were used";
    ASSERT_LE(nat.Size(), 4096u);
  }
  EXPECT_EQ(nat.Size(), 4096u);
  // The first 4096 SYNs fill the table and each of the 5904 after them pushes out one half-open
  // flow.
  EXPECT_EQ(nat.Evictions(), 10000u - 4096u);
}

}  // namespace
}  // namespace zanthera::engine
