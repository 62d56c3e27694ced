/*
 * Keeps the set of port forwards in step with the sharing rules and the current authority. One
 * thread loads the rules and runs reconcileLocked, which decides for each rule whether it may be
 * published and starts or stops its forward. An opening task hands its listener to acceptLoop,
 * which admits connections and starts pipe; that coroutine dials the target and copies both ways
 * until either side fails or the forward stops. These tasks share the forward records and meet
 * under one mutex, so each checks again, after any blocking call, that its work is still wanted.
 * Shutdown runs in a fixed order: cancel, join the run thread, then wait for the remaining tasks.
 */
#include "device/share/runtime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/dir_watch.h"
#include "core/format.h"
#include "device/networkpolicy/wireguard.h"
#include "device/share/outside.h"
#include "device/share/rate_limiter.h"
#include "platform/net/awaitable_tuple.h"

// A rule's forward, as reconcile moves it:
//
//   (none) --made--> candidate state --"published", no listener--> opening
//   opening --listener--> published --Accept fails--> pending "reconnecting" (1 s)
//   opening --failure--> error (5 s)          any stop: listener and connections closed
//
// A stop keeps the record (state, counters, retry time); forgetting it
// removes the record too. Results of the opening, accepting and connection
// tasks are applied only while the forward and its context are still the
// ones the task was started for.

namespace zanthera::clientshare {

namespace asio = boost::asio;
using core::Fail;
using core::Result;
using namespace std::chrono_literals;

// Hands out one static object, so that startOpenLocked can recognise this failure by Err::Is
// rather than by its text.
const core::Err& WorkerUpgradeRequired() {
  static const core::Err e("Worker needs an upgrade for port publishing");
  return e;
}

const core::Err& PortUnavailable() {
  static const core::Err e("Worker port is occupied or forwarding was refused");
  return e;
}

namespace {

constexpr auto kTick = 100ms;
constexpr auto kStatusEvery = 1s;
constexpr auto kIdleTick = 1s;
constexpr auto kEventsEvery = 2s;
constexpr auto kLease = 300s;
constexpr auto kOpenRetry = 5s;
constexpr auto kListenerRetry = 1s;
constexpr auto kTargetDial = 5s;
// Both limiters get this burst. While a rate is set, copyLimited reads at most kCopyBuffer, so one
// reservation takes no more than half of it (16384 of 32768).
constexpr size_t kBurst = 32768;
// A direction under a rate limit copies in pieces it may reserve at once; an
// unlimited one in bulk moves larger pieces, since every piece costs a
// wake-up of a runtime thread on each side. Both directions in bulk hold
// 64 KiB of ours beside libssh's windows: as fast as an OpenSSH forward.
constexpr size_t kCopyBuffer = 16384;
constexpr size_t kBulkBuffer = 32 * 1024;
constexpr size_t kQuietBuffer = 512;
// One megabit per second is 1,000,000 / 8 bytes, so a setting of 8 gives 1,000,000 bytes per
// second. A setting of 0 gives rate 0, for which copyLimited keeps its large reads.
constexpr double kBytesPerMbps = 125000.0;

core::Result<core::IPPrefix> TunRange() { return core::IPPrefix::Parse("172.19.0.1/30"); }

std::string PrefixList(const std::vector<core::IPPrefix>& prefixes) {
  std::string out = "[";
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += ' ';
    out += prefixes[i].String();
  }
  return out + "]";
}

// Fingerprint of what a forward to this worker depends on; revokeChangedLocked ends the forward
// when it differs. FreshAt is left out, so renewing the lease drops no connections, and so are
// other workers' peers. The order of the prefixes counts: the same ones listed differently give
// another key.
std::string authorityKey(const Authority& a, const std::string& worker) {
  std::string key = fmt::format("{}/{}/{}/{}", a.DeviceID, a.WorkspaceID, a.Address, a.Interface);
  if (a.Config != nullptr) {
    for (const auto& p : a.Config->Peers) {
      if (p.NodeRef == worker) key += fmt::format("/{}/{}/{}", p.NodeRef, p.PublicKey, PrefixList(p.AllowedIPs));
    }
  }
  return key;
}

// A host with a colon is IPv6 and needs brackets to keep the port apart: "::1" and 80 give
// "[::1]:80".
std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// Atomic because the copy coroutines add to them without mu while snapshotLocked reads them.
struct byteCounters {
  std::atomic<uint64_t> up{0};
  std::atomic<uint64_t> down{0};
};

// The record of one rule, held by shared_ptr: opening, accepting and connection tasks keep it
// alive after it has left the services map. Its service is set once at creation, which lets pipe
// read it without mu; an edited rule gets a new record.
struct forward {
  Service service;
  // True from the start of an opening until its result is applied or the forward is stopped; it
  // keeps later passes from starting a second opening.
  bool starting = false;
  // The earliest time for the next opening.
  core::MonoTime retryAt{};
  std::string workerID;
  std::shared_ptr<RemoteListener> listener;
  core::Context ctx;
  // Starts as a no-op, so stopLocked may call it before there is a context.
  std::function<void()> cancel = [] {};
  uint64_t generation = 0;  // which ctx this is
  // Not owned. The pipe coroutine owns the streams and erases each pointer under mu before the
  // stream is destroyed, so stopLocked can close what it finds here.
  std::set<net::Stream*> connections;
  // Accepted connections, including those still dialing. It is not the size of connections, which
  // holds up to two streams for each.
  int64_t count = 0;
  std::string reason, state, reasonCode;
  std::string workerIP;
  std::string address;
  // Monotonic counterpart of the rule's ExpiresAt, copied from deadlines when the record is made.
  std::optional<core::MonoTime> deadline;
  std::shared_ptr<byteCounters> bytes = std::make_shared<byteCounters>();
};

struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
  // Fixed at New.
  std::string dir;
  std::string writer = ThisWriter();  // this process, in the status file
  DialFunc dial;
  net::Runtime* io = nullptr;
  core::Context ctx;
  std::function<void()> cancel;

  // Methods whose names end in Locked expect the caller to hold it. Spawn and TaskStarted take
  // tasks_mu while this one is held, so it must not be taken under tasks_mu.
  std::mutex mu;
  std::string session;                                       // guarded by mu
  Authority authority;                                       // guarded by mu
  std::optional<Config> config;                              // guarded by mu: the applied one
  std::map<std::string, std::shared_ptr<forward>> services;  // guarded by mu
  std::string reason;                                        // guarded by mu
  RemoteListenFunc remoteListen;                             // guarded by mu
  // The pipe coroutine dereferences both without mu. This holds because acceptLoop admits nothing
  // until a configuration is applied, and applying the first one makes the limiters under the same
  // lock.
  std::shared_ptr<RateLimiter> up, down;                     // set once, then only their rates change
  // Connections over all forwards, held against MaxConnections.
  int64_t active = 0;                                        // guarded by mu
  std::vector<Event> events;                                 // guarded by mu
  bool eventDirty = false;                                   // guarded by mu
  // Keyed by rule name and expiry text, so a deadline outlives the forward it was made for.
  std::map<std::string, core::MonoTime> deadlines;           // guarded by mu
  uint64_t generations = 0;                                  // guarded by mu

  // Tasks the runtime owns; Close waits for all of them.
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;  // guarded by tasks_mu
  std::thread runner;
  std::once_flag closed;

  // ---- Tasks ----

  void Spawn(std::function<void()> fn) {
    {
      // Counted before the thread exists; counting inside it would let AwaitTasks see zero and
      // Close return too early. A task that spawns another does so before its own TaskDone, so the
      // count cannot touch zero in between.
      std::lock_guard lock(tasks_mu);
      ++tasks;
    }
    // Owner: this runtime, which waits for the count to drop in Close.
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      self->TaskDone();
    }).detach();
  }
  void TaskStarted() {
    std::lock_guard lock(tasks_mu);
    ++tasks;
  }
  void TaskDone() {
    std::lock_guard lock(tasks_mu);
    if (--tasks == 0) tasks_cv.notify_all();
  }
  void AwaitTasks() {
    std::unique_lock lock(tasks_mu);
    tasks_cv.wait(lock, [&] { return tasks == 0; });
  }

  // ---- Events ----

  void eventWorkerLocked(const std::string& service, const std::string& kind, const std::string& worker) {
    const core::WallTime now = core::WallNow();
    // Events are appended in time order, so trimming from the front can stop at the first one that
    // is young enough or has no time.
    while (!events.empty() && events.front().At.IsSet() && now - *events.front().At.At > kEventAge) {
      events.erase(events.begin());
    }
    eventDirty = true;
    events.push_back(Event{.At = LocalStamp(now), .Service = service, .Kind = kind, .WorkerID = worker});
    // Over the cap, the newest kMaxEvents stay.
    if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - static_cast<long>(kMaxEvents));
  }
  // Takes the worker from the current forward and leaves it empty if there is none. Tasks that may
  // outlive their forward, such as pipe, call eventWorkerLocked with their own record's worker
  // instead.
  void eventLocked(const std::string& service, const std::string& kind) {
    std::string worker;
    if (auto it = services.find(service); it != services.end()) worker = it->second->workerID;
    eventWorkerLocked(service, kind, worker);
  }

  // ---- Forwards ----

  void stopLocked(forward& f) {
    // An opening still under way is not awaited: it finds its context done and closes its own
    // listener.
    f.starting = false;
    f.cancel();
    // Moving the pointer out leaves f.listener null, which tells acceptLoop that the coming Accept
    // failure is a stop and not a lost listener.
    if (auto l = std::move(f.listener)) {
      // The SSH listener's Close joins its I/O thread: not under mu.
      Spawn([l] { l->Close(); });
    }
    // Needed beside cancel: a connection whose target is still being dialed has no CloseOnDone
    // yet. The entries stay for pipe to erase.
    for (net::Stream* s : f.connections) s->Close();
  }
  void stopAllLocked() {
    for (auto& [name, f] : services) stopLocked(*f);
  }
  void forgetLocked(const std::string& name) {
    auto it = services.find(name);
    if (it == services.end()) return;
    stopLocked(*it->second);
    services.erase(it);
  }
  // Ends the previous attempt first. The new context is a child of the runtime's, so Close ends it
  // too, and the generation is unique in this runtime, so the result of an earlier opening of the
  // same record can be told apart.
  void freshContextLocked(forward& f) {
    f.cancel();
    auto [c, cancel_fn] = core::WithCancel(ctx);
    f.ctx = c;
    f.cancel = cancel_fn;
    f.generation = ++generations;
  }

  // Either clock can end the lease, and without a FreshAt there is none. If six minutes pass but
  // the wall clock is set back by four, the wall shows two and the monotonic check still expires
  // it. A wall time before FreshAt counts as expired as well.
  bool leaseExpiredLocked() const {
    if (!authority.FreshAt) return true;
    const core::WallTime wall = core::WallNow();
    if (wall < *authority.FreshAt || wall - *authority.FreshAt > kLease) return true;
    if (authority.FreshMono && core::MonoNow() - *authority.FreshMono > kLease) return true;
    return false;
  }

  // Stands in an empty configuration until the first one is applied. The reference points into
  // guarded state, so it must not be used after mu is released.
  const Config& appliedLocked() const {
    static const Config kEmpty{};
    return config ? *config : kEmpty;
  }

  // Must run before the candidate is stored, since it compares it with the current authority. A
  // forward stays only if its worker still has a source and an unchanged authorityKey. Names are
  // collected first because forgetLocked erases from the map being walked.
  void revokeChangedLocked(const Authority& candidate) {
    std::vector<std::string> gone;
    for (auto& [name, f] : services) {
      const bool keep = candidate.Source(appliedLocked(), f->workerID).has_value() &&
                        authorityKey(candidate, f->workerID) == authorityKey(authority, f->workerID);
      if (!keep) gone.push_back(name);
    }
    for (const auto& name : gone) forgetLocked(name);
  }

  // ---- Reconcile ----

  void applyConfigLocked(const Config& loaded) {
    // Under another device or workspace nothing carries over, not even records whose rules look
    // the same.
    if (config && (loaded.DeviceID != config->DeviceID || loaded.WorkspaceID != config->WorkspaceID)) {
      stopAllLocked();
      services.clear();
    }
    std::vector<std::string> gone;
    for (auto& [name, f] : services) {
      auto it = std::find_if(loaded.Services.begin(), loaded.Services.end(),
                             [&](const Service& s) { return s.Name == name; });
      // Any difference in the rule ends its forward, and reconcileLocked then builds a new one;
      // merely reordering the rules changes nothing.
      if (it == loaded.Services.end() || !(*it == f->service)) gone.push_back(name);
    }
    for (const auto& name : gone) forgetLocked(name);
    std::map<std::string, core::MonoTime> next;
    const core::WallTime wall = core::WallNow();
    const core::MonoTime mono = core::MonoNow();
    for (const auto& s : loaded.Services) {
      if (s.Expiry != "deadline") continue;
      const std::string key = s.Name + "@" + s.ExpiresAt.Text();
      // A deadline already computed is kept, so a later change of the wall clock cannot move it. A
      // rule expiring at 12:30 and first seen at 12:00 gets 30 monotonic minutes, and setting the
      // clock back to 11:50 does not make it 40. Entries not copied to next are dropped with their
      // rules.
      if (auto it = deadlines.find(key); it != deadlines.end()) {
        next[key] = it->second;
      } else if (s.ExpiresAt.IsSet()) {
        next[key] = core::Later(mono, std::chrono::duration_cast<std::chrono::nanoseconds>(*s.ExpiresAt.At - wall));
      }
    }
    deadlines = std::move(next);
    config = loaded;
    const double up_rate = static_cast<double>(loaded.UploadMbps) * kBytesPerMbps;
    const double down_rate = static_cast<double>(loaded.DownloadMbps) * kBytesPerMbps;
    if (!up) {
      up = std::make_shared<RateLimiter>(up_rate, kBurst);
      down = std::make_shared<RateLimiter>(down_rate, kBurst);
    } else {
      // Running connections hold references to these limiters, so the new rate reaches them
      // without a reconnect.
      up->SetRate(up_rate);
      down->SetRate(down_rate);
    }
    eventWorkerLocked("", "configuration applied", "");
  }

  // Meant to be repeated: each pass derives the wanted state anew and acts only on the difference.
  // A failed load stops all forwards but leaves the applied configuration in place, so the same
  // rules loading again later need no new apply.
  void reconcileLocked(const Result<Config>& loaded) {
    if (!loaded) {
      stopAllLocked();
      reason = "invalid sharing configuration: " + loaded.error().Message();
      return;
    }
    if (!config || !(*loaded == *config)) applyConfigLocked(*loaded);
    const Config& cfg = *config;
    reason.clear();
    if (cfg.AllPaused) {
      reason = "all publishing is paused";
    } else if (leaseExpiredLocked()) {
      reason = "Control authorization lease expired";
    }
    if (!reason.empty()) {
      // The records keep their last state, which snapshotLocked ignores while reason is set. Once
      // it clears, a forward without a listener is opened again by the loop below.
      stopAllLocked();
      return;
    }
    auto device = core::IPAddr::Parse(authority.Address);
    if (!device || !device->Is4()) {
      stopAllLocked();
      reason = "no WireGuard IPv4 address";
      return;
    }
    const core::WallTime wall = core::WallNow();
    const core::MonoTime mono = core::MonoNow();
    for (const Service& rule : cfg.Services) {
      auto source = authority.Source(cfg, rule.WorkerID);
      auto& slot = services[rule.Name];
      if (!slot) {
        slot = std::make_shared<forward>();
        slot->service = rule;
        slot->workerID = rule.WorkerID;
        slot->address = JoinHostPort("127.0.0.1", rule.Port);
        if (source) {
          slot->workerIP = source->String();
        } else {
          // Without a permitted source, the address from the worker list at least lets the status
          // show the private endpoint.
          for (const auto& w : authority.Workers) {
            if (w.ID == rule.WorkerID) slot->workerIP = w.IP;
          }
        }
        if (rule.Expiry == "deadline") {
          if (auto it = deadlines.find(rule.Name + "@" + rule.ExpiresAt.Text()); it != deadlines.end()) {
            slot->deadline = it->second;
          }
        }
      }
      forward& f = *slot;
      // Later checks override earlier ones: a missing source gives "pending", then expiry, pause
      // or draft replaces it, then a forbidden target gives "error". A paused rule whose target
      // lies in a peer's range thus reports "error".
      std::string state = "published", why;
      if (!source) {
        state = "pending";
        why = source.error().Message();
      }
      if (rule.Enabled) {
        // Such a rule holds only for the session it names; a runtime started with another session
        // reports it expired.
        if (rule.Expiry == "session" && rule.SessionID != session) {
          state = "expired";
          // Whichever clock passes the deadline first ends the rule, and a deadline rule without a
          // time is expired outright. The comparisons are strict, so the exact instant still
          // counts as valid.
          why = "connection session ended";
        } else if (rule.Expiry == "deadline" &&
                   ((f.deadline && mono > *f.deadline) || !rule.ExpiresAt.IsSet() || wall > *rule.ExpiresAt.At)) {
          state = "expired";
          why = "authorization expired";
        }
      } else if (rule.PublishedAt.IsSet()) {
        state = "paused";
        why = "port is paused";
      } else {
        state = "draft";
        why = "saved, not published";
      }
      if (auto target = Target(rule.Target)) {
        auto tun = TunRange();
        if (target->IP == *device || (tun && tun->Contains(target->IP))) {
          state = "error";
          why = "target cannot be the Device overlay address";
        }
        // A peer's range is the later rule: a target that is also this
        // device's address reports the overlay.
        if (authority.Config != nullptr) {
          for (const auto& peer : authority.Config->Peers) {
            for (const auto& prefix : peer.AllowedIPs) {
              if (prefix.Masked().Contains(target->IP)) {
                state = "error";
                why = "target cannot use the Zanthera overlay";
              }
            }
          }
        }
      }
      if (state == "published") {
        // Reading source needs no check here: a failed one has set "pending", and no later step
        // sets "published" again.
        const std::string ip = source->String();
        if (ip != f.workerIP) {
          // The listener was opened for the old address. Stopping clears listener and starting, so
          // the new one can open in this same pass.
          stopLocked(f);
          f.workerIP = ip;
        }
        // Already open, being opened, or waiting out a retry. The state is left alone, so the
        // error of a failed opening stays visible until the next attempt.
        if (f.listener || f.starting || mono < f.retryAt) continue;
        freshContextLocked(f);
        // No retry time is set, so a function supplied later is used at the next pass.
        if (!remoteListen) {
          f.state = "error";
          f.reason = "Worker port forwarding is unavailable";
          f.reasonCode = "unavailable";
          continue;
        }
        f.starting = true;
        f.state = "pending";
        f.reason = "opening Worker ports";
        f.reasonCode = "opening_ports";
        startOpenLocked(slot);
        continue;
      }
      // The event is logged only on a change, while the stop repeats at each pass and then finds
      // nothing left to do.
      if (state != f.state) eventLocked(rule.Name, state);
      stopLocked(f);
      f.state = state;
      f.reason = why;
      f.reasonCode = state;
    }
  }

  // ---- Opening, accepting, connections ----

  void startOpenLocked(const std::shared_ptr<forward>& f) {
    // Everything is captured by value because listen runs without mu and may block; a function
    // replaced meanwhile affects only later openings.
    Spawn([self = shared_from_this(), f, gen = f->generation, fctx = f->ctx, listen = remoteListen,
           worker = Worker{.ID = f->workerID, .IP = f->workerIP}, rule = f->service] {
      auto opened = listen(fctx, worker, rule);
      std::shared_ptr<RemoteListener> listener;
      if (opened) listener = std::move(*opened);
      std::unique_lock lock(self->mu);
      auto it = self->services.find(rule.Name);
      // While listen ran, the forward may have been stopped, reopened under a new generation, or
      // forgotten and replaced by one of the same name. The late listener is then closed, after
      // unlocking, since its Close may join a thread.
      if (fctx.Done() || f->generation != gen || it == self->services.end() || it->second != f) {
        lock.unlock();
        if (listener) listener->Close();
        return;
      }
      f->starting = false;
      if (!opened) {
        // Ends the context of the failed attempt; the next one gets a fresh context.
        f->cancel();
        f->state = "error";
        f->reason = opened.error().Message();
        f->reasonCode = opened.error().Is(PortUnavailable())         ? "port_unavailable"
                        : opened.error().Is(WorkerUpgradeRequired()) ? "worker_upgrade_required"
                                                                     : "connection_failed";
        f->retryAt = core::Later(core::MonoNow(), kOpenRetry);
        return;
      }
      f->listener = listener;
      f->state = "published";
      f->reason.clear();
      f->reasonCode.clear();
      self->eventLocked(rule.Name, "Worker port listening");
      self->Spawn([self, f, listener] { self->acceptLoop(f, listener); });
    });
  }

  // Runs on its own thread and blocks in Accept without mu. It ends when Accept fails, which is
  // also how closing the listener stops it.
  void acceptLoop(const std::shared_ptr<forward>& f, const std::shared_ptr<RemoteListener>& listener) {
    for (;;) {
      auto accepted = listener->Accept();
      std::unique_lock lock(mu);
      if (!accepted) {
        // Only the loss of the current listener is news; after a stop the field is null or holds a
        // successor, whose state must not be overwritten. A real loss also closes the open
        // connections.
        if (f->listener == listener) {
          stopLocked(*f);
          f->state = "pending";
          f->reason = "listener lost; reconnecting";
          f->reasonCode = "reconnecting";
          f->retryAt = core::Later(core::MonoNow(), kListenerRetry);
          eventWorkerLocked(f->service.Name, "listener lost", f->workerID);
        }
        return;
      }
      std::unique_ptr<net::Stream> conn = std::move(*accepted);
      // Checked again for each connection, because the lease or the authority may have changed
      // since the last pass. With MaxConnections at 2 and two open, a third is closed at once and
      // the loop goes on accepting.
      const bool refuse = !config || !authority.Source(*config, f->workerID) || f->listener != listener ||
                          f->ctx.Done() || active >= config->MaxConnections || leaseExpiredLocked();
      if (refuse) {
        eventLocked(f->service.Name, "connection rejected");
        lock.unlock();
        conn->Close();
        continue;
      }
      // Registered under the lock that admitted it, so a stop coming right after finds the stream.
      // The end of pipe undoes these three steps.
      ++active;
      ++f->count;
      f->connections.insert(conn.get());
      eventLocked(f->service.Name, "connected");
      TaskStarted();
      // Owner: this runtime (counted as a task until the coroutine ends).
      asio::co_spawn(io->Executor(), pipe(shared_from_this(), f, f->ctx, std::move(conn)),
                     [self = shared_from_this()](std::exception_ptr) { self->TaskDone(); });
    }
  }

  static asio::awaitable<Result<void>> copyLimited(net::Stream& from, net::Stream& to, RateLimiter& limiter,
                                                   std::atomic<uint64_t>& counter) {
    // A quiet connection reads into the small buffer of its frame; the large
    // one is held only while bytes flow in bulk, since hundreds of idle
    // connections are the usual load.
    std::array<std::byte, kQuietBuffer> small;
    std::vector<std::byte> large;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::span<std::byte> buf = large.empty() ? std::span<std::byte>(small) : std::span<std::byte>(large);
      // The rate is read again for each piece, so a limit set during a bulk transfer cuts the next
      // read from 32768 to 16384 bytes.
      if (buf.size() > kCopyBuffer && limiter.Rate() > 0) buf = buf.first(kCopyBuffer);
      auto n = co_await from.ReadSome(buf);
      if (!n) co_return Fail(n.error());
      if (*n == 0) {
        (void)co_await to.CloseWrite();  // the other direction goes on
        co_return core::Ok();
      }
      // The wait falls between read and write, so a limited direction stops reading and the sender
      // is slowed by its own full buffers. At 1,000,000 bytes per second a piece of 16384 bytes is
      // worth about 16 ms.
      if (auto wait = limiter.Reserve(*n); wait > std::chrono::nanoseconds::zero()) {
        timer.expires_after(wait);
        (void)co_await timer.async_wait(net::kTuple);
      }
      auto w = co_await to.Write(std::span<const std::byte>(buf.data(), *n));
      if (!w) co_return Fail(w.error());
      // Counted only once written, so bytes read but not delivered do not show in the status.
      counter += *n;
      // Filling all 512 bytes suggests more is waiting and switches to the large buffer; a read of
      // 600 keeps it, one of 100 gives it back. Clearing alone would keep the memory, hence the
      // shrink. The span is taken anew at the top of the loop, so it does not outlive the buffer.
      if (large.empty() && *n == small.size()) {
        large.resize(kBulkBuffer);
      } else if (!large.empty() && *n < small.size()) {
        large.clear();
        large.shrink_to_fit();
      }
    }
  }

  // The callback holds raw pointers, so the registration must be dropped before either stream is
  // destroyed.
  static core::CancelRegistration CloseOnDone(const core::Context& ctx, net::Stream* a, net::Stream* b) {
    return ctx.OnDone([a, b] {
      a->Close();
      b->Close();
    });
  }

  // One direction; its failure closes both connections, which ends the
  // other direction too.
  static asio::awaitable<void> copyOrClose(net::Stream& from, net::Stream& to, RateLimiter& limiter,
                                           std::atomic<uint64_t>& counter) {
    auto r = co_await copyLimited(from, to, limiter, counter);
    // An orderly end of input is a success and closes nothing here, so the other direction can
    // finish.
    if (!r) {
      from.Close();
      to.Close();
    }
  }

  // The parameters are taken by value so that the frame keeps the runtime, the record and the
  // worker stream alive over each suspension. The lock is taken only in scopes without a co_await.
  static asio::awaitable<void> pipe(std::shared_ptr<Impl> self, std::shared_ptr<forward> f, core::Context fctx,
                                    std::unique_ptr<net::Stream> worker) {
    std::unique_ptr<net::Stream> target;
    {
      // A child of the forward's context: dialing ends after five seconds or as soon as the
      // forward stops.
      std::pair<core::Context, std::function<void()>> timed = core::WithTimeout(fctx, kTargetDial);
      auto dialed = co_await self->dial(timed.first, "tcp4", f->service.Target);
      timed.second();
      if (!dialed) {
        std::lock_guard lock(self->mu);
        // Only this connection ends; the forward stays published and shows the reason until a
        // later dial succeeds or its state is set anew.
        f->reason = "target connection failed: " + dialed.error().Message();
        f->reasonCode = "source_unreachable";
        self->eventWorkerLocked(f->service.Name, "target unavailable", f->workerID);
      } else {
        std::lock_guard lock(self->mu);
        // A stop may have come after the dial finished. Checking and inserting under one lock
        // means that the stop either is seen here or finds the target in connections.
        if (fctx.Done()) {
          (*dialed)->Close();
        } else {
          target = std::move(*dialed);
          f->reason.clear();
          f->reasonCode.clear();
          f->connections.insert(target.get());
        }
      }
    }
    if (target) {
      net::Stream* t = target.get();
      net::Stream* w = worker.get();
      core::CancelRegistration closing = CloseOnDone(fctx, t, w);
      using namespace asio::experimental::awaitable_operators;
      // Target to worker counts as upload, worker to target as download. The && waits for both
      // directions, so neither stream is released while a copy still uses it.
      co_await (copyOrClose(*t, *w, *self->up, f->bytes->up) && copyOrClose(*w, *t, *self->down, f->bytes->down));
      closing = {};
      {
        std::lock_guard lock(self->mu);
        f->connections.erase(t);
      }
      target->Close();
    }
    worker->Close();
    std::lock_guard lock(self->mu);
    f->connections.erase(worker.get());
    --f->count;
    --self->active;
    self->eventWorkerLocked(f->service.Name, "disconnected", f->workerID);
  }

  // ---- Status ----

  Status snapshotLocked() const {
    Status s;
    s.Config = appliedLocked();
    s.Supported = true;
    s.SessionID = session;
    s.Authority = authority;
    s.AppliedVersion = s.Config.Version;
    s.UpdatedAt = LocalStamp(core::WallNow());
    s.State = reason.empty() ? "ready" : "paused";
    s.Reason = reason;
    for (const Service& rule : s.Config.Services) {
      ServiceStatus st;
      st.Rule = rule;
      // The fallback for a rule without a forward, or while a reason stops the whole runtime; the
      // byte and connection counts are filled in even then.
      st.State = BaseState(s.Config, rule);
      st.Reason = reason;
      st.ReasonCode = "device_not_connected";
      if (auto it = services.find(rule.Name); it != services.end()) {
        const forward& f = *it->second;
        st.Connections = f.count;
        st.UploadBytes = f.bytes->up.load();
        st.DownloadBytes = f.bytes->down.load();
        if (reason.empty()) {
          st.State = f.state;
          st.Reason = f.reason;
          st.ReasonCode = f.reasonCode;
          const bool ready = f.listener != nullptr && f.state == "published";
          st.WorkerLocal = EndpointStatus{.Address = f.address, .Ready = ready};
          if (rule.Access == "private") {
            if (auto ip = core::IPAddr::Parse(f.workerIP); ip) {
              st.WorkerPrivate = EndpointStatus{.Address = JoinHostPort(ip->String(), rule.Port), .Ready = ready};
            }
          }
          // A forward is not reported as published unless its listener is there.
          if (st.State == "published" && !ready) st.State = "pending";
        }
      }
      s.Services.push_back(std::move(st));
    }
    return s;
  }

  // ---- The run task ----

  // Whether nothing is published nor wanted: then the configuration is
  // read again only when its file changes (or at kIdleTick where the
  // directory cannot be watched) and nothing else needs the 100 ms tick.
  bool idleLocked(const Result<Config>& loaded) const {
    // A configuration that fails to load does not count as idle, so the 100 ms tick goes on and
    // picks up the repaired file.
    if (active != 0 || !loaded) return false;
    return std::none_of(loaded->Services.begin(), loaded->Services.end(), [](const Service& s) { return s.Enabled; });
  }

  void run() {
    core::Ticker ticker(kTick);
    auto watch = core::DirWatch::Start(dir, {kConfigFile});
    std::optional<core::MonoTime> last_status, last_events;
    std::optional<uint64_t> status_revision;
    std::optional<core::ordered_json> written;  // the last status written, without its time
    Result<Config> loaded = Load(dir);
    bool idle = false;
    for (;;) {
      if (idle && watch) {
        // A change of the rules wakes at once; the idle tick only brings
        // the lease's expiry and a new authority into the status.
        const auto woke = (*watch)->Wait(ctx, kIdleTick);
        // The wait ends either with the runtime or because the watch itself broke; in the second
        // case the loop falls back to the ticker for good.
        if (woke == core::DirWatch::Woke::kEnded) {
          if (ctx.Done()) break;
          watch = Fail("the state directory watch ended");
        }
        // A timeout reuses the last load, but the pass below still runs with it.
        if (woke != core::DirWatch::Woke::kTimeout) loaded = Load(dir);
      } else {
        if (ticker.Wait(ctx) != core::Woke::kDue) break;
        loaded = Load(dir);
      }
      std::optional<core::ordered_json> status, events_json;
      {
        std::lock_guard lock(mu);
        // Close may have cancelled during the wait or the load; looking again here avoids opening
        // forwards that would be stopped at once.
        if (ctx.Done()) break;
        reconcileLocked(loaded);
        idle = idleLocked(loaded);
        const core::MonoTime now = core::MonoNow();
        // Written when it says something new (its time alone is no news,
        // since readers judge it current by its writer), at once after a new
        // revision and otherwise at most every kStatusEvery.
        const uint64_t revision = appliedLocked().Version;
        if (!last_status || now - *last_status >= kStatusEvery || status_revision != revision) {
          Status s = snapshotLocked();
          s.Writer = writer;
          core::ordered_json timeless = EncodeStatus(s);
          timeless.erase("updated_at");
          // An unchanged status does not move last_status. After five quiet seconds, a change is
          // therefore written in the pass that first sees it.
          if (!written || *written != timeless) {
            status = EncodeStatus(s);
            written = std::move(timeless);
            last_status = now;
            status_revision = revision;
          }
        }
        // The flag is cleared under mu together with the encoding, so an event added during the
        // write sets it again. A failed write restores it and leaves last_events alone, so the
        // next pass tries again.
        if (eventDirty && (!last_events || now - *last_events >= kEventsEvery)) {
          events_json = EncodeEvents(events);
          eventDirty = false;
        }
      }
      // Written outside mu: an fsync must not hold up accepts or the daemon.
      if (status && !WriteJSON(dir, kStatusFile, *status)) written.reset();  // retried at the next pass
      if (events_json) {
        if (WriteJSON(dir, kEventsFile, *events_json)) {
          last_events = core::MonoNow();
        } else {
          std::lock_guard lock(mu);
          eventDirty = true;
        }
      }
    }
    core::ordered_json status, events_json;
    {
      std::lock_guard lock(mu);
      // The closing threads spawned here are counted as tasks, which is why Close waits for tasks
      // only after joining this thread.
      stopAllLocked();
      reason = "device disconnected";
      session.clear();
      status = EncodeStatus(snapshotLocked());
      events_json = EncodeEvents(events);
    }
    (void)WriteJSON(dir, kStatusFile, status);  // shutdown: nothing left to retry with
    (void)WriteJSON(dir, kEventsFile, events_json);
  }
};

std::unique_ptr<Runtime> Runtime::New(const core::Context& parent, std::string dir, std::string session, DialFunc dial,
                                      net::Runtime* io) {
  auto impl = std::make_shared<Impl>();
  impl->io = io != nullptr ? io : &net::Runtime::Process();
  impl->dir = std::move(dir);
  impl->session = std::move(session);
  auto [c, cancel] = core::WithCancel(parent);
  impl->ctx = c;
  impl->cancel = cancel;
  if (dial) {
    impl->dial = std::move(dial);
  } else {
    // A strong pointer would make a cycle, as Impl owns this function, and the object would never
    // be freed.
    std::weak_ptr<Impl> weak = impl;
    impl->dial = [weak](core::Context ctx, std::string network,
                        std::string address) -> asio::awaitable<Result<std::unique_ptr<net::Stream>>> {
      std::string overlay, iface;
      if (auto self = weak.lock()) {
        // Read at each dial, so a new authority applies to the next connection; the lock is
        // released before the coroutine suspends.
        std::lock_guard lock(self->mu);
        overlay = self->authority.Address;
        iface = self->authority.Interface;
      }
      co_return co_await dialOutside(ctx, network, address, overlay, iface);
    };
  }
  // Carries on the event list of an earlier run. No lock is needed because the run thread does not
  // exist yet.
  if (auto ev = ReadEvents(impl->dir)) impl->events = std::move(*ev);
  // Owner: the runtime; Close joins it.
  impl->runner = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<Runtime>(new Runtime(impl));
}

Runtime::~Runtime() { Close(); }

// Takes effect at the next opening; listeners already open stay as they are.
void Runtime::SetRemoteListener(RemoteListenFunc fn) {
  std::lock_guard lock(impl_->mu);
  impl_->remoteListen = std::move(fn);
}

void Runtime::SetAuthority(Authority authority) {
  std::lock_guard lock(impl_->mu);
  // The order matters: after the assignment, old and new would compare equal and nothing would be
  // ended.
  impl_->revokeChangedLocked(authority);
  impl_->authority = std::move(authority);
}

void Runtime::PrepareWG(std::shared_ptr<const networkpolicy::WGConfig> wg) {
  std::lock_guard lock(impl_->mu);
  Authority candidate = impl_->authority;
  // A null configuration keeps the current address but gives a candidate without peers.
  if (wg != nullptr) candidate.Address = detail::AddressOf(*wg);
  candidate.Config = std::move(wg);
  impl_->revokeChangedLocked(candidate);
}

void Runtime::Close() {
  // A second caller arriving during the first close blocks until it is done. Joining before
  // AwaitTasks matters, since the run thread can still spawn tasks until it ends.
  std::call_once(impl_->closed, [&] {
    impl_->cancel();
    if (impl_->runner.joinable()) impl_->runner.join();
    impl_->AwaitTasks();
  });
}

}  // namespace zanthera::clientshare
