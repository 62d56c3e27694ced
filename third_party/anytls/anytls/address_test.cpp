#include "third_party/anytls/anytls/address.h"

#include <gtest/gtest.h>

namespace zanthera::anytls {
namespace {

std::string Hex(const std::vector<std::byte>& b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += k[std::to_integer<int>(x) >> 4];
    s += k[std::to_integer<int>(x) & 15];
  }
  return s;
}

TEST(AddrPort, Encodes) {
  struct Case {
    Destination d;
    std::string hex;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {{"192.0.2.7", 443}, "01c000020701bb", true},
      {{"2001:db8::1", 80}, "0420010db80000000000000000000000010050", true},
      {{"sp.invalid", 1}, "030a73702e696e76616c69640001", true},
      {{std::string(255, 'a'), 1}, "", true},
      {{std::string(256, 'a'), 1}, "fqdn too long", false},
      {{"", 1}, "unsupported address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.Host.substr(0, 20));
    auto r = EncodeAddrPort(c.d);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) EXPECT_EQ(r.error().Message(), c.hex);
    else if (!c.hex.empty()) EXPECT_EQ(Hex(*r), c.hex);
    else EXPECT_EQ(r->size(), 1 + 1 + 255 + 2u);
  }
}

}  // namespace
}  // namespace zanthera::anytls
