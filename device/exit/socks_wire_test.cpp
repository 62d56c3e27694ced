/*
 * Checks the SOCKS5 UDP header codec and the reply encoder against fixed hex strings. A datagram
 * goes from hex through ParseUDPDatagram, is compared by destination key and payload, and, but for
 * one case, must come back from AppendUDPDatagram as the same bytes. Replies, address texts and
 * the fingerprint are compared with literal values.
 */
#include "device/exit/socks_wire.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace zanthera::clientexit {
namespace {

// The output takes half the text's length, two digits to a byte. A failed decode is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
std::vector<std::byte> Unhex(std::string_view hex) {
  std::vector<uint8_t> b(hex.size() / 2);
  EXPECT_TRUE(core::HexDecode(hex, b)) << hex;
  std::vector<std::byte> out;
  for (uint8_t x : b) out.push_back(std::byte{x});
  return out;
}

std::string Hex(std::span<const std::byte> b) {
  return core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

TEST(SocksWire, UDPDatagramsParseAndRoundTrip) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;  // empty: parses
    const char* key;
    const char* payload;
  };
  const Case cases[] = {
      {"ipv4", "00000001c000020100357175657279", "", "1/192.0.2.1/53", "7175657279"},
      {"name", "000000030b6578616d706c652e636f6d01bb", "", "3/example.com/443", ""},
      {"ipv6", "0000000420010db80000000000000000000000010035ff", "", "4/2001:db8::1/53", "ff"},
      {"mapped ipv6 prints as ipv4", "0000000400000000000000000000ffff7f0000010035", "", "4/127.0.0.1/53", ""},
      {"fragment", "00000101c00002010035", "client exit: invalid or fragmented SOCKS UDP datagram", "", ""},
      {"reserved", "01000001c00002010035", "client exit: invalid or fragmented SOCKS UDP datagram", "", ""},
      {"short header", "000000", "client exit: invalid or fragmented SOCKS UDP datagram", "", ""},
      {"port zero", "00000001c00002010000", "client exit: zero UDP destination port", "", ""},
      {"empty name", "00000003000035", "client exit: invalid SOCKS domain", "", ""},
      {"type 2", "00000002c00002010035", "client exit: unsupported SOCKS address", "", ""},
      {"short address", "00000001c000", "unexpected EOF", "", ""},
  };
  for (const auto& c : cases) {
    // The datagram needs a name that lives through the loop body, because the parsed payload is a
    // span into it.
    const auto in = Unhex(c.hex);
    auto d = ParseUDPDatagram(in);
    if (*c.error) {
      ASSERT_FALSE(d.has_value()) << c.name;
      EXPECT_EQ(d.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->dst.Key(), c.key) << c.name;
    EXPECT_EQ(Hex(d->payload), c.payload) << c.name;
    // What the server sends back names the destination the same way.
    std::vector<std::byte> back;
    AppendUDPDatagram(back, d->dst, d->payload);
    if (std::string_view(c.name) != "mapped ipv6 prints as ipv4") {
      EXPECT_EQ(Hex(back), c.hex) << c.name;
    }
  }
}

TEST(SocksWire, RepliesAndAddresses) {
  EXPECT_EQ(Hex(EncodeReply(5)), "05050001000000000000");
  auto v4 = net::AddrPort::Parse("127.0.0.1:40000");
  ASSERT_TRUE(v4.has_value());
  // 05 is the version, then code 00, reserved 00, type 01, the address 7f000001 and port 9c40,
  // which is 40000 with the high byte first.
  EXPECT_EQ(Hex(EncodeReply(0, *v4)), "050000017f0000019c40");
  auto v6 = net::AddrPort::Parse("[::1]:53");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(Hex(EncodeReply(0, *v6)),
            "0500000400000000000000000000000000000001"
            "0035");
  EXPECT_EQ((Destination{kAtypIPv6, "2001:db8::1", 443}).Address(), "[2001:db8::1]:443");
  EXPECT_EQ((Destination{kAtypDomain, "example.com", 80}).Address(), "example.com:80");
  // FNV-1a 64 of "a".
  EXPECT_EQ(DestFingerprint("a"), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace zanthera::clientexit
