/*
 * Gives the program its own definitions of the sqlite3_* functions, each forwarding to the real
 * one in a library opened at run time. Every forwarder asks SqliteProcess for a process-wide table
 * of function pointers; the first request performs the load and later ones reuse its outcome, good
 * or bad. With a usable table the arguments and the result pass through unchanged. Otherwise the
 * forwarder answers with a fixed value that steers the caller to its error or empty path.
 * ProbeSqlite runs the same load on a separate table.
 */
#include "platform/lazylib/sqlite_load.h"

#include <sqlite3.h>

#include "platform/lazylib/lazy_library.h"

namespace zanthera::lazylib {
namespace {

// decltype takes each type from sqlite3.h, so a pointer cannot drift from the declared signature.
// A new function needs a member here, a Resolve line in Load and a forwarder below; without the
// Resolve line the member stays nullptr even when ok() is true, and the forwarder would call
// through it.
struct Api : Table {
  decltype(&::sqlite3_open_v2) open_v2 = nullptr;
  decltype(&::sqlite3_close) close = nullptr;
  decltype(&::sqlite3_close_v2) close_v2 = nullptr;
  decltype(&::sqlite3_exec) exec = nullptr;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes = nullptr;
  decltype(&::sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&::sqlite3_changes64) changes64 = nullptr;
  decltype(&::sqlite3_get_autocommit) get_autocommit = nullptr;
  decltype(&::sqlite3_errcode) errcode = nullptr;
  decltype(&::sqlite3_errmsg) errmsg = nullptr;
  decltype(&::sqlite3_errstr) errstr = nullptr;
  decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&::sqlite3_bind_text64) bind_text64 = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_column_type) column_type = nullptr;
  decltype(&::sqlite3_column_int64) column_int64 = nullptr;
  decltype(&::sqlite3_column_text) column_text = nullptr;
  decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
};

// The first argument of Resolve is the label for error texts, whatever file was opened. Probing
// libz.so.1 therefore gives "libsqlite3 has no sqlite3_open_v2": the first name in this order is
// the one reported, so moving that line changes the text.
Api Load(const char* library) {
  return LoadTable<Api>(library, [](Opened& lib, Api& t) {
    lib.Resolve("libsqlite3", "sqlite3_open_v2", t.open_v2);
    lib.Resolve("libsqlite3", "sqlite3_close", t.close);
    lib.Resolve("libsqlite3", "sqlite3_close_v2", t.close_v2);
    lib.Resolve("libsqlite3", "sqlite3_exec", t.exec);
    lib.Resolve("libsqlite3", "sqlite3_extended_result_codes", t.extended_result_codes);
    lib.Resolve("libsqlite3", "sqlite3_busy_timeout", t.busy_timeout);
    lib.Resolve("libsqlite3", "sqlite3_changes64", t.changes64);
    lib.Resolve("libsqlite3", "sqlite3_get_autocommit", t.get_autocommit);
    lib.Resolve("libsqlite3", "sqlite3_errcode", t.errcode);
    lib.Resolve("libsqlite3", "sqlite3_errmsg", t.errmsg);
    lib.Resolve("libsqlite3", "sqlite3_errstr", t.errstr);
    lib.Resolve("libsqlite3", "sqlite3_prepare_v2", t.prepare_v2);
    lib.Resolve("libsqlite3", "sqlite3_bind_int64", t.bind_int64);
    lib.Resolve("libsqlite3", "sqlite3_bind_text64", t.bind_text64);
    lib.Resolve("libsqlite3", "sqlite3_step", t.step);
    lib.Resolve("libsqlite3", "sqlite3_finalize", t.finalize);
    lib.Resolve("libsqlite3", "sqlite3_column_type", t.column_type);
    lib.Resolve("libsqlite3", "sqlite3_column_int64", t.column_int64);
    lib.Resolve("libsqlite3", "sqlite3_column_text", t.column_text);
    lib.Resolve("libsqlite3", "sqlite3_column_bytes", t.column_bytes);
  });
}

// A failed load is kept too, so a library installed later is not noticed until the process
// restarts. The table lives until exit, which keeps pointers into its error text valid.
const Api& SqliteProcess() {
  static const Api api = Load(kSqliteLibrary);
  return api;
}

}  // namespace

// Returns a copy, because the probed table is a temporary that dies with this statement.
std::string ProbeSqlite(const char* library) { return Load(library).error; }

const std::string& SqliteLoadError() { return SqliteProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::SqliteProcess;

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  const auto& api = SqliteProcess();
  if (api.ok()) return api.open_v2(filename, db, flags, vfs);
  if (db != nullptr) *db = nullptr;  // sqlite3_close(nullptr) and sqlite3_errmsg(nullptr) stay harmless
  return SQLITE_CANTOPEN;
}

int sqlite3_close(sqlite3* db) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.close(db) : SQLITE_MISUSE;
}

int sqlite3_close_v2(sqlite3* db) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.close_v2(db) : SQLITE_MISUSE;
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg, char** errmsg) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.exec(db, sql, callback, arg, errmsg) : SQLITE_MISUSE;
}

int sqlite3_extended_result_codes(sqlite3* db, int onoff) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.extended_result_codes(db, onoff) : SQLITE_MISUSE;
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.busy_timeout(db, ms) : SQLITE_MISUSE;
}

sqlite3_int64 sqlite3_changes64(sqlite3* db) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.changes64(db) : 0;
}

// 1 is SQLite's answer for "no transaction open", so code that rolls back when autocommit is off
// finds nothing to undo.
int sqlite3_get_autocommit(sqlite3* db) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.get_autocommit(db) : 1;
}

int sqlite3_errcode(sqlite3* db) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.errcode(db) : SQLITE_CANTOPEN;
}

// The fallback does not look at db, so the null handle from a failed open still yields the reason.
// The text belongs to the shared table; callers must not free it.
const char* sqlite3_errmsg(sqlite3* db) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.errmsg(db) : api.error.c_str();
}

const char* sqlite3_errstr(int rc) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.errstr(rc) : api.error.c_str();
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.prepare_v2(db, sql, bytes, stmt, tail) : SQLITE_MISUSE;
}

int sqlite3_bind_int64(sqlite3_stmt* stmt, int index, sqlite3_int64 value) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.bind_int64(stmt, index, value) : SQLITE_MISUSE;
}

int sqlite3_bind_text64(sqlite3_stmt* stmt, int index, const char* text, sqlite3_uint64 bytes,
                        void (*destructor)(void*), unsigned char encoding) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.bind_text64(stmt, index, text, bytes, destructor, encoding) : SQLITE_MISUSE;
}

// SQLITE_MISUSE is neither SQLITE_ROW nor SQLITE_DONE, so a row loop stops without taking the
// statement for finished.
int sqlite3_step(sqlite3_stmt* stmt) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.step(stmt) : SQLITE_MISUSE;
}

// Without the library no statement can have been prepared, so there is nothing to release and
// cleanup code sees no error.
int sqlite3_finalize(sqlite3_stmt* stmt) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.finalize(stmt) : SQLITE_OK;
}

// SQLITE_NULL agrees with the 0, nullptr and zero length that the three column readers below fall
// back to.
int sqlite3_column_type(sqlite3_stmt* stmt, int col) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.column_type(stmt, col) : SQLITE_NULL;
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int col) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.column_int64(stmt, col) : 0;
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int col) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.column_text(stmt, col) : nullptr;
}

int sqlite3_column_bytes(sqlite3_stmt* stmt, int col) {
  const auto& api = SqliteProcess();
  return api.ok() ? api.column_bytes(stmt, col) : 0;
}

}  // extern "C"
