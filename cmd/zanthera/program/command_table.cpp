#include "cmd/zanthera/program/command_table.h"

#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/account.h"
#include "cmd/zanthera/commands/device/autostart.h"
#include "cmd/zanthera/commands/device/connect.h"
#include "cmd/zanthera/commands/device/desktop_handoff.h"
#include "cmd/zanthera/commands/device/desktop_service.h"
#include "cmd/zanthera/commands/device/devices.h"
#include "cmd/zanthera/commands/device/disconnect.h"
#include "cmd/zanthera/commands/device/exit.h"
#include "cmd/zanthera/commands/device/feedback.h"
#include "cmd/zanthera/commands/device/network.h"
#include "cmd/zanthera/commands/device/openwrt.h"
#include "cmd/zanthera/commands/device/portal.h"
#include "cmd/zanthera/commands/device/push.h"
#include "cmd/zanthera/commands/device/routing.h"
#include "cmd/zanthera/commands/device/share.h"
#include "cmd/zanthera/commands/device/shell_proxy.h"
#include "cmd/zanthera/commands/device/ssh.h"
#include "cmd/zanthera/commands/device/uninstall.h"
#include "cmd/zanthera/commands/device/update.h"
#include "cmd/zanthera/commands/device/worker.h"
#include "cmd/zanthera/commands/shared/files.h"
#include "cmd/zanthera/commands/shared/menu.h"
#include "cmd/zanthera/commands/shared/status_doctor.h"
#include "cmd/zanthera/commands/worker/ai.h"
#include "cmd/zanthera/commands/worker/catalog.h"
#include "cmd/zanthera/commands/worker/cron.h"
#include "cmd/zanthera/commands/worker/export.h"
#include "cmd/zanthera/commands/worker/home.h"
#include "cmd/zanthera/commands/worker/runtime.h"
#include "cmd/zanthera/commands/worker/secrets.h"
#include "cmd/zanthera/commands/worker/service.h"
#include "cmd/zanthera/commands/worker/web.h"
#include "cmd/zanthera/commands/worker/welcome.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/program/program.h"
#include "foundations/domain/error.h"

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
