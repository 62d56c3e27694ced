#include "cmd/zanthera/daemon/daemon_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cmd/zanthera/daemon/daemon_health.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/daemon/path_policy.h"
#include "core/log.h"
#include "core/os_error.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/log_caps.h"
#include "device/log/logger.h"
#include "device/networkpolicy/rules.h"
#include "device/path/assembly.h"
#include "device/reach/links.h"
#include "device/tunnel/control/control_client.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

constexpr char kBootLogName[] = "boot.log";

std::string ActiveKey(const deviceLoopState& st) {
  if (!st.wgConfig) return "";
  return clientpath::ActiveEndpointKey(*st.wgConfig, st.paths->Rotation);
}

// The tracker moved: count a move into "reconnecting" and log it.
void NoteTransition(deviceLoopState& st, const std::string& before, std::string_view why) {
  const std::string& after = st.tracker.State();
  if (after == before) return;
  if (after == clientstate::kStateReconnecting) clientpath::Reconnected(st.paths->Transitions.get());
  clientlog::Event("connection.transition", "{} -> {} ({})", before, after, why);
}

// The Worker's egress address named by the document for this device.
std::optional<networkpolicy::AddrPort> OwnWorkerEgress(const deviceLoopState& st) {
  if (!st.networkConfig || st.identity == nullptr) return std::nullopt;
  return networkpolicy::WorkerEgressFor(*st.networkConfig, st.identity->WorkerID);
}

void CapDaemonLogFiles(const deviceLoopState& st, core::WallTime now) {
  if (!st.dir.IsOpen()) return;
  for (const char* name : {clientdaemon::kLogFile, kBootLogName}) clientdaemon::CapLog(st.dir, name);
  for (const char* name : {clientdaemon::kLogFile, kBootLogName}) clientdaemon::RetainLogs(st.dir, name, now);
}

// A refresh request addressed to `self`, consumed. Most ticks find no file:
// one stat decides that before the checked read.
bool RefreshRequested(const deviceLoopState& st, pid_t self) {
  if (!st.dir.IsOpen()) return false;
  struct stat sb {};
  if (::fstatat(st.dir.Fd(), clientdaemon::kExitRefreshRequestFile, &sb, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return clientdaemon::ConsumeExitRefreshRequest(st.dir, self);
}

// A due time that repeats every `period` on the phase it started with;
// ticks missed while the owner was busy are dropped.
struct repeatingDue {
  core::MonoTime due;
  std::chrono::nanoseconds period;
  bool Fire(core::MonoTime now) {
    if (now < due) return false;
    while (due <= now) due = core::Later(due, period);
    return true;
  }
};

// Passes every notification of `from` on to `to`, setting `seen` (when
// given) first, until `ctx` ends.
void RelayWakeups(const core::Context& ctx, core::Wakeup* from, std::atomic<bool>* seen, core::Wakeup* to) {
  while (core::Wait(ctx, std::nullopt, from) == core::Woke::kNotified) {
    if (seen != nullptr) seen->store(true);
    to->Notify();
  }
}

// A wall time far enough ahead that the watch's timer never expires.
constexpr time_t kClockWatchExpiry = 4'000'000'000;

}  // namespace

core::Result<std::unique_ptr<loopWatch>> loopWatch::Start(const std::string& stateDir) {
  std::unique_ptr<loopWatch> w(new loopWatch);
  w->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_ < 0) return core::Fail(core::ErrnoErr(errno, "inotify_init1"));
  if (::inotify_add_watch(w->inotify_, stateDir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0)
    return core::Fail(core::ErrnoErr(errno, "inotify_add_watch", stateDir));
  w->clock_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (w->clock_ < 0 || !w->ArmClock()) return core::Fail(core::ErrnoErr(errno, "timerfd"));
  w->stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->stop_ < 0) return core::Fail(core::ErrnoErr(errno, "eventfd"));
  w->task_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

loopWatch::~loopWatch() {
  Close();
  for (int fd : {inotify_, clock_, stop_})
    if (fd >= 0) ::close(fd);
}

bool loopWatch::ArmClock() {
  itimerspec at{};
  at.it_value.tv_sec = kClockWatchExpiry;
  return ::timerfd_settime(clock_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
}

void loopWatch::Listen(core::Wakeup* wake) {
  std::lock_guard l(mu_);
  listener_ = wake;
}

bool loopWatch::TakeRefresh() { return refresh_.exchange(false); }
bool loopWatch::TakeClockSet() { return clockSet_.exchange(false); }

void loopWatch::Close() {
  std::call_once(closed_, [this] {
    if (stop_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
    if (task_.joinable()) task_.join();
  });
}

void loopWatch::Fire(std::atomic<bool>& flag) {
  flag.store(true);
  std::lock_guard l(mu_);
  if (listener_ != nullptr) listener_->Notify();
}

void loopWatch::Run() {
  for (;;) {
    pollfd fds[3] = {{.fd = inotify_, .events = POLLIN, .revents = 0},
                     {.fd = clock_, .events = POLLIN, .revents = 0},
                     {.fd = stop_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      alignas(inotify_event) char buf[4096];
      bool request = false;
      ssize_t n;
      while ((n = ::read(inotify_, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if ((e->mask & IN_Q_OVERFLOW) != 0 ||
              (e->len > 0 && std::strcmp(e->name, clientdaemon::kExitRefreshRequestFile) == 0)) {
            request = true;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (request) Fire(refresh_);
    }
    if (fds[1].revents != 0) {
      uint64_t expirations = 0;
      if (::read(clock_, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
        (void)ArmClock();
        Fire(clockSet_);
      }
    }
  }
}

core::Seam<std::string()> lineFingerprint{[] { return clientreach::LineFingerprint(); }};

std::string reconcilePassLabel(const reconcileTrigger& t) {
  if (t.resume) return kPassResume;
  if (t.networkChange) return kPassNetworkChange;
  return kPassPeriodic;
}

std::chrono::nanoseconds nextReconcileInterval(const deviceLoopState& st, const clientpath::RuntimePolicy& policy) {
  if (st.recoveryLane.Active()) {
    std::chrono::nanoseconds every = kRecoveryFirstInterval;
    for (int i = 0; i < st.recoveryLane.Attempts() && every < kRecoveryMaxInterval; ++i) every *= 2;
    return std::min<std::chrono::nanoseconds>(every, kRecoveryMaxInterval);
  }
  const std::string& s = st.tracker.State();
  // A connection that rests on its handshake alone is checked as often as
  // one being established, until a check verifies it.
  const bool unverified = s == clientstate::kStateConnected && !st.tracker.Verified();
  if (s == clientstate::kStateConnecting || s == clientstate::kStateReconnecting || unverified ||
      st.paths->HasPendingPathFailure()) {
    return policy.BusyInterval;
  }
  return policy.ReconcileInterval;
}

underlayRecovery runUnderlayRecoveryControl(const core::Context& ctx,
                                            const std::function<std::pair<bool, core::Result<void>>()>& rebind,
                                            const std::function<void(const core::Context&)>& rebuild,
                                            const std::function<core::Result<bool>(const core::Context&)>& poll) {
  underlayRecovery out;
  if (rebind) {
    auto [offered, res] = rebind();
    if (!res) {
      out.rebindError = res.error();
    } else {
      out.rebound = offered;
    }
  }
  auto [bounded, release] = core::WithTimeout(ctx, kRecoveryFetchBound);
  if (rebuild) rebuild(bounded);
  if (poll) out.poll = poll(bounded);
  release();
  return out;
}

std::pair<bool, core::Result<void>> rebindUnderlay(deviceLoopState& st) {
  auto* rebinder = dynamic_cast<zantheraclient::UserspaceRebinder*>(st.applier);
  if (rebinder == nullptr) return {false, core::Ok()};
  return {true, rebinder->RebindUserspace()};
}

void rebuildControlClient(deviceLoopState& st, const core::Context& ctx) {
  if (!st.controlClientFactory) return;
  auto fresh = st.controlClientFactory(ctx);
  if (!fresh) return;
  st.client = std::move(fresh);
  clientlog::Event("recovery.control_rebuilt", "rebuilt the control client for the new underlay");
}

bool searchingPath(deviceLoopState& st, core::WallTime now) {
  const std::string before = st.tracker.State();
  const bool changed = st.tracker.Searching(now);
  if (changed) NoteTransition(st, before, "selected another path");
  return changed;
}

void markPathSearching(deviceLoopState& st) {
  searchingPath(st, core::WallNow());
  publishSnapshot(st);
}

void beginRecovery(deviceLoopState& st, const clientpath::Now& now) {
  if (st.lanes != nullptr) {
    if (auto r = st.lanes->NetworkChanged(); !r) {
      clientlog::Warn("private_lane.rebind_failed", "{} (new flows stay on lane zero)", r.error().Message());
    }
  }
  st.paths->ResetForConfig(st.wgConfig ? &*st.wgConfig : nullptr, lineFingerprint(), now);
  const uint64_t episode = st.recoveryLane.TriggerAt(now);
  const std::string before = st.tracker.State();
  if (st.tracker.Recovering(clientstate::kReasonNetworkChanged, now.Wall)) {
    NoteTransition(st, before, fmt::format("network changed; recovery episode {}", episode));
  }
  publishSnapshot(st);
  clientlog::Event("network.changed", "cleared path backoffs; rebinding carriers and refreshing credentials now");
}

void acknowledgeExitObservation(deviceLoopState& st, const core::Context& ctx, const v1::InternetExitObserved& o) {
  if (!st.client) return;
  auto [bounded, release] = core::WithTimeout(ctx, kExitAckTimeout);
  auto reply = st.client->AckInternetExit(bounded, o);
  release();
  if (!reply) {
    clientlog::Warn("internet_exit.ack_failed", "{}", reply.error().Message());
  } else if (reply->accepted()) {
    clientlog::Event("internet_exit.transition_committed", "generation={} actual={}", o.generation(),
                     o.actual_region());
  } else {
    clientlog::Warn("internet_exit.ack_stale", "observed={} current={}", o.generation(), reply->current_generation());
  }
}

core::Result<void> reconcilePass(deviceLoopState& st, const core::Context& ctx, reconcileTrigger t) {
  // What woke the pass.
  if (t.resume) core::Logf("system scheduling resumed after a long idle gap: treating carrier sockets as stale");
  const bool recovery = t.networkChange || t.resume;
  if (t.refresh) {
    clientlog::Event("internet_exit.refresh_requested", "refreshing Control authority after a local selection");
  }
  // The watchdog sees the pass begin.
  const uint64_t generation = st.progress.begin(core::MonoNow(), reconcilePassLabel(t));
  if (recovery) beginRecovery(st, clientpath::Now::Read());
  // The path in use before the poll, to tell a change after it.
  const std::string before = ActiveKey(st);
  // The control plane: through underlay recovery, bounded while a recovery episode is young, or plain.
  core::Result<bool> polled = false;
  if (recovery) {
    auto rec = runUnderlayRecoveryControl(
        ctx, [&st] { return rebindUnderlay(st); }, [&st](const core::Context& c) { rebuildControlClient(st, c); },
        [&st](const core::Context& c) { return pollControlPlane(st, c); });
    if (rec.rebindError) {
      clientlog::Warn("recovery.rebind_failed", "rebind live carrier sockets: {}", rec.rebindError->Message());
    } else if (rec.rebound) {
      clientlog::Event("recovery.rebound", "live carrier sockets rebound without replacing the tunnel");
    }
    polled = std::move(rec.poll);
  } else if (st.recoveryLane.Active() && st.recoveryLane.StartedUnix() != 0 &&
             core::UnixSeconds(core::WallNow()) - st.recoveryLane.StartedUnix() < kRecoveryFetchWindow.count()) {
    auto [bounded, release] = core::WithTimeout(ctx, kRecoveryFetchBound);
    polled = pollControlPlane(st, bounded);
    release();
  } else {
    polled = pollControlPlane(st, ctx);
  }
  if (!polled) return core::Fail(polled.error());
  // The engine and interface follow the configuration; then health.
  applyRouteConfig(st);
  recordInterfaceName(st);
  healthResult health = probeHealth(st, ctx);
  // Stopped during the probe: the loop ends without this pass's verdict.
  if (ctx.Done()) {
    st.progress.complete(generation);
    return core::Ok();
  }
  // A probe of this device's Worker through the private lanes.
  if (st.lanes != nullptr) {
    if (auto egress = OwnWorkerEgress(st)) st.lanes->Probe(addrPortText(*egress));
  }
  // The path state ticks and the selection is kept.
  const std::string mid = ActiveKey(st);
  st.paths.tick(st.applier, st.networkConfig.get(), st.wgConfig ? &*st.wgConfig : nullptr, st.identity, health.healthy,
                [&st] { markPathSearching(st); }, {});
  if (st.selectionStore) {
    if (auto r = st.selectionStore->Remember(st.wgConfig ? &*st.wgConfig : nullptr); !r) {
      core::Logf("save path selection: {}", r.error().Message());
    }
  }
  const std::string after = ActiveKey(st);
  // A path change reconfigures the engine and is checked again.
  if (!before.empty() && mid != before) searchingPath(st, core::WallNow());
  if (after != before) {
    recordInterfaceName(st);
    applyRouteConfig(st);
  }
  reconcilePortal(st, ctx);
  if (after != before) health = probeHealth(st, ctx);
  if (!health.healthy) applyBlockingReason(st, core::WallNow());
  // Whether the recovery episode has held long enough to end.
  if (st.recoveryLane.Observe(health.healthy, clientpath::Now::Read())) {
    clientlog::Event("recovery.completed", "episode {} completed after a stable private-link window",
                     st.recoveryLane.Episode());
  }
  // Publication.
  if (st.tracker.State() == clientstate::kStateConnected) reconcilePortal(st, ctx);
  publishSnapshot(st);
  // The log caps; the loop re-arms its timer itself.
  CapDaemonLogFiles(st, core::WallNow());
  // The pass is done; the loop then takes lastTick.
  st.progress.complete(generation);
  return core::Ok();
}

mainLoopSteps daemonLoopSteps(deviceLoopState& st, const core::Context& ctx) {
  mainLoopSteps s;
  s.pass = [&st, ctx](reconcileTrigger t) { return reconcilePass(st, ctx, t); };
  s.publish = [&st] { publishSnapshot(st); };
  s.ack = [&st, ctx](const v1::InternetExitObserved& o) { acknowledgeExitObservation(st, ctx, o); };
  s.interval = [&st] { return nextReconcileInterval(st, pathRuntimePolicy()); };
  return s;
}

core::Result<void> runMainLoop(const core::Context& ctx, deviceLoopState& st, const mainLoopSources& sources,
                               const mainLoopSteps& steps) {
  const pid_t self = ::getpid();
  const auto interval = [&steps] { return steps.interval ? steps.interval() : pathRuntimePolicy().ReconcileInterval; };
  core::MonoTime start = core::MonoNow();
  repeatingDue reconcile{core::Later(start, pathRuntimePolicy().ReconcileInterval),
                         pathRuntimePolicy().ReconcileInterval};
  repeatingDue tick{core::Later(start, kLoopTick), kLoopTick};
  st.lastTick = core::WallNow();
  core::MonoTime lastTickMono = core::MonoNow();
  const auto noteTick = [&] {
    st.lastTick = core::WallNow();
    lastTickMono = core::MonoNow();
  };
  bool flow_ready = false;

  // Without a watch, or with an observation queue that cannot wake it, the
  // loop ticks every 250 ms; otherwise every source wakes it.
  const bool ticking = sources.watch == nullptr || (sources.takeObservation && sources.observed == nullptr);
  core::Wakeup woken;
  std::atomic<bool> flow_seen{false};
  std::vector<std::thread> relays;
  auto [relay_ctx, stop_relays] = core::WithCancel(ctx);
  struct relaysEnd {
    std::function<void()> fn;
    ~relaysEnd() { fn(); }
  } relays_end{[&, stop = stop_relays] {
    if (!ticking) {
      if (sources.network != nullptr) sources.network->Listen(nullptr);
      sources.watch->Listen(nullptr);
    }
    stop();
    for (auto& t : relays) t.join();
  }};
  if (!ticking) {
    if (sources.network != nullptr) sources.network->Listen(&woken);
    sources.watch->Listen(&woken);
    if (sources.flow != nullptr) relays.emplace_back(RelayWakeups, relay_ctx, sources.flow, &flow_seen, &woken);
    if (sources.observed != nullptr) relays.emplace_back(RelayWakeups, relay_ctx, sources.observed, nullptr, &woken);
  }
  // The tick that is not kept: would a 250 ms tick since the last look see
  // a wall-clock gap of 5 s, or did the loop wake 5 s or more after `due`?
  // Running, the loop's last tick would lie one tick before now by the
  // monotonic clock; the wall clock then shows the gap plus any step or
  // suspend since the last look.
  const auto missedTickSawResume = [&](std::optional<core::MonoTime> due) {
    const core::MonoTime now = core::MonoNow();
    if (st.lastTick != core::WallTime{}) {
      const core::WallTime previous =
          st.lastTick + std::chrono::duration_cast<core::WallTime::duration>(now - lastTickMono - kLoopTick);
      if (clientnetwork::ResumeLikely(previous, core::WallNow())) return true;
    }
    // Late only for the time since the loop last ran (an ack may have kept
    // it busy past the due time).
    return due && now - std::max(*due, lastTickMono) >= clientnetwork::kResumeGap;
  };

  const auto run_pass = [&](reconcileTrigger t) -> core::Result<void> {
    if (steps.pass) {
      if (auto r = steps.pass(t); !r) return r;
    }
    noteTick();
    const std::chrono::nanoseconds every = interval();
    reconcile = repeatingDue{core::Later(core::MonoNow(), every), every};
    return core::Ok();
  };

  for (;;) {
    if (ctx.Done()) return core::Ok();
    const core::MonoTime now = core::MonoNow();
    // Network: a change waits in its queue until this point.
    if (sources.network != nullptr && sources.network->Pending() &&
        sources.network->Receive(ctx, now) == clientnetwork::UpdateQueue::Got::kSignal) {
      const int absorbed = clientnetwork::Settle(ctx, *sources.network, kSettleQuiet, kSettleLimit);
      if (ctx.Done()) return core::Ok();
      if (absorbed > 0) {
        clientlog::Event("network.settled", "absorbed {} further default-path changes before acting", absorbed);
      }
      if (auto r = run_pass({.networkChange = true}); !r) return r;
      continue;
    }
    // Exit: one observation per turn; the rest stay queued.
    if (sources.takeObservation) {
      if (auto o = sources.takeObservation()) {
        if (steps.ack) steps.ack(*o);
        if (steps.publish) steps.publish();
        // The ack may take up to 20 s: without this the next tick would
        // take that wait for a suspended process.
        noteTick();
        continue;
      }
    }
    if (flow_ready || flow_seen.exchange(false)) {
      flow_ready = false;
      if (steps.publish) steps.publish();
      continue;
    }
    const core::MonoTime reconcile_due = reconcile.due;
    if (reconcile.Fire(now)) {
      const bool resume =
          clientnetwork::ResumeLikely(st.lastTick, core::WallNow()) || (!ticking && missedTickSawResume(reconcile_due));
      if (auto r = run_pass({.resume = resume}); !r) return r;
      continue;
    }
    if (ticking && tick.Fire(now)) {
      const bool refresh = RefreshRequested(st, self);
      const bool resume = clientnetwork::ResumeLikely(st.lastTick, core::WallNow());
      if (!refresh && !resume) {
        st.lastTick = core::WallNow();
        continue;
      }
      if (auto r = run_pass({.resume = resume, .refresh = refresh}); !r) return r;
      continue;
    }
    if (!ticking) {
      // The 250 ms tick bounds every wait here too: a process that did not
      // run for 5 s while both clocks ran (stopped, a paused machine) shows
      // only as such a gap between two looks.
      (void)tick.Fire(now);
      (void)sources.watch->TakeClockSet();  // the gap itself decides
      const bool refresh = sources.watch->TakeRefresh() && RefreshRequested(st, self);
      const bool resume =
          clientnetwork::ResumeLikely(st.lastTick, core::WallNow()) || missedTickSawResume(std::nullopt);
      if (refresh || resume) {
        if (auto r = run_pass({.resume = resume, .refresh = refresh}); !r) return r;
        continue;
      }
      noteTick();
    }
    const core::MonoTime due = std::min(reconcile.due, tick.due);
    switch (core::Wait(ctx, due, ticking ? sources.flow : &woken)) {
      case core::Woke::kDone:
        return core::Ok();
      case core::Woke::kNotified:
        flow_ready = ticking;
        break;
      case core::Woke::kDue:
        break;
    }
  }
}

}  // namespace zanthera::cmd
