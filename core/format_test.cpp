/*
 * Pins down the exact texts that the formatting helpers produce and the inputs that the parsers
 * refuse. Most tests are tables whose loop puts the input or expected text into SCOPED_TRACE, so a
 * failure names its row. Durations are checked in both directions, because FormatDuration's output
 * has to be readable by ParseDuration.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

using namespace std::chrono_literals;

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"diag", "\"diag\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("\0\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"日本", "\"日本\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Format, List) {
  EXPECT_EQ(FormatList(std::vector<int>{812, 955}), "[812 955]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
}

TEST(Format, DurationRoundTrip) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"},     {250ms, "250ms"},  {1500ms, "1.5s"},
      {90s, "1m30s"}, {1h, "1h0m0s"},    {3h + 2min + 1s + 500ms, "3h2m1.5s"},
      {1us, "1µs"},   {1500ns, "1.5µs"}, {999ns, "999ns"},
      {-3s, "-3s"},   {30s, "30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto parsed = ParseDuration(c.text);
    // Stops the test here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(*parsed, c.d);
  }
}

TEST(Format, ParseDurationForms) {
  EXPECT_EQ(ParseDuration("0").value(), 0s);
  EXPECT_EQ(ParseDuration("1.5h").value(), 90min);
  EXPECT_EQ(ParseDuration(".5s").value(), 500ms);
  EXPECT_EQ(ParseDuration("2us").value(), 2us);
  EXPECT_EQ(ParseDuration("+5m").value(), 5min);
  // Each row stops at a different point: "s" does not begin with a number, ".s" has a point
  // without digits, "1" ends before a unit, and 9999999999999 hours is far above the 2562047 that
  // fit in int64_t nanoseconds.
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.in);
    auto r = ParseDuration(b.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

}  // namespace
}  // namespace zanthera::core

namespace zanthera::core {
namespace {

TEST(Format, ASCIICase) {
  EXPECT_EQ(ToLowerASCII("LocalHost-9918 É"), "localhost-9918 É");
  EXPECT_EQ(ToUpperASCII("abcde-12345 é"), "ABCDE-12345 é");
  EXPECT_EQ(ToLowerASCII(""), "");
  // Every byte: only A-Z change, whatever the process's locale would say
  // of the bytes above 0x7f (a Latin-1 "\xc0" stays as it is).
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ToLowerASCII(c), want) << b;
    // The view has an explicit length of 1, so b = 0 is tested as a byte and not taken as the end
    // of a string.
    EXPECT_EQ(ToLowerASCII(std::string_view(&c, 1)), std::string(1, want)) << b;
  }
}

// The one trimming of the tree: ASCII blank, tab, CR, LF, VT and FF at both
// ends, nothing inside, nothing else (a no-break space is text).
TEST(Format, TrimSpace) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\r\nvalue\r\n", "value"},
      {"\tkey=value\t", "key=value"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    // PrintToString shows tabs, line breaks and zero bytes as escapes, which keeps the trace of
    // these inputs legible.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// A value from the network inside a log line can neither end it nor
// forge the next one.
TEST(Format, EscapeControlBytes) {
  struct Case {
    std::string in, want;
  };
  // The last row holds a literal backslash followed by x0a. It passes through unchanged, because a
  // backslash is not a control byte, and neither are the two bytes of the accented letter.
  const Case cases[] = {
      {"to x.test\nlevel=error forged", "to x.test\\x0alevel=error forged"},
      {"cr\rlf", "cr\\x0dlf"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"caf\xc3\xa9 \\x0a stays", "caf\xc3\xa9 \\x0a stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControlBytes(c.in), c.want);
  }
}

// std::from_chars neither skips blanks nor takes a '+'. "0x10" parses as 0 and fails on the bytes
// left over, and 2147483648 is one more than INT32_MAX.
TEST(Format, ParseDecimalTakesTheWholeText) {
  EXPECT_EQ(ParseDecimal<int32_t>("812"), 812);
  EXPECT_EQ(ParseDecimal<int32_t>("-3"), -3);
  EXPECT_EQ(ParseDecimal<int32_t>("2147483647"), INT32_MAX);
  for (const char* bad : {"", " 1", "1 ", "+1", "1x", "0x10", "2147483648"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDecimal<int32_t>(bad).has_value());
  }
  // from_chars accepts a minus sign for signed types only, so this is refused and does not wrap to
  // a large value.
  EXPECT_FALSE(ParseDecimal<uint32_t>("-1").has_value());
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967295"), UINT32_MAX);
}

}  // namespace
}  // namespace zanthera::core
