/*
 * Runs the base64 and UTF-8 helpers over tables of input and expected output, tracing the input so
 * that a failure names its case. The decoders report refusal as an empty optional, which stays
 * distinct from a successful empty string. Repaired and shortened texts also go back through
 * ValidUTF8, to check that no character was left broken.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/utf8.h"

namespace zanthera::core {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string data, text;
  };
  // The lengths cover each remainder by three, and so two, one and no padding signs. The last
  // three bytes split into the six-bit values 62, 63, 62 and 63, which use both symbols of the
  // alphabet.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.data), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.data);
  }
}

TEST(Base64, DecodeAcceptsUrlSafeAndUnpaddedAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // One leftover character carries six bits, too few for a byte, so a length of 4n + 1 is refused;
  // two or three leftovers decode even without padding.
  const Case cases[] = {
      {"-_-_", std::string("\xfb\xff\xbf", 3)},
      {"Zm8", "fo"},
      {"Zg", "f"},
      {"Zm9vYg", "foob"},
      {"Z", std::nullopt},      // one character over
      {"Zm9vY", std::nullopt},  // likewise
      {"Zm=v", std::nullopt},   // padding inside
      {"Zg===", std::nullopt},  // too much padding
      {"Zm9v!", std::nullopt},  // stray character
      {"Zm 9v", std::nullopt},  // blanks are not base64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.want);
  }
}

TEST(Base64, StrictDecodeAcceptsOnlyTheCanonicalStandardForm) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // In Zh== the h is 33, or 100001: its first two bits finish the byte of "f" and the last four,
  // 0001, are left over. With g, 100000, they are zero, and only that spelling is accepted.
  const Case cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zg", std::nullopt},          // padding left out
      {"Zm8", std::nullopt},         // likewise
      {"-_-_", std::nullopt},        // URL-safe alphabet
      {"Zh==", std::nullopt},        // unused bits set: another text for "f"
      {"Zm9=", std::nullopt},        // likewise for "fo"
      {"Zg=\n", std::nullopt},       // line break
      {"Zm9v\nYmFy", std::nullopt},  // line break inside
      {"====", std::nullopt},
      {"Z===", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64DecodeStrict(c.text), c.want);
  }
}

TEST(ValidUTF8, AcceptsWellFormedAndRefusesMalformed) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The bytes f4 8f bf bf are the highest value accepted and f4 90 80 80 the next one up, so the
  // pair pins the limit.
  const Case cases[] = {
      {"", true},
      {"plain <ascii> & more", true},
      {"\xc3\xa9", true},          // é
      {"\xe2\x86\x92", true},      // →
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80z", false},            // stray continuation byte
  };
  for (const auto& c : cases) {
    // Escapes malformed bytes so that the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(ValidUTF8(c.text), c.valid);
  }
}

TEST(ToValidUTF8, ReplacesEachBadByteAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  // A surrogate gives three marks because each of its bytes is replaced separately. After c3 the
  // parenthesis is kept, since only the lead byte is bad.
  const Case cases[] = {
      {"", ""},
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff", fffd},
      {"a\x80z", "a" + fffd + "z"},
      {"\xc3", fffd},                        // cut short at the end
      {"\xed\xa0\x80", fffd + fffd + fffd},  // a surrogate: three bad bytes
      {"\xc3(", fffd + "("},                 // a lead byte without its continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(ToValidUTF8(c.text), c.want);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.text)));
  }
}

TEST(ShortenToWidth, CutsBetweenCharactersByColumns) {
  auto rep = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string ue = "\xc3\xbc";       // ü: two bytes, one column
  const std::string zh = "\xe4\xb8\xad";   // 中: three bytes, two columns
  const std::string accent = "e\xcc\x81";  // e and a combining acute: one column
  struct Case {
    std::string text;
    std::string want;
    size_t width;  // DisplayWidth(text)
  } cases[] = {
      {"short.example", "short.example", 13},
      {rep("a", 40), rep("a", 40), 40},
      {rep("a", 41), rep("a", 27) + "…" + rep("a", 12), 41},
      {rep(ue, 41), rep(ue, 27) + "…" + rep(ue, 12), 41},
      {rep(zh, 20), rep(zh, 20), 40},
      {rep(zh, 30), rep(zh, 13) + "…" + rep(zh, 6), 60},
      {"a" + rep(zh, 25), "a" + rep(zh, 13) + "…" + rep(zh, 6), 51},
      {rep(accent, 45), rep(accent, 27) + "…" + rep(accent, 12), 45},
      {rep("a", 30) + rep(zh, 10) + ".example", rep("a", 27) + "…" + zh + zh + ".example", 58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
    // Of 40 columns the end gets 12 and the ellipsis 1, leaving 27 for the start. With thirty wide
    // characters, 13 fit the start with one column unused and 6 fill the end, 39 in all, which is
    // why the width check below is an upper bound.
    const std::string got = ShortenToWidth(c.text, 40, 12);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(ValidUTF8(got));
    EXPECT_LE(DisplayWidth(got), 40u);
  }
  EXPECT_EQ(RuneWidth(U'a'), 1);
  EXPECT_EQ(RuneWidth(U'\u4e2d'), 2);
  EXPECT_EQ(RuneWidth(U'\uac00'), 2);
  EXPECT_EQ(RuneWidth(U'\u0301'), 0);
  // Bytes that are not valid UTF-8 count one column each.
  EXPECT_EQ(DisplayWidth("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace zanthera::core
