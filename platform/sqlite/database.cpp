#include "platform/sqlite/database.h"

#include <fmt/format.h>

namespace zanthera::sqlite {

const core::Err& NoRow() {
  static const core::Err e("no such row");
  return e;
}

bool IsBusy(const core::Err& err) {
  const Error* e = err.Find<Error>();
  return e != nullptr && e->code == SQLITE_BUSY;
}

namespace {

// The connection's synchronous level (0 OFF to 3 EXTRA).
core::Result<int> SyncLevel(Conn& c) {
  ZA_ASSIGN_OR_RETURN(Statement st, c.Prepare("PRAGMA synchronous"));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return core::Fail("sqlite: PRAGMA synchronous gave no row");
  return static_cast<int>(st.Int64(0));
}

// Sets the synchronous level of `db`, outside any transaction.
core::Result<void> SetSyncLevel(sqlite3* db, int level) {
  const std::string sql = fmt::format("PRAGMA synchronous={}", level);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::Fail(detail::SqliteErr(db, rc, "set synchronous"));
  return core::Ok();
}

constexpr int kSyncNormal = 1;

}  // namespace

namespace detail {
core::Err SqliteErr(sqlite3* db, int rc, std::string_view prefix) {
  std::string text = db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!prefix.empty()) text = fmt::format("{}: {}", prefix, text);
  return core::Err::WithPayload(std::move(text), Error{.code = rc & 0xff, .extended = rc});
}
}  // namespace detail

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

core::Result<void> Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) return core::Fail(detail::SqliteErr(db_, rc));
  return core::Ok();
}

core::Result<void> Statement::Bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return core::Fail(detail::SqliteErr(db_, rc));
  return core::Ok();
}

core::Result<bool> Statement::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(detail::SqliteErr(db_, rc));
}

core::Result<void> Statement::Run() {
  for (;;) {
    ZA_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return core::Ok();
  }
}

int64_t Statement::Int64(int col) const { return sqlite3_column_int64(st_, col); }

std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

core::Result<Statement> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return core::Fail("sqlite: database is closed");
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return core::Fail(detail::SqliteErr(db_, rc));
  return Statement(db_, st);
}

core::Result<void> Conn::Exec(const std::string& sql) {
  if (db_ == nullptr) return core::Fail("sqlite: database is closed");
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::Fail(detail::SqliteErr(db_, rc));
  return core::Ok();
}

int64_t Conn::Changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

Tx::~Tx() {
  if (db_ == nullptr) return;
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (restore_level_ >= 0) (void)SetSyncLevel(db_, restore_level_);  // nobody to tell; Commit reports it
}

core::Result<void> Tx::Commit() {
  if (!open_) return core::Fail("sqlite: transaction has already ended");
  if (auto e = ctx_.Err()) return core::Fail(*e);  // the destructor rolls back
  open_ = false;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  std::optional<core::Err> err;
  if (rc != SQLITE_OK) {
    err = detail::SqliteErr(db_, rc);
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (restore_level_ >= 0) {
    auto restored = SetSyncLevel(db_, std::exchange(restore_level_, -1));
    if (!restored && !err) err = restored.error();
  }
  if (err) return core::Fail(*err);
  return core::Ok();
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

core::Result<std::unique_ptr<Database>> Database::Open(const std::string& path, const OpenOptions& opts) {
  sqlite3* db = nullptr;
  // NOMUTEX: our own mutex serialises every use of the connection.
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    core::Err err = detail::SqliteErr(db, rc, "open " + path);
    sqlite3_close_v2(db);
    return core::Fail(err);
  }
  std::unique_ptr<Database> out(new Database(db));
  sqlite3_extended_result_codes(db, 1);
  if (opts.busy_timeout_ms > 0) sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  if (opts.wal) {
    Conn c = out->Hold();
    ZA_ASSIGN_OR_RETURN(Statement st, c.Prepare("PRAGMA journal_mode=WAL"));
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    std::string mode = row ? st.Text(0) : "";
    if (mode != "wal") return core::Fail(fmt::format("open {}: journal mode stayed {:?}", path, mode));
  }
  return out;
}

Conn Database::Hold() {
  std::unique_lock lock(mu_);
  sqlite3* db = db_;
  return Conn(std::move(lock), db);
}

core::Result<Tx> Database::Begin(const core::Context& ctx, const BeginOptions& opts) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  Conn c = Hold();
  int restore = -1;
  if (!opts.synced_commit) {
    ZA_ASSIGN_OR_RETURN(int level, SyncLevel(c));
    if (level > kSyncNormal) {
      ZA_RETURN_IF_ERROR(SetSyncLevel(c.db_, kSyncNormal));
      restore = level;
    }
  }
  if (auto b = c.Exec("BEGIN IMMEDIATE"); !b) {
    if (restore >= 0) (void)SetSyncLevel(c.db_, restore);  // the BEGIN's failure is the one to report
    return core::Fail(b.error());
  }
  return Tx(std::move(c), ctx, restore);
}

core::Result<void> Database::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return core::Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    core::Err err = detail::SqliteErr(db_, rc, "close");
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return core::Fail(err);
  }
  db_ = nullptr;
  return core::Ok();
}

}  // namespace zanthera::sqlite
