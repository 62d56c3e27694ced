#pragma once
// Managing the resident daemon from outside: start it detached and wait
// until it is up, wait for one the boot supervisor starts, tell whether one
// is present, starting or stray, and stop every daemon of this program.
//
//   auto rt = clientdaemon::NewResidentRuntime(clientdaemon::ProcessRuntime{}, supervised_pid, "systemd",
//                                              " (daemons run as root — rerun with sudo?)", core::StdoutOutput())
//                 .WithStartupWait(2s);
//   ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Open(state_flag));
//   ZA_RETURN_IF_ERROR(rt.Spawn(ctx, dir));
//   auto presence = rt.Presence(ctx, dir);
//   ZA_ASSIGN_OR_RETURN(auto stopped, rt.Sweep(ctx, dir, {}));
//
// A daemon is "up" when wg.pid holds its id. The operations run in the
// calling command's one flow of control and take no locks; callers hold the
// tunnel-action lock. Every wait polls with core::Sleep on the caller's
// Context and its own deadline (core::MonoNow), never sleeps past either,
// and hands the time left to the supervisor queries it makes, so a hung
// query cannot stretch a wait. A Context that ends first ends the operation
// with the Context's error. ResidentRuntime is a value, copied freely.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "device/daemon/process_runtime.h"
#include "device/statefile/state_dir.h"

namespace zanthera::clientdaemon {

inline constexpr auto kDefaultStartupWait = std::chrono::seconds(30);
inline constexpr auto kSweepTermGrace = std::chrono::seconds(8);
inline constexpr auto kSweepKillGrace = std::chrono::seconds(2);

struct PresenceResult {
  bool present = false;
  bool stray = false;  // found only by a scan
  pid_t pid = 0;
  bool operator==(const PresenceResult&) const = default;
};

using clientstatefile::StateDir;

// The id of the daemon the boot supervisor runs, or 0; the query ends with
// the Context it is given.
using SupervisedPIDFunc = std::function<pid_t(const core::Context& ctx)>;

class ResidentRuntime {
 public:
  ResidentRuntime(ProcessRuntime process, SupervisedPIDFunc supervised_pid, std::string supervisor,
                  std::string permission_note, core::Output out);

  ResidentRuntime WithLiveSnapshot(std::function<bool(const StateDir& dir)> check) const;
  // `boot_log` gives the path of the supervised daemon's log.
  ResidentRuntime WithBootLog(std::function<std::string(const StateDir& dir)> boot_log) const;
  ResidentRuntime WithStartupWait(std::chrono::nanoseconds wait) const;

  // Starts this program detached as a daemon of this process's connect
  // command line (BuildDaemonArgs), marking this process as the starter,
  // and waits up to the startup wait for wg.pid to name it. A slow start is
  // reported as still starting and succeeds; a child that dies fails with
  // "the tunnel daemon exited during startup; its log says:\n<tail>".
  [[nodiscard]] core::Result<void> Spawn(const core::Context& ctx, const StateDir& dir) const;
  // The same with a given executable and argument list (parent marked).
  // Fails with "an executable is required to restore the resident daemon"
  // for an empty executable.
  [[nodiscard]] core::Result<void> RespawnExecutableArgs(const core::Context& ctx, const StateDir& dir,
                                                         const std::string& executable,
                                                         const std::vector<std::string>& args) const;
  // Starts this program again with the recorded arguments (or the defaults,
  // with a note), the parent not marked.
  [[nodiscard]] core::Result<void> Respawn(const core::Context& ctx, const StateDir& dir) const;
  // Waits up to `limit` for the supervisor's daemon to write wg.pid.
  // Failures: the recorded start failure (code 5, with its reason), else code
  // 5 "<supervisor> did not keep a tunnel daemon running" with the log.
  [[nodiscard]] core::Result<void> WaitSupervised(const core::Context& ctx, const StateDir& dir,
                                                  std::chrono::nanoseconds limit) const;
  // Whether a daemon is present, whether it is a stray, and its id.
  PresenceResult Presence(const core::Context& ctx, const StateDir& dir) const;
  // `pid` is the supervised daemon and wg.pid does not exist yet.
  bool Starting(const core::Context& ctx, const StateDir& dir, pid_t pid) const;
  // Ids of all tunnel daemons but the caller. Code 3 when some would not
  // reveal their arguments.
  [[nodiscard]] core::Result<std::vector<pid_t>> DaemonPIDs() const;
  // The tunnel daemons whose arguments name another state directory than
  // `dir`'s, which Presence and Sweep leave alone; empty when /proc cannot
  // be scanned.
  std::vector<OtherDaemon> DaemonsElsewhere(const StateDir& dir) const;
  // Stops every tunnel daemon of `dir` (ServesStateDir) but the caller and
  // `keep`: SIGTERM, 8 s, then SIGKILL, 2 s; removes a wg.pid left behind.
  // Returns the ids it stopped.
  [[nodiscard]] core::Result<std::vector<pid_t>> Sweep(const core::Context& ctx, const StateDir& dir,
                                                       const std::vector<pid_t>& keep) const;

 private:
  [[nodiscard]] core::Result<void> SpawnWith(const core::Context& ctx, const StateDir& dir,
                                             const std::vector<std::string>& args, std::string executable,
                                             bool mark_parent) const;
  std::string SupervisedLog(const StateDir& dir) const;
  [[nodiscard]] core::Result<std::vector<pid_t>> WaitGone(const core::Context& ctx, std::vector<pid_t> pids,
                                                          std::chrono::nanoseconds limit) const;
  void RemoveStalePIDFile(const StateDir& dir, const core::Result<std::string>& recorded,
                          const std::set<pid_t>& exclude) const;
  std::string ElevationHint() const;

  ProcessRuntime process_;
  SupervisedPIDFunc supervised_pid_;
  std::string supervisor_;
  std::string permission_note_;
  core::Output out_;  // progress lines; a failed write is not the start's failure
  std::function<bool(const StateDir&)> live_snapshot_check_;
  std::function<std::string(const StateDir&)> boot_log_func_;
  std::chrono::nanoseconds startup_wait_{0};
};

ResidentRuntime NewResidentRuntime(ProcessRuntime process, SupervisedPIDFunc supervised_pid, std::string supervisor,
                                   std::string permission_note, core::Output out);

// This process's environment without ZANTHERA_CONNECT_START_PARENT, with
// that variable set to this process's id at the end.
std::vector<std::string> MarkedEnvironment();

}  // namespace zanthera::clientdaemon
