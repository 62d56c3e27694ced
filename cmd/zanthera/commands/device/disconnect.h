#pragma once
// `disconnect`: takes this machine out of the workspace's private network.
// It records that the user no longer wants to be connected, stops every
// tunnel daemon of the state directory (through the boot supervisor when a
// boot job exists, through a stop request when only the daemon's snapshot
// still knows it, and by signals otherwise), removes what they leave behind
// (their snapshot, the WireGuard interface, the system-proxy settings that
// point at this program) and says what it did.
//
//   root.AddCommand(cmd::disconnectCmd());
//   ZA_ASSIGN_OR_RETURN(auto t, cmd::tearDownTunnel(ctx, state_dir, "za0", true));   // uninstall too
//   ZA_RETURN_IF_ERROR(cmd::print(t, out));
//
// The caller of tearDownTunnel holds the tunnel-action lock. It blocks for
// the bounded waits of the stop request (10 s) and of the sweep (8 s + 2 s).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zanthera/host/autostart_linux.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "device/state/snapshot.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr char kDesktopDeadlineFlag[] = "desktop-action-not-after-unix-ms";
// How far ahead a desktop deadline may lie.
inline constexpr auto kDesktopDeadlineBound = std::chrono::minutes(10);
// The overall wait for a daemon that took a stop request.
inline constexpr auto kSnapshotStopWait = std::chrono::seconds(10);

// What the teardown did.
struct tunnelTeardown {
  std::vector<pid_t> stopped;                      // daemons stopped
  std::vector<std::string> releasedProxies;        // system-proxy settings given back
  std::optional<bootDaemonStopResult> supervisor;  // only when the supervisor was asked
  std::vector<std::string> removedResidue;         // capture left by a killed daemon, removed
  std::string residueError;                        // why the leftover capture could not be removed
  // With nothing to stop here: the daemon of another state directory that
  // records `device` as its interface, which is then left as it is (with
  // the system proxy and the capture that daemon uses).
  struct otherOwner {
    std::string stateDir, device, otherStateDir;
    pid_t pid = 0;
  };
  std::optional<otherOwner> heldElsewhere;
};

// The teardown's failure, and whether it came before anything was stopped or
// removed (the supervisor stop failed, or the stop request could not be
// written).
struct teardownFailure {
  core::Err err;
  bool untouched = false;
};

// Stops every tunnel daemon of `state_dir` and removes the interface
// `device` and this program's system-proxy settings. `allow_supervisor`
// permits the boot-supervisor stop and the stop request. Failures: the
// supervisor stop (supervisorStopError), the stop request's, the sweep's,
// code 5 "the tunnel daemon is still running after the stop request" (the
// interface and proxies left alone), the interface removal's. When no
// daemon of `state_dir` ran and `device` is the recorded interface of a
// daemon of another state directory, nothing is removed and heldElsewhere
// names that daemon.
[[nodiscard]] std::expected<tunnelTeardown, teardownFailure> tearDownTunnelFor(const core::Context& ctx,
                                                                               const std::string& state_dir,
                                                                               const std::string& device,
                                                                               bool allow_supervisor);
// The same with the failure's error only.
[[nodiscard]] core::Result<tunnelTeardown> tearDownTunnel(const core::Context& ctx, const std::string& state_dir,
                                                          const std::string& device, bool allow_supervisor);

// The summary lines on `out`.
[[nodiscard]] core::Result<void> print(const tunnelTeardown& t, const core::Output& out);

// "could not stop the tunnel under <supervisor>: <error>": code 3 with the
// elevation hint when not root, else code 5.
core::Err supervisorStopError(const bootDaemonStopResult& stop);

// Removes daemon-status.json when `seen` (the snapshot before stopping) is
// of one of `stopped` and the file still carries its instance_id.
void removeStoppedSnapshot(const std::string& state_dir, const std::optional<clientstate::Snapshot>& seen,
                           const std::vector<pid_t>& stopped);

// Adds the hidden deadline flag (Unix milliseconds, 0 for none).
void bindDesktopActionDeadline(cmdline::Command& cmd);
// 0 passes; a negative deadline or one before `now`'s millisecond: code 2
// "the Desktop disconnect request expired before it could be applied"; one
// more than 10 minutes ahead: code 2 "the Desktop disconnect deadline is
// outside its safety bound (<distance>)".
[[nodiscard]] core::Result<void> requireFreshDesktopAction(int64_t deadline_unix_ms, core::WallTime now);

std::unique_ptr<cmdline::Command> disconnectCmd();

}  // namespace zanthera::cmd
