/*
 * Builds one picture of the daemon from the runtime's process lookup, the daemon's fresh snapshot
 * and the recorded pid. The lookup comes first, and the snapshot supplies a pid only when the
 * lookup found nothing. The starting flag, the tracking flag and the lifecycle word are then
 * derived in that order, each relying on the earlier ones. Stopping takes a separate path: it
 * writes a request into the state directory and polls the process until it ends or the wait is
 * given up.
 */
#include "cmd/zanthera/host/runtime_observe.h"

#include <sys/stat.h>

#include <cerrno>

#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/services.h"
#include "core/os_error.h"
#include "device/daemon/artifacts.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

clientstate::SnapshotStore daemonSnapshotStore(const std::string& state_dir) { return snapshotStore(state_dir); }

clientdaemon::StartAttemptStore startAttemptStore(const std::string& state_dir) {
  auto dir = clientstatefile::StateDir::Open(state_dir);
  // An unopenable directory gives a store whose reads find nothing and
  // whose writes fail, which is what a missing directory means.
  if (!dir) return clientdaemon::StartAttemptStore(clientstatefile::StateDir());
  return startAttemptStore(*dir);
}

clientstate::IntentStore intentStore(const std::string& state_dir) {
  return clientstate::IntentStore(state_dir, clientstatefile::Prepare(state_dir + "/" + clientstate::kIntentFile));
}

runtimeObservation observeRuntime(const core::Context& ctx, const std::string& state_dir) {
  return observeRuntimeWith(ctx, residentRuntime(), state_dir);
}

runtimeObservation observeRuntimeWith(const core::Context& ctx, const clientdaemon::ResidentRuntime& rt,
                                      const std::string& state_dir) {
  runtimeObservation obs;
  obs.at = core::WallNow();
  auto opened = clientstatefile::StateDir::Open(state_dir);
  clientstatefile::StateDir dir = opened ? *opened : clientstatefile::StateDir();

  auto presence = rt.Presence(ctx, dir);
  obs.running = presence.present;
  obs.stray = presence.stray;
  obs.pid = presence.pid;

  obs.snapshot = daemonSnapshotStore(state_dir).ReadFresh(obs.at);
  // The snapshot's pid is a fallback and is accepted only if snapshotDaemonRunning confirms it; a
  // fresh file alone does not prove a live process.
  if (!obs.running && obs.snapshot && obs.snapshot->pid > 0) {
    pid_t snap_pid = static_cast<pid_t>(obs.snapshot->pid);
    if (snapshotDaemonRunning(*obs.snapshot)) {
      obs.running = true;
      obs.pid = snap_pid;
    }
  }

  const pid_t recorded = clientdaemon::RecordedPID(dir);
  if (obs.running && !obs.stray) {
    obs.starting = rt.Starting(ctx, dir, obs.pid);
    // A reported connection state overrides the runtime's answer: a daemon that has published one
    // is past starting.
    if (obs.snapshot && !obs.snapshot->connection_state.empty()) obs.starting = false;
  }
  if (obs.running && !obs.starting) {
    // With snapshot pid 410 and observed pid 512 tracking is degraded. A missing snapshot or a pid
    // of 0 is no mismatch, but a recorded pid of 0 is enough alone. A starting daemon is exempt.
    obs.trackingDegraded = obs.stray || recorded == 0 ||
                           (obs.snapshot && obs.snapshot->pid > 0 && obs.pid > 0 && obs.snapshot->pid != obs.pid);
  }
  // Starting is tested first because it is set only while running is also true.
  obs.lifecycle = obs.starting ? "starting" : obs.running ? "running" : "stopped";

  obs.startAttempt = startAttemptStore(state_dir).Read();
  obs.intent = intentStore(state_dir).Read();
  return obs;
}

bool desktopTrafficMonitorActive(const std::string& state_dir, core::WallTime now) {
  struct stat st {};
  const std::string path = state_dir + "/" + kDesktopTrafficMonitorFile;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds are joined so that the age is not rounded to whole seconds: 5 s old
  // still counts as active, 5.2 s does not.
  auto modified = core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto age = now - modified;
  return age >= core::WallTime::duration::zero() && age <= kDesktopTrafficMonitorWindow;
}

core::Result<void> requestSnapshotStop(const core::Context& ctx, const std::string& state_dir, pid_t pid,
                                       const std::function<bool(pid_t)>& alive) {
  // The pid test comes first, so alive is never asked about zero or a negative number.
  if (pid <= 0 || !alive(pid)) return core::Ok();
  auto denied = [](const core::Err& e) { return core::IsErrno(e, EACCES) || core::IsErrno(e, EPERM); };
  auto opened = clientstatefile::StateDir::Open(state_dir);
  core::Result<void> written = opened ? clientdaemon::RequestStop(*opened, pid) : core::Fail(opened.error());
  if (!written) {
    if (denied(written.error())) {
      return core::Fail(domain::New(domain::kCodePermission, "could not request the tunnel to stop")
                            .WithReason("elevation-required")
                            .WithHint("re-run as `sudo zanthera disconnect` — nothing was changed"));
    }
    return written;
  }
  const clientstatefile::StateDir& dir = *opened;
  // Declared only after the request was written, so a failed write clears nothing. It refers into
  // opened, which was declared earlier and therefore outlives it.
  struct Clear {
    const clientstatefile::StateDir& dir;
    ~Clear() { clientdaemon::ClearStopRequest(dir); }
  } clear{dir};

  // The monotonic clock keeps a change of the system time from stretching or cutting the wait.
  const auto give_up = core::MonoNow() + kStopRequestTakeWait;
  bool taken = false;
  while (alive(pid)) {
    if (!taken && core::MonoNow() >= give_up) return core::Ok();  // the daemon did not take it
    if (!core::Sleep(ctx, kStopRequestPoll)) return core::Ok();   // the caller's deadline
    if (!taken) {
      auto pending = clientdaemon::StopRequestPending(dir, pid);
      if (!pending) return core::Fail(pending.error());
      // Once the request is no longer pending, taken stays true: the 2 s limit and the file check
      // both stop applying, and only the process ending or ctx ends the loop.
      taken = !*pending;
    }
  }
  return core::Ok();
}

}  // namespace zanthera::cmd
