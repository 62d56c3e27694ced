#include "cmd/zanthera/program/command_table.h"

#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/commands_account.h"
#include "cmd/zanthera/commands/commands_ai.h"
#include "cmd/zanthera/commands/commands_autostart.h"
#include "cmd/zanthera/commands/commands_catalog.h"
#include "cmd/zanthera/commands/commands_connect.h"
#include "cmd/zanthera/commands/commands_cron.h"
#include "cmd/zanthera/commands/commands_devices.h"
#include "cmd/zanthera/commands/commands_disconnect.h"
#include "cmd/zanthera/commands/commands_exit.h"
#include "cmd/zanthera/commands/commands_export.h"
#include "cmd/zanthera/commands/commands_files.h"
#include "cmd/zanthera/commands/commands_home.h"
#include "cmd/zanthera/commands/commands_menu.h"
#include "cmd/zanthera/commands/commands_network.h"
#include "cmd/zanthera/commands/commands_portal.h"
#include "cmd/zanthera/commands/commands_routing.h"
#include "cmd/zanthera/commands/commands_runtime.h"
#include "cmd/zanthera/commands/commands_secrets.h"
#include "cmd/zanthera/commands/commands_service.h"
#include "cmd/zanthera/commands/commands_ssh.h"
#include "cmd/zanthera/commands/commands_status.h"
#include "cmd/zanthera/commands/commands_web.h"
#include "cmd/zanthera/commands/commands_welcome.h"
#include "cmd/zanthera/commands/commands_worker.h"
#include "cmd/zanthera/commands/desktop_handoff.h"
#include "cmd/zanthera/commands/desktop_service_linux.h"
#include "cmd/zanthera/commands/device_feedback.h"
#include "cmd/zanthera/commands/device_share.h"
#include "cmd/zanthera/commands/device_uninstall.h"
#include "cmd/zanthera/commands/device_update.h"
#include "cmd/zanthera/commands/openwrt_cmd_linux.h"
#include "cmd/zanthera/commands/push.h"
#include "cmd/zanthera/commands/shell_proxy.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/program/program.h"
#include "packages/domain/error.h"

namespace zanthera::cmd {

namespace {
using CommandPtr = std::unique_ptr<cmdline::Command>;

CommandPtr failing(std::string use, std::string message) {
  auto c = std::make_unique<cmdline::Command>(std::move(use));
  c->SetHidden(true).SetRun([message = std::move(message)](const cmdline::Invocation&) -> core::Result<void> {
    return core::Fail(domain::New(domain::kCodePlatform, message));
  });
  return c;
}
}  // namespace

CommandPtr unavailableCmd(std::string use, std::string short_text) {
  auto c = std::make_unique<cmdline::Command>(std::move(use));
  c->SetShort(std::move(short_text));
  c->SetRun([](const cmdline::Invocation& inv) -> core::Result<void> {
    return core::Fail(domain::Newf(domain::kCodePlatform,
                                   "`{} {}` is not available in this build of the command-line client",
                                   canonicalCLIName(), inv.cmd.Name()));
  });
  return c;
}

std::vector<CommandPtr> anywhereCommands() {
  std::vector<CommandPtr> out;
  out.push_back(statusCmd());
  out.push_back(doctorCmd());
  out.push_back(filesCmd());
  return out;
}

std::vector<CommandPtr> workspaceCommands(bool worker) {
  std::vector<CommandPtr> out;
  out.push_back(welcomeCmd());
  out.push_back(infoCmd());
  out.push_back(contextCmd());
  out.push_back(capabilitiesCmd());
  out.push_back(commandsCmd());
  out.push_back(runtimeCmd());
  out.push_back(aiCmd());
  out.push_back(serviceCmd());
  out.push_back(webCmd());
  out.push_back(cronCmd());
  out.push_back(secretsCmd());
  out.push_back(trafficCmd());
  out.push_back(exportDefinitionsCmd());
  out.push_back(homeCmd());
  if (worker) out.push_back(workerFeedbackCmd());
  return out;
}

std::vector<CommandPtr> deviceCommandList(bool worker) {
  std::vector<CommandPtr> out;
  out.push_back(loginCmd());
  out.push_back(logoutCmd());
  out.push_back(deleteAccountCmd());
  out.push_back(connectCmd());
  out.push_back(disconnectCmd());
  out.push_back(devicesCmd());
  out.push_back(networkCmd());
  out.push_back(shareCmd());
  out.push_back(appCompatCmd());
  out.push_back(routingCmd());
  out.push_back(exitCmd());
  out.push_back(workerCmd());
  out.push_back(sshCmd());
  out.push_back(shellProxyCmd());
  out.push_back(portalCmd());
  out.push_back(autostartCmd());
  out.push_back(rememberedAccountCmd());
  out.push_back(pushCmd());
  out.push_back(updateCmd());
  out.push_back(uninstallCmd());
  out.push_back(desktopServiceCmd());
  out.push_back(desktopCLILinkCmd());
  out.push_back(desktopPathCmd());
  if (!worker) out.push_back(feedbackCmd());
  out.push_back(openWrtCmd());
  return out;
}

CommandPtr cleanupStandaloneInstallCmd() {
  return failing("cleanup-standalone-install", "standalone cleanup helper is only available on Windows");
}

CommandPtr desktopPathCmd() { return failing("desktop-path", "the machine PATH entry is only managed on Windows"); }

CommandPtr menuCmd() { return menuCmd(newRoot); }

}  // namespace zanthera::cmd
