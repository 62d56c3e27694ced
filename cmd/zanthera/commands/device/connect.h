#pragma once
// `connect`: joins this machine to the workspace's private network and
// leaves the resident tunnel daemon running. The plain command decides
// whether a daemon already serves the state directory (attach, replace,
// refuse or start), prepares the account, the Worker, the device's
// registration and its local files, then starts the daemon under the boot
// supervisor or detached and waits for wg.pid. With --foreground the same
// command is the daemon itself (device/connect_foreground.h); both share the steps of connect_steps.h.
//
//   root.AddCommand(cmd::connectCmd());
//   ZA_RETURN_IF_ERROR(cmd::waitProxyPortFree(ctx, 9918, 5s));
//   auto argv = cmd::connectDaemonArgs(opts, "/home/ann/.zanthera");
//   // {"connect", "--state", "/home/ann/.zanthera", "--device", "za0", "--foreground"}
//
// Everything is printed through the given output (standard output for the
// command); failures are returned as errors for the program's error exit.
// The command runs on one task; only one tunnel action runs at a time per
// state directory (connect-start.lock).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zanthera/commands/device/connect_steps.h"
#include "cmd/zanthera/host/ownership.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "device/daemon/start_attempt.h"
#include "device/networkpolicy/wireguard.h"
#include "device/session/session.h"
#include "device/state/snapshot.h"
#include "device/tunnel/control/identity.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr auto kSpawnWait = std::chrono::seconds(30);
inline constexpr auto kSpawnWaitJSON = std::chrono::seconds(2);
inline constexpr char kAutostartCommand[] = "sudo zanthera autostart on";

// The attach summary for a running daemon.
void printAttachedTunnel(const core::Output& out, const std::optional<clientstate::Snapshot>& snapshot,
                         const ownership& own);

// Code 2 "the tunnel is being run by <product>, and <reason>" with the
// --restart hint.
core::Err foreignDaemonRefusal(const std::string& reason, const ownership& own);

// The summary after a detached start: fetches the configuration once with
// this identity and prints the tunnel, the SSH lines, the traffic mode and
// what to do next. Any failure of the fetch ends it silently.
void printConnectedSummary(const core::Context& ctx, const core::Output& out, const clientsession::Session& session,
                           const zantheraclient::Identity& identity, const std::string& key_path,
                           const std::string& state_dir);

std::unique_ptr<cmdline::Command> connectCmd();

// Refreshes the managed SSH configuration after the tunnel came up
// (refreshManagedSSHConfigNow of device/ssh.h).
extern core::Seam<void(const core::Context& ctx, const std::string& state_dir)> refreshManagedSSHConfig;

}  // namespace zanthera::cmd
