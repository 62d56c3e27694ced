/*
 * Checks the wire codec, the splitter and the reassembler as plain functions and objects, with no
 * session or network behind them. Patterned payloads go through encoding or splitting and come
 * back through decoding or Feed, and the result is compared byte for byte. Most limits are tested
 * on both sides or just past the edge, and refusals are recognised by a piece of their message, so
 * rewording an error can fail a test. Arrival times are passed to the reassembler by hand, so
 * time-outs are tested without sleeping.
 */
#include "platform/hysteria2/udp.h"

#include <numeric>

#include <gtest/gtest.h>

namespace zanthera::hysteria2 {
namespace {

using Clock = Reassembler::Clock;

// Byte i is seed + 7*i modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so lost,
// shifted or swapped pieces show up in a comparison.
std::vector<std::byte> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(uint8_t(seed + i * 7));
  return v;
}

TEST(UDPMessageTest, RoundTripsAndMatchesTheWireLayout) {
  UDPMessage m{.session_id = 0x01020304,
               .packet_id = 0x0506,
               .frag_id = 1,
               .frag_count = 3,
               .address = "t.zaq:1",
               .payload = Bytes(5)};
  auto wire = EncodeUDPMessage(m);
  // 8 fixed header bytes, 1 length byte, 7 for "t.zaq:1" and 5 of payload: 21 in all.
  ASSERT_EQ(wire.size(), 8u + 1 + 7 + 5);
  const uint8_t head[] = {1, 2, 3, 4, 5, 6, 1, 3, 7, 't', '.', 'z', 'a', 'q', ':', '1'};
  for (size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(uint8_t(wire[i]), head[i]) << i;
  auto back = DecodeUDPMessage(wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->session_id, m.session_id);
  EXPECT_EQ(back->packet_id, m.packet_id);
  EXPECT_EQ(back->frag_id, 1);
  EXPECT_EQ(back->frag_count, 3);
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(back->payload, m.payload);
}

TEST(UDPMessageTest, LongAddressUsesATwoByteLength) {
  // 300 + 6 = 306 bytes, past the 63 that a one-byte QUIC integer can hold. The two-byte form
  // marks itself with the top bits 01, so the length is written as 0x41 0x32: 306 >> 8 is 1, and
  // the low byte is 50.
  UDPMessage m{.address = std::string(300, 'a') + ".zaq:1"};
  auto wire = EncodeUDPMessage(m);
  EXPECT_EQ(uint8_t(wire[8]), 0x40 | (306 >> 8));
  EXPECT_EQ(uint8_t(wire[9]), 306 & 0xff);
  auto back = DecodeUDPMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, m.address);
}

TEST(UDPMessageTest, RefusesMalformedDatagrams) {
  auto valid = EncodeUDPMessage({.frag_id = 0, .frag_count = 1, .address = "a:1", .payload = Bytes(3)});
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
    const char* error;
  };
  // Changes one byte of a valid datagram, so each row has a single fault. Offset 6 is the fragment
  // id, 7 the fragment count and 8 the address length.
  auto with = [&](size_t at, uint8_t v) {
    auto w = valid;
    w[at] = std::byte{v};
    return w;
  };
  // The length bytes 0x48 0x01 decode to 0x0801 = 2049, one over kMaxUDPAddress. No address bytes
  // follow, so the expected error needs the limit to be checked before the bytes present are
  // counted.
  std::vector<std::byte> huge_addr = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1},    std::byte{0},
                                      std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x48}, std::byte{0x01}};
  // "header only" keeps the 8 fixed bytes but no address length. In "address past the end" the
  // length claims 40 bytes while only 6 remain, 3 of address and 3 of payload.
  const Case cases[] = {
      {"empty", {}, "truncated header"},
      {"header only", std::vector<std::byte>(valid.begin(), valid.begin() + 8), "truncated header"},
      {"fragment count 0", with(7, 0), "fragment count 0"},
      {"fragment id past count", with(6, 1), "fragment 1 of 1"},
      {"address past the end", with(8, 40), "truncated address"},
      {"address too long", huge_addr, "address of 2049 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeUDPMessage(c.wire);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

TEST(FragmentTest, SplitsOnlyWhatDoesNotFit) {
  struct Case {
    size_t payload;
    size_t max_datagram;
    size_t fragments;
  };
  // Header for "t.zaq:1": 8 + 1 + 7 = 16 bytes.
  const Case cases[] = {
      {0, 100, 1}, {84, 100, 1}, {85, 100, 2}, {168, 100, 2}, {169, 100, 3}, {1280, 1402, 1}, {1420, 1402, 2},
  };
  // A 100-byte datagram leaves 84 for payload, so 84 fits, 85 needs two, 168 fills two exactly and
  // 169 needs a third. With 1402 the room is 1386. An empty packet still makes one datagram.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes into " << c.max_datagram);
    auto p = Bytes(c.payload);
    auto f = FragmentUDP(9, 77, "t.zaq:1", p, c.max_datagram);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_EQ(f->size(), c.fragments);
    std::vector<std::byte> joined;
    for (size_t i = 0; i < f->size(); ++i) {
      EXPECT_LE((*f)[i].size(), c.max_datagram);
      auto m = DecodeUDPMessage((*f)[i]);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->frag_id, i);
      EXPECT_EQ(m->frag_count, c.fragments);
      EXPECT_EQ(m->packet_id, 77);
      EXPECT_EQ(m->address, "t.zaq:1");
      joined.insert(joined.end(), m->payload.begin(), m->payload.end());
    }
    EXPECT_EQ(joined, p);
  }
}

TEST(FragmentTest, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    size_t payload;
    std::string address;
    size_t max_datagram;
    const char* error;
  };
  // Each row trips one limit. A 16-byte datagram is all header for "t.zaq:1". With "t:1" the
  // header is 12 bytes, leaving 88 per fragment, and 65535 bytes would need 745 fragments. The
  // 2049-byte address would fit a 4000-byte datagram, so only the address limit can refuse it.
  const Case cases[] = {
      {"packet over 65535 bytes", 65536, "t:1", 1400, "too large"},
      {"no room for payload", 10, "t.zaq:1", 16, "too small"},
      {"more than 255 fragments", 65535, "t:1", 100, "too many fragments"},
      {"address too long", 1, std::string(2049, 'a'), 4000, "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FragmentUDP(1, 1, c.address, Bytes(c.payload), c.max_datagram);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().Message().find(c.error), std::string::npos) << f.error().Message();
  }
}

// Fragments of packets arriving in a given order; what the reassembler hands
// out and how many packets it gave up.
TEST(ReassemblerTest, FragmentEdgeCases) {
  struct Frag {
    uint16_t packet;
    uint8_t id;
    uint8_t count;
    int ms = 0;  // arrival time
    size_t bytes = 10;
  };
  struct Case {
    const char* name;
    std::vector<Frag> frags;
    std::vector<uint16_t> delivered;  // packet ids, in order
    uint64_t dropped;
    size_t pending;
  };
  // A fragment arriving after its packet was given up opens a new slot, which is why "count
  // disagrees" and the time-out row end with one dropped and one pending. The time-out counts from
  // exactly 2000 ms; at 1999 the packet still completes. The oversize packet would reach 70000
  // bytes and leaves no slot. In "duplicate fragment" the last one comes after completion and must
  // not open a slot.
  const Case cases[] = {
      {"unfragmented", {{1, 0, 1}}, {1}, 0, 0},
      {"in order", {{1, 0, 3}, {1, 1, 3}, {1, 2, 3}}, {1}, 0, 0},
      {"out of order", {{1, 2, 3}, {1, 0, 3}, {1, 1, 3}}, {1}, 0, 0},
      {"duplicate fragment", {{1, 0, 2}, {1, 0, 2}, {1, 1, 2}, {1, 1, 2}}, {1}, 0, 0},
      {"lost fragment loses only its packet", {{1, 0, 2}, {2, 0, 2}, {2, 1, 2}, {3, 0, 1}}, {2, 3}, 0, 1},
      {"interleaved packets", {{1, 0, 2}, {2, 0, 2}, {1, 1, 2}, {2, 1, 2}}, {1, 2}, 0, 0},
      {"count disagrees", {{1, 0, 2}, {1, 1, 3}, {1, 2, 3}}, {}, 1, 1},
      {"incomplete packet times out", {{1, 0, 2, 0}, {1, 1, 2, 2000}}, {}, 1, 1},
      {"late fragment within the time-out", {{1, 0, 2, 0}, {1, 1, 2, 1999}}, {1}, 0, 0},
      {"oversize packet", {{1, 0, 2, 0, 40000}, {1, 1, 2, 0, 30000}}, {}, 1, 0},
      {"slots full: the oldest gives way",
       {{1, 0, 2},
        {2, 0, 2},
        {3, 0, 2},
        {4, 0, 2},
        {5, 0, 2},
        {6, 0, 2},
        {7, 0, 2},
        {8, 0, 2},
        {9, 0, 2},
        {1, 1, 2},
        {9, 1, 2}},
       {9},
       2,
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    // One base time per case; each fragment's arrival is an offset from it.
    const auto t0 = Clock::now();
    std::vector<uint16_t> got;
    for (const auto& f : c.frags) {
      UDPMessage m{.session_id = 5,
                   .packet_id = f.packet,
                   .frag_id = f.id,
                   .frag_count = f.count,
                   .address = "a:1",
                   .payload = Bytes(f.bytes, uint8_t(f.packet * 16 + f.id))};
      // The seed packet * 16 + id gives each fragment its own pattern, so parts joined in the
      // wrong order or from another packet are noticed.
      auto whole = r.Feed(std::move(m), t0 + std::chrono::milliseconds(f.ms));
      if (!whole) continue;
      got.push_back(whole->packet_id);
      EXPECT_EQ(whole->frag_count, 1);
      EXPECT_EQ(whole->address, "a:1");
      // The fragments' bytes in fragment order.
      std::vector<std::byte> want;
      // Uses the size and count of the completing fragment for the whole packet, so a delivered
      // row must give its fragments equal sizes.
      for (uint8_t i = 0; i < f.count; ++i) {
        auto part = Bytes(f.bytes, uint8_t(whole->packet_id * 16 + i));
        want.insert(want.end(), part.begin(), part.end());
      }
      EXPECT_EQ(whole->payload, want);
    }
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(r.Dropped(), c.dropped);
    // In the full-slots row packet 9 evicts packet 1, then the late fragment of 1 opens a slot
    // again and evicts 2: two dropped. Packet 9 completes, leaving 3 to 8 and 1, seven pending.
    EXPECT_EQ(r.Pending(), c.pending);
  }
}

// Fragments 0 and 1 of 2 share packet id 4 and would complete a packet if the session id were not
// part of the key.
TEST(ReassemblerTest, SessionsDoNotMix) {
  Reassembler r;
  auto now = Clock::now();
  EXPECT_FALSE(r.Feed({.session_id = 1, .packet_id = 4, .frag_id = 0, .frag_count = 2, .payload = Bytes(3)}, now));
  EXPECT_FALSE(r.Feed({.session_id = 2, .packet_id = 4, .frag_id = 1, .frag_count = 2, .payload = Bytes(3)}, now));
  EXPECT_EQ(r.Pending(), 2u);
}

}  // namespace
}  // namespace zanthera::hysteria2
