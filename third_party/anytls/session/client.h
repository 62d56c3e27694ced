#pragma once
// Client: the pool of a client's sessions. It hands out streams on the
// newest idle session or on a new one, says whether a pooled session was
// reused, takes a session back when its stream closes, and closes sessions
// that stayed idle too long.
//
//   auto pool = Client::NewClient(ctx, logger, dial, padding, 0s, 0s, 0, false, ex);
//   auto [stream, reused] = co_await pool->CreateStreamWithReuse(ctx);
//   ...
//   pool->Close();          // every session, busy or idle
//
// A session carries at most one stream of this client at a time: it leaves
// the pool while a stream is open on it and comes back when that stream
// closes. Sessions: busy -> idle -> busy again, or closed (idle cleanup,
// DiscardSession, Close, a failure inside the session).
//
// Locks: idleSessionLock_ guards the pool and the idleSince of pooled
// sessions, sessionsLock_ the session table; they are never held together,
// and sessions are closed only after they are released. The cleanup task is
// a coroutine owned by the client; Close ends it. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"
#include "third_party/anytls/internal/skiplist/skiplist.h"
#include "third_party/anytls/padding/padding.h"
#include "third_party/anytls/util/errors.h"

namespace zanthera::anytls::session {

class Session;
class Stream;

// Creates one connection that has carried the authentication preface.
using DialOutFunc = std::function<boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>>(core::Context)>;

// A stream (or why there is none) and whether a pooled session carried it.
struct StreamWithReuse {
  core::Result<std::shared_ptr<Stream>> stream;
  bool reused = false;
};

// Idle check interval and idle timeout of 5 s or less become 30 s.
inline constexpr std::chrono::seconds kDefaultIdleTime{30};
std::chrono::nanoseconds EffectiveIdleTime(std::chrono::nanoseconds d);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The pool; unless reuse is disabled its cleanup task starts at once.
  static std::shared_ptr<Client> NewClient(const core::Context& ctx, util::Logger logger, DialOutFunc dialOut,
                                           std::shared_ptr<padding::Holder> padding,
                                           std::chrono::nanoseconds idleSessionCheckInterval,
                                           std::chrono::nanoseconds idleSessionTimeout, int minIdleSession,
                                           bool disableReuse, boost::asio::any_io_executor ex);
  ~Client();

  // Failures: net::ClosedPipe() once the client is closed (or its context
  // ended); "failed to create session: %w" around the dial's error;
  // "failed to create stream: %w" when the open fails (that session is then
  // closed, with the reuse flag as found).
  boost::asio::awaitable<StreamWithReuse> CreateStreamWithReuse(core::Context ctx);
  boost::asio::awaitable<core::Result<std::shared_ptr<Stream>>> CreateStream(core::Context ctx);

  // Ends the client and closes every session. Always succeeds.
  core::Result<void> Close();

  // The pieces of the above; public for tests.
  std::shared_ptr<Session> getIdleSession();
  boost::asio::awaitable<core::Result<std::shared_ptr<Session>>> createSession(core::Context ctx);
  void idleCleanup();
  void idleCleanupExpTime(core::MonoTime expiry);
  size_t IdleSessions() const;
  size_t LiveSessions() const;
  bool IsClosed() const { return die_.Done(); }

  Client(const core::Context& ctx, util::Logger logger, DialOutFunc dialOut, std::shared_ptr<padding::Holder> padding,
         std::chrono::nanoseconds idleSessionTimeout, int minIdleSession, bool disableReuse,
         boost::asio::any_io_executor ex);

 private:
  static boost::asio::awaitable<void> CleanupTask(std::weak_ptr<Client> weak,
                                                  std::shared_ptr<boost::asio::steady_timer> timer,
                                                  std::chrono::nanoseconds interval);
  void streamDied(const std::shared_ptr<Session>& s);
  void stopCleanup();

  core::Context die_;
  std::function<void()> dieCancel_;
  const DialOutFunc dialOut_;
  std::atomic<uint64_t> sessionCounter_{0};
  mutable std::mutex idleSessionLock_;
  skiplist::SkipList<std::shared_ptr<Session>> idleSession_;  // guarded by idleSessionLock_
  mutable std::mutex sessionsLock_;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;  // guarded by sessionsLock_
  const std::shared_ptr<padding::Holder> padding_;
  const std::chrono::nanoseconds idleSessionTimeout_;
  const int minIdleSession_;
  const bool disableReuse_;
  const util::Logger logger_;
  const boost::asio::any_io_executor ex_;
  // Owned by the cleanup task's frame, so that it goes with the runtime that
  // runs the task: a pool that outlives its runtime finds nothing to cancel.
  std::weak_ptr<boost::asio::steady_timer> cleanupTimer_;
};

}  // namespace zanthera::anytls::session
