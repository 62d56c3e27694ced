/*
 * Supplies the lists from which the command line's subcommands are built, each entry pairing a
 * name with the function that creates the command. Filling a list calls none of these functions,
 * so a command and its flags come into being only when an entry is used. The `worker` flag changes
 * a single thing, which list carries "feedback" and with which function. Beside the lists stand
 * small builders for commands that can't do their work here and fail with the platform error code
 * when run.
 */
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

// For commands that make no sense on this system: hidden, yet still runnable by name, so a script
// that calls one gets a clear error rather than an unknown command.
CommandPtr failing(std::string use, std::string message) {
  auto c = std::make_unique<cmdline::Command>(std::move(use));
  // The closure owns the message, because it runs long after this function has returned. Each run
  // passes on a copy, so the command can be run more than once.
  c->SetHidden(true).SetRun([message = std::move(message)](const cmdline::Invocation&) -> core::Result<void> {
    return core::Fail(domain::New(domain::kCodePlatform, message));
  });
  return c;
}
}  // namespace

// Unlike failing(), this sets a short description and doesn't hide the command, so a user can find
// it and learn from the error that this build lacks it.
CommandPtr unavailableCmd(std::string use, std::string short_text) {
  auto c = std::make_unique<cmdline::Command>(std::move(use));
  c->SetShort(std::move(short_text));
  c->SetRun([](const cmdline::Invocation& inv) -> core::Result<void> {
    // Put together when the command runs, from the name it was invoked under. With a client name
    // of `zanthera` and a command `foo`, the text starts "`zanthera foo` is not available".
    return core::Fail(domain::Newf(domain::kCodePlatform,
                                   "`{} {}` is not available in this build of the command-line client",
                                   canonicalCLIName(), inv.cmd.Name()));
  });
  return c;
}

// Takes no `worker` flag: these entries are the same in both settings.
std::vector<TableEntry> anywhereCommands() {
  std::vector<TableEntry> out;
  out.push_back({"status", statusCmd});
  out.push_back({"doctor", doctorCmd});
  out.push_back({"files", filesCmd});
  return out;
}

// Gives 15 entries when `worker` is true and 14 otherwise.
std::vector<TableEntry> workspaceCommands(bool worker) {
  std::vector<TableEntry> out;
  out.push_back({"welcome", welcomeCmd});
  out.push_back({"info", infoCmd});
  out.push_back({"context", contextCmd});
  out.push_back({"capabilities", capabilitiesCmd});
  out.push_back({"commands", commandsCmd});
  out.push_back({"runtime", runtimeCmd});
  out.push_back({"ai", aiCmd});
  out.push_back({"service", serviceCmd});
  out.push_back({"web", webCmd});
  out.push_back({"cron", cronCmd});
  out.push_back({"secrets", secretsCmd});
  out.push_back({"traffic", trafficCmd});
  out.push_back({"export-definitions", exportDefinitionsCmd});
  out.push_back({"home", homeCmd});
  // Must stay the opposite of the condition in deviceCommandList. Joined with that list under the
  // same flag, the name then appears exactly once: 15 + 24 entries with `worker`, 14 + 25 without,
  // 39 both times. Dropping either condition would register "feedback" twice in one of the
  // settings.
  if (worker) out.push_back({"feedback", workerFeedbackCmd});
  return out;
}

// Every name here has to differ from those in the other two lists if they are to share one parent
// command; "feedback" is the one name that two lists know.
std::vector<TableEntry> deviceCommandList(bool worker) {
  std::vector<TableEntry> out;
  out.push_back({"login", loginCmd});
  out.push_back({"logout", logoutCmd});
  out.push_back({"delete-account", deleteAccountCmd});
  out.push_back({"connect", connectCmd});
  out.push_back({"disconnect", disconnectCmd});
  out.push_back({"devices", devicesCmd});
  out.push_back({"network", networkCmd});
  out.push_back({"share", shareCmd});
  out.push_back({"app-compat", appCompatCmd});
  out.push_back({"routing", routingCmd});
  out.push_back({"exit", exitCmd});
  out.push_back({"worker", workerCmd});
  out.push_back({"ssh", sshCmd});
  out.push_back({"shell-proxy", shellProxyCmd});
  out.push_back({"portal", portalCmd});
  out.push_back({"autostart", autostartCmd});
  out.push_back({"remembered-account", rememberedAccountCmd});
  out.push_back({"push", pushCmd});
  out.push_back({"update", updateCmd});
  out.push_back({"uninstall", uninstallCmd});
  out.push_back({"desktop-service", desktopServiceCmd});
  out.push_back({"desktop-cli-link", desktopCLILinkCmd});
  out.push_back({"desktop-path", desktopPathCmd});
  // The device form of "feedback", left out when workspaceCommands adds the worker form for the
  // same flag.
  if (!worker) out.push_back({"feedback", feedbackCmd});
  out.push_back({"openwrt", openWrtCmd});
  return out;
}

// None of the three lists holds this command, so a change to them doesn't affect it.
CommandPtr cleanupStandaloneInstallCmd() {
  return failing("cleanup-standalone-install", "standalone cleanup helper is only available on Windows");
}

// deviceCommandList does name this one, so "desktop-path" is accepted here as well and answers
// with the platform error.
CommandPtr desktopPathCmd() { return failing("desktop-path", "the machine PATH entry is only managed on Windows"); }

// Not a recursion: the argument selects the overload that takes a function. newRoot is handed over
// uncalled, so no command tree is built at this point.
CommandPtr menuCmd() { return menuCmd(newRoot); }

}  // namespace zanthera::cmd
