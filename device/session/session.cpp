/*
 * Keeps a device's login session in a state directory and renews its access token when it nears
 * expiry. A second small file remembers the email, so it outlives the removal of the session.
 * Reads work without the lock, while changes to the session run inside the injected lock; the
 * methods ending in Unlocked or Locked expect the caller to hold it already. A load reads the
 * file, returns a fresh session at once, and otherwise takes the lock and reads again before it
 * calls the account service. Writer, lock, account client and clock are functions in the store,
 * which CommandLineStore fills in.
 */
#include "device/session/session.h"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/format.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "device/control/transport.h"
#include "device/coord/lock.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "protocol/connect/unary.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "zanthera/v1/account.pb.h"

namespace zanthera::clientsession {

namespace {

using core::Fail;
using core::ordered_json;
using core::Result;

// Both files are a few hundred bytes.
constexpr size_t kMaxFileBytes = 64 << 10;

// The permission code matters beyond display: ForgetDeleted takes it to mean that there is no
// session to compare with.
domain::Error NotLoggedIn() {
  return domain::New(domain::kCodePermission, "this device is not logged in").WithHint("run `zanthera login` first");
}

domain::Error Expired() {
  return domain::New(domain::kCodePermission, "session has expired").WithHint("run `zanthera login` again");
}

// A code-5 Error with the cause's text appended and the cause reachable.
core::Err PlatformOver(std::string prefix, const core::Err& cause) {
  domain::Error e = domain::New(domain::kCodePlatform, prefix + cause.Message());
  // Carries the domain error as payload and the cause beside it, so callers can look for either.
  return core::Err::WithPayload(e.Text(), e, {cause});
}

std::string Normalise(std::string_view email) { return core::ToLowerASCII(core::TrimSpace(email)); }

// Valid JSON of another kind, such as an array or a number, is refused here, so callers can rely
// on having an object.
Result<ordered_json> ParseObject(std::string_view data) {
  ZA_ASSIGN_OR_RETURN(ordered_json j, core::ParseJSON(data));
  if (!j.is_object()) return Fail("json: not an object");
  return j;
}

// One file of the state directory, read relative to the directory opened
// without links, regular files only, at most kMaxFileBytes.
Result<std::string> ReadStateFile(const std::string& dir, std::string_view name) {
  ZA_ASSIGN_OR_RETURN(clientstatefile::StateDir d, clientstatefile::StateDir::Open(dir));
  return d.ReadFile(name, kMaxFileBytes);
}

// Removes `name` in `dir`; a missing file or directory counts as removed.
Result<void> RemoveIfPresent(const std::string& dir, std::string_view name) {
  auto d = clientstatefile::StateDir::Open(dir);
  // Without the directory there can be no file in it, so ENOENT is success; any other failure to
  // open is passed on.
  if (!d) return core::IsErrno(d.error(), ENOENT) ? core::Ok() : Result<void>(Fail(d.error()));
  auto r = d->Unlink(name);
  if (!r && !core::IsErrno(r.error(), ENOENT)) return r;
  return core::Ok();
}

// Creates the state directory (0700, handed back under root) if needed.
Result<void> EnsureDir(const std::string& dir) {
  auto d = clientstatefile::StateDir::Create(dir, 0700);
  if (!d) return Fail(PlatformOver("create state dir: ", d.error()));
  return core::Ok();
}

}  // namespace

bool Session::Stale(core::WallTime now) const {
  // Counts as stale from kRefreshBefore ahead of the expiry, the boundary included. With a margin
  // of 60 seconds and an expiry at 1000, it would be stale from 940 on.
  return !(now + kRefreshBefore < core::FromUnixSeconds(AccessExpiresUnix));
}

std::string EncodeSession(const Session& s) {
  ordered_json j = ordered_json::object();
  j["control_url"] = s.ControlURL;
  j["email"] = s.Email;
  j["account_id"] = s.AccountID;
  j["access_token"] = s.AccessToken;
  j["refresh_token"] = s.RefreshToken;
  j["access_expires_unix"] = s.AccessExpiresUnix;
  // Written only when set, so an ordinary session file has no such key.
  if (s.RejectedUnix != 0) j["rejected_unix"] = s.RejectedUnix;
  return core::EncodeJSON(j);
}

Result<Session> DecodeSession(std::string_view data) {
  ZA_ASSIGN_OR_RETURN(ordered_json j, ParseObject(data));
  Session s;
  core::JSONRecord r(j);
  r.String("control_url", s.ControlURL);
  r.String("email", s.Email);
  r.String("account_id", s.AccountID);
  r.String("access_token", s.AccessToken);
  r.String("refresh_token", s.RefreshToken);
  r.Int("access_expires_unix", s.AccessExpiresUnix);
  r.Int("rejected_unix", s.RejectedUnix);
  // The fields are read first and the record's error is checked once here, so a half-filled
  // session is not returned.
  ZA_RETURN_IF_ERROR(r.Result());
  return s;
}

core::WallTime Store::now() const { return Now ? Now() : core::WallNow(); }

Result<void> Store::lock(const core::Context& ctx, const std::function<Result<void>()>& fn) const {
  // Without an injected lock the function simply runs, and keeping other writers out is then up to
  // the caller.
  return WithLock ? WithLock(ctx, fn) : fn();
}

// The only way session data reaches the disk here. There is no plain fallback when the atomic
// writer is missing, and mode 0600 keeps the tokens readable by the owner alone.
Result<void> Store::write(const std::string& path, std::string_view data) const {
  if (!AtomicWrite) return Fail(domain::New(domain::kCodePlatform, "session store has no atomic writer"));
  return AtomicWrite(path, data, 0600);
}

Result<Session> Store::Read() const {
  auto data = ReadStateFile(Dir, kSessionFile);
  // Any failure to read the file is reported as not logged in, with the real reason attached as
  // the cause.
  if (!data) return Fail(core::Err::WithPayload(NotLoggedIn().Text(), NotLoggedIn(), {data.error()}));
  auto s = DecodeSession(*data);
  if (!s) {
    // A file that was read but does not decode gets the platform code instead, which keeps it
    // apart from a missing login.
    domain::Error e = domain::New(domain::kCodePlatform, "session file is corrupt: " + s.error().Message())
                          .WithHint("run `zanthera login` again");
    return Fail(core::Err::WithPayload(e.Text(), e, {s.error()}));
  }
  return s;
}

Result<void> Store::Remember(std::string_view email) const {
  std::string e = Normalise(email);
  // A blank email is no error and leaves the address remembered earlier in place.
  if (e.empty()) return core::Ok();
  ZA_RETURN_IF_ERROR(EnsureDir(Dir));
  ordered_json j = ordered_json::object();
  j["email"] = e;
  return write(Dir + "/" + kRememberedFile, core::EncodeJSON(j));
}

std::string Store::RememberedEmail() const {
  // The remembered file is tried first and the session file second. A file that cannot be read or
  // parsed is passed over, and an empty string means neither gave an email.
  for (const char* file : {kRememberedFile, kSessionFile}) {
    auto data = ReadStateFile(Dir, file);
    if (!data) continue;
    auto j = ParseObject(*data);
    if (!j) continue;
    std::string email;
    core::JSONRecord r(*j);
    r.String("email", email);
    if (r.Result()) return Normalise(email);
  }
  return "";
}

Result<void> Store::RemoveRemembered() const { return RemoveIfPresent(Dir, kRememberedFile); }

// For callers that already hold the lock, such as ForgetDeleted; others use Remove.
Result<void> Store::RemoveUnlocked() const { return RemoveIfPresent(Dir, kSessionFile); }

Result<void> Store::Remove(const core::Context& ctx) const {
  return lock(ctx, [&] { return RemoveUnlocked(); });
}

Result<void> Store::SaveUnlocked(const Session& s) const {
  ZA_RETURN_IF_ERROR(EnsureDir(Dir));
  // The email is stored before the session, so an error here leaves the session file as it was.
  ZA_RETURN_IF_ERROR(Remember(s.Email));
  return write(Dir + "/" + kSessionFile, EncodeSession(s));
}

Result<void> Store::Save(const core::Context& ctx, const Session& s) const {
  return lock(ctx, [&] { return SaveUnlocked(s); });
}

Result<void> Store::UpdateControlURL(const core::Context& ctx, const std::string& url) const {
  return lock(ctx, [&]() -> Result<void> {
    // Read inside the lock, so tokens another process has just renewed are not overwritten with
    // older ones.
    ZA_ASSIGN_OR_RETURN(Session s, Read());
    if (s.ControlURL == url) return core::Ok();
    s.ControlURL = url;
    // Uses the unlocked form, because this function already runs under the lock.
    return SaveUnlocked(s);
  });
}

// Renews the session by the refresh token; the caller holds the lock. The file is read again
// first, since the session may have changed while the lock was awaited. With force, even a token
// that looks fresh is renewed.
Result<Session> Store::refreshLocked(const core::Context& ctx, bool force) const {
  ZA_ASSIGN_OR_RETURN(Session cur, Read());
  if (!force && !cur.Stale(now())) return cur;  // another process refreshed it
  if (!Accounts) return Fail(domain::New(domain::kCodePlatform, "session store has no account client"));
  // The second attempt is used only when the file was found to hold a newer session that is itself
  // stale.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Made anew for each attempt, because the session read again may name another control URL.
    std::shared_ptr<zantherav1connect::AccountServiceClient> accounts = Accounts(cur.ControlURL);
    if (!accounts) return Fail(domain::New(domain::kCodePlatform, "session store has no account client"));
    connect::Request<v1::RefreshSessionRequest> req;
    req.message.set_refresh_token(cur.RefreshToken);
    auto res = accounts->RefreshSession(ctx, req);
    if (res) {
      const v1::Session& fresh = res->message.session();
      cur.AccessToken = fresh.access_token();
      cur.RefreshToken = fresh.refresh_token();
      cur.AccessExpiresUnix = fresh.access_expires_unix();
      cur.RejectedUnix = 0;
      // Saved before it is returned, so the next reader of the file finds the new refresh token
      // and not the spent one.
      ZA_RETURN_IF_ERROR(SaveUnlocked(cur));
      return cur;
    }
    // Whatever the cause, another writer may have refreshed meanwhile (it
    // spent the refresh token we just sent, or signed in again).
    auto again = Read();
    // A different refresh token in the file means someone else wrote a session, which is then used
    // in place of the failed one.
    if (again && again->RefreshToken != cur.RefreshToken) {
      cur = *again;
      if (!cur.Stale(now())) return cur;
      continue;
    }
    // The refresh starts ahead of the real expiry, so after a failure the old access token still
    // serves until then. A forced call does not get this, since its token has already been turned
    // down.
    if (!force && now() < core::FromUnixSeconds(cur.AccessExpiresUnix)) return cur;
    return Fail(core::Err::WithPayload(Expired().Text(), Expired(), {res.error()}));
  }
  return Fail(
      domain::New(domain::kCodePermission, "session changed repeatedly during refresh").WithHint("retry the command"));
}

Result<Session> Store::load(const core::Context& ctx, bool force) const {
  ZA_ASSIGN_OR_RETURN(Session s, Read());
  if (!force && !s.Stale(now())) return s;
  // Carries the refresh result out of the callback, which keeps a failed refresh apart from a
  // failure of the lock itself.
  std::optional<Result<Session>> out;
  ZA_RETURN_IF_ERROR(lock(ctx, [&]() -> Result<void> {
    out = refreshLocked(ctx, force);
    return core::Ok();
  }));
  return std::move(*out);
}

Result<Session> Store::RenewAfterRejection(const core::Context& ctx) const {
  // Forced, because the server refused a token that may still look valid by its expiry time.
  auto renewed = load(ctx, true);
  if (renewed) return renewed;
  (void)lock(ctx, [&]() -> Result<void> {
    // Marks the stored session as rejected after the renewal failed. Only the first rejection sets
    // the time, and a later successful refresh resets it to 0. Errors in this step are ignored, so
    // the caller gets the renewal's own error.
    auto s = Read();
    if (s && s->RejectedUnix == 0) {
      s->RejectedUnix = core::UnixSeconds(now());
      (void)SaveUnlocked(*s);
    }
    return core::Ok();
  });
  return renewed;
}

// Clears what is stored for a deleted account, provided the file still holds that very sign-in;
// account and access token must both match.
Result<void> Store::ForgetDeleted(const core::Context& ctx, const Session* deleted) const {
  if (deleted == nullptr) return Fail(domain::New(domain::kCodePlatform, "deleted session is required"));
  return lock(ctx, [&]() -> Result<void> {
    auto cur = Read();
    if (cur) {
      // A newer sign-in (another account, or the same one again) stays.
      if (cur->AccountID != deleted->AccountID || cur->AccessToken != deleted->AccessToken) return core::Ok();
      ZA_RETURN_IF_ERROR(RemoveUnlocked());
    } else if (domain::CodeOf(cur.error()) != domain::kCodePermission) {
      return Fail(cur.error());
    }
    // The remembered address goes only if it belongs to the deleted session; one from another
    // account stays.
    if (RememberedEmail() == Normalise(deleted->Email)) return RemoveRemembered();
    return core::Ok();
  });
}

// Fills the store with the real writer, lock and account client. The directory and the transport
// are captured by value, so the returned store does not depend on this function's locals, and the
// null clock falls back to the system time.
Store CommandLineStore(const std::string& dir) {
  clientcontrol::Transport transport = clientcontrol::CommandLineTransport();
  return Store{
      .Dir = dir,
      .AtomicWrite = [](const std::string& path, std::string_view data,
                        mode_t mode) { return clientstatefile::AtomicWrite(path, data, mode); },
      .WithLock = [dir](const core::Context& ctx,
                        const std::function<Result<void>()>& fn) { return clientcoord::WithSession(ctx, dir, fn); },
      .Accounts =
          [transport](const std::string& base_url) {
            return std::make_shared<zantherav1connect::AccountServiceClient>(
                zantherav1connect::NewAccountServiceClient(transport.Client(), base_url));
          },
      .Now = nullptr,
  };
}

}  // namespace zanthera::clientsession
