/*
 * Exercises IPAddr and IPPrefix from text to answer: strings go through Parse, and the values that
 * come back are checked for printing, address class, masking and containment. Table rows run under
 * SCOPED_TRACE, so a failure names its input. The last test builds addresses from raw bytes
 * instead and compares Contains with a slow reference.
 */
#include "core/ip.h"

#include <random>

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

TEST(IPAddr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // null: parse fails
    int bits;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", 32},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"2001:0db8:0000::1", "2001:db8::1", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"01.2.3.4", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"1.2.3.4%eth0", nullptr, 0},
      {"fe80::1%", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = IPAddr::Parse(c.in);
    // A null `out` marks text that must be refused, such as an IPv4 address with a zone; there is
    // then no value to inspect.
    if (!c.out) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->BitLen(), c.bits);
  }
}

TEST(IPAddr, MappedFormsStayDistinctUntilUnmapped) {
  auto mapped = IPAddr::Parse("::ffff:10.0.0.1").value();
  auto plain = IPAddr::Parse("10.0.0.1").value();
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(mapped, plain);
  EXPECT_EQ(mapped.Unmap(), plain);
  // The mapped address is 128 bits long and the prefix's 32, so it lies outside even though its
  // last four bytes are 10.0.0.1.
  EXPECT_FALSE(IPPrefix::Parse("10.0.0.0/8")->Contains(mapped));
  EXPECT_TRUE(IPPrefix::Parse("10.0.0.0/8")->Contains(mapped.Unmap()));
}

TEST(IPAddr, Classes) {
  struct Case {
    const char* in;
    bool priv, global, loopback, link_local;
  } cases[] = {
      {"10.2.3.4", true, true, false, false},     {"172.31.0.1", true, true, false, false},
      {"172.32.0.1", false, true, false, false},  {"192.168.1.1", true, true, false, false},
      {"8.8.8.8", false, true, false, false},     {"127.0.0.1", false, false, true, false},
      {"169.254.1.1", false, false, false, true}, {"255.255.255.255", false, false, false, false},
      {"fd00::1", true, true, false, false},      {"fe80::1", false, false, false, true},
      {"::1", false, false, true, false},         {"2001:db8::1", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = IPAddr::Parse(c.in).value();
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
  }
}

TEST(IPPrefix, HostBitsKeptUntilMasked) {
  auto p = IPPrefix::Parse("10.1.2.3/8").value();
  EXPECT_EQ(p.String(), "10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(IPPrefix::Parse("2001:db8::1/32")->Masked().String(), "2001:db8::/32");
  EXPECT_EQ(IPPrefix::Parse("10.9.9.9/0")->Masked().String(), "0.0.0.0/0");
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/08", "fe80::1%eth0/64", "::/129", "10.0.0.0/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IPPrefix::Parse(bad).has_value());
  }
}

// Contains checked against a bit-by-bit reference on random input.
TEST(IPPrefix, ContainsMatchesReference) {
  std::mt19937 rng(7);
  // Bit 0 is the top bit of byte 0: i = 9 reads byte 1 shifted right by 6.
  auto bit = [](const std::array<uint8_t, 16>& b, int i) { return (b[i / 8] >> (7 - i % 8)) & 1; };
  for (int n = 0; n < 2000; ++n) {
    bool v4 = n % 2;
    uint8_t pb[16], ab[16];
    for (int i = 0; i < 16; ++i) {
      pb[i] = static_cast<uint8_t>(rng());
      // About three bytes in four repeat the prefix's address. With independent bytes, long
      // prefixes would hardly ever match and the true result would go nearly untested.
      ab[i] = (rng() % 4) ? pb[i] : static_cast<uint8_t>(rng());
    }
    IPAddr pa = v4 ? IPAddr::FromBytes4(pb) : IPAddr::FromBytes16(pb);
    IPAddr aa = v4 ? IPAddr::FromBytes4(ab) : IPAddr::FromBytes16(ab);
    // The + 1 lets the full length come up as well as 0.
    int bits = static_cast<int>(rng() % (pa.BitLen() + 1));
    IPPrefix p(pa, bits);
    bool want = true;
    // As16 puts an IPv4 address in the last four bytes, so its first bit is number 96.
    int off = v4 ? 96 : 0;
    for (int i = 0; i < bits; ++i) {
      if (bit(pa.As16(), off + i) != bit(aa.As16(), off + i)) want = false;
    }
    ASSERT_EQ(p.Contains(aa), want) << p.String() << " " << aa.String();
  }
}

}  // namespace
}  // namespace zanthera::core
