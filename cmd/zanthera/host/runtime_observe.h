#pragma once
// How commands see the resident daemon of a state directory: one picture of
// whether it runs, which one, whether it is still starting and whether the
// local files track it; the daemon's state stores; the desktop traffic
// view's marker; and the stop request to a daemon only its snapshot names.
//
//   auto obs = cmd::observeRuntime(ctx, state_dir);
//   if (obs.lifecycle == "running" && obs.snapshot) ... obs.snapshot->connection_state ...
//   ZA_RETURN_IF_ERROR(cmd::requestSnapshotStop(ctx, state_dir, obs.snapshot->pid, alive));
//
// Nothing here keeps state between calls; reading never fails the
// observation (missing or unreadable files count as absent). Thread-safe.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/daemon/resident.h"
#include "device/daemon/start_attempt.h"
#include "device/state/intent.h"
#include "device/state/snapshot.h"
#include "device/state/snapshot_store.h"

namespace zanthera::cmd {

inline constexpr char kDesktopTrafficMonitorFile[] = "desktop-traffic-monitor";
inline constexpr auto kDesktopTrafficMonitorWindow = std::chrono::seconds(5);
// How long a daemon has to take a stop request before the requester stops
// waiting for it, and how often the requester looks.
inline constexpr auto kStopRequestTakeWait = std::chrono::seconds(2);
inline constexpr auto kStopRequestPoll = std::chrono::milliseconds(50);

struct runtimeObservation {
  core::WallTime at;
  bool running = false;
  bool stray = false;  // found only by the process scan, not the one in wg.pid
  pid_t pid = 0;
  bool starting = false;
  bool trackingDegraded = false;
  std::string lifecycle = "stopped";              // "starting", "running", "stopped"
  std::optional<clientstate::Snapshot> snapshot;  // fresh (45 s) only
  std::optional<clientdaemon::StartAttempt> startAttempt;
  std::optional<clientstate::Intent> intent;
};

// The stores of daemon-status.json (45 s window), start-attempt.json and
// intent.json, each handing its written file to the invoking user under root
// (SUDO_UID/SUDO_GID, else PKEXEC_UID, else the directory's owner).
clientstate::SnapshotStore daemonSnapshotStore(const std::string& state_dir);
clientdaemon::StartAttemptStore startAttemptStore(const std::string& state_dir);
clientstate::IntentStore intentStore(const std::string& state_dir);

// The observation through the program's resident runtime.
runtimeObservation observeRuntime(const core::Context& ctx, const std::string& state_dir);
// The same through a given runtime (its process operations and supervisor).
runtimeObservation observeRuntimeWith(const core::Context& ctx, const clientdaemon::ResidentRuntime& rt,
                                      const std::string& state_dir);

// desktop-traffic-monitor was modified no later than `now` and at most 5 s
// before it (both ends included). A missing file, a failed stat or a time
// in the future: false.
bool desktopTrafficMonitorActive(const std::string& state_dir, core::WallTime now);

// Asks the daemon `pid` to stop through daemon-stop.request and waits: up
// to 2 s for it to take the request, then, once taken, until the process
// ends or `ctx` does. A pid below 1 or not alive: success, nothing written.
// The request file is removed on every return after it was written.
// Failures: code 3 "could not request the tunnel to stop" (reason
// "elevation-required") when the request cannot be written for lack of
// permission; any other write failure, or a failure reading the request back
// (other than its absence), as it is. Success says only that the request was
// made and waited for.
[[nodiscard]] core::Result<void> requestSnapshotStop(const core::Context& ctx, const std::string& state_dir, pid_t pid,
                                                     const std::function<bool(pid_t)>& alive);

}  // namespace zanthera::cmd
