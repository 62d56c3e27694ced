/*
 * Checks in one pass that lookup, replacement and removal ignore letter case, that repeated names
 * keep their order, and that a missing name reads as empty.
 */
#include "foundations/http/headers.h"

#include <gtest/gtest.h>

namespace zanthera::http {
namespace {

TEST(Headers, CaseInsensitiveLookupKeepsSpelling) {
  Headers h;
  h.Add("X-Thing", "a");
  h.Add("x-thing", "b");
  h.Add("Other", "c");
  EXPECT_EQ(h.Get("X-THING"), "a");
  EXPECT_EQ(h.Values("x-Thing"), (std::vector<std::string>{"a", "b"}));
  h.Set("X-THING", "z");
  EXPECT_EQ(h.Values("x-thing"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(h.Fields().back().first, "X-THING");
  h.Del("other");
  EXPECT_FALSE(h.Has("Other"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace zanthera::http
