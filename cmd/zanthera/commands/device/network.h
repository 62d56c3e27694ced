#pragma once
// `network`: whether and how this device's traffic is captured (off, the
// system proxy, TUN), the takeover mode of the stored routing profile.
// Shows the same routing view as `routing` with its own text, or changes the
// takeover through withProfile; switching to TUN first runs the TUN safety
// check, so another VPN or TUN on the machine is never silently overridden.
//
//   root.AddCommand(cmd::networkCmd());
//   // zanthera network tun   -> code 5 "TUN safety check found another active tunnel \"tun7\"; ..."
//
// A change returns as soon as the profile is saved; the daemon applies it at
// its next pass. Runs in the command's one flow of control.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/seam.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

struct routingState;

// The command the TUN refusal suggests instead.
inline constexpr char kTUNSafetyAlternative[] = "zanthera network proxy";

// Brings the terminal's shell-proxy environment in line after a change: on
// for the system proxy, off for OFF and TUN (configureShellProxyHooks of the
// login shell, device/shell_proxy.h).
extern core::Seam<core::Result<void>(const std::string& state_dir, bool on)> syncNetworkShellProxy;

// The TUN safety check over this machine's interfaces, with `own` (and
// "zanthera-tun") counted as this program's: code 5 "TUN safety check found
// <conflicts>; stop that VPN/TUN first, or use `zanthera network proxy` so
// both can run", or code 5 "TUN safety check: <cause>" when the interfaces
// cannot be listed.
[[nodiscard]] core::Result<void> preflightTUNInterfaces(const std::vector<std::string>& own);

// The text form of `network` without arguments.
std::string networkShowText(const routingState& s);

std::unique_ptr<cmdline::Command> networkCmd();

}  // namespace zanthera::cmd
