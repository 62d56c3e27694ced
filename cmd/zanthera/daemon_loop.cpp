/*
 * Runs the daemon's main loop and the reconcile pass it drives. runMainLoop takes network changes,
 * exit observations, flow notices and two timers in a fixed order and turns them into calls on the
 * steps that daemonLoopSteps binds to one deviceLoopState. A pass recovers from a changed underlay
 * if asked, polls the control plane, then applies routes, probes health, moves paths and publishes
 * a snapshot. The helpers share their results through that state, where lastTick lets the loop
 * tell a suspended machine from a busy one. A failed poll ends both the pass and the loop.
 */
#include "cmd/zanthera/daemon_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cmd/zanthera/daemon_health.h"
#include "cmd/zanthera/daemon_poll.h"
#include "cmd/zanthera/path_policy.h"
#include "packages/clientdaemon/artifacts.h"
#include "packages/clientdaemon/log_caps.h"
#include "packages/clientlog/logger.h"
#include "packages/clientpath/assembly.h"
#include "packages/clientreach/links.h"
#include "packages/core/log.h"
#include "packages/networkpolicy/rules.h"
#include "packages/zantheraclient/control_client.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

constexpr char kBootLogName[] = "boot.log";

// Empty while there is no configuration. reconcilePass compares these keys to see a move, and
// takes an empty earlier key as a first configuration, not a move.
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
  // Without a document or an identity there is no address, and the caller then skips its lane
  // probe.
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
  // With a 30 s period due at 30, a call at 95 fires once and steps the due time through 60 and 90
  // to 120. The period must be above zero, or the stepping would never pass `now`.
  bool Fire(core::MonoTime now) {
    if (now < due) return false;
    while (due <= now) due = core::Later(due, period);
    return true;
  }
};

}  // namespace

core::Seam<std::string()> lineFingerprint{[] { return clientreach::LineFingerprint(); }};

// Resume wins when both flags are set. A refresh has no label of its own and counts as periodic.
std::string reconcilePassLabel(const reconcileTrigger& t) {
  if (t.resume) return kPassResume;
  if (t.networkChange) return kPassNetworkChange;
  return kPassPeriodic;
}

// An active recovery decides first: the wait doubles with each attempt, so three attempts give
// eight times the first interval, unless the maximum is lower. The loop stops doubling at that
// maximum, so a high attempt count can't overflow. Otherwise an unsettled connection or a pending
// path failure selects the shorter-named busy interval of the policy.
std::chrono::nanoseconds nextReconcileInterval(const deviceLoopState& st, const clientpath::RuntimePolicy& policy) {
  if (st.recoveryLane.Active()) {
    std::chrono::nanoseconds every = kRecoveryFirstInterval;
    for (int i = 0; i < st.recoveryLane.Attempts() && every < kRecoveryMaxInterval; ++i) every *= 2;
    return std::min<std::chrono::nanoseconds>(every, kRecoveryMaxInterval);
  }
  const std::string& s = st.tracker.State();
  if (s == clientstate::kStateConnecting || s == clientstate::kStateReconnecting ||
      st.paths->HasPendingPathFailure()) {
    return policy.BusyInterval;
  }
  return policy.ReconcileInterval;
}

// The order matters: sockets are rebound first, then the control client is rebuilt, then the poll
// uses both. A failed rebind is recorded but doesn't stop the rest. An empty callback skips its
// step.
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
  // Rebuild and poll share this one limit, so a slow rebuild leaves the poll less time. The rebind
  // above runs outside it.
  auto [bounded, release] = core::WithTimeout(ctx, kRecoveryFetchBound);
  if (rebuild) rebuild(bounded);
  if (poll) out.poll = poll(bounded);
  release();
  return out;
}

std::pair<bool, core::Result<void>> rebindUnderlay(deviceLoopState& st) {
  auto* rebinder = dynamic_cast<zantheraclient::UserspaceRebinder*>(st.applier);
  // An applier that can't rebind is no error; `false` tells the caller that nothing was offered,
  // so it logs neither success nor failure.
  if (rebinder == nullptr) return {false, core::Ok()};
  return {true, rebinder->RebindUserspace()};
}

void rebuildControlClient(deviceLoopState& st, const core::Context& ctx) {
  if (!st.controlClientFactory) return;
  auto fresh = st.controlClientFactory(ctx);
  // When the factory yields nothing, the old client stays in place for the poll that follows.
  if (!fresh) return;
  st.client = std::move(fresh);
  clientlog::Event("recovery.control_rebuilt", "rebuilt the control client for the new underlay");
}

bool searchingPath(deviceLoopState& st, core::WallTime now) {
  // A copy, because the tracker is about to move and NoteTransition needs the earlier state.
  const std::string before = st.tracker.State();
  const bool changed = st.tracker.Searching(now);
  if (changed) NoteTransition(st, before, "selected another path");
  return changed;
}

// The path tick calls this in the middle of a pass; publishing here shows the search without
// waiting for the snapshot at the pass's end.
void markPathSearching(deviceLoopState& st) {
  searchingPath(st, core::WallNow());
  publishSnapshot(st);
}

// Runs before the rebind and the poll, so both start with cleared backoffs and an open recovery
// episode. A lane that fails to rebind only causes a warning. The episode is triggered before the
// tracker moves because the transition line names its number.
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

// Each outcome is only logged: a failed call, an accepted generation, or a stale one. Nothing is
// retried here, and without a client the observation is dropped.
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
    clientlog::Warn("internet_exit.ack_stale", "observed={} current={}", o.generation(),
                    reply->current_generation());
  }
}

// Returns an error only when the control poll fails. The steps after the poll are then skipped,
// the begun generation is not completed, and runMainLoop returns that error.
core::Result<void> reconcilePass(deviceLoopState& st, const core::Context& ctx, reconcileTrigger t) {
  // 1-2.
  if (t.resume) core::Logf("system scheduling resumed after a long idle gap: treating carrier sockets as stale");
  // A refresh alone is not a recovery: it polls without resetting paths or rebinding sockets.
  const bool recovery = t.networkChange || t.resume;
  if (t.refresh) {
    clientlog::Event("internet_exit.refresh_requested", "refreshing Control authority after a local selection");
  }
  // 3.
  const uint64_t generation = st.progress.begin(core::WallNow(), reconcilePassLabel(t));
  // 4.
  if (recovery) beginRecovery(st, clientpath::Now::Read());
  // 5.
  const std::string before = ActiveKey(st);
  // 6.
  core::Result<bool> polled = false;
  // The poll runs in one of three ways. A recovery rebinds and rebuilds first; a later pass in a
  // recent, still active episode only gets the short time limit; any other pass is bound by `ctx`
  // alone.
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
  // 7-9.
  applyRouteConfig(st);
  recordInterfaceName(st);
  healthResult health = probeHealth(st);
  // 10.
  if (st.lanes != nullptr) {
    if (auto egress = OwnWorkerEgress(st)) st.lanes->Probe(addrPortText(*egress));
  }
  // 11-13.
  const std::string mid = ActiveKey(st);
  // The tick gets the health measured above and may change the endpoint. It reports that through
  // the callback, which is why `mid`, taken before it, separates a move made by the poll from one
  // made here.
  st.paths.tick(st.applier, st.networkConfig.get(), st.wgConfig ? &*st.wgConfig : nullptr, st.identity,
                health.healthy, [&st] { markPathSearching(st); }, {});
  // Comes after the tick so that the choice just made is saved. A failed save is logged and the
  // pass goes on.
  if (st.selectionStore) {
    if (auto r = st.selectionStore->Remember(st.wgConfig ? &*st.wgConfig : nullptr); !r) {
      core::Logf("save path selection: {}", r.error().Message());
    }
  }
  const std::string after = ActiveKey(st);
  // 14-17.
  if (!before.empty() && mid != before) searchingPath(st, core::WallNow());
  // Covers a move by the poll as well as by the tick. The interface name and routes were set
  // before the tick, so they are done again for the endpoint now in use.
  if (after != before) {
    recordInterfaceName(st);
    applyRouteConfig(st);
  }
  reconcilePortal(st, ctx);
  // The earlier result belongs to the old endpoint, and both the blocking reason and the recovery
  // window below depend on this value.
  if (after != before) health = probeHealth(st);
  // 18.
  if (!health.healthy) applyBlockingReason(st, core::WallNow());
  // 19.
  if (st.recoveryLane.Observe(health.healthy, clientpath::Now::Read())) {
    clientlog::Event("recovery.completed", "episode {} completed after a stable private-link window",
                     st.recoveryLane.Episode());
  }
  // 20-21.
  if (st.tracker.State() == clientstate::kStateConnected) reconcilePortal(st, ctx);
  // Published after the last state change of the pass, so readers get its final result.
  publishSnapshot(st);
  // 22 is the loop's re-arm; 23.
  CapDaemonLogFiles(st, core::WallNow());
  // 24; the loop then takes lastTick.
  st.progress.complete(generation);
  return core::Ok();
}

// The steps hold `st` by reference, so it must outlive them; the context is copied.
mainLoopSteps daemonLoopSteps(deviceLoopState& st, const core::Context& ctx) {
  mainLoopSteps s;
  s.pass = [&st, ctx](reconcileTrigger t) { return reconcilePass(st, ctx, t); };
  s.publish = [&st] { publishSnapshot(st); };
  s.ack = [&st, ctx](const v1::InternetExitObserved& o) { acknowledgeExitObservation(st, ctx, o); };
  s.interval = [&st] { return nextReconcileInterval(st, pathRuntimePolicy()); };
  return s;
}

// Each turn handles at most one source and then starts over, so a network change goes ahead of
// observations, flow notices, the reconcile timer and the tick. Returns Ok once the context is
// done, or the error of the first failed pass.
core::Result<void> runMainLoop(const core::Context& ctx, deviceLoopState& st, const mainLoopSources& sources,
                               const mainLoopSteps& steps) {
  const pid_t self = ::getpid();
  const auto interval = [&steps] {
    return steps.interval ? steps.interval() : pathRuntimePolicy().ReconcileInterval;
  };
  core::MonoTime start = core::MonoNow();
  // The first timed pass comes one full interval after the start; the loop runs none on entry.
  repeatingDue reconcile{core::Later(start, pathRuntimePolicy().ReconcileInterval), pathRuntimePolicy().ReconcileInterval};
  repeatingDue tick{core::Later(start, kLoopTick), kLoopTick};
  st.lastTick = core::WallNow();
  bool flow_ready = false;

  // The interval is read after the pass because the pass may have changed the state it depends on.
  // Arming from the current time keeps a long pass from being due again at once, and the new
  // lastTick keeps its duration from looking like a suspension.
  const auto run_pass = [&](reconcileTrigger t) -> core::Result<void> {
    if (steps.pass) {
      if (auto r = steps.pass(t); !r) return r;
    }
    st.lastTick = core::WallNow();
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
      // Further changes that arrive while the network settles are absorbed, so a burst leads to
      // one recovery pass instead of several.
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
        st.lastTick = core::WallNow();
        continue;
      }
    }
    // The wait below only sets this flag, so a network change or observation that arrived
    // meanwhile is handled before the snapshot is published.
    if (flow_ready) {
      flow_ready = false;
      if (steps.publish) steps.publish();
      continue;
    }
    if (reconcile.Fire(now)) {
      const bool resume = clientnetwork::ResumeLikely(st.lastTick, core::WallNow());
      if (auto r = run_pass({.resume = resume}); !r) return r;
      continue;
    }
    if (tick.Fire(now)) {
      // The check consumes the request file, so its result has to reach the pass below; asking
      // again would find nothing.
      const bool refresh = RefreshRequested(st, self);
      const bool resume = clientnetwork::ResumeLikely(st.lastTick, core::WallNow());
      // A quiet tick only moves lastTick forward. That regular update is what makes a long gap a
      // sign of suspension.
      if (!refresh && !resume) {
        st.lastTick = core::WallNow();
        continue;
      }
      if (auto r = run_pass({.resume = resume, .refresh = refresh}); !r) return r;
      continue;
    }
    // Sleeps until the nearer timer, a flow notice or the end of the context; a timer that came
    // due is fired by the next turn.
    const core::MonoTime due = std::min(reconcile.due, tick.due);
    switch (core::Wait(ctx, due, sources.flow)) {
      case core::Woke::kDone: return core::Ok();
      case core::Woke::kNotified: flow_ready = true; break;
      case core::Woke::kDue: break;
    }
  }
}

}  // namespace zanthera::cmd
