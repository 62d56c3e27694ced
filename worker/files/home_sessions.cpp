// Worker Home's login tickets and browser sessions. Every count-then-insert
// runs in one immediate transaction, so `home login` in another process and
// the server agree on the limits.

#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/hex.h"
#include "platform/sqlite/database.h"
#include "worker/files/home.h"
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
constexpr int64_t kGrantSeconds = 60;
// Each label goes into the HMAC input of one kind of token, so a value made for one use does not
// pass for the other. Changing a label invalidates the tokens already handed out.
constexpr std::string_view kCSRFLabel = "za-home-v2";
constexpr std::string_view kGrantLabel = "za-grant-v1";
constexpr std::string_view kGrantMember = "grant=";
constexpr char kHomeKeySetting[] = "home_key";

std::string HMACHex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return core::HexEncode(std::span<const uint8_t>(out, n));
}

// Keyed with the session's CSRF token, so a grant dies when that token changes. The newlines keep
// the label, the expiry and the URL from running into each other.
std::string GrantMAC(const std::string& csrf, int64_t expires, std::string_view url) {
  std::string in(kGrantLabel);
  in += '\n';
  in += std::to_string(expires);
  in += '\n';
  in += url;
  return HMACHex(csrf, in);
}

// A missing row gives "", which homeCSRFOf takes to mean that no key has been made yet.
core::Result<std::string> ReadSetting(sqlite::Conn& c, const char* key) {
  ZA_ASSIGN_OR_RETURN(sqlite::Statement st, c.Prepare("SELECT value FROM settings WHERE key = ?"));
  ZA_RETURN_IF_ERROR(st.BindAll(std::string(key)));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::string();
  return st.Text(0);
}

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
  // Expired rows go first, so that the limit counts tickets that can still be used.
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_tickets WHERE expires <= ?", now_s));
  ZA_ASSIGN_OR_RETURN(int64_t pending, CountRows(tx, "SELECT count(*) FROM home_tickets"));
  if (pending >= kMaxTickets) return core::Fail("too many pending login links; wait two minutes");
  std::string ticket = randomID();
  // The table gets the ticket's hash; the ticket itself exists just in the returned value.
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
  // Checks and spends the ticket in one statement: hash, origin and expiry must all match, and one
  // changed row means success. A second use finds no row, and a wrong origin leaves the ticket in
  // place.
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_tickets WHERE hash = ? AND origin = ? AND expires > ?", tokenHash(ticket),
                            origin, now_s));
  if (tx.Changes() != 1) return core::Fail(PermissionDenied());
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_sessions WHERE expires <= ?", now_s));
  // A browser whose cookie still names a session keeps it, with its old expiry. The count needs no
  // expiry test because the expired rows were deleted just above.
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
  // Returns without a commit, so the ticket stays unspent and works once a session has been freed.
  if (sessions >= kMaxHomeSessions) return core::Fail("too many sessions; run za home logout-all");
  std::string token = randomID();
  ZA_RETURN_IF_ERROR(tx.Run("INSERT INTO home_sessions (hash, origin, expires) VALUES (?, ?, ?)", tokenHash(token),
                            origin, now_s + kHomeSessionSeconds));
  ZA_RETURN_IF_ERROR(tx.Commit());
  return token;
}

// Any database error counts as "not authorised".
bool Store::homeAuthorized(const std::string& origin, const std::string& token) {
  if (!validID(token)) return false;
  sqlite::Conn c = db_->Hold();
  auto st = c.Prepare("SELECT count(*) FROM home_sessions WHERE hash = ? AND origin = ? AND expires > ?");
  if (!st || !st->BindAll(tokenHash(token), origin, NowUnix())) return false;
  auto row = st->Step();
  return row && *row && st->Int64(0) == 1;
}

// Does not check that the token belongs to a live session; homeSession does that before it calls
// here.
core::Result<std::string> Store::homeCSRFOf(const std::string& token) {
  std::string key;
  {
    sqlite::Conn c = db_->Hold();
    ZA_ASSIGN_OR_RETURN(key, ReadSetting(c, kHomeKeySetting));
  }
  if (key.empty()) {
    // The first server to need it makes it; a racing one keeps the winner's.
    ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
    ZA_RETURN_IF_ERROR(tx.Run("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", std::string(kHomeKeySetting),
                              randomID() + randomID()));
    // Read back rather than remembered: when another process inserted first, the row holds its
    // key, not the one made here.
    ZA_ASSIGN_OR_RETURN(key, ReadSetting(tx, kHomeKeySetting));
    ZA_RETURN_IF_ERROR(tx.Commit());
  }
  return homeCSRF(key, token);
}

std::optional<std::string> Store::homeSession(const std::string& origin, const std::string& token) {
  if (!homeAuthorized(origin, token)) return std::nullopt;
  auto csrf = homeCSRFOf(token);
  if (!csrf) return std::nullopt;
  return *csrf;
}

// The MAC covers the URL as it was before the grant: "/read?path=a" becomes "/read?path=a&grant=",
// the expiry, "." and 64 hex digits.
std::string Store::homeGrant(const std::string& csrf, const std::string& url) {
  const int64_t expires = NowUnix() + kGrantSeconds;
  const std::string sep = url.find('?') == std::string::npos ? "?" : "&";
  return url + sep + std::string(kGrantMember) + std::to_string(expires) + "." + GrantMAC(csrf, expires, url);
}

bool Store::homeGranted(const std::string& csrf, std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  // The grant must be the last query member, so anything appended after it makes the check fail.
  // With no "&" after the "?", the whole query is taken as the grant.
  size_t at = target.rfind('&');
  if (at == std::string_view::npos || at < q) at = q;
  std::string_view grant = target.substr(at + 1);
  if (!grant.starts_with(kGrantMember)) return false;
  grant.remove_prefix(kGrantMember.size());
  const size_t dot = grant.find('.');
  if (dot == std::string_view::npos) return false;
  int64_t expires = 0;
  auto [end, ec] = std::from_chars(grant.data(), grant.data() + dot, expires);
  // The digits must reach exactly to the dot; "12x." is refused.
  if (ec != std::errc() || end != grant.data() + dot) return false;
  const int64_t now_s = NowUnix();
  // The upper bound refuses an expiry later than homeGrant could have given by now. At exactly 60
  // seconds a grant still passes, at 61 it does not.
  if (expires < now_s || expires > now_s + kGrantSeconds) return false;
  const std::string want = GrantMAC(csrf, expires, target.substr(0, at));
  const std::string_view got = grant.substr(dot + 1);
  // The lengths must agree first, since the constant-time comparison reads want.size() bytes from
  // both sides.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

core::Result<void> Store::homeLogout(const std::string& token) {
  return db_->Hold().Run("DELETE FROM home_sessions WHERE hash = ?", tokenHash(token));
}

// One transaction removes sessions, tickets and key together, so a login link still pending cannot
// open a new session afterwards.
core::Result<void> Store::RevokeHomeSessions() {
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_sessions"));
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM home_tickets"));
  // A new key for the sessions to come: whatever a page still holds is dead too.
  ZA_RETURN_IF_ERROR(tx.Run("DELETE FROM settings WHERE key = ?", std::string(kHomeKeySetting)));
  return tx.Commit();
}

std::string homeCSRF(std::string_view key, const std::string& token) {
  return HMACHex(key, std::string(kCSRFLabel) + token);
}

}  // namespace zanthera::workerfiles
