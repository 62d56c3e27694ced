#pragma once
// The account session: session.json and remembered-account.json in the state
// directory, and the rules for reading, refreshing, saving and forgetting
// them across concurrent processes.
//
//   clientsession::Store store = clientsession::CommandLineStore(state_dir);
//   ZA_ASSIGN_OR_RETURN(auto session, store.load(ctx, false));   // refreshed when stale
//   ... call with clientcontrol::Bearer(req, session.AccessToken) ...
//   if (rejected) (void)store.RenewAfterRejection(ctx);
//
// Reading a fresh session takes no lock and no network. Every refresh, save,
// control-URL change and removal runs under session.lock and re-reads the
// file inside it before deciding, so processes that find the session stale
// at once refresh it once. The *Unlocked methods are for code already under
// the lock; a locking method called from inside it waits on itself until
// its Context ends.
//
// Failures are domain::Errors: code 3 "this device is not logged in" (hint
// "run `zanthera login` first"), code 3 "session has expired" and "session
// changed repeatedly during refresh", code 5 for a corrupt file or a store
// without its writer or account client.
//
// Thread-safety: a Store is a value of function values; its methods may run
// from several threads and processes at once.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"

namespace zanthera::zantherav1connect {
class AccountServiceClient;
}  // namespace zanthera::zantherav1connect

namespace zanthera::clientsession {

inline constexpr char kSessionFile[] = "session.json";
inline constexpr char kRememberedFile[] = "remembered-account.json";

// A session whose access token expires within this is refreshed.
inline constexpr auto kRefreshBefore = std::chrono::seconds(120);

struct Session {
  std::string ControlURL;         // control_url
  std::string Email;              // email, as entered at login
  std::string AccountID;          // account_id
  std::string AccessToken;        // access_token
  std::string RefreshToken;       // refresh_token
  int64_t AccessExpiresUnix = 0;  // access_expires_unix
  int64_t RejectedUnix = 0;       // rejected_unix, left out when 0

  // True unless `now` + 120 s is strictly before the access token's expiry.
  bool Stale(core::WallTime now) const;

  bool operator==(const Session&) const = default;
};

// session.json's text: two-space indented, keys in field order, no final
// newline. DecodeSession ignores unknown keys and reads missing ones as
// empty or zero; a value of the wrong type fails.
std::string EncodeSession(const Session& s);
[[nodiscard]] core::Result<Session> DecodeSession(std::string_view data);

using AtomicWriter = std::function<core::Result<void>(const std::string& path, std::string_view data, mode_t mode)>;
using Locker = std::function<core::Result<void>(const core::Context&, const std::function<core::Result<void>()>&)>;
using AccountsFactory = std::function<std::shared_ptr<zantherav1connect::AccountServiceClient>(const std::string&)>;

struct Store {
  std::string Dir;
  AtomicWriter AtomicWrite;             // required for every write
  Locker WithLock;                      // absent: run unlocked
  AccountsFactory Accounts;             // required for a refresh
  std::function<core::WallTime()> Now;  // absent: the system clock

  [[nodiscard]] core::Result<Session> Read() const;
  [[nodiscard]] core::Result<void> SaveUnlocked(const Session& s) const;
  [[nodiscard]] core::Result<void> Save(const core::Context& ctx, const Session& s) const;

  // Remembers a trimmed, lower-cased e-mail; blank does nothing.
  [[nodiscard]] core::Result<void> Remember(std::string_view email) const;
  // The remembered e-mail, else session.json's, trimmed and lower-cased;
  // empty when neither can be read.
  std::string RememberedEmail() const;
  [[nodiscard]] core::Result<void> RemoveRemembered() const;

  [[nodiscard]] core::Result<void> RemoveUnlocked() const;
  [[nodiscard]] core::Result<void> Remove(const core::Context& ctx) const;

  // Stores another control-plane URL in the session (nothing when equal).
  [[nodiscard]] core::Result<void> UpdateControlURL(const core::Context& ctx, const std::string& url) const;

  // A session fit to use: as read when fresh, else refreshed under the lock
  // (at most two RefreshSession attempts). With `force`, refreshed even
  // when fresh, and a failed refresh never falls back to a still-valid token.
  [[nodiscard]] core::Result<Session> load(const core::Context& ctx, bool force) const;

  // After the control plane rejected the session: a forced refresh; when it
  // fails, the first rejection time is stored and the failure returned.
  [[nodiscard]] core::Result<Session> RenewAfterRejection(const core::Context& ctx) const;

  // After DeleteAccount with `deleted` (null: code 5 "deleted session is
  // required"): removes the session when it is still that one, and the
  // remembered e-mail when it is that account's; a newer sign-in stays.
  [[nodiscard]] core::Result<void> ForgetDeleted(const core::Context& ctx, const Session* deleted) const;

  core::WallTime now() const;
  [[nodiscard]] core::Result<void> lock(const core::Context& ctx, const std::function<core::Result<void>()>& fn) const;
  [[nodiscard]] core::Result<void> write(const std::string& path, std::string_view data) const;

 private:
  [[nodiscard]] core::Result<Session> refreshLocked(const core::Context& ctx, bool force) const;
};

// The Store every command uses: clientstatefile's atomic writer,
// session.lock of `dir`, and account clients over the command line's
// transport.
Store CommandLineStore(const std::string& dir);

}  // namespace zanthera::clientsession
