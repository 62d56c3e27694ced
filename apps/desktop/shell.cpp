#include "apps/desktop/shell.h"

#include <cstdio>
#include <memory>

#include "apps/desktop/application.h"
#include "apps/desktop/assets.h"
#include "apps/desktop/bridge.h"
#include "apps/desktop/commands.h"
#include "apps/desktop/config.h"
#include "apps/desktop/windows.h"

namespace zanthera::desktop {

namespace {

bool HasArgument(const std::vector<std::string>& argv, std::string_view flag) {
  for (const std::string& a : argv) {
    if (a == flag) return true;
  }
  return false;
}

void ShellNote(std::string_view level, std::string_view event, std::string_view message) {
  std::fprintf(stderr, "zanthera-desktop: %.*s %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
               static_cast<int>(event.size()), event.data(), static_cast<int>(message.size()), message.data());
}

// Everything the running shell owns; built by the set-up on the loop thread
// and kept until the process ends.
struct ShellParts {
  explicit ShellParts(const DesktopConfig& config)
      : table(ShellCommandTable()), bridge(table, config.version, &ShellNote) {}
  CommandTable table;
  Bridge bridge;
  std::unique_ptr<WindowSet> windows;
};

void PresentMainWindow(ShellParts& parts) {
  if (GtkWindow* w = parts.windows->Ensure("main")) gtk_window_present(w);
}

void SetUpShell(Application& app, ShellParts& parts, const std::vector<std::string>& argv) {
  if (is_maintenance_exit(argv)) {
    ShellNote("info", "window.maintenance_exit", "maintenance invocation exited without presenting the shell");
    app.RequestExit(0);
    return;
  }
  parts.table.Add({"exit_desktop", CommandKind::kSync, {}, [&app](CommandCall&) -> CommandReply {
                     app.RequestExit(0);
                     return Json();
                   }});
  WebKitWebContext* context = webkit_web_context_get_default();
  RegisterAssetScheme(context, EmbeddedAssetSource(), app.Config().csp);
  WindowSet::Hooks hooks;
  hooks.content_manager = [&parts](const WindowConfig& w) -> WebKitUserContentManager* {
    return w.label == "main" ? parts.bridge.ContentManager() : nullptr;
  };
  hooks.view_created = [&parts](const WindowConfig& w, WebKitWebView* view) {
    if (w.label == "main") parts.bridge.Attach(view);
  };
  parts.windows = std::make_unique<WindowSet>(app.Config(), context, std::move(hooks));
  parts.windows->CreateAtStart();
  if (!is_background_launch(argv)) PresentMainWindow(parts);
}

void OnSecondInstance(Application& app, ShellParts& parts, const std::vector<std::string>& argv) {
  if (is_maintenance_exit(argv)) {
    ShellNote("info", "window.maintenance_exit", "installed Desktop accepted an internal maintenance shutdown");
    app.RequestExit(0);
    return;
  }
  if (!is_background_launch(argv) && parts.windows) PresentMainWindow(parts);
}

int RunShell(const std::vector<std::string>& argv) {
  auto config = LoadDesktopConfig();
  if (!config) {
    std::fprintf(stderr, "error while building zanthera-desktop: %s\n", config.error().Message().c_str());
    return Application::kBuildFailedStatus;
  }
  std::unique_ptr<ShellParts> parts;
  Application::Handlers handlers;
  handlers.setup = [&](Application& app, const std::vector<std::string>& own) {
    parts = std::make_unique<ShellParts>(app.Config());
    SetUpShell(app, *parts, own);
  };
  handlers.second_instance = [&](Application& app, const std::vector<std::string>& other, const std::string&) {
    if (parts) OnSecondInstance(app, *parts, other);
  };
  handlers.log = [](std::string_view event, std::string_view message) { ShellNote("warn", event, message); };
  int status = Application::Run(*config, argv, std::move(handlers));
  std::fflush(nullptr);
  // The windows and webviews end with the process; tearing WebKit down on
  // the way out only costs time.
  std::_Exit(status);
}

}  // namespace

ProcessMode SelectProcessMode(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return ProcessMode::kShell;
  if (argv[1] == kRelaunchHelperArg) return ProcessMode::kRelaunchHelper;
  if (argv[1] == kElevatedRunArg) return ProcessMode::kElevatedRun;
  return ProcessMode::kShell;
}

bool is_maintenance_exit(const std::vector<std::string>& argv) { return HasArgument(argv, kMaintenanceExitArg); }
bool is_background_launch(const std::vector<std::string>& argv) { return HasArgument(argv, kBackgroundArg); }

int DesktopMain(const std::vector<std::string>& argv) {
  switch (SelectProcessMode(argv)) {
    case ProcessMode::kRelaunchHelper:
      std::fprintf(stderr, "zanthera-desktop: the renderer relaunch helper is not available in this build\n");
      return 1;
    case ProcessMode::kElevatedRun:
      std::fprintf(stderr, "zanthera-desktop: elevated runs are not available in this build\n");
      return 1;
    case ProcessMode::kShell:
      break;
  }
  return RunShell(argv);
}

}  // namespace zanthera::desktop
