#pragma once
// `openwrt`: the OpenWrt-specific integration of a router, its key-only
// management SSH on the overlay (`management-ssh status|enable|disable`)
// and the move of a legacy install onto this client (`bootstrap-update`).
//
//   root.AddCommand(cmd::openWrtCmd());
//   // zanthera openwrt management-ssh enable --port 2222
//
// Text output only, also with --json (errors still use the envelope).
// Neither subcommand takes the tunnel-action lock of management SSH: it
// never touches the tunnel.

#include <memory>

#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> openWrtCmd();
std::unique_ptr<cmdline::Command> openWrtManagementSSHCmd();
std::unique_ptr<cmdline::Command> openWrtBootstrapUpdateCmd();

}  // namespace zanthera::cmd
