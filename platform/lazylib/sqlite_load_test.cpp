// The loader against the installed SQLite: the process maps it only at the
// first call, calls forward to it with their results and errors, and a
// library that is missing or is not SQLite is refused.

#include "platform/lazylib/sqlite_load.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

// First in this file, so no earlier test of the process has loaded it.
TEST(SqliteLoad, MapsSqliteAtTheFirstCall) {
  if (LibraryMapped("/libsqlite3.so")) ZA_SKIP_MACHINE() << "SQLite was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (LibraryMapped("/libsqlite3.so")) ::_exit(1);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
    sqlite3_close_v2(db);
    ::_exit(LibraryMapped("/libsqlite3.so") ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: open failed, 3: not mapped after it";
}

TEST(SqliteLoad, RefusesWhatIsNotSqlite) {
  EXPECT_EQ(ProbeSqlite(kSqliteLibrary), "");
  EXPECT_EQ(SqliteLoadError(), "");
  const std::string missing = ProbeSqlite("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeSqlite("libz.so.1"), "libsqlite3 has no sqlite3_open_v2");
}

// A statement's round trip through every forwarded call, and SQLite's own
// error for a statement it refuses.
TEST(SqliteLoad, ForwardsCallsAndTheirErrors) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_extended_result_codes(db, 1), SQLITE_OK);
  EXPECT_EQ(sqlite3_busy_timeout(db, 100), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "create table t (n integer, s text)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);

  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "insert into t values (?, ?)", -1, &insert, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_bind_int64(insert, 1, 42), SQLITE_OK);
  EXPECT_EQ(sqlite3_bind_text64(insert, 2, "héllo", 6, SQLITE_TRANSIENT, SQLITE_UTF8), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  EXPECT_EQ(sqlite3_finalize(insert), SQLITE_OK);
  EXPECT_EQ(sqlite3_changes64(db), 1);

  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select n, s from t", -1, &select, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(select, 0), SQLITE_INTEGER);
  EXPECT_EQ(sqlite3_column_int64(select, 0), 42);
  EXPECT_EQ(sqlite3_column_bytes(select, 1), 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 1))), "héllo");
  EXPECT_EQ(sqlite3_finalize(select), SQLITE_OK);

  sqlite3_stmt* bad = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "select * from missing", -1, &bad, nullptr), SQLITE_ERROR);
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_ERROR);
  EXPECT_EQ(std::string(sqlite3_errmsg(db)), "no such table: missing");
  EXPECT_EQ(std::string(sqlite3_errstr(SQLITE_BUSY)), "database is locked");
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
}  // namespace zanthera::lazylib
