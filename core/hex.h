#pragma once
// Hexadecimal text of bytes: lower-case when written (one spelling for keys,
// digests and random names), either case when read.
//
//   HexEncode(key);                  // "8520f009…"
//   std::array<uint8_t, 32> key;
//   if (!HexDecode(text, key)) return Fail("invalid hex key");

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zanthera::core {

std::string HexEncode(std::span<const uint8_t> bytes);

// Fills all of `out` from exactly 2 * out.size() hex digits; false (with
// `out` unspecified) for any other text.
bool HexDecode(std::string_view text, std::span<uint8_t> out);

}  // namespace zanthera::core
