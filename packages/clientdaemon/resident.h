#pragma once
// Managing the resident daemon from outside: start it detached and wait
// until it is up, wait for one the boot supervisor starts, tell whether one
// is present, starting or stray, and stop every daemon of this program.
//
//   auto rt = clientdaemon::NewResidentRuntime(clientdaemon::ProcessRuntime{}, supervised_pid, "systemd",
//                                              " (daemons run as root — rerun with sudo?)", StdoutOutput())
//                 .WithStartupWait(2s);
//   ZA_RETURN_IF_ERROR(rt.Spawn(state_dir));
//   auto presence = rt.Presence(state_dir);
//   ZA_ASSIGN_OR_RETURN(auto stopped, rt.Sweep(state_dir, {}));
//
// A daemon is "up" when wg.pid holds its id. The operations run in the
// calling command's one flow of control, poll with sleeps (core::Sleep,
// core::MonoNow) and take no locks; callers hold the tunnel-action lock.
// ResidentRuntime is a value, copied freely.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/clientdaemon/process_runtime.h"
#include "packages/core/err.h"

namespace zanthera::clientdaemon {

// Where progress lines go.
using Output = std::function<void(std::string_view text)>;

// Writes to standard output.
Output StdoutOutput();

inline constexpr auto kDefaultStartupWait = std::chrono::seconds(30);
inline constexpr auto kSweepTermGrace = std::chrono::seconds(8);
inline constexpr auto kSweepKillGrace = std::chrono::seconds(2);

struct PresenceResult {
  bool present = false;
  bool stray = false;  // found only by a scan
  pid_t pid = 0;
  bool operator==(const PresenceResult&) const = default;
};

class ResidentRuntime {
 public:
  ResidentRuntime(ProcessRuntime process, std::function<pid_t()> supervised_pid, std::string supervisor,
                  std::string permission_note, Output out);

  ResidentRuntime WithLiveSnapshot(std::function<bool(const std::string& state_dir)> check) const;
  ResidentRuntime WithBootLog(std::function<std::string(const std::string& state_dir)> boot_log) const;
  ResidentRuntime WithStartupWait(std::chrono::nanoseconds wait) const;

  // Starts this program detached with its own arguments, "--restart" removed
  // and "--foreground" appended, marking this process as the starter, and
  // waits up to the startup wait for wg.pid to name it. A slow start is
  // reported as still starting and succeeds; a child that dies fails with
  // "the tunnel daemon exited during startup; its log says:\n<tail>".
  [[nodiscard]] core::Result<void> Spawn(const std::string& state_dir) const;
  // The same with a given executable and argument list (parent marked).
  // Fails with "an executable is required to restore the resident daemon"
  // for an empty executable.
  [[nodiscard]] core::Result<void> RespawnExecutableArgs(const std::string& state_dir, const std::string& executable,
                                           const std::vector<std::string>& args) const;
  // Starts this program again with the recorded arguments (or the defaults,
  // with a note), the parent not marked.
  [[nodiscard]] core::Result<void> Respawn(const std::string& state_dir) const;
  // Waits up to `limit` for the supervisor's daemon to write wg.pid.
  // Failures: the recorded start failure (code 5, with its reason), else code
  // 5 "<supervisor> did not keep a tunnel daemon running" with the log.
  [[nodiscard]] core::Result<void> WaitSupervised(const std::string& state_dir, std::chrono::nanoseconds limit) const;
  // Whether a daemon is present, whether it is a stray, and its id.
  PresenceResult Presence(const std::string& state_dir) const;
  // `pid` is the supervised daemon and wg.pid does not exist yet.
  bool Starting(const std::string& state_dir, pid_t pid) const;
  // Ids of all tunnel daemons but the caller. Code 3 when some would not
  // reveal their arguments.
  [[nodiscard]] core::Result<std::vector<pid_t>> DaemonPIDs() const;
  // Stops every tunnel daemon but the caller and `keep`: SIGTERM, 8 s, then
  // SIGKILL, 2 s; removes a wg.pid left behind. Returns the ids it stopped.
  [[nodiscard]] core::Result<std::vector<pid_t>> Sweep(const std::string& state_dir, const std::vector<pid_t>& keep) const;

 private:
  [[nodiscard]] core::Result<void> SpawnWith(const std::string& state_dir, const std::vector<std::string>& args,
                               std::string executable, bool mark_parent) const;
  std::string SupervisedLog(const std::string& state_dir) const;
  std::vector<pid_t> WaitGone(std::vector<pid_t> pids, std::chrono::nanoseconds limit) const;
  void RemoveStalePIDFile(const std::string& state_dir, const core::Result<std::string>& recorded,
                          const std::set<pid_t>& exclude) const;
  std::string ElevationHint() const;

  ProcessRuntime process_;
  std::function<pid_t()> supervised_pid_;
  std::string supervisor_;
  std::string permission_note_;
  Output out_;
  std::function<bool(const std::string&)> live_snapshot_check_;
  std::function<std::string(const std::string&)> boot_log_func_;
  std::chrono::nanoseconds startup_wait_{0};
};

ResidentRuntime NewResidentRuntime(ProcessRuntime process, std::function<pid_t()> supervised_pid,
                                   std::string supervisor, std::string permission_note, Output out);

// The arguments a detached daemon gets from this process's arguments (after
// the program name): every "--restart" removed, "--foreground" appended.
std::vector<std::string> DaemonArgsFrom(const std::vector<std::string>& args);

// This process's environment without ZANTHERA_CONNECT_START_PARENT, with
// that variable set to this process's id at the end.
std::vector<std::string> MarkedEnvironment();

}  // namespace zanthera::clientdaemon
