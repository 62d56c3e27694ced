#include "platform/lazylib/date_load.h"

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "platform/lazylib/lazy_library.h"

namespace zanthera::lazylib {
namespace {

// The library's own C++ names (the Itanium mangling of the declarations in
// <date/tz.h> built with the definitions of its CMake package). A member is
// called as a function whose first argument is the object.
constexpr char kGetTzdb[] = "_ZN4date8get_tzdbEv";
constexpr char kSysInfo[] =
    "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_"
    "8durationIlSt5ratioILl1ELl1EEEEEE";
constexpr char kLocalInfo[] =
    "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS_7local_tENS1_8durationIlSt5ratioILl1ELl1EEEEEE";

// Where the library reads the zones from on this system.
constexpr char kZoneInfoDir[] = "/usr/share/zoneinfo";

struct Api : Table {
  const date::tzdb& (*get_tzdb)() = nullptr;
  date::sys_info (*sys_info)(const date::time_zone*, date::sys_seconds) = nullptr;
  date::local_info (*local_info)(const date::time_zone*, date::local_seconds) = nullptr;
};

Api Load(const char* library) {
  return LoadTable<Api>(library, [](Opened& lib, Api& t) {
    lib.Resolve("libdate-tz", kGetTzdb, t.get_tzdb);
    lib.Resolve("libdate-tz", kSysInfo, t.sys_info);
    lib.Resolve("libdate-tz", kLocalInfo, t.local_info);
  });
}

const Api& DateTzProcess() {
  static const Api api = Load(kDateTzLibrary);
  return api;
}

}  // namespace

std::string ProbeDateTz(const char* library) { return Load(library).error; }

const std::string& DateTzLoadError() { return DateTzProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::DateTzProcess;
using zanthera::lazylib::kZoneInfoDir;

namespace date {

// The library's own locate_zone throws for a name it does not know. The
// program may run on a C++ runtime of its own (linked statically), which
// cannot catch what the library's runtime throws, so no exception of the
// library may leave it: the zone is looked up here in the database the
// library read (the system's zoneinfo directory, which is checked first, as
// reading it throws when it is missing), and the refusal is thrown by the
// caller's runtime, with the library's text.
const time_zone* locate_zone(std::string_view tz_name) {
  const auto& api = DateTzProcess();
  if (!api.ok()) throw std::runtime_error(api.error);
  struct stat st {};
  if (::stat(kZoneInfoDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error(std::string("no time zone database at ") + kZoneInfoDir);
  }
  for (const time_zone& zone : api.get_tzdb().zones) {
    if (zone.name() == tz_name) return &zone;
  }
  throw std::runtime_error(std::string(tz_name) + " not found in timezone database");
}

// Reached only through a zone locate_zone gave, so the library is loaded.
sys_info time_zone::get_info_impl(sys_seconds tp) const { return DateTzProcess().sys_info(this, tp); }

local_info time_zone::get_info_impl(local_seconds tp) const { return DateTzProcess().local_info(this, tp); }

}  // namespace date
