/*
 * Parses cron expressions into bit sets and walks a zone's local clock to find when they fire.
 * Parse strips an optional zone prefix, loads the zone and hands the rest to ParseFields, which
 * fills one set per field through ParseField and ParseElement, or stores a fixed interval for
 * @every. Next takes the resulting Spec and an instant and searches forward for the following run.
 * ValidateSchedule and PreviewCronSchedule pass the zone to Parse as a prefix and turn failures
 * into user errors; RFC3339 prints a FireTime. Nothing here keeps state between calls, apart from
 * the time zone database held by the date library.
 */
#include "worker/agent/schedule.h"

#include <bitset>
#include <optional>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/format.h"
#include "foundations/domain/error.h"

namespace zanthera::agent {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kZoneHint[] = "use an IANA name such as UTC or Asia/Shanghai";
constexpr char kScheduleHint[] = "use 5-field cron, e.g. \"0 9 * * *\" for 09:00 daily";

// A schedule whose search passes this many years without a match never fires.
constexpr int kSearchYears = 5;

// Bit n of a set means that value n matches. When `every` is set, the bit sets stay empty and Next
// does not look at them. `zone` points into the date library's database and is not owned. No field
// refers to the parsed text, so a Spec may outlive it.
struct Spec {
  const date::time_zone* zone = nullptr;
  std::optional<seconds> every;  // @every: a fixed interval instead of fields
  std::bitset<60> minute;
  std::bitset<24> hour;
  std::bitset<32> dom;    // 1-31
  std::bitset<13> month;  // 1-12
  std::bitset<8> dow;     // 0-6, Sunday 0 (7 folded into 0)
  bool dom_star = false;
  bool dow_star = false;
};

struct Range {
  int min, max;
  const char* const* names;  // lower-case, indexed from `min`; null: numbers only
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                       "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// An empty name means UTC. locate_zone reports an unknown name by throwing, which is turned into a
// failed Result here so that no exception reaches the callers.
core::Result<const date::time_zone*> LoadZone(std::string_view name) {
  if (name.empty()) name = "UTC";
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return core::Fail(std::string(e.what()));
  }
}

// Names match in any letter case and count from `min`: "mar" is index 2 with min 1, giving 3, and
// "tue" is index 2 with min 0, giving 2. Plain numbers work in named fields too. The range is not
// checked here; ParseElement does that.
core::Result<int> ParseValue(std::string_view text, const Range& r) {
  if (r.names != nullptr) {
    std::string lower = core::ToLowerASCII(text);
    for (int i = 0; r.names[i] != nullptr; ++i) {
      if (lower == r.names[i]) return r.min + i;
    }
  }
  auto v = core::ParseDecimal<int>(text);
  if (!v || text.starts_with('-')) return core::Fail(fmt::format("failed to parse number from {}", core::Quote(text)));
  return *v;
}

// One element of a list: "*", "a", "a-b", each optionally "/step".
template <size_t N>
core::Result<void> ParseElement(std::string_view text, const Range& r, std::bitset<N>& bits) {
  std::string_view base = text;
  int step = 1;
  bool has_step = false;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    base = text.substr(0, slash);
    auto s = core::ParseDecimal<int>(text.substr(slash + 1));
    if (!s || *s <= 0) return core::Fail(fmt::format("step must be a positive number: {}", core::Quote(text)));
    step = *s;
    has_step = true;
  }
  int lo = r.min, hi = r.max;
  if (base == "*" || base == "?") {
    // the whole range
  } else if (auto dash = base.find('-'); dash != std::string_view::npos && dash > 0) {
    ZA_ASSIGN_OR_RETURN(lo, ParseValue(base.substr(0, dash), r));
    ZA_ASSIGN_OR_RETURN(hi, ParseValue(base.substr(dash + 1), r));
  } else {
    // A leading dash also lands here, since the range branch needs text before the dash, and
    // ParseValue then refuses it.
    ZA_ASSIGN_OR_RETURN(lo, ParseValue(base, r));
    // A single value with a step runs to the end of the field: "5/20" for minutes gives 5, 25 and
    // 45, while plain "5" gives just 5.
    hi = has_step ? r.max : lo;
  }
  // These checks must come before the loop, since bitset::set throws for a position outside the
  // set. They also refuse ranges that wrap, so "fri-sun" fails as 5 to 0, while "5-7" passes.
  if (lo < r.min) return core::Fail(fmt::format("{} is below the minimum {}: {}", lo, r.min, core::Quote(text)));
  if (hi > r.max) return core::Fail(fmt::format("{} is above the maximum {}: {}", hi, r.max, core::Quote(text)));
  if (lo > hi) return core::Fail(fmt::format("range start {} is beyond its end {}: {}", lo, hi, core::Quote(text)));
  for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
  return core::Ok();
}

// Adds the values of each list element to `bits`, so overlaps such as "1-5,3" are harmless. A
// failure can leave some bits set; ParseFields then returns the error and drops the Spec.
template <size_t N>
core::Result<void> ParseField(std::string_view text, const Range& r, std::bitset<N>& bits) {
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Catches "1,,5" as well as a trailing comma, where the last search starts at the end of the
    // text and yields an empty item.
    if (item.empty()) return core::Fail(fmt::format("empty list element in {}", core::Quote(text)));
    ZA_RETURN_IF_ERROR(ParseElement(item, r, bits));
    if (comma == std::string_view::npos) return core::Ok();
    start = comma + 1;
  }
}

// Runs of blanks and tabs count as one separator. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Takes `spec` by value with its zone already set and returns it with the fields filled in.
core::Result<Spec> ParseFields(std::string_view text, Spec spec) {
  auto fields = Fields(text);
  if (fields.size() != 5) {
    return core::Fail(fmt::format("expected exactly 5 fields, found {}: {}", fields.size(), core::Quote(text)));
  }
  static constexpr Range kMinute{0, 59, nullptr}, kHour{0, 23, nullptr}, kDom{1, 31, nullptr},
      kMonth{1, 12, kMonthNames}, kDow{0, 7, kDayNames};
  ZA_RETURN_IF_ERROR(ParseField(fields[0], kMinute, spec.minute));
  ZA_RETURN_IF_ERROR(ParseField(fields[1], kHour, spec.hour));
  ZA_RETURN_IF_ERROR(ParseField(fields[2], kDom, spec.dom));
  ZA_RETURN_IF_ERROR(ParseField(fields[3], kMonth, spec.month));
  ZA_RETURN_IF_ERROR(ParseField(fields[4], kDow, spec.dow));
  // Sunday may be written 0 or 7, but DayMatches asks for 0 to 6, so bit 7 moves to bit 0: "5-7"
  // ends up as Friday, Saturday and Sunday.
  if (spec.dow.test(7)) {
    spec.dow.reset(7);
    spec.dow.set(0);
  }
  spec.dom_star = fields[2].starts_with('*') || fields[2].starts_with('?');
  spec.dow_star = fields[4].starts_with('*') || fields[4].starts_with('?');
  return spec;
}

// The schedule text after an optional "CRON_TZ=zone " (or "TZ=zone ") prefix.
core::Result<Spec> Parse(std::string_view text) {
  Spec spec;
  text = core::TrimSpace(text);
  std::string_view zone_name = "UTC";
  for (std::string_view prefix : {"CRON_TZ=", "TZ="}) {
    if (!text.starts_with(prefix)) continue;
    auto end = text.find_first_of(" \t");
    // Also the result of an empty expression from ValidateSchedule, because trimming removes the
    // blank after the zone.
    if (end == std::string_view::npos) return core::Fail(fmt::format("missing schedule after {}", core::Quote(text)));
    zone_name = text.substr(prefix.size(), end - prefix.size());
    text = core::TrimSpace(text.substr(end));
    // One prefix is taken off and no more. An expression that brings its own, wrapped again by
    // ValidateSchedule, therefore fails as a bad field list.
    break;
  }
  auto zone = LoadZone(zone_name);
  if (!zone) return core::Fail(fmt::format("unknown time zone {}", core::Quote(zone_name)));
  spec.zone = *zone;

  if (!text.starts_with('@')) return ParseFields(text, spec);
  // The blank is required, so a bare "@every" ends as an unrecognized descriptor.
  if (text.starts_with("@every ") || text.starts_with("@every\t")) {
    std::string_view d = core::TrimSpace(text.substr(6));
    auto every = core::ParseDuration(d);
    if (!every) return core::Fail(fmt::format("bad interval of {}: {}", core::Quote(text), every.error().Message()));
    if (*every < seconds(1)) return core::Fail(fmt::format("interval of {} is shorter than 1s", core::Quote(text)));
    // Fire times are whole seconds, so a fraction is dropped: 1500 ms becomes 1 s. The check above
    // keeps the result from reaching zero, with which Next would never advance.
    spec.every = std::chrono::floor<seconds>(*every);
    return spec;
  }
  static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
  };
  for (const auto& [name, fields] : kDescriptors) {
    if (text == name) return ParseFields(fields, spec);
  }
  return core::Fail(fmt::format("unrecognized descriptor {}", core::Quote(text)));
}

bool DayMatches(const Spec& s, const date::year_month_day& ymd) {
  bool dom = s.dom.test(static_cast<unsigned>(ymd.day()));
  bool dow = s.dow.test(date::weekday(ymd).c_encoding());
  if (s.dom_star || s.dow_star) return dom && dow;
  return dom || dow;
}

// The first fire time strictly after `after`.
std::optional<std::chrono::sys_seconds> Next(const Spec& s, std::chrono::sys_seconds after) {
  if (s.every) return after + *s.every;
  using date::local_days;
  // Starting at the next whole local minute keeps `after` itself out: from 09:00:00 or 09:00:30
  // the search begins at 09:01.
  auto local = date::floor<minutes>(s.zone->to_local(after)) + minutes(1);
  // Bounds the search for dates that never come, such as 30 February in "0 0 30 2 *", which would
  // otherwise loop forever.
  const auto limit = date::year_month_day(date::floor<date::days>(local)).year() + date::years(kSearchYears);
  while (true) {
    auto day = date::floor<date::days>(local);
    date::year_month_day ymd(day);
    if (ymd.year() > limit) return std::nullopt;
    if (!s.month.test(static_cast<unsigned>(ymd.month()))) {
      // Each jump lands on the start of the next unit, here midnight on the 1st, so no smaller
      // match is passed over. December rolls into January, and the loop works out the date afresh.
      local = local_days(date::year_month_day(ymd.year() / ymd.month() / 1) + date::months(1));
      continue;
    }
    if (!DayMatches(s, ymd)) {
      local = day + date::days(1);
      continue;
    }
    date::hh_mm_ss<minutes> tod(local - day);
    if (!s.hour.test(static_cast<size_t>(tod.hours().count()))) {
      local = day + tod.hours() + std::chrono::hours(1);
      continue;
    }
    if (!s.minute.test(static_cast<size_t>(tod.minutes().count()))) {
      local += minutes(1);
      continue;
    }
    date::local_seconds candidate = local;
    auto info = s.zone->get_info(candidate);
    // Advanced before the two checks below, so that their `continue` moves on instead of testing
    // the same minute again.
    local += minutes(1);
    if (info.result == date::local_info::nonexistent) continue;                            // skipped by a clock change
    auto at = std::chrono::sys_seconds(candidate.time_since_epoch() - info.first.offset);  // the first occurrence
    // When clocks go back, a repeated local time maps to its first pass. From 01:30 in the second
    // pass, candidate 01:31 lies 59 minutes in the past and is skipped, so field schedules do not
    // fire again in the repeated hour.
    if (at <= after) continue;
    return at;
  }
}

}  // namespace

// Adds the offset to get the local clock reading, then writes that offset behind it. Zero is
// written as Z for any zone.
std::string RFC3339(const FireTime& t) {
  auto local = t.At + t.Offset;
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> tod(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (t.Offset == seconds(0)) return out + "Z";
  auto off = t.Offset.count();
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Works on the absolute value so that the sign appears once: -12600 seconds gives 3 and 210 % 60
  // = 30, hence "-03:30".
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

// Checks the zone by itself first, so a bad zone gets its own message and hint. Success means the
// text parses, not that it ever fires: "0 0 30 2 *" passes here and fails in PreviewCronSchedule.
core::Result<void> ValidateSchedule(std::string_view expr, std::string_view zone) {
  if (!LoadZone(zone)) {
    return core::Fail(domain::Newf(domain::kCodeUser, "unknown timezone {}", core::Quote(zone)).WithHint(kZoneHint));
  }
  auto parsed = Parse(fmt::format("CRON_TZ={} {}", zone.empty() ? "UTC" : zone, expr));
  if (!parsed) {
    return core::Fail(
        domain::Newf(domain::kCodeUser, "invalid cron schedule {}: {}", core::Quote(expr), parsed.error().Message())
            .WithHint(kScheduleHint));
  }
  return core::Ok();
}

core::Result<std::vector<FireTime>> PreviewCronSchedule(std::string_view expr, std::string_view zone,
                                                        std::chrono::system_clock::time_point start, int64_t count) {
  ZA_RETURN_IF_ERROR(ValidateSchedule(expr, zone));
  if (count < 1 || count > 10)
    return core::Fail(domain::New(domain::kCodeUser, "preview count must be between 1 and 10"));
  auto spec = Parse(fmt::format("CRON_TZ={} {}", zone.empty() ? "UTC" : zone, expr));
  if (!spec) return core::Fail(domain::New(domain::kCodeUser, spec.error().Message()));
  std::vector<FireTime> out;
  auto at = std::chrono::floor<seconds>(start);
  for (int64_t i = 0; i < count; ++i) {
    auto next = Next(*spec, at);
    if (!next) {
      return core::Fail(domain::Newf(domain::kCodeUser, "cron schedule {} has no run in the next {} years",
                                     core::Quote(expr), kSearchYears)
                            .WithHint(kScheduleHint));
    }
    // Each run is the starting point of the next search, and Next returns a strictly later time,
    // so the list has no duplicates.
    at = *next;
    // The offset is looked up per run, so a list that spans a clock change shows both offsets.
    out.push_back(FireTime{at, spec->zone->get_info(at).offset});
  }
  return out;
}

}  // namespace zanthera::agent
