/*
 * Checks both directions of the hex conversion, including the rule that the text must have exactly
 * two digits for each output byte.
 */
#include "core/hex.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

TEST(Hex, EncodeLowerCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0x10, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000f10abff");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(Hex, DecodeExactLengthEitherCase) {
  struct Case {
    const char* text;
    bool ok;
    std::array<uint8_t, 3> want;
  } cases[] = {
      {"00abFF", true, {0x00, 0xab, 0xff}},
      {"7f8090", true, {0x7f, 0x80, 0x90}},
      {"00abf", false, {}},    // short
      {"00abff0", false, {}},  // long
      {"00abgf", false, {}},
      {"00 bff", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 3> out{};
    ASSERT_EQ(HexDecode(c.text, out), c.ok);
    // On failure the contents of `out` are unspecified, so only successful rows compare them.
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
  // Empty text fails above for a three-byte output but succeeds here, where zero digits are
  // exactly enough.
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(HexDecode("", none));
}

}  // namespace
}  // namespace zanthera::core
