/*
 * Table-driven tests for the base64, UTF-8 and number formatting functions. Each loop puts its
 * case into a SCOPED_TRACE so that a failure names the input, and most cases sit on a boundary
 * where the code takes another branch.
 */
#include "packages/protojson/text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zanthera::protojson {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string data, text;
  };
  // Lengths 0 to 6 cover each remainder modulo 3 and so each padding form. The bytes FB FF BF
  // split into the values 62, 63, 62, 63 and reach the last two letters of the alphabet.
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.data), c.text);
    auto back = Base64Decode(c.text);
    // ASSERT ends the test here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.data);
  }
}

TEST(Base64, DecodeAcceptsUrlSafeAndUnpaddedAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"-_-_", std::string("\xfb\xff\xbf", 3)},
      {"Zm8", "fo"},
      {"Zg", "f"},
      {"Zm9vYg", "foob"},
      {"Z", std::nullopt},       // one character over
      {"Zm9vY", std::nullopt},   // likewise
      {"Zm=v", std::nullopt},    // padding inside
      {"Zg===", std::nullopt},   // too much padding
      {"Zm9v!", std::nullopt},   // stray character
      {"Zm 9v", std::nullopt},   // blanks are not base64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.want);
  }
}

TEST(ValidUTF8, AcceptsWellFormedAndRefusesMalformed) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain <ascii> & more", true},
      {"\xc3\xa9", true},              // é
      {"\xe2\x86\x92", true},          // →
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xff", false},
      {"\xc3", false},                 // cut short
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong, three bytes
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"a\x80z", false},               // stray continuation byte
  };
  for (const auto& c : cases) {
    // PrintToString escapes the malformed bytes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(ValidUTF8(c.text), c.valid);
  }
}

TEST(FormatDouble, ShortestRoundTripWithExponentOutsideTheDecimalRange) {
  struct Case {
    double v;
    const char* text;
  };
  // 1e-6 and 1e21 are the edges: the first is still decimal, the second already has an exponent.
  // Negative zero keeps its sign, and the smallest denormal needs only one digit to read back.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345678901234567e300, "1.2345678901234567e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDouble(c.v), c.text);
  }
}

TEST(FormatFloat, UsesTheShortestFloatSpelling) {
  // Widened to double, 0.1f would print as 0.10000000149011612, so this shows that the float
  // overload formats at float precision.
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  // The largest finite float.
  EXPECT_EQ(FormatFloat(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(FormatFloat(16777216.0f), "16777216");
  EXPECT_EQ(FormatFloat(1e-7f), "1e-7");
}

}  // namespace
}  // namespace zanthera::protojson
