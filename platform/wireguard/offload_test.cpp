/*
 * Feeds built IPv4 and IPv6 packets through the checksum, flow hash, split and coalesce functions
 * and judges the results with the slow reference sums of the testpkt helpers, so that a mistake in
 * the fast sums cannot hide itself. The split tests cut a super-packet described by a VnetHeader
 * into wire packets and check the header fields that change from segment to segment. The coalesce
 * tests plan runs, join each run's payloads behind its head, complete the checksum and cut the
 * result with the same split, which must give the original payloads back.
 */
#include "platform/wireguard/offload.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wireguard/testing/packets_test.h"

namespace zanthera::platform::wireguard {
namespace {

namespace tp = testpkt;

tp::Flow FlowOf(bool v6, uint8_t proto, uint16_t sport = 40000) {
  tp::Flow f;
  f.v6 = v6;
  f.proto = proto;
  f.sport = sport;
  if (v6) {
    f.src = "fd000000000000000000000000000002";
    f.dst = "fd000000000000000000000000000001";
  }
  return f;
}

// Output space for a split: n buffers, a span over each, and a size slot per buffer for the split
// to fill. The spans point into store, so they are made only after store has its final shape, and
// a copy of this struct would still write into the original's buffers.
struct Buffers {
  explicit Buffers(size_t n, size_t size = 2048) : store(n, std::vector<uint8_t>(size)), sizes(n) {
    for (auto& s : store) spans.emplace_back(s);
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

// The reverse of `f`: addresses and ports swapped.
tp::Flow Reversed(tp::Flow f) {
  std::swap(f.src, f.dst);
  std::swap(f.sport, f.dport);
  return f;
}

// The copy that sums as it goes gives the bytes and the sum of a copy and
// a separate sum, at every length (odd tails) and alignment.
TEST(Checksum, CopyingGivesTheBytesAndTheSumOfASeparateSum) {
  std::vector<uint8_t> src(1600 + 8);
  // The i >> 3 term keeps the pattern from repeating every 256 bytes: byte 0 is 225, while byte
  // 256 is 32 + 225 = 257, cut to 1. A copy taken 256 bytes off would show.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 3) + 0xe1);
  for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 63, 64, 65, 1452, 1453, 1600})
    for (size_t from : {0, 1, 2, 3})
      for (size_t to : {0, 1, 3})
        for (uint32_t sum : {0u, 0x1fffeu}) {
          SCOPED_TRACE(::testing::Message() << len << " bytes from " << from << " to " << to << " sum " << sum);
          std::vector<uint8_t> dst(len + 8, 0xaa);
          const std::span<const uint8_t> in(src.data() + from, len);
          // The starting sum 0x1fffe is wider than 16 bits, so its carry has to be folded in:
          // 0xfffe + 1 = 0xffff.
          const uint32_t got = ChecksumCopy(dst.data() + to, in, sum);
          EXPECT_EQ(ChecksumFinish(got), ChecksumFinish(ChecksumAdd(in, sum)));
          EXPECT_EQ(ChecksumFinish(got), tp::SlowFold(tp::SlowSum(in.data(), in.size(), sum)) ^ 0xffff);
          EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin() + static_cast<long>(to)));
          // Nothing beyond the copy is touched.
          EXPECT_TRUE(
              std::all_of(dst.begin(), dst.begin() + static_cast<long>(to), [](uint8_t b) { return b == 0xaa; }));
          EXPECT_TRUE(
              std::all_of(dst.begin() + static_cast<long>(to + len), dst.end(), [](uint8_t b) { return b == 0xaa; }));
        }
}

TEST(FlowHash, EachFlowHashesAlikeBothWaysAndApartFromOthers) {
  const std::vector<uint8_t> payload(100, 7);
  for (bool v6 : {false, true})
    for (uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
      SCOPED_TRACE(::testing::Message() << (v6 ? "IPv6 " : "IPv4 ") << int(proto));
      const tp::Flow f = FlowOf(v6, proto);
      const uint64_t h = FlowHash(tp::Build(f, payload));
      EXPECT_NE(h, 0u);
      EXPECT_EQ(FlowHash(tp::Build(Reversed(f), payload)), h);
      // The payload and sequence numbers are not the flow.
      EXPECT_EQ(FlowHash(tp::Build(f, std::vector<uint8_t>(9, 1), 12345, 678)), h);
      tp::Flow other_port = f;
      other_port.sport = static_cast<uint16_t>(f.sport + 1);
      EXPECT_NE(FlowHash(tp::Build(other_port, payload)), h);
      // A hash that sorted addresses and ports separately to come out the same both ways would mix
      // up these two flows; each port has to stay with its address.
      tp::Flow swapped_ports = f;  // the same ends, but not the same flow
      std::swap(swapped_ports.sport, swapped_ports.dport);
      EXPECT_NE(FlowHash(tp::Build(swapped_ports, payload)), h);
    }
  // Low bits spread: 64 flows of one host pair over 4 queues use every one.
  std::set<uint64_t> queues;
  // The remainder by 4 looks at the lowest two bits alone, so a hash that varied only in its upper
  // bits would put all 64 flows in one queue.
  for (uint16_t port = 40000; port < 40064; ++port)
    queues.insert(FlowHash(tp::Build(FlowOf(false, 17, port), payload)) % 4);
  EXPECT_EQ(queues.size(), 4u);
}

TEST(FlowHash, FragmentsHashByTheirAddressesAlone) {
  const std::vector<uint8_t> payload(100, 7);
  auto fragment = [&](uint16_t sport, uint16_t frag_field) {
    auto p = tp::Build(FlowOf(false, 17, sport), payload);
    tp::Put16(p.data() + 6, frag_field);
    return p;
  };
  // The first piece (more fragments) and a later one (offset 185) carry
  // different bytes where ports would be; both hash as the host pair.
  const uint64_t first = FlowHash(fragment(40000, 0x2000));
  // 0x00b9 is offset 185 in units of 8 bytes, thus byte 1480, with the more-fragments bit clear: a
  // nonzero offset alone makes it a fragment.
  EXPECT_EQ(FlowHash(fragment(40001, 0x00b9)), first);
  EXPECT_EQ(FlowHash(fragment(40002, 0x2000 | 0x4000)), first);
  EXPECT_NE(FlowHash(fragment(40000, 0x4000)), first);  // don't fragment alone: a whole datagram
  // Neither IPv4 nor IPv6, empty, or cut short: nothing read past the end.
  EXPECT_EQ(FlowHash({}), 0u);
  const std::vector<uint8_t> junk = {0x15, 0, 0, 0};
  EXPECT_EQ(FlowHash(junk), 0u);
  auto cut = tp::Build(FlowOf(true, 6), payload);
  EXPECT_EQ(FlowHash(std::span(cut).first(39)), 0u);
  auto v4 = tp::Build(FlowOf(false, 6), payload);
  v4[0] = 0x4f;  // a 60-byte header in a packet of 20 + 2
  // Both addresses lie in the first 20 bytes and can still be hashed; the ports would start at
  // byte 60, past the end of the 22 bytes given.
  EXPECT_NE(FlowHash(std::span(v4).first(22)), 0u);
}

TEST(OffloadSplit, SuperPacketsBecomeWirePacketsWithValidChecksums) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t proto;
    uint8_t gso;
    size_t payload;
    uint16_t mss;
    uint8_t flags;  // TCP flags of the super-packet
  } cases[] = {
      {"tcp4 even", false, 6, kGsoTcpV4, 4 * 1000, 1000, tp::kAck},
      {"tcp4 short tail, PSH", false, 6, kGsoTcpV4, 4500, 1368, tp::kAck | tp::kPsh},
      {"tcp4 FIN and CWR", false, 6, kGsoTcpV4 | kGsoEcn, 3000, 1000, tp::kAck | tp::kFin | tp::kCwr},
      {"tcp6 PSH", true, 6, kGsoTcpV6, 60000, 1348, tp::kAck | tp::kPsh},
      {"tcp6 one segment", true, 6, kGsoTcpV6, 500, 1348, tp::kAck},
      {"udp4", false, 17, kGsoUdpL4, 10 * 1200 + 7, 1200, 0},
      {"udp6", true, 17, kGsoUdpL4, 5 * 1380, 1380, 0},
      {"no gso, checksum asked", false, 6, kGsoNone, 700, 0, tp::kAck | tp::kPsh},
      {"no gso udp6, checksum asked", true, 17, kGsoNone, 900, 0, 0},
  };
  // Deferred: the split leaves each TCP/UDP checksum to FinishChecksum,
  // after which the packets must be what the complete split gives.
  for (const bool defer : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(defer ? "deferred" : "complete");
      const auto payload = tp::Pattern(0, c.payload);
      auto pkt = tp::Build(FlowOf(c.v6, c.proto), payload, 5000, 77, c.flags, 100);
      const VnetHeader h = tp::MakePartial(pkt, c.gso, c.mss);
      const size_t hdr = h.hdr_len;
      Buffers out(64);
      const size_t offset = 16;
      // An empty list asks for finished checksums; one with a slot per buffer asks for the
      // deferred form.
      std::vector<DeferredChecksum> marks(defer ? out.spans.size() : 0);
      auto n = SplitSuperPacket(h, pkt, out.spans, out.sizes, offset, marks);
      ASSERT_TRUE(n) << n.error().Message();
      // Without segmentation the mss is 0 and the payload leaves as one packet. Otherwise the
      // count rounds up: 4500 bytes at 1368 give 4 segments, the last with 4500 - 3 * 1368 = 396
      // bytes.
      const size_t mss = c.mss ? c.mss : c.payload;
      ASSERT_EQ(*n, (c.payload + mss - 1) / mss);
      for (size_t i = 0; i < *n; ++i) {
        SCOPED_TRACE(i);
        const std::span<uint8_t> seg(out.store[i].data() + offset, out.sizes[i]);
        const size_t len = std::min(mss, c.payload - i * mss);
        ASSERT_EQ(seg.size(), hdr + len);
        if (defer) {
          ASSERT_TRUE(marks[i].Pending());
          EXPECT_EQ(marks[i].start, tp::IPHeaderLen(seg.data()));
          EXPECT_TRUE(FinishChecksum(seg, marks[i]));
        }
        EXPECT_TRUE(tp::SlowChecksumsValid(seg));
        EXPECT_TRUE(std::equal(seg.begin() + hdr, seg.end(), payload.begin() + i * mss));
        const uint8_t* ip = seg.data();
        const size_t ihl = tp::IPHeaderLen(ip);
        if (c.v6) {
          EXPECT_EQ(tp::Get16(ip + 4), seg.size() - 40);
        } else {
          EXPECT_EQ(tp::Get16(ip + 2), seg.size());
          EXPECT_EQ(tp::Get16(ip + 4), 100 + i);
        }
        if (c.proto == 6) {
          const uint8_t f = ip[ihl + 13];
          const bool last = i + 1 == *n;
          // The sequence number moves on by the payload that went before: with an mss of 1000 the
          // third segment carries 5000 + 2000 = 7000.
          EXPECT_EQ(tp::Get32(ip + ihl + 4), 5000 + i * mss);
          EXPECT_EQ(tp::Get32(ip + ihl + 8), 77u);
          // PSH and FIN belong to the end of the data, so just the last segment may carry them: a
          // FIN on an earlier one would close the stream before the rest of the bytes.
          EXPECT_EQ(f & (tp::kPsh | tp::kFin), last ? c.flags & (tp::kPsh | tp::kFin) : 0);
          // CWR goes the other way and stays on the first segment alone: in the three-segment FIN
          // and CWR case, segment 0 has CWR and segment 2 has FIN.
          EXPECT_EQ(f & tp::kCwr, i == 0 ? c.flags & tp::kCwr : 0);
          EXPECT_EQ(f & tp::kAck, tp::kAck);
        } else {
          EXPECT_EQ(tp::Get16(ip + ihl + 4), 8 + len);
        }
      }
    }
}

TEST(OffloadSplit, RefusesWhatDoesNotFit) {
  auto pkt = tp::Build(FlowOf(false, 6), tp::Pattern(0, 10000), 1, 1);
  const VnetHeader h = tp::MakePartial(pkt, kGsoTcpV4, 1000);
  Buffers few(4);
  EXPECT_FALSE(SplitSuperPacket(h, pkt, few.spans, few.sizes, 0));  // ten segments, four buffers
  Buffers small(16, 600);
  EXPECT_FALSE(SplitSuperPacket(h, pkt, small.spans, small.sizes, 0));  // a segment larger than its buffer
  VnetHeader bad = h;
  // 4000 is still inside the packet but not where its TCP header starts, so a plain bounds check
  // would let it through.
  bad.csum_start = 4000;
  Buffers many(16);
  EXPECT_FALSE(SplitSuperPacket(bad, pkt, many.spans, many.sizes, 0));
  bad = h;
  bad.gso_type = 42;
  EXPECT_FALSE(SplitSuperPacket(bad, pkt, many.spans, many.sizes, 0));
}

// One packet of a coalescing case.
struct Seg {
  int flow = 0;       // 0, 1: TCP flows; 2: a UDP flow
  size_t index = 0;   // position in its flow's stream, in units of kMss
  size_t len = kMss;  // payload bytes
  uint8_t flags = tp::kAck;
  bool corrupt = false;  // a payload byte flipped after the checksum
  static constexpr size_t kMss = 1000;
};

// Ports keep the flows apart (40000, 40001, 40002), and both payload and sequence number follow
// from index: index 2 starts at 9000 + 2000 = 11000. A shorter len does not pull later segments
// closer, so after 400 bytes at index 1 the segment at index 2 leaves a hole of 600.
std::vector<uint8_t> MakeSeg(bool v6, const Seg& s) {
  const uint8_t proto = s.flow == 2 ? 17 : 6;
  auto p = tp::Build(FlowOf(v6, proto, static_cast<uint16_t>(40000 + s.flow)), tp::Pattern(s.index * Seg::kMss, s.len),
                     static_cast<uint32_t>(9000 + s.index * Seg::kMss), 55, s.flags);
  if (s.corrupt) p.back() ^= 0x5a;
  return p;
}

TEST(OffloadCoalesce, MergesOnlyWhatTheKernelWouldTake) {
  using V = std::vector<Seg>;
  // In "bad checksum never merged", packet 1 stands alone, and packet 2 with sequence 11000 does
  // not continue packet 0, whose data ended at 10000; so the runs are 1, 1, and then packets 2 and
  // 3 together. UDP has no sequence numbers to show such a gap, so a bad datagram has to close the
  // run itself: merging datagram 2 with 0 would move it ahead of 1.
  struct Case {
    const char* name;
    V segs;
    bool udp;
    // Runs follow the arrival of their first packets: for the interleaved flows, packets 0, 2 and
    // 4 form the first run, 1 and 3 the second.
    std::vector<size_t> runs;  // packet count of each run, in order
  } cases[] = {
      {"contiguous", V{{0, 0}, {0, 1}, {0, 2}}, true, {3}},
      {"PSH ends the run", V{{0, 0}, {0, 1, Seg::kMss, tp::kAck | tp::kPsh}, {0, 2}}, true, {2, 1}},
      {"FIN last is merged", V{{0, 0}, {0, 1}, {0, 2, 300, tp::kAck | tp::kFin | tp::kPsh}}, true, {3}},
      {"PSH first is alone", V{{0, 0, Seg::kMss, tp::kAck | tp::kPsh}, {0, 1}, {0, 2}}, true, {1, 2}},
      {"bad checksum never merged", V{{0, 0}, {0, 1, Seg::kMss, tp::kAck, true}, {0, 2}, {0, 3}}, true, {1, 1, 2}},
      {"bad checksum first", V{{0, 0, Seg::kMss, tp::kAck, true}, {0, 1}, {0, 2}}, true, {1, 2}},
      {"gap in sequence", V{{0, 0}, {0, 2}, {0, 3}}, true, {1, 2}},
      {"short segment ends the run", V{{0, 0}, {0, 1, 400}, {0, 2}}, true, {2, 1}},
      {"pure ACK splits the flow", V{{0, 0}, {0, 1, 0}, {0, 1}}, true, {1, 1, 1}},
      {"SYN never merged", V{{0, 0, Seg::kMss, tp::kSyn}, {0, 1, Seg::kMss, tp::kSyn}}, true, {1, 1}},
      {"RST never merged", V{{0, 0}, {0, 1, Seg::kMss, tp::kRst | tp::kAck}}, true, {1, 1}},
      {"CWR only first",
       V{{0, 0, Seg::kMss, tp::kAck | tp::kCwr}, {0, 1}, {0, 2, Seg::kMss, tp::kAck | tp::kCwr}},
       true,
       {2, 1}},
      {"interleaved flows", V{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}}, true, {3, 2}},
      {"udp equal sizes, short tail", V{{2, 0}, {2, 1}, {2, 2, 10}}, true, {3}},
      {"udp short middle ends the run", V{{2, 0}, {2, 1, 10}, {2, 2}}, true, {2, 1}},
      {"udp not merged when not asked", V{{2, 0}, {2, 1}}, false, {1, 1}},
      {"udp bad checksum", V{{2, 0}, {2, 1, Seg::kMss, 0, true}, {2, 2}}, true, {1, 1, 1}},
      {"udp and tcp apart", V{{2, 0}, {0, 0}, {2, 1}, {0, 1}}, true, {2, 2}},
  };
  // Marked: the caller says which checksums it has verified (the good ones,
  // as the device's decrypt does); the runs are the same as unmarked.
  for (bool marked : {false, true})
    for (bool v6 : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (v6 ? " v6" : " v4") + (marked ? " marked" : ""));
        std::vector<std::vector<uint8_t>> pkts;
        std::vector<std::span<const uint8_t>> spans;
        for (const Seg& s : c.segs) pkts.push_back(MakeSeg(v6, s));
        for (auto& p : pkts) spans.emplace_back(p);
        std::unique_ptr<bool[]> verified = std::make_unique<bool[]>(c.segs.size());
        for (size_t i = 0; i < c.segs.size(); ++i) verified[i] = !c.segs[i].corrupt;
        std::vector<CoalescedRun> runs;
        PlanCoalesce(spans, c.udp, runs,
                     marked ? std::span<const bool>(verified.get(), c.segs.size()) : std::span<const bool>());
        std::vector<size_t> counts;
        for (auto& r : runs) counts.push_back(r.count);
        EXPECT_EQ(counts, c.runs);
        std::vector<bool> seen(pkts.size());
        for (const CoalescedRun& r : runs) {
          for (size_t m = 0; m < r.count; ++m) {
            const size_t i = r.members[m];
            ASSERT_LT(i, pkts.size());
            if (m > 0) {
              EXPECT_GT(i, r.members[m - 1]);
            }
            EXPECT_FALSE(seen[i]);
            seen[i] = true;
          }
          if (r.count == 1) {
            EXPECT_EQ(r.vnet.gso_type, kGsoNone);
            continue;
          }
          // The merged packet as the kernel gets it, its checksum completed.
          std::vector<uint8_t> merged(r.head.begin(), r.head.begin() + r.head_len);
          // Headers are cut from each member, the first too, as the run's head takes their place.
          for (size_t m = 0; m < r.count; ++m)
            merged.insert(merged.end(), pkts[r.members[m]].begin() + r.head_len, pkts[r.members[m]].end());
          const size_t ihl = r.vnet.csum_start;
          EXPECT_EQ(r.vnet.flags, kVnetNeedsCsum);
          // The segment size is the first member's payload; just the last member may be shorter,
          // as in 1000, 1000, 300 for the FIN case.
          EXPECT_EQ(r.vnet.gso_size, c.segs[r.members[0]].len);
          EXPECT_EQ(r.vnet.gso_type, c.segs[r.members[0]].flow == 2 ? kGsoUdpL4 : v6 ? kGsoTcpV6 : kGsoTcpV4);
          // The checksum field of the head already holds the pseudo-header sum, so summing from
          // csum_start to the end, field included, and inverting gives the final checksum.
          const uint16_t complete =
              static_cast<uint16_t>(~tp::SlowFold(tp::SlowSum(merged.data() + ihl, merged.size() - ihl)));
          tp::Put16(merged.data() + ihl + r.vnet.csum_offset, complete);
          EXPECT_TRUE(tp::SlowChecksumsValid(merged));
          // Cut again, it gives back the payloads in order.
          Buffers out(kMaxCoalesced);
          auto n = SplitSuperPacket(VnetHeader{.gso_type = r.vnet.gso_type, .gso_size = r.vnet.gso_size}, merged,
                                    out.spans, out.sizes, 0);
          ASSERT_TRUE(n) << n.error().Message();
          ASSERT_EQ(*n, r.count);
          for (size_t k = 0; k < r.count; ++k) {
            const auto& orig = pkts[r.members[k]];
            EXPECT_TRUE(std::equal(orig.begin() + r.head_len, orig.end(), out.store[k].begin() + r.head_len));
            EXPECT_EQ(out.sizes[k], orig.size());
          }
          if (c.segs[r.members[0]].flow != 2) {
            const uint8_t last_flags = c.segs[r.members[r.count - 1]].flags;
            EXPECT_EQ(merged[ihl + 13] & (tp::kPsh | tp::kFin), last_flags & (tp::kPsh | tp::kFin));
          }
        }
        // Together with the seen check above, this shows that no packet is lost and none is
        // planned twice.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(pkts.size()));
      }
    }
}

TEST(OffloadCoalesce, RunsStayWithinOneSuperPacket) {
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t i = 0; i < 100; ++i) pkts.push_back(MakeSeg(false, {0, i}));
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  std::vector<CoalescedRun> runs;
  PlanCoalesce(spans, true, runs);
  size_t total = 0;
  for (auto& r : runs) {
    EXPECT_LE(r.count, kMaxCoalesced);
    // 65535 is the largest value of the 16-bit IP length field. A run of 64 takes 64000 bytes plus
    // its head, while all 100 segments could not fit in one packet.
    EXPECT_LE(r.head_len + r.count * Seg::kMss, 65535u);
    total += r.count;
  }
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(runs.size(), 2u);  // 64 and 36
}

}  // namespace
}  // namespace zanthera::platform::wireguard
