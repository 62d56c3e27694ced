#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

WallTime AtNanos(int64_t nanos) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nanos)));
}

TEST(RFC3339, FormatDropsTrailingZeros) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},
      {1'700'000'000'500'000'000, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000'123'456'789, "2023-11-14T22:13:20.123456789Z"},
      {1'700'000'000'000'001'000, "2023-11-14T22:13:20.000001Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(AtNanos(c.nanos)), c.want);
    EXPECT_EQ(ParseRFC3339(c.want), AtNanos(c.nanos));
  }
}

TEST(RFC3339, ParseIsStrict) {
  const WallTime at = AtNanos(1'700'000'000'000'000'000);
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"2023-11-14T23:13:20+01:00", at},
      {"2023-11-14T17:43:20-04:30", at},
      {"2023-11-14t22:13:20z", at},
      {"2023-11-14T22:13:20.1Z", AtNanos(1'700'000'000'100'000'000)},
      {"2023-11-14T22:13:20.1234567891Z", std::nullopt},  // ten digits
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:60Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-02-29T00:00:00Z", AtNanos(1'709'164'800'000'000'000)},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"+023-11-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRFC3339(c.text), c.want);
  }
}

// In whatever zone the test runs: the stamp is local time by design.
TEST(LogStamp, LocalRoundTripAndStrictParse) {
  for (int64_t secs : {int64_t{1'700'000'000}, int64_t{951'782'400}, int64_t{1'719'792'000}}) {
    const WallTime t = FromUnixSeconds(secs);
    SCOPED_TRACE(FormatLogStamp(t));
    EXPECT_EQ(FormatLogStamp(t).size(), 19u);
    EXPECT_EQ(ParseLogStamp(FormatLogStamp(t)), t);
    EXPECT_EQ(FormatLogStamp(t + std::chrono::milliseconds(999)), FormatLogStamp(t));
  }
  for (const char* bad : {"2023/11/14 23:13", "2023/13/14 10:52:18", "2023/02/29 10:52:18", "2023/1/14 10:52:18",
                          "2023-11-14 23:13:20", "2023/11/14T23:13:20", "2023/11/14 23:13:20 "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseLogStamp(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace zanthera::core
