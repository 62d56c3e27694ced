#pragma once
// Helpers shared by this package's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zanthera::platform::wireguard::testutil {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

template <class C>
std::string ToHex(const C& c) {
  return ToHex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

}  // namespace zanthera::platform::wireguard::testutil
