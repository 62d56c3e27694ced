#include "platform/sqlite/database.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::sqlite {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Database> OpenOrDie(const std::string& path, OpenOptions opts = {.busy_timeout_ms = 200, .wal = true}) {
  auto db = Database::Open(path, opts);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

// The first column of the one row `sql` gives.
int64_t Scalar(Conn& c, std::string_view sql) {
  auto st = c.Prepare(sql);
  EXPECT_TRUE(st);
  auto row = st->Step();
  EXPECT_TRUE(row && *row);
  return st->Int64(0);
}

int64_t CountRows(Database& db) {
  Conn c = db.Hold();
  return Scalar(c, "SELECT count(*) FROM t");
}

int64_t SyncLevel(Conn& c) { return Scalar(c, "PRAGMA synchronous"); }

TEST(Database, WalAndRoundTrip) {
  testsupport::TempDir dir;
  auto db = OpenOrDie(dir / "x.db");
  ASSERT_TRUE(db);
  Conn c = db->Hold();
  ASSERT_TRUE(c.Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));
  ASSERT_TRUE(c.Run("INSERT INTO t (k, v) VALUES (?, ?)", std::string("a\0b", 3), int64_t{-5}));
  EXPECT_EQ(c.Changes(), 1);
  auto st = c.Prepare("SELECT k, v FROM t");
  ASSERT_TRUE(st);
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->Text(0), std::string("a\0b", 3));  // text with a NUL survives
  EXPECT_EQ(st->Int64(1), -5);
  row = st->Step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  auto mode = c.Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");

  auto bad = c.Prepare("SELECT nothing FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Find<Error>(), nullptr);
}

TEST(Database, TransactionEndsByCommitRollbackOrContext) {
  testsupport::TempDir dir;
  auto db = OpenOrDie(dir / "x.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Hold().Exec("CREATE TABLE t (k INTEGER)"));
  {
    auto tx = db->Begin(core::Context());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Run("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  EXPECT_EQ(CountRows(*db), 0);
  {
    auto tx = db->Begin(core::Context());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Run("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(CountRows(*db), 1);
  {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Run("INSERT INTO t VALUES (2)"));
    cancel();  // the request ended while the transaction ran
    auto c = tx->Commit();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(core::Canceled()));
  }
  EXPECT_EQ(CountRows(*db), 1);
}

// A transaction begun without a synced commit runs at NORMAL (1), and the
// connection is back at FULL (2) however the transaction ends, or fails to
// begin, so that the next statement's commit is synced again.
TEST(Database, AnUnsyncedCommitPutsTheLevelBackHoweverItEnds) {
  testsupport::TempDir dir;
  auto db = OpenOrDie(dir / "x.db");
  auto other = OpenOrDie(dir / "x.db");
  ASSERT_TRUE(db && other);
  {
    Conn c = db->Hold();
    ASSERT_EQ(SyncLevel(c), 2);
    ASSERT_TRUE(c.Exec("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(
        c.Exec("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE t (k INTEGER REFERENCES p(id) "
               "DEFERRABLE INITIALLY DEFERRED); INSERT INTO p VALUES (1)"));
  }
  using Cancel = std::function<void()>;
  struct Case {
    std::string name;
    // Ends the transaction, or leaves it to its destructor; null: it must not begin.
    std::function<core::Result<void>(Tx&, const Cancel&)> end;
    bool ok;
    int64_t rows;  // in t afterwards
  };
  const std::vector<Case> cases = {
      {"committed", [](Tx& tx, const Cancel&) { return tx.Commit(); }, true, 1},
      {"dropped", [](Tx&, const Cancel&) { return core::Result<void>(core::Ok()); }, true, 1},
      {"its context ended",
       [](Tx& tx, const Cancel& cancel) {
         cancel();
         return tx.Commit();
       },
       false, 1},
      // The deferred reference to a missing row fails the COMMIT itself.
      {"its commit fails",
       [](Tx& tx, const Cancel&) -> core::Result<void> {
         ZA_RETURN_IF_ERROR(tx.Run("INSERT INTO t VALUES (7)"));
         return tx.Commit();
       },
       false, 1},
      {"it cannot begin", nullptr, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Context());
    std::optional<Tx> held;  // the other connection's write lock, which the begin waits out
    if (!c.end) {
      auto h = other->Begin(core::Context());
      ASSERT_TRUE(h);
      held.emplace(std::move(*h));
    }
    core::Result<void> r = core::Ok();
    {
      auto tx = db->Begin(ctx, {.synced_commit = false});
      if (!c.end) {
        ASSERT_FALSE(tx);
        EXPECT_TRUE(IsBusy(tx.error())) << tx.error().Message();
        r = core::Fail(tx.error());
      } else {
        ASSERT_TRUE(tx) << tx.error().Message();
        EXPECT_EQ(SyncLevel(*tx), 1);
        ASSERT_TRUE(tx->Run("INSERT INTO t VALUES (1)"));
        r = c.end(*tx, cancel);
      }
    }
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    held.reset();
    EXPECT_EQ(CountRows(*db), c.rows);
    Conn conn = db->Hold();
    EXPECT_EQ(SyncLevel(conn), 2);
  }
  // A plain transaction keeps the connection's own level.
  auto tx = db->Begin(core::Context());
  ASSERT_TRUE(tx);
  EXPECT_EQ(SyncLevel(*tx), 2);
}

// Two connections to one file: the second writer waits out its busy timeout
// and reports the busy error; once the first ends it goes ahead.
TEST(Database, SecondWriterGetsBusyError) {
  testsupport::TempDir dir;
  auto a = OpenOrDie(dir / "x.db");
  auto b = OpenOrDie(dir / "x.db", {.busy_timeout_ms = 300, .wal = true});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Hold().Exec("CREATE TABLE t (k INTEGER)"));
  auto held = a->Begin(core::Context());
  ASSERT_TRUE(held);
  auto t0 = std::chrono::steady_clock::now();
  auto second = b->Begin(core::Context());
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsBusy(second.error())) << second.error().Message();
  EXPECT_EQ(second.error().Message(), "database is locked");
  EXPECT_GE(waited, 250ms);
  ASSERT_TRUE(held->Commit());
  auto third = b->Begin(core::Context());
  EXPECT_TRUE(third) << third.error().Message();
}

// A transaction keeps the connection: another thread's statement waits for it.
TEST(Database, TransactionHoldsTheConnection) {
  testsupport::TempDir dir;
  auto db = OpenOrDie(dir / "x.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Hold().Exec("CREATE TABLE t (k INTEGER)"));
  auto tx = db->Begin(core::Context());
  ASSERT_TRUE(tx);
  std::atomic<int64_t> seen{-1};
  std::thread reader([&] { seen = CountRows(*db); });
  ASSERT_TRUE(tx->Run("INSERT INTO t VALUES (1)"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.load(), -1);  // still waiting
  ASSERT_TRUE(tx->Commit());
  { Tx gone = std::move(*tx); }  // releases the connection
  reader.join();
  EXPECT_EQ(seen.load(), 1);
}

}  // namespace
}  // namespace zanthera::sqlite
