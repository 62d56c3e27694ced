/*
 * Checks how a flag turns command-line text into a typed value and how a set finds its flags. Each
 * test builds its own FlagSet, keeps the reference or pointer that declaring or looking up a flag
 * returns, and reads the results back through the flag. The set owns its flags, so those
 * references hold only while the set is alive.
 */
#include "platform/cmdline/flags.h"

#include <gtest/gtest.h>

namespace zanthera::cmdline {
namespace {

using namespace std::chrono_literals;

TEST(Flag, SetParsesEachType) {
  struct Case {
    FlagType type;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The integer rows sit on both sides of a limit: 65535 fits a uint16 and 65536 does not, and
  // 4294967295 and 4294967296 do the same for uint32. Malformed text and a number that does not
  // fit have different errors, and "-1" for an unsigned type counts as the second.
  const Case cases[] = {
      {FlagType::Bool, "true", ""},
      {FlagType::Bool, "F", ""},
      {FlagType::Bool, "yes", "not a boolean (true or false)"},
      {FlagType::Int64, "-42", ""},
      {FlagType::Int64, "4x", "not a whole number"},
      {FlagType::Int64, "99999999999999999999", "value out of range"},
      {FlagType::Uint16, "65535", ""},
      {FlagType::Uint16, "65536", "value out of range"},
      {FlagType::Uint16, "-1", "value out of range"},
      {FlagType::Uint64, "18446744073709551615", ""},
      {FlagType::Uint64, "", "not a whole number"},
      {FlagType::Duration, "1m30s", ""},
      {FlagType::Duration, "10", "time: missing unit in duration \"10\""},
      {FlagType::String, "", ""},
      {FlagType::StringList, "a,b", ""},
      {FlagType::Uint32, "4294967295", ""},
      {FlagType::Uint32, "4294967296", "value out of range"},
      {FlagType::Uint32, "-1", "value out of range"},
      {FlagType::Uint32, "8O", "not a whole number"},
      {FlagType::StringArray, "a=b,c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh set for each row lets every flag be named "x" and start with Changed false, which
    // the refused rows rely on.
    FlagSet set;
    Flag* f = nullptr;
    switch (c.type) {
      case FlagType::Bool:
        f = &set.Bool("x", false, "");
        break;
      case FlagType::String:
        f = &set.String("x", "d", "");
        break;
      case FlagType::Int64:
        f = &set.Int64("x", 0, "");
        break;
      case FlagType::Uint16:
        f = &set.Uint16("x", 0, "");
        break;
      case FlagType::Uint64:
        f = &set.Uint64("x", 0, "");
        break;
      case FlagType::Duration:
        f = &set.Duration("x", 0s, "");
        break;
      case FlagType::StringList:
        f = &set.StringList("x", {}, "");
        break;
      case FlagType::Uint32:
        f = &set.Uint32("x", 0, "");
        break;
      case FlagType::StringArray:
        f = &set.StringArray("x", {}, "");
        break;
    }
    auto r = f->Set(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(f->Changed());
    } else {
      // ASSERT leaves the test here, because the next line reads error(), which only a failed
      // result has.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      // Refused text must not count as given on the command line.
      EXPECT_FALSE(f->Changed());
    }
  }
}

TEST(Flag, ValuesAfterSet) {
  FlagSet set;
  auto& d = set.Duration("wait", 5s, "");
  auto& n = set.Uint16("port", 9918, "");
  auto& l = set.StringList("dns", {"1.1.1.1"}, "");
  EXPECT_EQ(d.DurationValue(), 5s);
  EXPECT_EQ(d.DefaultText(), "5s");
  EXPECT_EQ(n.DefaultText(), "9918");
  EXPECT_EQ(l.DefaultText(), "[1.1.1.1]");
  ASSERT_TRUE(d.Set("250ms"));
  ASSERT_TRUE(n.Set("7890"));
  // The first occurrence replaces the default; later ones add to it.
  ASSERT_TRUE(l.Set("a,b"));
  ASSERT_TRUE(l.Set("c"));
  EXPECT_EQ(d.DurationValue(), 250ms);
  EXPECT_EQ(n.Uint16Value(), 7890);
  EXPECT_EQ(l.StringListValue(), (std::vector<std::string>{"a", "b", "c"}));
}

// Each occurrence of an array is one item, commas and empty values included.
TEST(Flag, ArrayTakesEachOccurrenceWhole) {
  FlagSet set;
  auto& a = set.StringArray("env", {"DEFAULT=1"}, "");
  auto& n = set.Uint32("port", 0, "");
  EXPECT_EQ(a.DefaultText(), "[DEFAULT=1]");
  EXPECT_EQ(TypeWord(a.Type()), "stringArray");
  EXPECT_EQ(TypeWord(n.Type()), "uint32");
  ASSERT_TRUE(a.Set("A=x,y"));
  // An empty occurrence still adds an item, so the three calls give three items and DEFAULT=1 is
  // gone.
  ASSERT_TRUE(a.Set(""));
  ASSERT_TRUE(a.Set("B=c=d"));
  // One more than a uint16 can hold, so a value narrowed on the way would show up as 0.
  ASSERT_TRUE(n.Set("65536"));
  EXPECT_EQ(a.StringListValue(), (std::vector<std::string>{"A=x,y", "", "B=c=d"}));
  EXPECT_EQ(n.Uint32Value(), 65536u);
}

TEST(FlagSet, LookupByNameAndShorthand) {
  FlagSet set;
  set.Bool("force", false, "").Short('f');
  set.String("state", "", "");
  // Checked first because the next comparison would also pass if both lookups returned null.
  ASSERT_NE(set.Lookup("force"), nullptr);
  EXPECT_EQ(set.LookupShort('f'), set.Lookup("force"));
  // "state" was declared without Short, so its first letter must not work as a shorthand.
  EXPECT_EQ(set.LookupShort('s'), nullptr);
  EXPECT_EQ(set.Lookup("nosuch"), nullptr);
  EXPECT_EQ(set.All().size(), 2u);
}

TEST(Flag, DeprecatedIsHidden) {
  FlagSet set;
  // Hide is not called: the notice alone makes the flag hidden.
  auto& f = set.String("invite", "", "").Deprecate("register at https://example.test");
  EXPECT_TRUE(f.Hidden());
  EXPECT_EQ(f.Deprecated(), "register at https://example.test");
}

}  // namespace
}  // namespace zanthera::cmdline
