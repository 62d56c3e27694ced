#pragma once
// `desktop-service` (hidden): what the desktop shell runs as root to keep
// its boot service: `install` (with --source-program, the desktop
// executable or AppImage), `handoff` after the desktop app updated itself,
// and `remove`. The shell always passes the desktop user's --state.
//
//   root.AddCommand(cmd::desktopServiceCmd());
//
// Every subcommand holds the tunnel-action lock of the state directory
// while it changes the boot registration or the tunnel. The handoff exits
// 0 when done (or already done, or still recovering), 7 while the control
// plane cannot be reached (the tunnel is left running), 3 without root or
// a registered identity, 5 on other failures.

#include <memory>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> desktopServiceCmd();

}  // namespace zanthera::cmd
