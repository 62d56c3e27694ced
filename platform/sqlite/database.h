#pragma once
// A thin RAII wrapper of SQLite: one connection, prepared statements, and
// immediate transactions serialised by a per-connection mutex.
//
//   auto db = sqlite::Database::Open(dir + "/files.db", {.busy_timeout_ms = 10000, .wal = true});
//   if (!db) return Fail(db.error());
//   auto tx = (*db)->Begin(ctx);                  // BEGIN IMMEDIATE, holds the mutex
//   if (!tx) return Fail(tx.error());
//   auto st = tx->Prepare("SELECT size FROM uploads WHERE id = ?");
//   st->Bind(1, id);
//   auto row = st->Step();                        // true: a row is there
//   ...
//   ZA_RETURN_IF_ERROR(tx->Commit());             // a Tx not committed rolls back
//
//   auto fast = (*db)->Begin(ctx, {.synced_commit = false});  // a record a crash may lose
//
// Failures carry an `Error` payload with SQLite's result codes, and the text
// SQLite gives ("database is locked"); IsBusy tests for a lock that stayed
// taken past the busy timeout, NoRow() is the sentinel of a query that found
// nothing where one row was expected.
//
// Thread-safety: a Database may be used from many threads. Every statement
// runs while its caller holds the connection (Begin's Tx, or Hold's Conn),
// so a transaction keeps the whole connection until it ends and statements
// of other threads wait meanwhile. Statement, Conn and Tx belong to one
// thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"

namespace zanthera::sqlite {

// The payload of a failed SQLite call.
struct Error {
  int code = 0;      // primary result code (SQLITE_BUSY, ...)
  int extended = 0;  // extended result code
};

// "no such row": a single-row query found none.
const core::Err& NoRow();

// True when the chain holds an SQLite failure with the primary code SQLITE_BUSY.
bool IsBusy(const core::Err& err);

// One prepared statement. Move-only; finalised when it ends.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based). Text is copied.
  [[nodiscard]] core::Result<void> Bind(int index, int64_t value);
  [[nodiscard]] core::Result<void> Bind(int index, std::string_view value);

  // Binds every argument in order, from parameter 1.
  template <class... Args>
  [[nodiscard]] core::Result<void> BindAll(const Args&... args) {
    int i = 0;
    core::Result<void> r;
    ((r = r ? BindOne(++i, args) : r), ...);
    return r;
  }

  // Runs one step: true with a row to read, false when the statement is done.
  [[nodiscard]] core::Result<bool> Step();

  // Steps to the end, discarding rows.
  [[nodiscard]] core::Result<void> Run();

  // Columns of the current row (0-based).
  int64_t Int64(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Conn;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  core::Result<void> BindOne(int i, int64_t v) { return Bind(i, v); }
  core::Result<void> BindOne(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  core::Result<void> BindOne(int i, std::string_view v) { return Bind(i, v); }
  core::Result<void> BindOne(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  core::Result<void> BindOne(int i, const char* v) { return Bind(i, std::string_view(v)); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

class Database;

// The connection, held exclusively by its owner until it ends.
class Conn {
 public:
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  // Compiles one statement.
  [[nodiscard]] core::Result<Statement> Prepare(std::string_view sql);

  // Runs one or more statements without parameters.
  [[nodiscard]] core::Result<void> Exec(const std::string& sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  // Prepares `sql`, binds `args` and runs it to the end.
  template <class... Args>
  [[nodiscard]] core::Result<void> Run(std::string_view sql, const Args&... args) {
    ZA_ASSIGN_OR_RETURN(Statement st, Prepare(sql));
    ZA_RETURN_IF_ERROR(st.BindAll(args...));
    return st.Run();
  }

 protected:
  friend class Database;
  Conn(std::unique_lock<std::mutex> lock, sqlite3* db) : lock_(std::move(lock)), db_(db) {}
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_ = nullptr;
};

// An immediate transaction: the write lock of the database file, taken when
// it begins, and the connection. Rolled back when it ends uncommitted.
class Tx : public Conn {
 public:
  Tx(Tx&& o) noexcept
      : Conn(std::move(o)),
        ctx_(std::move(o.ctx_)),
        open_(std::exchange(o.open_, false)),
        restore_level_(std::exchange(o.restore_level_, -1)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  // Commits. Fails, rolling back instead, when the context the transaction
  // was bound to has ended (its error is returned). A transaction begun
  // without a synced commit puts the connection's level back after its
  // commit or rollback, and fails if it cannot.
  [[nodiscard]] core::Result<void> Commit();

 private:
  friend class Database;
  Tx(Conn conn, core::Context ctx, int restore_level)
      : Conn(std::move(conn)), ctx_(std::move(ctx)), open_(true), restore_level_(restore_level) {}
  core::Context ctx_;
  bool open_ = false;
  int restore_level_ = -1;  // the connection's synchronous level to put back when it ends; -1: none
};

struct OpenOptions {
  int busy_timeout_ms = 0;  // how long a statement waits for another connection's lock
  bool wal = false;         // journal mode WAL
};

struct BeginOptions {
  // false: the commit is written but not synced to the disk (synchronous
  // NORMAL for this transaction alone). In WAL mode the database stays
  // whole and the commit survives a crash of the process, but a power cut
  // or a crash of the machine may lose it, and every commit after it up to
  // the next synced one. For records whose loss costs only repeated work.
  bool synced_commit = true;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating) the database file at `path`, read-write, with the
  // options applied. Failures carry SQLite's text, "open <path>: ..." first.
  [[nodiscard]] static core::Result<std::unique_ptr<Database>> Open(const std::string& path, const OpenOptions& opts);

  // The connection for plain statements outside a transaction. Blocks while
  // another thread holds it.
  Conn Hold();

  // BEGIN IMMEDIATE bound to `ctx`: an ended context fails it at once, and
  // its Commit rolls back instead. Waits for the connection, then up to the
  // busy timeout for another connection's write lock (then IsBusy). The
  // level a commit without sync changes is the connection's, and SQLite
  // changes it only outside a transaction: it is set before BEGIN and put
  // back after the end, while the Tx holds the connection, so no other
  // statement runs under it.
  [[nodiscard]] core::Result<Tx> Begin(const core::Context& ctx, const BeginOptions& opts = {});

  // Closes the connection; later calls fail. The close's error is returned.
  [[nodiscard]] core::Result<void> Close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  std::mutex mu_;          // the connection: held by a Conn or Tx while it lives
  sqlite3* db_ = nullptr;  // guarded by mu_
};

namespace detail {
// An Err for a failed SQLite call on `db` (code `rc`): SQLite's message,
// with an Error payload.
core::Err SqliteErr(sqlite3* db, int rc, std::string_view prefix = {});
}  // namespace detail

}  // namespace zanthera::sqlite
