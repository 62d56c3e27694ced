#pragma once
// The time zone database of the date library (libdate-tz), loaded when the
// program first looks a zone up rather than at start (only the Worker's cron
// schedules name zones). Defines date::locate_zone and the two lookups of
// date::time_zone that <date/tz.h> calls, so callers include it and use
// zones as usual; the first of them opens libdate-tz.so.3 and later ones
// forward to it. Linked as usual it is a C++ library, so it alone would map
// the shared C++ library at every start of the program.
//
// When the library cannot be opened locate_zone throws std::runtime_error
// with the reason, as it does for a zone it does not know; no zone exists
// then, so the two lookups are never reached.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kDateTzLibrary[] = "libdate-tz.so.3";

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeDateTz(const char* library);

// "" once the process's time zone database is loaded, else why it is not.
const std::string& DateTzLoadError();

}  // namespace zanthera::lazylib
