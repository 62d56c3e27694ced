/*
 * Hands out streams, each on a session that was idle or has just been dialled, and takes the
 * session back when its stream dies. A session in use is out of the idle pool, so it carries one
 * stream at a time for this client. The sessions_ map holds idle and busy sessions alike, so that
 * Close can reach them, and a session's die hook removes it from both containers. With reuse
 * enabled, a timer task closes sessions that have been idle too long. The pool and the map have
 * separate locks, which are not held together here.
 */
#include "third_party/anytls/session/client.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/errors.h"
#include "third_party/anytls/session/session.h"
#include "third_party/anytls/session/stream.h"

namespace zanthera::anytls::session {

namespace asio = boost::asio;

// Replaces 5 s or less, zero and negative values included, by the default; 6 s stays as it is. It
// serves both the check interval and the idle timeout.
std::chrono::nanoseconds EffectiveIdleTime(std::chrono::nanoseconds d) {
  return d <= std::chrono::seconds(5) ? std::chrono::nanoseconds(kDefaultIdleTime) : d;
}

Client::Client(const core::Context& ctx, util::Logger logger, DialOutFunc dialOut,
               std::shared_ptr<padding::Holder> padding, std::chrono::nanoseconds idleSessionTimeout,
               int minIdleSession, bool disableReuse, asio::any_io_executor ex)
    : dialOut_(std::move(dialOut)),
      padding_(std::move(padding)),
      idleSessionTimeout_(EffectiveIdleTime(idleSessionTimeout)),
      minIdleSession_(minIdleSession),
      disableReuse_(disableReuse),
      logger_(std::move(logger)),
      ex_(ex) {
  std::tie(die_, dieCancel_) = core::WithCancel(ctx);
}

std::shared_ptr<Client> Client::NewClient(const core::Context& ctx, util::Logger logger, DialOutFunc dialOut,
                                          std::shared_ptr<padding::Holder> padding,
                                          std::chrono::nanoseconds idleSessionCheckInterval,
                                          std::chrono::nanoseconds idleSessionTimeout, int minIdleSession,
                                          bool disableReuse, asio::any_io_executor ex) {
  // The timeout is passed on as given because the constructor adjusts it; the interval is adjusted
  // below, where the task starts.
  auto c = std::make_shared<Client>(ctx, std::move(logger), std::move(dialOut), std::move(padding), idleSessionTimeout,
                                    minIdleSession, disableReuse, ex);
  if (!disableReuse) {
    // The cleanup task, its timer and every cancel of it run on one strand:
    // the runtime has several threads, and a timer is not safe for
    // concurrent use.
    auto strand = asio::make_strand(ex);
    auto timer = std::make_shared<asio::steady_timer>(strand);
    // The client's reference is weak and the task owns the timer, so stopCleanup does nothing once
    // the task has ended.
    c->cleanupTimer_ = timer;
    // Owner: the client; Close cancels its timer.
    asio::co_spawn(strand, CleanupTask(c, std::move(timer), EffectiveIdleTime(idleSessionCheckInterval)),
                   asio::detached);
  }
  return c;
}

// Can run while the cleanup task waits, since the task holds the client weakly. The cancel wakes
// the task, which then finds no client and ends without waiting out its interval.
Client::~Client() {
  dieCancel_();
  stopCleanup();
}

void Client::stopCleanup() {
  // The timer belongs to the cleanup task's strand: cancel it there.
  if (auto t = cleanupTimer_.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
}

asio::awaitable<void> Client::CleanupTask(std::weak_ptr<Client> weak, std::shared_ptr<asio::steady_timer> timer,
                                          std::chrono::nanoseconds interval) {
  for (;;) {
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The strong reference lasts for one pass only, so the task does not keep the client alive
    // while it sleeps.
    auto self = weak.lock();
    if (!self || self->IsClosed()) co_return;
    // An error means that the wait was cancelled, not that the interval has passed.
    if (!ec) self->idleCleanup();
    if (self->IsClosed()) co_return;
  }
}

asio::awaitable<StreamWithReuse> Client::CreateStreamWithReuse(core::Context ctx) {
  // Keeps the client alive across the suspensions below.
  auto self = shared_from_this();
  if (IsClosed()) co_return StreamWithReuse{core::Fail(net::ClosedPipe()), false};
  std::shared_ptr<Session> s;
  if (!disableReuse_) s = getIdleSession();
  const bool reused = s != nullptr;
  if (!s) {
    auto create = createSession(ctx);
    auto created = co_await std::move(create);
    if (!created) co_return StreamWithReuse{core::Fail(core::Wrap(created.error(), "failed to create session")), false};
    s = *created;
  }
  // A failed open closes the session instead of pooling it, and no other session is tried. The
  // error carries the reused flag, so the caller can tell a stale idle session from a fresh one.
  auto st = co_await s->OpenStream();
  if (!st) {
    (void)s->Close();
    co_return StreamWithReuse{core::Fail(core::Wrap(st.error(), "failed to create stream")), reused};
  }
  // Weak references keep the stream's hook from prolonging the life of the client or the session.
  // When the client is gone there is no pool to return to, so the hook closes the session.
  std::weak_ptr<Client> weak = self;
  std::weak_ptr<Session> ws = s;
  (*st)->SetDieHook([weak, ws] {
    auto sess = ws.lock();
    if (!sess) return;
    auto c = weak.lock();
    if (!c) {
      (void)sess->Close();
      return;
    }
    c->streamDied(sess);
  });
  co_return StreamWithReuse{*st, reused};
}

asio::awaitable<core::Result<std::shared_ptr<Stream>>> Client::CreateStream(core::Context ctx) {
  auto create = CreateStreamWithReuse(std::move(ctx));
  auto r = co_await std::move(create);
  co_return std::move(r.stream);
}

void Client::streamDied(const std::shared_ptr<Session>& s) {
  if (s->IsClosed()) return;
  if (disableReuse_ || IsClosed()) {
    (void)s->Close();
    return;
  }
  std::lock_guard lock(idleSessionLock_);
  // Stamped under the pool's lock because the cleanup reads and rewrites idleSince under it.
  s->idleSince = core::MonoNow();
  // The complement makes the newest session the smallest key: ~2 sorts before ~1.
  idleSession_.Insert(~s->seq, s);
}

std::shared_ptr<Session> Client::getIdleSession() {
  std::lock_guard lock(idleSessionLock_);
  // The first entry is the newest session, so older ones stay unused and can expire. Taking it out
  // under the lock keeps two callers from getting the same session; null tells the caller to dial.
  auto it = idleSession_.Begin();
  if (it == idleSession_.End()) return nullptr;
  auto s = it->second;
  idleSession_.Erase(it);
  return s;
}

asio::awaitable<core::Result<std::shared_ptr<Session>>> Client::createSession(core::Context ctx) {
  auto self = shared_from_this();
  auto dial = dialOut_(std::move(ctx));
  auto conn = co_await std::move(dial);
  if (!conn) co_return core::Fail(conn.error());
  auto s = Session::NewClientSession(std::move(*conn), padding_, logger_, ex_);
  s->seq = sessionCounter_.fetch_add(1) + 1;
  const uint64_t seq = s->seq;
  std::weak_ptr<Client> weak = self;
  // Captures the number and a weak client, not the session, which would otherwise own a hook that
  // owns it.
  s->SetDieHook([weak, seq] {
    auto c = weak.lock();
    if (!c) return;
    if (!c->disableReuse_) {
      std::lock_guard lock(c->idleSessionLock_);
      // Does nothing for a session in use, which is not in the pool.
      c->idleSession_.Remove(~seq);
    }
    std::lock_guard lock(c->sessionsLock_);
    c->sessions_.erase(seq);
  });
  {
    std::lock_guard lock(sessionsLock_);
    // Registered before Run, so that a session dying during Run is erased by its hook. Added
    // afterwards, it would stay in the map.
    sessions_[seq] = s;
  }
  co_await s->Run();
  co_return s;
}

void Client::idleCleanup() { idleCleanupExpTime(core::MonoNow() - idleSessionTimeout_); }

// Walks from the newest session to the oldest and closes those idle since before expiry, once
// minIdleSession_ others have been kept. With a minimum of 1 and three expired sessions, the
// newest stays and the other two are closed. Sessions that have not expired count towards the
// minimum too.
void Client::idleCleanupExpTime(core::MonoTime expiry) {
  std::vector<std::shared_ptr<Session>> toClose;
  {
    std::lock_guard lock(idleSessionLock_);
    int kept = 0;
    for (auto it = idleSession_.Begin(); it != idleSession_.End();) {
      auto& s = it->second;
      if (s->idleSince < expiry) {
        if (kept >= minIdleSession_) {
          toClose.push_back(s);
          it = idleSession_.Erase(it);
          continue;
        }
        // An expired session kept for the minimum starts a new idle period.
        s->idleSince = core::MonoNow();
      }
      ++kept;
      ++it;
    }
  }
  // Closed after the lock is released, because the session's die hook takes the same lock and
  // could deadlock.
  for (auto& s : toClose) (void)s->Close();
}

size_t Client::IdleSessions() const {
  std::lock_guard lock(idleSessionLock_);
  return idleSession_.Len();
}

// Counts the sessions in use as well as the idle ones.
size_t Client::LiveSessions() const {
  std::lock_guard lock(sessionsLock_);
  return sessions_.size();
}

core::Result<void> Client::Close() {
  dieCancel_();
  stopCleanup();
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessionsLock_);
    // Moves the map out, so that die hooks can take the lock and erase from sessions_ without
    // disturbing the loop below.
    sessions.swap(sessions_);
  }
  for (auto& [seq, s] : sessions) (void)s->Close();
  return core::Ok();
}

}  // namespace zanthera::anytls::session
