#pragma once
// Helpers shared by this package's tests.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.h"

namespace zanthera::platform::wireguard::testutil {

// The bytes of a hex literal; a malformed literal is a fault of the test
// itself and stops it.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out(s.size() / 2);
  if (s.size() % 2 != 0 || !core::HexDecode(s, out)) {
    std::fprintf(stderr, "malformed hex literal in a test: %.*s\n", static_cast<int>(s.size()), s.data());
    std::abort();
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) { return core::HexEncode(std::span<const uint8_t>(p, n)); }

template <class C>
std::string ToHex(const C& c) {
  return ToHex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

}  // namespace zanthera::platform::wireguard::testutil
