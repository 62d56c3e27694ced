#pragma once
// Wall-clock stamps as text: RFC 3339 for records and JSON logs, and the
// plain-text log's local "2006/01/02 15:04:05".
//
//   FormatRFC3339(t);                         // "2023-11-14T22:13:20.5Z"
//   ParseRFC3339("2023-11-14T23:13:20+01:00") // the same instant as ...20Z
//   FormatLogStamp(t);                        // "2023/11/14 23:13:20" (local)
//
// Stamps are for showing and storing an instant; intervals are measured on
// the monotonic clock.

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zanthera::core {

// UTC with up to nine fractional digits, trailing zeros dropped ("Z" suffix).
std::string FormatRFC3339(WallTime t);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", strictly ("T" and "Z" in
// either case, one to nine fraction digits, a real calendar date, no leap
// second); nothing for anything else.
std::optional<WallTime> ParseRFC3339(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time, whole seconds.
std::string FormatLogStamp(WallTime t);

// The inverse of FormatLogStamp, strictly; nothing for a malformed stamp or an
// impossible date.
std::optional<WallTime> ParseLogStamp(std::string_view text);

}  // namespace zanthera::core
