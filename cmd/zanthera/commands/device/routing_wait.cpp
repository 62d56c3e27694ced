/*
 * Compares the route policy that the saved profile asks for with the one the daemon reports in its
 * snapshot, and turns the result into a wait, a state or a line of text. All of it reads the state
 * directory and changes nothing there, so the profile has to be saved before the wait starts. The
 * wait and the state use the same confirmation test, and the text line is made from the state's
 * result.
 */
#include "cmd/zanthera/commands/device/routing_wait.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/clock.h"
#include "core/format.h"
#include "device/daemon/process_runtime.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

// Snapshot and desired policy are read anew on each call, so a profile saved during a wait moves
// the target. A snapshot or policy that cannot be had counts as not confirmed, which keeps the
// wait polling.
bool Confirmed(const std::string& state_dir) {
  auto snapshot = daemonSnapshotStore(state_dir).ReadFresh(core::WallNow());
  if (!snapshot) return false;
  auto desired = desiredRoutePolicyFor(state_dir, *snapshot);
  return desired && appliedRouteFromSnapshot(&*snapshot).Confirms(*desired);
}

}  // namespace

core::Result<void> waitForRouteApplication(const core::Context& ctx, const std::string& state_dir,
                                           std::chrono::nanoseconds wait) {
  // Zero or less means no wait. It returns before the presence check, so it succeeds with no
  // daemon running.
  if (wait <= std::chrono::nanoseconds::zero()) return core::Ok();
  // Checked once, before the loop. A daemon that stops later is not looked for again; the wait
  // then goes on to a confirmation, the deadline or the end of `ctx`.
  if (!routeDaemonPresence(ctx, state_dir).present) {
    return core::Fail(
        domain::New(domain::kCodeUser, "cannot wait for routing policy application while the tunnel is not running")
            .WithHint("the saved profile takes effect after `" + clientdaemon::TextFor().ConnectCommand() + "`"));
  }
  const core::MonoTime deadline = core::Later(core::MonoNow(), wait);
  core::MonoTime next_check = core::Later(core::MonoNow(), kRouteWaitPoll);
  for (;;) {
    // Tested before the first sleep, so a policy already in force returns at once.
    if (Confirmed(state_dir)) return core::Ok();
    // Sleeps to the nearer of the two times, so a poll interval longer than what is left cannot
    // overrun the deadline.
    if (core::Wait(ctx, std::min(next_check, deadline)) == core::Woke::kDone) {
      return core::Fail(ctx.Err().value_or(core::Canceled()));
    }
    const core::MonoTime now = core::MonoNow();
    if (now >= deadline) {
      return core::Fail(domain::New(domain::kCodePlatform,
                                    "routing settings were saved but the live engine did not confirm them within " +
                                        core::FormatDuration(wait))
                            .WithHint("`zanthera routing` shows desired and applied profile revisions; the daemon "
                                      "keeps converging"));
    }
    // A tick that came late is not made up for: the next keeps the phase.
    while (next_check <= now) next_check = core::Later(next_check, kRouteWaitPoll);
  }
}

routeApplication routeApplicationState(const std::string& state_dir, bool running) {
  routeApplication a;
  // Decided before any read, so a snapshot left by an earlier run is not shown as live.
  if (!running) {
    a.apply_state = "inactive";
    return a;
  }
  auto snapshot = daemonSnapshotStore(state_dir).ReadFresh(core::WallNow());
  if (!snapshot) {
    // The daemon runs but has no fresh snapshot; the applied fields keep their defaults.
    a.apply_state = "pending";
    return a;
  }
  // Copied before the verdict, so that the states other than `applied` can also show what is live.
  a.applied_profile_revision = snapshot->route_profile_revision;
  a.applied_smart_policy_revision = snapshot->route_smart_policy_revision;
  a.applied_unix = snapshot->route_applied_unix;
  auto desired = desiredRoutePolicyFor(state_dir, *snapshot);
  if (!desired) {
    a.apply_state = kRouteUnavailable;
  } else if (appliedRouteFromSnapshot(&*snapshot).Confirms(*desired)) {
    a.apply_state = "applied";
  } else if (snapshot->route_engine_state == kRouteFailClosed || snapshot->route_engine_state == kRouteUnavailable) {
    // Reached only when the policy is not confirmed: a confirmed one reads `applied` whatever the
    // engine state says.
    a.apply_state = snapshot->route_engine_state;
  } else {
    a.apply_state = "pending";
  }
  return a;
}

core::Result<void> writeRouteApplicationLine(const core::Output& out, const routeApplication& a,
                                             std::string_view profile_revision) {
  std::string line;
  if (a.apply_state == "applied") {
    line =
        fmt::format("applied    profile {} · smart r{}", a.applied_profile_revision, a.applied_smart_policy_revision);
  } else if (a.apply_state == "pending") {
    line = fmt::format("applied    pending — desired {}, live {}", profile_revision, a.applied_profile_revision);
  } else if (a.apply_state == "inactive") {
    line = "applied    inactive — the saved profile applies when the tunnel starts";
  } else {
    // Takes the remaining states, such as kRouteFailClosed, and prints their word as it is.
    line =
        fmt::format("applied    {} — desired {}, live {}", a.apply_state, profile_revision, a.applied_profile_revision);
  }
  return out(line + "\n");
}

}  // namespace zanthera::cmd
