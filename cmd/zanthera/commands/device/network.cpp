/*
 * Shows or changes the takeover mode of the stored routing profile. Without an argument the
 * routing state is loaded from the state directory and rendered by networkShowText. With one, the
 * word is parsed, a switch to TUN passes the interface check, the profile is saved, and last the
 * shell proxy hooks are brought in line. That order matters: a refused word or a failed check
 * returns before withProfileIn runs, so the profile is not touched.
 */
#include "cmd/zanthera/commands/device/network.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/commands/device/routing.h"
#include "cmd/zanthera/commands/device/shell_proxy.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/state_dir.h"
#include "device/capture/preflight.h"
#include "device/daemon/artifacts.h"
#include "device/routing/summary.h"
#include "device/statefile/state_dir.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

// Kept in a Seam so the call can be swapped out. The default runs on a background context, so
// cancelling the command's own context does not reach the hook step.
core::Seam<core::Result<void>(const std::string&, bool)> syncNetworkShellProxy{
    [](const std::string& state_dir, bool on) -> core::Result<void> {
      return configureShellProxyHooks(core::Background(), state_dir, "", on);
    }};

namespace {

using core::Fail;
using core::Ok;
using core::Result;

constexpr char kDefaultInterface[] = "za0";

constexpr char kNetworkLong[] =
    "Show or set how this device's traffic is captured.\n"
    "\n"
    "off: nothing is captured automatically. The tunnel still carries workspace\n"
    "traffic, and the local proxy on 127.0.0.1:9918 serves applications pointed at it\n"
    "(your rules apply there too).\n"
    "\n"
    "proxy: the system proxy. Needs no administrator rights. HTTP and HTTPS only, so\n"
    "UDP and applications that ignore the proxy are untouched; Worker-bound sites\n"
    "resolve at the egress, direct sites still use local DNS.\n"
    "\n"
    "tun: full takeover of every protocol including UDP, and the only tier that\n"
    "promises DNS anti-pollution. Needs administrator or root. Services this machine\n"
    "hosts (SSH, file shares) stay reachable from other hosts on Linux; on Windows and\n"
    "macOS they stay reachable from the local network but not from the Internet while\n"
    "TUN is on.\n"
    "\n"
    "Where captured traffic goes is `zanthera routing`'s switch, not this one.";

// A word that TakeoverModeFromWord does not know becomes a user error naming the three accepted
// words.
Result<v1::TakeoverMode> ParseNetworkMode(std::string_view word) {
  if (auto mode = clientrouting::TakeoverModeFromWord(word)) return *mode;
  return Fail(domain::New(domain::kCodeUser, "network must be off, proxy or tun"));
}

// The interface the daemon recorded in wg.iface, "za0" without one.
std::string RecordedTunnelInterface(const std::string& state_dir) {
  auto dir = clientstatefile::StateDir::Open(state_dir);
  // A state directory that cannot be opened is no error here: the check still runs, with za0 as
  // the name.
  if (!dir) return kDefaultInterface;
  return clientdaemon::RecordedInterface(*dir, kDefaultInterface);
}

Result<void> RunNetwork(const cmdline::Invocation& inv) {
  if (inv.args.empty()) {
    ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
    ZA_ASSIGN_OR_RETURN(routingState s, loadRoutingState(inv.ctx, dir));
    return emitRoutingState(inv, s, networkShowText);
  }
  ZA_ASSIGN_OR_RETURN(v1::TakeoverMode mode, ParseNetworkMode(inv.args[0]));
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  if (mode == v1::TAKEOVER_MODE_TUN) {
    // Both names count as ours because the daemon may run on another interface than the default: a
    // record of tun9 gives {za0, tun9}, while no record gives za0 twice.
    ZA_RETURN_IF_ERROR(preflightTUNInterfaces({kDefaultInterface, RecordedTunnelInterface(dir)}));
  }
  ZA_RETURN_IF_ERROR(withProfileIn(
      dir, "network",
      [mode](v1::RoutingProfile& p) -> Result<void> {
        // Sets the one field this command owns and leaves the rest of the profile to `routing`.
        p.set_takeover(mode);
        return Ok();
      },
      inv.cmd.Out()));
  // The profile is already saved at this point, so a failed hook setup is printed to the error
  // stream and the command still succeeds.
  if (auto synced = syncNetworkShellProxy(dir, mode == v1::TAKEOVER_MODE_SYSTEM_PROXY); !synced) {
    (void)inv.cmd.Err()("terminal proxy setup: " + synced.error().Message() + "\n");
  }
  return Ok();
}

}  // namespace

Result<void> preflightTUNInterfaces(const std::vector<std::string>& own) {
  auto conflicts = clientcapture::CurrentTUNConflicts(own);
  // Failing to list the interfaces refuses the switch as a conflict would; an empty conflict list
  // is the one result that lets it through.
  if (!conflicts) return Fail(domain::New(domain::kCodePlatform, "TUN safety check: " + conflicts.error().Message()));
  if (conflicts->empty()) return Ok();
  return Fail(domain::New(domain::kCodePlatform,
                          fmt::format("TUN safety check found {}; stop that VPN/TUN first, or use `{}` so both can run",
                                      fmt::join(*conflicts, ", "), kTUNSafetyAlternative)));
}

std::string networkShowText(const routingState& s) {
  // The caveat is appended straight after the mode, so any space between them has to be part of
  // the caveat.
  std::string out = "network    " + s.network + s.takeover_caveat + "\n";
  out += "routing    " + s.summary + " (see `zanthera routing`)\n";
  out += routingPolicyLine(s);
  out += routingApplicationLine(s);
  out += tunnelLine(s, false);
  return out;
}

std::unique_ptr<cmdline::Command> networkCmd() {
  auto c = std::make_unique<cmdline::Command>("network [off|proxy|tun]");
  c->SetShort("Show or set how traffic is captured (off / system proxy / TUN)");
  c->SetLong(kNetworkLong);
  // At most one argument, so RunNetwork can tell show from set by whether the list is empty.
  c->SetArgs(cmdline::MaximumNArgs(1));
  addStateFlag(*c);
  c->SetRun(RunNetwork);
  return c;
}

}  // namespace zanthera::cmd
