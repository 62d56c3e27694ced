#pragma once
// Cron schedules as the Worker's agent reads them: five fields (minute,
// hour, day of month, month, day of week) or a descriptor (@yearly,
// @annually, @monthly, @weekly, @daily, @midnight, @hourly, @every
// DURATION), evaluated in an IANA time zone.
//
//   ZA_RETURN_IF_ERROR(agent::ValidateSchedule("0 9 * * 1-5", "Asia/Shanghai"));
//   ZA_ASSIGN_OR_RETURN(auto next, agent::PreviewCronSchedule("*/15 * * * *", "UTC", now, 3));
//   out(agent::RFC3339(next[0]));   // "2026-01-05T09:15:00Z"
//
// Fields take "*", numbers, ranges "a-b", steps "*/n", "a-b/n" and "a/n",
// lists "a,b", month names (jan-dec) and day names (sun-sat, 0 or 7 for
// Sunday). When both day fields are restricted a day matching either fires;
// when one begins with "*" both must match. Local times that a clock change
// skips do not fire that day; a local time that occurs twice fires once, at
// its first occurrence. Seconds fields are refused.
//
// Zones come from the system's time-zone database. Thread-safe.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::agent {

// One fire time: the instant and the zone's offset from UTC at it.
struct FireTime {
  std::chrono::sys_seconds At;
  std::chrono::seconds Offset{0};
};

// "2026-01-05T09:00:00+08:00", or with "Z" for a zero offset.
std::string RFC3339(const FireTime& t);

// Code 2 "unknown timezone %q" (hint: an IANA name) when `zone` does not
// load (empty is UTC), then code 2 "invalid cron schedule %q: %v" (hint: the
// five-field form) when "CRON_TZ=<zone> <expr>" does not parse.
core::Result<void> ValidateSchedule(std::string_view expr, std::string_view zone);

// ValidateSchedule, then `count` from 1 to 10 (code 2 "preview count must
// be between 1 and 10"), then the next `count` fire times strictly after
// `start`, each after the one before, in the zone. A schedule that cannot
// fire (the 30th of February) fails with code 2 rather than run on forever.
core::Result<std::vector<FireTime>> PreviewCronSchedule(std::string_view expr, std::string_view zone,
                                                        std::chrono::system_clock::time_point start, int64_t count);

}  // namespace zanthera::agent
