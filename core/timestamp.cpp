/*
 * Converts wall-clock times to and from two text forms: RFC 3339, written in UTC with up to nine
 * fraction digits, and a log stamp of whole seconds in the local time zone. Both parsers hand the
 * 19-character date and time to ParseCivil, which checks layout and ranges. RFC 3339 then uses
 * calendar arithmetic and the offset in the text, while log stamps go through mktime. Malformed
 * text gives nullopt.
 */
#include "core/timestamp.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace zanthera::core {

namespace {

using namespace std::chrono;

// The unsigned decimal number of exactly `s.size()` digits.
std::optional<int> Digits(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Callers pass at most nine digits, so the value fits an int.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

struct Civil {
  int year, month, day, hour, minute, second;
};

// "YYYY?MM?DD?HH:MM:SS" with the given separators, each field in range and
// the date a real one.
std::optional<Civil> ParseCivil(std::string_view s, char date_sep, std::string_view time_seps) {
  // The length test comes first, as the fixed indexes after it rely on 19 characters.
  if (s.size() != 19 || s[4] != date_sep || s[7] != date_sep || time_seps.find(s[10]) == std::string_view::npos ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = Digits(s.substr(0, 4)), mo = Digits(s.substr(5, 2)), d = Digits(s.substr(8, 2)), h = Digits(s.substr(11, 2)),
       mi = Digits(s.substr(14, 2)), se = Digits(s.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Rejects days the month lacks, such as 2023-02-29.
  if (!year_month_day(year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))).ok()) {
    return std::nullopt;
  }
  if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return Civil{*y, *mo, *d, *h, *mi, *se};
}

}  // namespace

std::string FormatRFC3339(WallTime t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down even before 1970, so the time of day is never negative: one nanosecond before the
  // epoch becomes 23:59:59.999999999 on 1969-12-31.
  auto midnight = floor<days>(ns);
  year_month_day ymd(midnight);
  hh_mm_ss hms(ns - midnight);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (int64_t frac = hms.subseconds().count(); frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::optional<WallTime> ParseRFC3339(std::string_view text) {
  // 19 characters plus at least one for the zone, so `rest` is not empty below.
  if (text.size() < 20) return std::nullopt;
  auto civil = ParseCivil(text.substr(0, 19), '-', "Tt");
  if (!civil) return std::nullopt;
  std::string_view rest = text.substr(19);
  nanoseconds frac{0};
  if (rest.front() == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // `n` counts the dot too: 1 means no digits, 10 means nine.
    if (n == 1 || n > 10) return std::nullopt;
    std::string digits(rest.substr(1, n - 1));
    // Right-padding scales to nanoseconds: ".5" becomes 500000000.
    digits.resize(9, '0');
    frac = nanoseconds(*Digits(digits));
    rest.remove_prefix(n);
  }
  minutes offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = Digits(rest.substr(1, 2)), om = Digits(rest.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  sys_days date =
      year(civil->year) / month(static_cast<unsigned>(civil->month)) / day(static_cast<unsigned>(civil->day));
  // Local time minus its offset is UTC: 12:00+02:00 gives 10:00Z.
  auto at = date + hours(civil->hour) + minutes(civil->minute) + seconds(civil->second) + frac - offset;
  return time_point_cast<WallTime::duration>(at);
}

std::string FormatLogStamp(WallTime t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return stamp;
}

std::optional<WallTime> ParseLogStamp(std::string_view text) {
  auto civil = ParseCivil(text, '/', " ");
  if (!civil) return std::nullopt;
  std::tm tm{};
  tm.tm_year = civil->year - 1900;
  tm.tm_mon = civil->month - 1;
  tm.tm_mday = civil->day;
  tm.tm_hour = civil->hour;
  tm.tm_min = civil->minute;
  tm.tm_sec = civil->second;
  // Negative lets mktime decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return FromUnixSeconds(static_cast<int64_t>(secs));
}

}  // namespace zanthera::core
