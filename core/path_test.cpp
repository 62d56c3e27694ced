/*
 * Runs SplitPath, and through it CleanPath, over a table of inputs, then checks CleanPath alone on
 * the empty path and on ".." above the root.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

TEST(Path, CleanAndSplit) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"session.json", ".", "session.json"},
      {"/a//b/./c.json", "/a/b", "c.json"},
      {"/a/b/../c.json", "/a", "c.json"},
      {"/x.json", "/", "x.json"},
      {"a/b/", "a", "b"},
      {"../x", "..", "x"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, which otherwise shows only the mismatched parts.
    SCOPED_TRACE(c.in);
    auto [dir, base] = SplitPath(c.in);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(base, c.base);
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/../a"), "/a");
}

}  // namespace
}  // namespace zanthera::core
