// The loader against the installed time zone database: the process maps it
// only at the first lookup, lookups forward to it with their results, an
// unknown zone is refused as the library refuses it, and a library that is
// missing or is not libdate-tz is refused.

#include "platform/lazylib/date_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// First in this file, so no earlier test of the process has loaded it.
TEST(DateTzLoad, MapsTheLibraryAtTheFirstLookup) {
  if (LibraryMapped("/libdate-tz.so")) ZA_SKIP_MACHINE() << "libdate-tz was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (LibraryMapped("/libdate-tz.so")) ::_exit(1);
    try {
      if (date::locate_zone("UTC") == nullptr) ::_exit(2);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(LibraryMapped("/libdate-tz.so") ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any lookup, 2: lookup failed, 3: not mapped after it";
}

TEST(DateTzLoad, RefusesWhatIsNotTheLibrary) {
  EXPECT_EQ(ProbeDateTz(kDateTzLibrary), "");
  EXPECT_EQ(DateTzLoadError(), "");
  const std::string missing = ProbeDateTz("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeDateTz("libz.so.1"), "libdate-tz has no _ZN4date8get_tzdbEv");
}

// Both lookups of a zone through the loader, across the clock changes of
// 2026, and the library's own refusal of a zone it does not know.
TEST(DateTzLoad, ForwardsLookups) {
  const date::time_zone* london = date::locate_zone("Europe/London");
  const date::time_zone* new_york = date::locate_zone("America/New_York");
  ASSERT_NE(london, nullptr);
  ASSERT_NE(new_york, nullptr);
  EXPECT_EQ(london->name(), "Europe/London");

  using date::local_days;
  using date::sys_days;
  using namespace date::literals;
  struct SysCase {
    const date::time_zone* zone;
    date::sys_seconds at;
    std::chrono::seconds offset;
    const char* abbrev;
  } sys_cases[] = {
      {london, sys_days(2026_y / 1 / 15) + hours(12), hours(0), "GMT"},
      {london, sys_days(2026_y / 7 / 1) + hours(12), hours(1), "BST"},
      {new_york, sys_days(2026_y / 1 / 15) + hours(12), hours(-5), "EST"},
      {new_york, sys_days(2026_y / 7 / 1) + hours(12), hours(-4), "EDT"},
  };
  for (const auto& c : sys_cases) {
    SCOPED_TRACE(c.zone->name() + " " + c.abbrev);
    const date::sys_info info = c.zone->get_info(c.at);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.abbrev, c.abbrev);
    EXPECT_LE(info.begin, c.at);
    EXPECT_GT(info.end, c.at);
  }

  struct LocalCase {
    const char* name;
    date::local_seconds at;
    int result;
  } local_cases[] = {
      {"an ordinary hour", local_days(2026_y / 3 / 7) + hours(2) + minutes(30), date::local_info::unique},
      {"skipped in spring", local_days(2026_y / 3 / 8) + hours(2) + minutes(30), date::local_info::nonexistent},
      {"repeated in autumn", local_days(2026_y / 11 / 1) + hours(1) + minutes(30), date::local_info::ambiguous},
  };
  for (const auto& c : local_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(new_york->get_info(c.at).result, c.result);
  }

  EXPECT_THROW(date::locate_zone("Mars/Olympus"), std::runtime_error);
}

}  // namespace
}  // namespace zanthera::lazylib
