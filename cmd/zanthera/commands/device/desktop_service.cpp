/*
 * Builds the hidden command tree the desktop app uses for its boot service, and runs the work
 * behind it. Install and remove ask for root, resolve the state directory, take the tunnel-action
 * lock and only then call the host helpers that change anything. Handoff first looks at the
 * running tunnel without root or lock, and looks again once it holds the lock. The lock is a local
 * object in each handler, so it is held until the handler returns.
 */
#include "cmd/zanthera/commands/device/desktop_service.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/desktop_handoff.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/desktop_service_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/state_dir.h"
#include "device/coord/lock.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

Result<void> AlreadyComplete(const cmdline::Invocation& inv) {
  return inv.cmd.Out()(fmt::format("tunnel handoff already complete: version {} is connected\n", programVersion()));
}

Result<void> RunInstall(const cmdline::Invocation& inv) {
  ZA_RETURN_IF_ERROR(requireSystemdRoot("installing the Desktop boot service"));
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  // connect's take-over of the boot slot holds this lock too.
  ZA_ASSIGN_OR_RETURN(clientcoord::Release lock, clientcoord::AcquireTunnelAction(inv.ctx, dir));
  // The source is checked under the lock but before any file is written, and the path that
  // validation returns, not the flag's text, is what gets registered.
  ZA_ASSIGN_OR_RETURN(std::string source, validateLinuxDesktopSource(inv.String("source-program")));
  ZA_RETURN_IF_ERROR(installLinuxDesktopService(dir, source, inv.Bool("force")));
  return inv.cmd.Out()("installed: Zanthera Desktop now owns the Linux boot service\n");
}

Result<void> RunRemove(const cmdline::Invocation& inv) {
  ZA_RETURN_IF_ERROR(requireSystemdRoot("removing the Desktop boot service"));
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(clientcoord::Release lock, clientcoord::AcquireTunnelAction(inv.ctx, dir));
  return removeDesktopService(inv.Bool("force"), inv.cmd.Out());
}

Result<void> RunHandoff(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  // This first look needs neither root nor the lock, so repeating a finished handoff succeeds at
  // once.
  if (desktopHandoffAlreadyComplete(observeRuntime(inv.ctx, dir))) return AlreadyComplete(inv);
  if (auto root = requireSystemdRoot("updating the Desktop tunnel service"); !root) {
    // Without root, tell the shell whether a retry as root can work at all
    // before it asks for the password: the preflight changes nothing.
    ZA_RETURN_IF_ERROR(preflightDesktopTunnelHandoff(inv.ctx, dir));
    // A failed preflight has already returned its own error; reaching this line means a retry as
    // root is worth the password prompt.
    return root;
  }
  ZA_ASSIGN_OR_RETURN(clientcoord::Release lock, clientcoord::AcquireTunnelAction(inv.ctx, dir));
  // Another tunnel action may have run while this one waited for the lock, so the earlier look is
  // stale. The pid and state used below come from this one.
  const runtimeObservation observed = observeRuntime(inv.ctx, dir);
  if (desktopHandoffAlreadyComplete(observed)) return AlreadyComplete(inv);
  auto config = readDesktopServiceConfig();
  // A readable configuration is not enough: when the boot slot belongs to something else, the
  // tunnel is handed over directly, without reinstalling the service.
  if (!config || !desktopServiceConfigOwnsSlot()) {
    return handoffDirectDesktopTunnel(inv.ctx, dir, observed, currentOwnership(dir));
  }
  const std::string source = config->source_program;
  // The reinstall reuses the configured source program and passes force as false, so it cannot
  // take the slot from another install.
  return completeSupervisedDesktopHandoff(
      inv.ctx, dir, observed.pid, preflightDesktopTunnelHandoff,
      [&]() -> Result<void> { return installLinuxDesktopService(dir, source, false); }, waitForDesktopTunnelVersion);
}

}  // namespace

std::unique_ptr<cmdline::Command> desktopServiceCmd() {
  auto c = std::make_unique<cmdline::Command>("desktop-service");
  c->SetHidden(true);
  addStateFlag(*c, true, "state directory");

  auto install = std::make_unique<cmdline::Command>("install");
  install->SetArgs(cmdline::NoArgs()).SetRun(RunInstall);
  install->Flags().String("source-program", "", "Desktop executable or AppImage");
  install->Flags().Bool("force", false, "take the boot registration from another install");
  c->AddCommand(std::move(install));

  auto handoff = std::make_unique<cmdline::Command>("handoff");
  handoff->SetArgs(cmdline::NoArgs()).SetRun(RunHandoff);
  c->AddCommand(std::move(handoff));

  auto remove = std::make_unique<cmdline::Command>("remove");
  remove->SetArgs(cmdline::NoArgs()).SetRun(RunRemove);
  remove->Flags().Bool("force", false, "remove another install's boot registration after explicit confirmation");
  c->AddCommand(std::move(remove));
  return c;
}

}  // namespace zanthera::cmd
