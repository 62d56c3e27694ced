// Worker Home's login tickets and browser sessions. Every count-then-insert
// runs in one immediate transaction, so `home login` in another process and
// the server agree on the limits.

#include "platform/sqlite/database.h"
#include "worker/files/home_origin.h"
#include "worker/files/ids.h"
#include "worker/files/paths.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles {

namespace {
constexpr int64_t kTicketSeconds = 120;
constexpr int64_t kHomeSessionSeconds = 28800;
constexpr int64_t kMaxTickets = 20;
constexpr int64_t kMaxHomeSessions = 32;

core::Result<int64_t> CountRows(sqlite::Conn& c, const char* sql) {
  ZA_ASSIGN_OR_RETURN(sqlite::Statement st, c.Prepare(sql));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return core::Fail("count: no row");
  return st.Int64(0);
}
}  // namespace

core::Result<std::string> Store::NewHomeTicket(const std::string& origin) {
  ZA_RETURN_IF_ERROR(ValidateHomeOrigin(origin));
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  const int64_t now_s = NowUnix();
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_tickets WHERE expires <= ?", now_s));
  ZA_ASSIGN_OR_RETURN(int64_t pending, CountRows(tx, "SELECT count(*) FROM home_tickets"));
  if (pending >= kMaxTickets) return core::Fail("too many pending login links; wait two minutes");
  std::string ticket = randomID();
  ZA_RETURN_IF_ERROR(tx.Run("INSERT INTO home_tickets (hash, origin, expires) VALUES (?, ?, ?)", tokenHash(ticket),
                            origin, now_s + kTicketSeconds));
  ZA_RETURN_IF_ERROR(tx.Commit());
  return ticket;
}

core::Result<std::string> Store::homeLoginForBrowser(const std::string& origin, const std::string& ticket,
                                                     const std::string& cookie) {
  if (!validID(ticket)) return core::Fail(PermissionDenied());
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  const int64_t now_s = NowUnix();
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_tickets WHERE hash = ? AND origin = ? AND expires > ?", tokenHash(ticket),
                            origin, now_s));
  if (tx.Changes() != 1) return core::Fail(PermissionDenied());
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_sessions WHERE expires <= ?", now_s));
  if (validID(cookie)) {
    ZA_ASSIGN_OR_RETURN(sqlite::Statement st,
                        tx.Prepare("SELECT count(*) FROM home_sessions WHERE hash = ? AND origin = ?"));
    ZA_RETURN_IF_ERROR(st.BindAll(tokenHash(cookie), origin));
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row && st.Int64(0) == 1) {
      ZA_RETURN_IF_ERROR(tx.Commit());
      return cookie;
    }
  }
  ZA_ASSIGN_OR_RETURN(int64_t sessions, CountRows(tx, "SELECT count(*) FROM home_sessions"));
  if (sessions >= kMaxHomeSessions) return core::Fail("too many sessions; run za home logout-all");
  std::string token = randomID();
  ZA_RETURN_IF_ERROR(tx.Run("INSERT INTO home_sessions (hash, origin, expires) VALUES (?, ?, ?)", tokenHash(token),
                            origin, now_s + kHomeSessionSeconds));
  ZA_RETURN_IF_ERROR(tx.Commit());
  return token;
}

bool Store::homeAuthorized(const std::string& origin, const std::string& token) {
  if (!validID(token)) return false;
  sqlite::Conn c = db_->Hold();
  auto st = c.Prepare("SELECT count(*) FROM home_sessions WHERE hash = ? AND origin = ? AND expires > ?");
  if (!st || !st->BindAll(tokenHash(token), origin, NowUnix())) return false;
  auto row = st->Step();
  return row && *row && st->Int64(0) == 1;
}

core::Result<void> Store::homeLogout(const std::string& token) {
  return db_->Hold().Run("DELETE FROM home_sessions WHERE hash = ?", tokenHash(token));
}

core::Result<void> Store::RevokeHomeSessions() {
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_sessions"));
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_tickets"));
  return tx.Commit();
}

}  // namespace zanthera::workerfiles
