/*
 * Pins down how address text is parsed, split and printed, with tables whose rows give an input
 * and either its expected parts or the exact error message. The first test covers AddrPort, which
 * accepts IP literals but no names. The second runs SplitHostPortText and SplitHostPort on the
 * same input: both must find the same host, and they differ in whether the port has to be a
 * number. Messages are compared whole, so rewording one means changing the rows here.
 */
#include "platform/net/addr.h"

#include <fmt/format.h>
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
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the trace names the
    // row that stopped it.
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

// The one splitter of "host:port" for every caller: the dialers and
// listeners (numeric port), the UDP echo probe (a service name as port) and
// path ranking (the host of a candidate, whatever its port).
TEST(SplitHostPort, Rules) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused with `error`
    const char* port;
    int numeric;  // the numeric port; -1 when SplitHostPort refuses it as "invalid port"
    const char* error;
  };
  const Case cases[] = {
      {"1.2.3.4:53", "1.2.3.4", "53", 53, ""},
      {"example.com:443", "example.com", "443", 443, ""},
      {"[2001:db8::1]:443", "2001:db8::1", "443", 443, ""},
      {"[fe80::1%eth0]:51820", "fe80::1%eth0", "51820", 51820, ""},
      {":0", "", "0", 0, ""},
      {"[::]:0", "::", "0", 0, ""},
      {"host:domain", "host", "domain", -1, ""},  // a service name is text, not a number
      {"host:", "host", "", -1, ""},
      {"h:65535", "h", "65535", 65535, ""},
      {"h:65536", "h", "65536", -1, ""},
      {"h:+1", "h", "+1", -1, ""},
      {"host", nullptr, nullptr, 0, "address host: missing port in address"},
      {"[::1]", nullptr, nullptr, 0, "address [::1]: missing port in address"},
      {"2001:db8::1:53", nullptr, nullptr, 0, "address 2001:db8::1:53: too many colons in address"},
      {"[::1]:53:1", nullptr, nullptr, 0, "address [::1]:53:1: too many colons in address"},
      {"[::1:53", nullptr, nullptr, 0, "address [::1:53: missing ']' in address"},
      {"[::1]53", nullptr, nullptr, 0, "address [::1]53: unexpected text after ']'"},
      {"[a[b]:1", nullptr, nullptr, 0, "address [a[b]:1: unexpected '[' in address"},
      {"a[b:1", nullptr, nullptr, 0, "address a[b:1: unexpected '[' in address"},
      {"a]:1", nullptr, nullptr, 0, "address a]:1: unexpected ']' in address"},
      {"h:1]", nullptr, nullptr, 0, "address h:1]: unexpected ']' in address"},
      {"[::1]:1]", nullptr, nullptr, 0, "address [::1]:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = SplitHostPortText(c.text);
    auto numeric = SplitHostPort(c.text);
    // A null host means that both functions must refuse the text with the same message, so a
    // bracket or colon error is not reported as "invalid port".
    if (c.host == nullptr) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().Message(), c.error);
      ASSERT_FALSE(numeric.has_value());
      EXPECT_EQ(numeric.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(text->first, c.host);
    EXPECT_EQ(text->second, c.port);
    // The text split succeeded and the number alone is refused: "host:" has an empty port, "h:+1"
    // a sign, and "h:65536" is past 65535. The text form still returns "65536" as written.
    if (c.numeric < 0) {
      ASSERT_FALSE(numeric.has_value());
      EXPECT_EQ(numeric.error().Message(), fmt::format("address {}: invalid port", c.text));
      continue;
    }
    ASSERT_TRUE(numeric.has_value()) << numeric.error().Message();
    EXPECT_EQ(numeric->first, c.host);
    EXPECT_EQ(numeric->second, c.numeric);
  }
}

}  // namespace
}  // namespace zanthera::net
