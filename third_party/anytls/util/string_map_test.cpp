/*
 * Pins down the settings text in both directions: a table of inputs for the parser, then the exact
 * output of the writer and a round trip through both.
 */
#include "third_party/anytls/util/string_map.h"

#include <gtest/gtest.h>

namespace zanthera::anytls::util {
namespace {

TEST(StringMap, ParsesLines) {
  struct Case {
    const char* name;
    std::string text;
    StringMap want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one", "v=2", {{"v", "2"}}},
      {"value keeps later equals", "a=b=c", {{"a", "b=c"}}},
      {"line without equals ignored", "junk\nv=2", {{"v", "2"}}},
      {"later duplicate wins", "v=1\nv=2", {{"v", "2"}}},
      {"empty key and value", "=\nk=", {{"", ""}, {"k", ""}}},
      {"trailing line feed", "a=1\n", {{"a", "1"}}},
  };
  // The trace names the failing row, since all rows share one expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringMapFromBytes(c.text), c.want);
  }
}

TEST(StringMap, WritesLinesWithoutTrailingLineFeed) {
  // Listed out of order on purpose of the check: the map sorts its keys, so "client" is written
  // first and "v" last.
  StringMap m{{"v", "2"}, {"client", "zanthera/1"}, {"padding-md5", "ab"}};
  EXPECT_EQ(ToBytes(m), "client=zanthera/1\npadding-md5=ab\nv=2");
  EXPECT_EQ(StringMapFromBytes(ToBytes(m)), m);
  EXPECT_EQ(Get(m, "v"), "2");
  EXPECT_EQ(Get(m, "missing"), "");
}

}  // namespace
}  // namespace zanthera::anytls::util
