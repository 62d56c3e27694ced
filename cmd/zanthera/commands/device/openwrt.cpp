/*
 * Builds the `openwrt` command tree and guards its actions before handing the work to the host
 * functions. management-ssh dispatches on its single argument; enable and disable first pass the
 * session and root checks, status changes nothing and needs neither. bootstrap-update passes its
 * flags on and prints the line it gets back. The first failing check returns its error, so the
 * steps after it do not run.
 */
#include "cmd/zanthera/commands/device/openwrt.h"

#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/openwrt_bootstrap_linux.h"
#include "cmd/zanthera/host/openwrt_management_linux.h"
#include "cmd/zanthera/host/services.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Result;

// Returns the writer's result, so a failed write becomes the command's error.
Result<void> Say(const cmdline::Invocation& inv, const std::string& line) { return inv.cmd.Out()(line + "\n"); }

Result<void> RunManagementSSH(const cmdline::Invocation& inv) {
  // Comes before the action is looked at, so on another system even a misspelt action gets this
  // answer.
  if (!IsOpenWrt()) return Fail(domain::New(domain::kCodeIncompatible, "management-ssh is available only on OpenWrt"));
  const std::string& action = inv.args[0];
  const uint16_t port = inv.Uint16("port");
  if (action == "enable") {
    // The flag's 16-bit type already bounds the top end, which leaves 0 to refuse here. This needs
    // no privileges, so it comes before the root check.
    if (port == 0) return Fail(domain::New(domain::kCodeUser, "management SSH port must be between 1 and 65535"));
    ZA_RETURN_IF_ERROR(requireOpenWrtManagementSafeSession());
    ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("installing Zanthera management SSH"));
    // The keys are checked before anything is installed: the service takes keys only, so without a
    // valid one nobody could log in to it.
    ZA_RETURN_IF_ERROR(validateOpenWrtAuthorizedKeys());
    ZA_RETURN_IF_ERROR(installOpenWrtManagementSSH(port));
    return Say(inv, fmt::format("enabled key-only management SSH on za0:{}; it follows za0 ifup/down", port));
  }
  if (action == "status") {
    auto pids = readProcdNamedServicePIDs(kManagementService);
    // A failed lookup counts as no instances, so status still prints a full line. The pid is shown
    // for exactly one instance; with two, instances=2 goes with pid=0.
    const size_t instances = pids ? pids->size() : 0;
    return Say(inv, fmt::format("Zanthera management SSH: enabled={} running={} instances={} pid={} port={}",
                                openWrtNamedServiceOK("enabled"), instances > 0, instances,
                                instances == 1 ? (*pids)[0] : 0, openWrtInstalledManagementPort()));
  }
  if (action == "disable") {
    // The same session and root checks as for enable, but no key check, so the service can be
    // removed even when the key file is missing or invalid.
    ZA_RETURN_IF_ERROR(requireOpenWrtManagementSafeSession());
    ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("removing Zanthera management SSH"));
    ZA_RETURN_IF_ERROR(removeOpenWrtManagementSSH());
    return Say(inv, "disabled Zanthera management SSH; the main LAN Dropbear service was left unchanged");
  }
  return Fail(domain::New(domain::kCodeUser, "management-ssh action must be status, enable or disable"));
}

}  // namespace

std::unique_ptr<cmdline::Command> openWrtManagementSSHCmd() {
  auto c = std::make_unique<cmdline::Command>("management-ssh");
  // Exactly one argument, which is what lets RunManagementSSH read args[0] without a check.
  c->SetShort("Bind a key-only Dropbear service to the Zanthera overlay").SetArgs(cmdline::ExactArgs(1));
  c->Flags().Uint16("port", 22, "overlay-only SSH port");
  c->SetRun(RunManagementSSH);
  return c;
}

std::unique_ptr<cmdline::Command> openWrtBootstrapUpdateCmd() {
  auto c = std::make_unique<cmdline::Command>("bootstrap-update");
  c->SetShort("Safely move a legacy OpenWrt procd tunnel onto this verified client").SetArgs(cmdline::NoArgs());
  c->Flags().String("program", "", "legacy program currently registered with procd (required)").Require();
  // Not required: when left out it reaches runOpenWrtBootstrapUpdate as an empty string, not as a
  // copy of --program.
  c->Flags().String("target-program", "", "new managed program path (default: --program)");
  c->Flags().String("state", "", "existing Zanthera state directory (required)").Require();
  c->Flags().String("backup-dir", "", "new persistent directory for the rollback set (required)").Require();
  c->SetRun([](const cmdline::Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(const std::string line,
                        runOpenWrtBootstrapUpdate(inv.String("program"), inv.String("target-program"),
                                                  inv.String("state"), inv.String("backup-dir")));
    return Say(inv, line);
  });
  return c;
}

std::unique_ptr<cmdline::Command> openWrtCmd() {
  auto c = std::make_unique<cmdline::Command>("openwrt");
  c->SetShort("Manage OpenWrt-specific Zanthera integration");
  c->AddCommand(openWrtManagementSSHCmd());
  c->AddCommand(openWrtBootstrapUpdateCmd());
  return c;
}

}  // namespace zanthera::cmd
