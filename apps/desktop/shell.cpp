#include "apps/desktop/shell.h"

#include <cstdio>
#include <memory>

#include "apps/desktop/application.h"
#include "apps/desktop/assets.h"
#include "apps/desktop/bridge.h"
#include "apps/desktop/commands.h"
#include "apps/desktop/config.h"
#include "apps/desktop/main_loop.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/startup_intent.h"
#include "apps/desktop/tray_monitor.h"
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
  shell_event(level, event, message);
}

std::string WebviewVersion() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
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

void EmitPresented(ShellParts& parts) { parts.bridge.Emit("shell-presented", nullptr); }

void present_main_window(ShellParts& parts) {
  if (parts.windows->Present("main")) EmitPresented(parts);
}

void show_main_window_without_focus(ShellParts& parts) {
  if (parts.windows->ShowWithoutFocus("main")) EmitPresented(parts);
}

void AddShellCommands(Application& app, ShellParts& parts) {
  CommandTable& t = parts.table;
  t.Add({"exit_desktop", CommandKind::kSync, {}, [&app](CommandCall&) -> CommandReply {
           app.RequestExit(0);
           return Json();
         }});
  t.Add({"take_tray_disconnect_request", CommandKind::kSync, {}, [](CommandCall&) -> CommandReply {
           TrayDisconnectRequest r = take_tray_disconnect_request();
           return Json{{"pending", r.pending}, {"quit", r.quit}};
         }});
  t.Add({"get_shell_preferences", CommandKind::kSync, {}, [](CommandCall&) -> CommandReply {
           ShellPreferencesStatus s = get_shell_preferences();
           return Json{{"tray_available", s.tray_available},
                       {"plain_terminal", s.plain_terminal},
                       {"show_in_dock", s.show_in_dock}};
         }});
  t.Add({"get_shell_diagnostics", CommandKind::kAsync, {}, [](CommandCall&) -> CommandReply {
           ShellDiagnosticsStatus d = get_shell_diagnostics(WebviewVersion());
           return Json{
               {"webview_runtime", d.webview_runtime},       {"log_path", d.log_path},
               {"watchdog_reloads", d.watchdog_reloads},     {"watchdog_restarts", d.watchdog_restarts},
               {"watchdog_exhausted", d.watchdog_exhausted}, {"heartbeat_age_seconds", d.heartbeat_age_seconds}};
         }});
  t.Add({"record_renderer_error",
         CommandKind::kSync,
         {{"kind", ArgType::kText}, {"message", ArgType::kText}},
         [](CommandCall& c) -> CommandReply {
           record_renderer_error(*c.Text("kind"), *c.Text("message"));
           return Json();
         }});
  t.Add({"record_client_activity", CommandKind::kSync, {{"entry", ArgType::kText}}, [](CommandCall& c) -> CommandReply {
           record_client_activity(*c.Text("entry"));
           return Json();
         }});
  t.Add({"record_renderer_milestone",
         CommandKind::kSync,
         {{"milestone", ArgType::kText}, {"elapsedMs", ArgType::kU64}},
         [](CommandCall& c) -> CommandReply {
           record_renderer_milestone(*c.Text("milestone"), *c.U64("elapsedMs"));
           return Json();
         }});
}

void SetUpShell(Application& app, ShellParts& parts, const std::vector<std::string>& argv) {
  if (is_maintenance_exit(argv)) {
    shell_event("info", "window.maintenance_exit", "maintenance invocation exited without presenting the shell");
    app.RequestExit(0);
    return;
  }
  AddShellCommands(app, parts);
  const bool background = is_background_launch(argv);
  // Preferences and the post-update window handoff are not part of this
  // build: the defaults, and no handoff.
  const DesktopPreferences prefs;
  const std::optional<WindowHandoff> handoff;
  const bool handoff_rejected = false;
  NATIVE_LOCALE = prefs.effective_locale == "zh-CN";
  PLAIN_TERMINAL = prefs.plain_terminal;
  auto tray = CreateTrayIcon();
  if (!tray) shell_error("zanthera-desktop: no tray available (" + tray.error().Message() + "); window-only mode");
  TRAY_BUILT = tray.has_value();
  TRAY_AVAILABLE = tray.has_value();
  SHOW_IN_DOCK = prefs.show_in_dock;
  TRAY_STATE_APPLIED = TRAY_STATE.load();
  StartupIntent intent = ResolveStartupIntent(handoff, handoff_rejected, background, TRAY_BUILT);
  shell_event("info", "window.startup_intent_resolved",
              StartupIntentText(intent, TRAY_BUILT.load(), TRAY_AVAILABLE.load()));
  auto state_dir = ResolveStateDir();
  if (!state_dir)
    shell_error("zanthera-desktop: connection-speed sampler unavailable (" + state_dir.error().Message() + ")");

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
  if (intent.effective == "shown") {
    if (background) {
      show_main_window_without_focus(parts);
    } else {
      present_main_window(parts);
    }
  }
  start_linux_tray_monitor([&parts] {
    PostToMainLoop([&parts] { tray_window_fallback(*parts.windows, [&parts] { EmitPresented(parts); }); });
  });
}

void OnSecondInstance(Application& app, ShellParts& parts, const std::vector<std::string>& argv) {
  if (is_maintenance_exit(argv)) {
    shell_event("info", "window.maintenance_exit", "installed Desktop accepted an internal maintenance shutdown");
    app.RequestExit(0);
    return;
  }
  if (!is_background_launch(argv) && parts.windows) present_main_window(parts);
}

int RunShell(const std::vector<std::string>& argv) {
  auto config = LoadDesktopConfig();
  if (!config) {
    std::fprintf(stderr, "error while building zanthera-desktop: %s\n", config.error().Message().c_str());
    return Application::kBuildFailedStatus;
  }
  std::unique_ptr<ShellParts> parts;
  // What the application notes before the log exists (the single-instance
  // registration runs first) reaches stderr at once and the log at set-up.
  std::vector<std::string> early_notes;
  Application::Handlers handlers;
  handlers.setup = [&](Application& app, const std::vector<std::string>& own) {
    parts = std::make_unique<ShellParts>(app.Config());
    init_shell_log(app.Config().version, WebviewVersion());
    for (const std::string& note : early_notes) shell_event("warn", "shell.single_instance_unavailable", note);
    SetUpShell(app, *parts, own);
  };
  handlers.second_instance = [&](Application& app, const std::vector<std::string>& other, const std::string&) {
    if (parts) OnSecondInstance(app, *parts, other);
  };
  handlers.log = [&early_notes](std::string_view, std::string_view message) {
    std::fprintf(stderr, "zanthera-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
    early_notes.emplace_back(message);
  };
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
