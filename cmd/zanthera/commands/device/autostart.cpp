/*
 * Builds the `autostart` command tree and sends its two changing subcommands through one
 * serializing helper. A change resolves the state directory, takes that directory's tunnel-action
 * lock and hands the directory to the host function that does the work, so two changes to one
 * directory cannot interleave. Reading the status skips the helper: it collects a record and
 * prints it as JSON or as one line of text.
 */
#include "cmd/zanthera/commands/device/autostart.h"

#include <string>
#include <utility>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/autostart_command_linux.h"
#include "cmd/zanthera/host/state_dir.h"
#include "device/coord/lock.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

using core::Result;

constexpr char kForceHelp[] = "act even when the boot registration belongs to another install";

Result<void> RunStatus(const cmdline::Invocation& inv) {
  const bootAutostartStatus st = collectAutostartStatus();
  return commandRuntime(inv).EmitJSON(kAutostartSchema, ToJSON(st),
                                      [&] { (void)inv.cmd.Out()(autostartStatusLine(st) + "\n"); });
}

}  // namespace

Result<void> serializeAutostartAction(const cmdline::Invocation& inv,
                                      const std::function<Result<void>(const std::string& state_dir)>& action) {
  // The directory is claimed (checked, under root) before the lock file is
  // made in it; a refused one is a permission failure, as the boot
  // registration's own check of it says.
  auto dir = stateDirFor(inv);
  // An error that already has a domain code leaves through the next check with that code; only a
  // plain one is wrapped here, with its message kept.
  if (!dir && domain::Find(dir.error()) == nullptr) {
    return core::Fail(domain::New(domain::kCodePermission, dir.error().Message()));
  }
  if (!dir) return core::Fail(dir.error());
  // The local keeps the lock until this function returns, so `action` has finished before another
  // command can take it.
  ZA_ASSIGN_OR_RETURN(clientcoord::Release lock, clientcoord::AcquireTunnelAction(inv.ctx, *dir));
  return action(*dir);
}

std::unique_ptr<cmdline::Command> autostartCmd() {
  auto c = std::make_unique<cmdline::Command>("autostart");
  c->SetShort("Start the tunnel at boot: on / off / status");
  addStateFlag(*c, true);
  c->SetArgs(cmdline::NoArgs()).SetRun(RunStatus);

  auto install = std::make_unique<cmdline::Command>("install");
  install->SetShort("Start the tunnel automatically at boot, and restart it if it stops")
      .SetAliases({"on"})
      .SetArgs(cmdline::NoArgs());
  install->Flags().Bool("force", false, kForceHelp);
  install->SetRun([](const cmdline::Invocation& inv) {
    // Capturing `inv` by reference holds because the action is run before serializeAutostartAction
    // returns and is not kept.
    return serializeAutostartAction(
        inv, [&](const std::string& dir) { return installAutostart(dir, inv.Bool("force"), inv.cmd.Out()); });
  });
  c->AddCommand(std::move(install));

  auto uninstall = std::make_unique<cmdline::Command>("uninstall");
  uninstall->SetShort("Stop starting the tunnel at boot").SetAliases({"off"}).SetArgs(cmdline::NoArgs());
  uninstall->Flags().Bool("force", false, kForceHelp);
  uninstall->SetRun([](const cmdline::Invocation& inv) {
    return serializeAutostartAction(
        inv, [&](const std::string& dir) { return uninstallAutostart(dir, inv.Bool("force"), inv.cmd.Out()); });
  });
  c->AddCommand(std::move(uninstall));

  auto status = std::make_unique<cmdline::Command>("status");
  status->SetShort("Show whether the tunnel is set to start at boot").SetArgs(cmdline::NoArgs()).SetRun(RunStatus);
  c->AddCommand(std::move(status));
  return c;
}

}  // namespace zanthera::cmd
