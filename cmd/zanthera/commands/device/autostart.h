#pragma once
// `autostart`: start the command-line client's tunnel at boot (install,
// alias on), stop doing so (uninstall, alias off) and report it (status,
// also the bare command; --json gives "zanthera.cli.autostart/v1").
//
//   root.AddCommand(cmd::autostartCmd());
//
// install and uninstall run under the tunnel-action lock of the state
// directory; status takes no lock. The work itself is
// host/autostart_command_linux.h's.

#include <functional>
#include <memory>
#include <string>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> autostartCmd();

// Resolves the state directory, takes its tunnel-action lock, runs `action`
// and releases the lock when it returns.
[[nodiscard]] core::Result<void> serializeAutostartAction(
    const cmdline::Invocation& inv, const std::function<core::Result<void>(const std::string& state_dir)>& action);

}  // namespace zanthera::cmd
