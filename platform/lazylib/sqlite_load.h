#pragma once
// SQLite, loaded when the program first calls it rather than at start (only
// the Worker's file store and the device's transfer jobs keep a database).
// Defines the sqlite3_* functions the program uses; the first call opens
// libsqlite3.so.0 and later calls forward to it, so callers include
// <sqlite3.h> and call them as usual. Linked as usual it binds about 1,600
// of its own symbols at every start of the program.
//
// When the library cannot be opened sqlite3_open_v2 gives SQLITE_CANTOPEN
// and no handle, the other calls SQLITE_MISUSE (finalize SQLITE_OK, column
// reads an empty value), and sqlite3_errmsg and sqlite3_errstr the reason.
// Thread-safe: the one load runs under a function-local static.

#include <string>

namespace zanthera::lazylib {

inline constexpr char kSqliteLibrary[] = "libsqlite3.so.0";

// Opens `library` and resolves every function forwarded to; "" when all of
// them were found, else what was missing.
std::string ProbeSqlite(const char* library);

// "" once the process's SQLite is loaded, else why it is not.
const std::string& SqliteLoadError();

}  // namespace zanthera::lazylib
