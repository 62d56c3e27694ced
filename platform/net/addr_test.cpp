#include "platform/net/addr.h"

#include <gtest/gtest.h>

namespace zanthera::net {
namespace {

TEST(AddrPort, ParseAndPrint) {
  struct Case {
    const char* text;
    std::string printed;  // empty: refused, with `error`
    std::string error;
  };
  const Case cases[] = {
      {"1.2.3.4:53", "1.2.3.4:53", ""},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", ""},
      {"[fe80::1%eth0]:51820", "[fe80::1%eth0]:51820", ""},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", ""},  // kept as written
      {"0.0.0.0:0", "0.0.0.0:0", ""},
      {"example.com:53", "", "address example.com:53: not an IP address"},
      {"1.2.3.4", "", "address 1.2.3.4: missing port in address"},
      {"2001:db8::1:53", "", "address 2001:db8::1:53: too many colons in address"},
      {"1.2.3.4:65536", "", "address 1.2.3.4:65536: invalid port"},
      {"[::1]53", "", "address [::1]53: unexpected text after ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = AddrPort::Parse(c.text);
    if (c.printed.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->String(), c.printed);
    EXPECT_TRUE(a->IsValid());
  }
  EXPECT_EQ(AddrPort{}.String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort{}.IsValid());
}

}  // namespace
}  // namespace zanthera::net
