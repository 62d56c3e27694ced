/*
 * Pins down which expressions ValidateSchedule accepts, what it says of those it refuses, and
 * which instants PreviewCronSchedule returns. Utc builds the fixed start instants, and Preview
 * turns a result into RFC 3339 strings so that a table row compares as a plain list. Parsing and
 * clock changes are checked against written tables, and twelve pairs of zone and expression
 * against croniter, which needs /usr/bin/python3 with that module on the machine.
 */
#include "worker/agent/schedule.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "foundations/domain/error.h"

namespace zanthera::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Seconds since the epoch of an RFC 3339 time written with "Z".
Clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would read them in the machine's own zone and move each
  // start instant with it.
  return Clock::from_time_t(timegm(&tm));
}

// A failure comes back as a single element beginning "error: ", so a table can expect one in the
// same column as fire times.
std::vector<std::string> Preview(std::string_view expr, std::string_view zone, Clock::time_point start, int64_t count) {
  auto r = PreviewCronSchedule(expr, zone, start, count);
  if (!r) return {"error: " + r.error().Message()};
  std::vector<std::string> out;
  for (const auto& t : *r) out.push_back(RFC3339(t));
  return out;
}

TEST(Schedule, ParserTable) {
  // The 30 seconds tell two kinds of schedule apart: the five-field rows land on whole minutes,
  // while "@every 90m" counts from the start itself and gives 11:37:30.
  const auto start = Utc(2026, 1, 5, 10, 7, 30);  // a Monday
  struct Case {
    std::string expr;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"0 9 * * *", {"2026-01-06T09:00:00Z", "2026-01-07T09:00:00Z"}},
      {"*/15 * * * *", {"2026-01-05T10:15:00Z", "2026-01-05T10:30:00Z"}},
      {"10-20/5 10 * * *", {"2026-01-05T10:10:00Z", "2026-01-05T10:15:00Z"}},
      {"50/5 10 5 1 *", {"2026-01-05T10:50:00Z", "2026-01-05T10:55:00Z"}},
      {"0 12 * JAN,mar MON-wed", {"2026-01-05T12:00:00Z", "2026-01-06T12:00:00Z"}},
      {"0 0 * * 7", {"2026-01-11T00:00:00Z", "2026-01-18T00:00:00Z"}},
      {"0 0 1,15 * 5", {"2026-01-09T00:00:00Z", "2026-01-15T00:00:00Z"}},
      // A day field that begins with "*" makes both fields count.
      {"0 0 */10 * 5", {"2026-05-01T00:00:00Z", "2026-07-31T00:00:00Z"}},
      {"@hourly", {"2026-01-05T11:00:00Z", "2026-01-05T12:00:00Z"}},
      {"@daily", {"2026-01-06T00:00:00Z", "2026-01-07T00:00:00Z"}},
      {"@midnight", {"2026-01-06T00:00:00Z", "2026-01-07T00:00:00Z"}},
      {"@weekly", {"2026-01-11T00:00:00Z", "2026-01-18T00:00:00Z"}},
      {"@monthly", {"2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"}},
      {"@yearly", {"2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z"}},
      {"@annually", {"2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z"}},
      {"@every 90m", {"2026-01-05T11:37:30Z", "2026-01-05T13:07:30Z"}},
      {"0 0 29 2 *", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"0 0 30 2 *",
       {"error: cron schedule \"0 0 30 2 *\" has no run in the next 5 years (use 5-field cron, e.g. \"0 9 * * *\" for "
        "09:00 daily)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Preview(c.expr, "UTC", start, static_cast<int64_t>(c.want.size() == 1 ? 1 : 2)), c.want);
  }
}

TEST(Schedule, RefusalsAndTheirHints) {
  struct Case {
    std::string expr, zone, message, hint;
  };
  const std::string cron_hint = "use 5-field cron, e.g. \"0 9 * * *\" for 09:00 daily";
  // The six-field expression appears twice: under an unknown zone it is the zone that gets
  // reported, which fixes the order of the two checks.
  const Case cases[] = {
      {"0 0 9 * * *", "UTC",
       "invalid cron schedule \"0 0 9 * * *\": expected exactly 5 fields, found 6: \"0 0 9 * * *\"", cron_hint},
      {"0 0 9 * * *", "Mars/Olympus", "unknown timezone \"Mars/Olympus\"",
       "use an IANA name such as UTC or Asia/Shanghai"},
      {"60 * * * *", "UTC", "invalid cron schedule \"60 * * * *\": 60 is above the maximum 59: \"60\"", cron_hint},
      {"* * 0 * *", "UTC", "invalid cron schedule \"* * 0 * *\": 0 is below the minimum 1: \"0\"", cron_hint},
      {"5-1 * * * *", "UTC", "invalid cron schedule \"5-1 * * * *\": range start 5 is beyond its end 1: \"5-1\"",
       cron_hint},
      {"*/0 * * * *", "UTC", "invalid cron schedule \"*/0 * * * *\": step must be a positive number: \"*/0\"",
       cron_hint},
      {"x * * * *", "UTC", "invalid cron schedule \"x * * * *\": failed to parse number from \"x\"", cron_hint},
      {"1,,2 * * * *", "UTC", "invalid cron schedule \"1,,2 * * * *\": empty list element in \"1,,2\"", cron_hint},
      {"@every 500ms", "UTC", "invalid cron schedule \"@every 500ms\": interval of \"@every 500ms\" is shorter than 1s",
       cron_hint},
      {"@fortnightly", "UTC", "invalid cron schedule \"@fortnightly\": unrecognized descriptor \"@fortnightly\"",
       cron_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " in " + c.zone);
    auto r = ValidateSchedule(c.expr, c.zone);
    ASSERT_FALSE(r.has_value());
    // Find gives the typed error, so message and hint are compared apart; Message() joins them, as
    // the 30 February row of ParserTable shows.
    const domain::Error* e = domain::Find(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, 2);
    EXPECT_EQ(e->Msg, c.message);
    EXPECT_EQ(e->Hint, c.hint);
  }
  EXPECT_TRUE(ValidateSchedule("0 9 * * *", "").has_value());
  // 0 and 11 lie just outside the accepted range; the last check of this test takes its upper end,
  // 10.
  for (int64_t count : {0, 11}) {
    auto r = PreviewCronSchedule("0 9 * * *", "UTC", Clock::now(), count);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(domain::Find(r.error())->Text(), "preview count must be between 1 and 10");
  }
  EXPECT_EQ(Preview("0 9 * * *", "UTC", Clock::now(), 10).size(), 10u);
}

// The fire times python3-croniter computes for the same schedules, zones and
// start, ten of each.
TEST(Schedule, SameFireTimesAsCroniter) {
  // A Saturday in UTC but already 01:42:11 on Sunday in Shanghai, so the local date differs from
  // the UTC date in one of the zones.
  const auto start = Utc(2026, 1, 3, 17, 42, 11);
  // Ten runs of the sparsest expression end in February, before New York or London changes its
  // clocks, so this comparison does not reach gaps and repeats; ClockChanges does.
  const char* const zones[] = {"UTC", "Asia/Shanghai", "America/New_York", "Europe/London"};
  const char* const exprs[] = {"0 9 * * *", "*/15 * * * 1-5", "0 0 1,15 * 5"};
  // isoformat writes a zero offset as +00:00 where RFC3339 writes Z, so the script swaps those
  // last six characters.
  const std::string program = R"py(
import sys, datetime, zoneinfo
from croniter import croniter
expr, zone, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
at = datetime.datetime.fromtimestamp(start, zoneinfo.ZoneInfo(zone))
it = croniter(expr, at)
for _ in range(10):
    t = it.get_next(datetime.datetime).isoformat()
    print(t[:-6] + "Z" if t.endswith("+00:00") else t)
)py";
  for (const char* zone : zones) {
    for (const char* expr : exprs) {
      SCOPED_TRACE(std::string(expr) + " in " + zone);
      // Words after the -c text become sys.argv[1] onward. The start travels as epoch seconds,
      // which do not depend on a zone.
      auto want = core::RunCombinedOutput(core::Background(),
                                          core::Command{.argv = {"/usr/bin/python3", "-c", program, expr, zone,
                                                                 std::to_string(Clock::to_time_t(start))}});
      ASSERT_TRUE(want.has_value()) << want.error().Message() << want.error().Find<core::ProcessFailure>()->output;
      std::string got;
      for (const auto& t : Preview(expr, zone, start, 10)) got += t + "\n";
      EXPECT_EQ(got, *want);
    }
  }
}

// Clock changes: a skipped local time does not fire that day, a repeated one
// fires once, at its first occurrence.
TEST(Schedule, ClockChanges) {
  struct Case {
    std::string name, expr, zone;
    Clock::time_point start;
    std::vector<std::string> want;
  };
  // Starts are UTC instants, results are local. In the repeated-hour row 06:10 UTC is 01:10 at
  // -05:00, the second pass: 01:30 already fired at 05:30 UTC, so the next run is a day later.
  // "@every 1h" ignores the wall clock: from 05:00 UTC (01:00 at -04:00) one real hour leads to
  // 01:00 again, now at -05:00.
  const Case cases[] = {
      {"spring gap in New York",
       "30 2 * * *",
       "America/New_York",
       Utc(2026, 3, 7, 12, 0),
       {"2026-03-09T02:30:00-04:00", "2026-03-10T02:30:00-04:00"}},
      {"spring gap edge",
       "0 3 * * *",
       "America/New_York",
       Utc(2026, 3, 7, 12, 0),
       {"2026-03-08T03:00:00-04:00", "2026-03-09T03:00:00-04:00"}},
      {"autumn repeat in New York",
       "30 1 * * *",
       "America/New_York",
       Utc(2026, 10, 31, 12, 0),
       {"2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"}},
      {"every half hour through the repeat",
       "*/30 1 * * *",
       "America/New_York",
       Utc(2026, 11, 1, 4, 50),
       {"2026-11-01T01:00:00-04:00", "2026-11-01T01:30:00-04:00", "2026-11-02T01:00:00-05:00"}},
      {"start inside the repeated hour",
       "30 1 * * *",
       "America/New_York",
       Utc(2026, 11, 1, 6, 10),
       {"2026-11-02T01:30:00-05:00"}},
      {"spring gap in London", "30 1 * * *", "Europe/London", Utc(2026, 3, 28, 12, 0), {"2026-03-30T01:30:00+01:00"}},
      {"autumn repeat in London",
       "30 1 * * *",
       "Europe/London",
       Utc(2026, 10, 24, 12, 0),
       {"2026-10-25T01:30:00+01:00", "2026-10-26T01:30:00Z"}},
      {"hourly across the gap",
       "0 * * * *",
       "America/New_York",
       Utc(2026, 3, 8, 6, 30),
       {"2026-03-08T03:00:00-04:00", "2026-03-08T04:00:00-04:00"}},
      {"interval keeps real time",
       "@every 1h",
       "America/New_York",
       Utc(2026, 11, 1, 5, 0),
       {"2026-11-01T01:00:00-05:00", "2026-11-01T02:00:00-05:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Preview(c.expr, c.zone, c.start, static_cast<int64_t>(c.want.size())), c.want);
  }
}

}  // namespace
}  // namespace zanthera::agent
