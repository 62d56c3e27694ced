#pragma once
// `ssh`: how to reach the Worker over SSH, the managed SSH configuration
// that makes `ssh zanthera` work (`ssh setup [--remove]`), and a Worker
// shell that reconnects after network interruptions (`ssh terminal`).
// Beneath them, the resolution every device-side feature that reaches the
// Worker over SSH uses.
//
//   root.AddCommand(cmd::sshCmd());
//   ZA_ASSIGN_OR_RETURN(clientssh::Target t, cmd::resolveWorkerSSHTarget(ctx, state_dir, worker_id));
//   cmd::refreshManagedSSHConfigNow(ctx, state_dir);   // after connect
//
// Every call runs on the caller's task; the control-plane call of a
// resolution is bounded by 10 s within `ctx`.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "device/ssh/target.h"
#include "device/ssh/terminal.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr auto kResolveTimeout = std::chrono::seconds(10);

std::unique_ptr<cmdline::Command> sshCmd();

// The Worker SSH target from the control plane: the first Worker in its
// order (only `worker_id` when given) that is not destroyed and has an
// overlay address, with the device key id_ed25519 of `state_dir`. Failures:
// code 3 "this device has no SSH key yet" (no key file); the session
// store's; the control plane's through remoteErr; code 5 "control plane
// returned a malformed Worker SSH identity" for a host key neither empty nor
// 32 bytes on the chosen Worker; code 2 "no worker to ssh into yet".
[[nodiscard]] core::Result<clientssh::Target> resolveWorkerSSHTarget(const core::Context& ctx,
                                                                     const std::string& state_dir,
                                                                     const std::string& worker_id);

// resolveWorkerSSHTarget for any Worker.
[[nodiscard]] core::Result<clientssh::Target> resolveSSHTarget(const core::Context& ctx, const std::string& state_dir);

// ".ssh/config" under invokerHome; code 5 with the lookup's text.
[[nodiscard]] core::Result<std::string> userSSHConfigPath();

// After connect: when `ssh setup` ran (ssh_config exists), the managed files
// are written again from a fresh resolution; silent, nothing on failure.
void refreshManagedSSHConfigNow(const core::Context& ctx, const std::string& state_dir);

// The arguments of `ssh` for one terminal attempt (7, or 9 with `plain`).
std::vector<std::string> sshTerminalArgs(bool plain);

// One terminal attempt: the probe, then the system's `ssh` on this terminal.
clientssh::AttemptResult runSSHSession(const core::Context& ctx, bool plain, const clientssh::Target& target);

}  // namespace zanthera::cmd
