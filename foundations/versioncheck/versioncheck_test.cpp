/*
 * Checks the lenient and the strict order by tables and by a chain of versions. Comparisons run
 * with the arguments both ways round, so an order that isn't antisymmetric fails even where the
 * listed direction is right. The suffixes rc10 and rc9 meet in both tables with opposite results,
 * which pins down where the two orders part.
 */
#include "foundations/versioncheck/versioncheck.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zanthera::versioncheck {
namespace {

// The pattern is looser than the strict form: an empty identifier in "1.2.3-rc..1" and leading
// zeros pass, while a bare "-" or "+" at the end fails because its group needs at least one
// character.
TEST(Version, Valid) {
  struct Case {
    const char* in;
    bool valid;
  } cases[] = {
      {"  v1.2.3\t", true},       {"1.2", false},     {"1.2.3-", false},
      {"1.2.3-rc..1", true},      {"01.002.3", true}, {"V1.2.3", false},
      {"0.2.176+50697214", true}, {"1.2.3+", false},  {"1.2.3-rc.1+b.7", true},
      {"1.2.3.4", false},         {"", false},        {"1.2.x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Valid(c.in), c.valid);
  }
}

TEST(Version, CompareTable) {
  // Too large for int64, so major stays 0 and the row expects a tie with 0.0.0.
  const std::string twenty_nines = std::string(20, '9') + ".0.0";
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"0.2.176+50697214", "0.2.176", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3-rc.10", "1.2.3-rc.9", 1},
      {"1.2.3-rc10", "1.2.3-rc9", 1},
      {"1.2.3-1", "1.2.3-alpha", -1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"1.2.3-rc1", "1.2.3-rcx", -1},
      {"1.2.3-00", "1.2.3-0", 0},
      {"1.2", "1.2.0", 0},
      {"1.2.x", "1.2.0", 0},
      {"1.2.3.4", "1.2.3", -1},
      {twenty_nines, "0.0.0", 0},
      {"V1.2.3", "0.0.0", 0},
      {"1.2.3-rc.99999999999999999999999", "1.2.3-rc.99999999999999999999998", 1},
      {"1.2.3+build.1", "1.2.3+build.2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
  }
}

// The precedence chain of semantic versioning, each pair in both directions,
// with build metadata that must not matter.
TEST(Version, SemverPrecedenceChain) {
  // Listed in ascending order: the position in the array is the expected rank, so a new entry must
  // go in at its place.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  constexpr int n = sizeof chain / sizeof chain[0];
  for (int i = 0; i < n; ++i) {
    // Runs over the full square, so each entry also meets itself and must give 0.
    for (int j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(chain[i], chain[j]), want);
      EXPECT_EQ(Compare(std::string(chain[i]) + "+build.5", chain[j]), want);
    }
  }
}

TEST(Version, StrictPrecedenceTable) {
  // A 1 and 25 zeros make 26 digits, beyond int64, yet the strict order must still place it after
  // 9.
  const std::string big = "1" + std::string(25, '0') + ".0.0";
  struct Case {
    std::string a, b;
    std::optional<int> want;
  } cases[] = {
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc10", "1.0.0-rc9", -1},  // text identifiers in ASCII order, not natural
      {"0.3.0", "0.2.193", 1},
      {"0.3.0+build.7", "0.3.0+other", 0},  // build metadata does not count
      {"0.3.0", "0.3.0", 0},
      {"1.0.0-1", "1.0.0-a", -1},
      {big, "9.0.0", 1},
      {"v1.0.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"1.0.0-01", "1.0.0", std::nullopt},
      {"1.0", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
      {"1.0.0+", "1.0.0", std::nullopt},
      {"1.0.0-a..b", "1.0.0", std::nullopt},
      {"1.0.0 ", "1.0.0", std::nullopt},
      {"1.0.0-a_b", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(CompareStrict(c.a, c.b), c.want);
    if (c.want) {
      EXPECT_EQ(CompareStrict(c.b, c.a), -*c.want);
    }
    // Ties the two functions together: a result is expected exactly when both texts are valid on
    // their own.
    EXPECT_EQ(ValidStrict(c.a) && ValidStrict(c.b), c.want.has_value());
  }
  // A lone "0" is allowed as a pre-release identifier; "00" fails for its leading zero.
  EXPECT_TRUE(ValidStrict("1.0.0-0.3.7+exp.sha.5114f85"));
  EXPECT_FALSE(ValidStrict("1.0.0-00"));
}

}  // namespace
}  // namespace zanthera::versioncheck
