/*
 * Chooses between the relaunch helper, the elevated run and the desktop shell, and for the shell
 * connects commands, tray, windows and watchdog. Application::Run calls the setup handler, which
 * builds ShellParts and hands it to SetUpShell; a later launch reaches the running process through
 * OnSecondInstance. The page's calls come in through the Bridge to the handlers in the
 * CommandTable, and events go out through the emit function of the shell context. The order in
 * SetUpShell matters: preferences and tray flags are set before the startup intent is resolved,
 * and the commands are registered before a window exists.
 */
#include "apps/desktop/shell.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "apps/desktop/application.h"
#include "apps/desktop/assets.h"
#include "apps/desktop/bridge.h"
#include "apps/desktop/commands.h"
#include "apps/desktop/config.h"
#include "apps/desktop/elevation.h"
#include "apps/desktop/handoff.h"
#include "apps/desktop/main_loop.h"
#include "apps/desktop/main_window.h"
#include "apps/desktop/operations.h"
#include "apps/desktop/portal_window.h"
#include "apps/desktop/preferences.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/sidecar.h"
#include "apps/desktop/startup_intent.h"
#include "apps/desktop/traffic_sampler.h"
#include "apps/desktop/tray.h"
#include "apps/desktop/tray_monitor.h"
#include "apps/desktop/updater.h"
#include "apps/desktop/updater_download.h"
#include "apps/desktop/watchdog.h"
#include "apps/desktop/windows.h"

namespace zanthera::desktop {

namespace {

// Compares whole arguments at any position, so "--flag=x" does not match "--flag".
bool HasArgument(const std::vector<std::string>& argv, std::string_view flag) {
  for (const std::string& a : argv) {
    if (a == flag) return true;
  }
  return false;
}

// A plain function with the signature the Bridge constructor is given a pointer to; it passes the
// note on to the shell log.
void ShellNote(std::string_view level, std::string_view event, std::string_view message) {
  shell_event(level, event, message);
}

// These WebKit calls report the library loaded at run time, which can be newer than the headers
// the shell was built with.
std::string WebviewVersion() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// Everything the running shell owns; built by the set-up on the loop thread
// and kept until the process ends.
struct ShellParts {
  // Members are initialized in declaration order, so table must stay above bridge, whose
  // constructor takes it. windows stays null until SetUpShell fills it.
  explicit ShellParts(const DesktopConfig& config)
      : table(ShellCommandTable()), bridge(table, config.version, &ShellNote) {}
  CommandTable table;
  Bridge bridge;
  std::unique_ptr<WindowSet> windows;
};

// Turns a result without a value into a reply: an empty Json on success, the bare message text on
// failure.
CommandReply Done(const core::Result<void>& r) {
  if (!r) return std::unexpected(r.error().Message());
  return Json();
}

Json LanguageJson(const LanguageStatus& s) {
  return Json{{"preference", s.preference}, {"effective_locale", s.effective_locale}};
}

// An entry gives the command's name, kind, arguments and handler. The handlers dereference their
// arguments without a check, so a name read in a handler must match one declared in its list, with
// the same type. Some handlers hold a reference to app, which must outlive the table.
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
  t.Add({"set_tray_state", CommandKind::kSync, {{"state", ArgType::kText}}, [](CommandCall& c) -> CommandReply {
           // The state is stored before the refresh is requested, so the refresh finds the new
           // value.
           TRAY_STATE = tray_state_from_text(*c.Text("state"));
           request_tray_state_refresh();
           return Json();
         }});
  t.Add({"take_tray_connect_request", CommandKind::kSync, {}, [](CommandCall&) -> CommandReply {
           return Json(take_tray_connect_request());
         }});
  t.Add({"set_login_frame", CommandKind::kSync, {{"active", ArgType::kBool}}, [](CommandCall& c) -> CommandReply {
           set_login_frame(*c.Bool("active"));
           return Json();
         }});
  t.Add({"get_window_close_request", CommandKind::kSync, {}, [](CommandCall&) -> CommandReply {
           WindowCloseRequest r = window_close_request();
           return Json{{"requires_notice", r.requires_notice}, {"resident", r.resident}};
         }});
  t.Add({"close_main_window",
         CommandKind::kSync,
         {{"acknowledgeNotice", ArgType::kBool}},
         [](CommandCall& c) -> CommandReply { return Done(close_main_window(*c.Bool("acknowledgeNotice"))); }});
  t.Add({"open_captive_portal_window",
         CommandKind::kAsync,
         {{"url", ArgType::kText}, {"focus", ArgType::kBool}},
         [](CommandCall& c) -> CommandReply {
           return Done(open_captive_portal_window(*c.Text("url"), *c.Bool("focus")));
         }});
  t.Add({"close_captive_portal_window", CommandKind::kSync, {}, [](CommandCall&) -> CommandReply {
           close_captive_portal_window();
           return Json();
         }});
  // Answers with an error text whatever value the page sends; the handler does not read it.
  t.Add({"set_show_in_dock", CommandKind::kAsync, {{"show", ArgType::kBool}}, [](CommandCall&) -> CommandReply {
           return std::unexpected(set_show_in_dock_text());
         }});
  t.Add(
      {"get_language_preference",
       CommandKind::kAsync,
       {{"systemLocale", ArgType::kText}},
       [](CommandCall& c) -> CommandReply { return LanguageJson(get_language_preference(*c.Text("systemLocale"))); }});
  t.Add({"set_language_preference",
         CommandKind::kAsync,
         {{"preference", ArgType::kText}, {"systemLocale", ArgType::kText}},
         [](CommandCall& c) -> CommandReply {
           // The reply carries the resulting status, so the page learns the effective locale
           // without a second call.
           auto s = set_language_preference(*c.Text("preference"), *c.Text("systemLocale"));
           if (!s) return std::unexpected(s.error().Message());
           return LanguageJson(*s);
         }});
  t.Add({"renderer_heartbeat", CommandKind::kSync, {}, [](CommandCall&) -> CommandReply {
           // Uses the shell's own clock in seconds; the page sends no time of its own.
           RENDERER_HEARTBEAT_AT = unix_seconds();
           return Json();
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
  // Comes before anything is started, so a maintenance run logs one event and exits without a
  // tray, watchdog or window.
  if (is_maintenance_exit(argv)) {
    shell_event("info", "window.maintenance_exit", "maintenance invocation exited without presenting the shell");
    app.RequestExit(0);
    return;
  }
  // The context keeps a pointer into app and functions that refer to app and parts, so both must
  // live as long as the shell runs. It is filled before the commands and the watchdog that follow.
  ShellContext& shell = Shell();
  shell.config = &app.Config();
  shell.emit = [&parts](std::string_view event, const Json& payload) { parts.bridge.Emit(event, payload); };
  shell.request_exit = [&app](int code) { app.RequestExit(code); };
  AddShellCommands(app, parts);
  AddOperationCommands(parts.table, &parts.bridge.BlockingPool(), app.Config().version);
  start_renderer_watchdog();
  schedule_update_download_cache_cleanup();
  parts.bridge.SetRestart(restart_after_update);
  const bool background = is_background_launch(argv);
  auto prefs_path = preferences_path();
  // Without a preferences path the defaults apply and set-up goes on.
  const DesktopPreferences prefs = prefs_path ? load_preferences_from(*prefs_path) : DesktopPreferences{};
  std::optional<DesktopUpdateWindowHandoff> consumed;
  bool handoff_rejected = false;
  if (auto window_path = desktop_update_window_handoff_path()) {
    std::error_code ec;
    // Looked up before the marker is consumed, because a refused marker and an absent one both
    // come back empty. symlink_status does not follow links, so a dangling link counts as present,
    // and with ec an error reads as absent instead of throwing.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(*window_path, ec));
    consumed = consume_desktop_update_window_handoff(*window_path, app.Config().version, unix_seconds());
    if (consumed) {
      shell_event("info", "window.update_handoff_consumed", window_handoff_consumed_text(*consumed));
    } else if (existed) {
      // Set only when a marker was there, so an ordinary start without one is not reported as a
      // rejection.
      handoff_rejected = true;
      shell_event("warn", "window.update_handoff_rejected",
                  "post-update window marker was invalid, stale, or for another version");
    }
  }
  std::optional<WindowHandoff> handoff;
  if (consumed) handoff = WindowHandoff{consumed->visible, consumed->minimized, consumed->origin};
  // True for Simplified Chinese only; any other locale gives false. It is set before the tray menu
  // is first applied below.
  NATIVE_LOCALE = normalize_locale(prefs.effective_locale) == "zh-CN";
  PLAIN_TERMINAL = prefs.plain_terminal;
  auto tray = CreateTrayIcon(app.Config().version);
  // A missing tray does not stop the start: the reason is logged, both flags become false and the
  // shell goes on with its window alone.
  if (!tray) shell_error("zanthera-desktop: no tray available (" + tray.error().Message() + "); window-only mode");
  TRAY_BUILT = tray.has_value();
  TRAY_AVAILABLE = tray.has_value();
  SHOW_IN_DOCK = prefs.show_in_dock;
  // Posts the redraw to the main loop, so the hook may be called from another thread.
  apply_native_language.Swap([] {
    PostToMainLoop([] {
      // Read once when the task runs, so the state drawn and the state recorded as applied are the
      // same even if TRAY_STATE changes in between.
      const std::uint8_t state = TRAY_STATE.load();
      apply_tray_menu();
      apply_tray_state(state);
      TRAY_STATE_APPLIED = state;
    });
  });
  // Applied directly and not posted, since set-up is already on the loop thread.
  apply_tray_menu();
  apply_tray_state(TRAY_STATE.load());
  TRAY_STATE_APPLIED = TRAY_STATE.load();
  // Resolved only now because it needs the tray flag as well as the hand-off. A rejected marker is
  // passed separately, as handoff is empty both then and when there was no marker.
  StartupIntent intent = ResolveStartupIntent(handoff, handoff_rejected, background, TRAY_BUILT);
  shell_event("info", "window.startup_intent_resolved",
              StartupIntentText(intent, TRAY_BUILT.load(), TRAY_AVAILABLE.load()));
  auto state_dir = ResolveStateDir();
  if (state_dir) {
    start_tray_traffic_sampler(*state_dir);
  } else {
    // Only the speed sampler needs the state directory here, so a failure is logged and set-up
    // continues.
    shell_error("zanthera-desktop: connection-speed sampler unavailable (" + state_dir.error().Message() + ")");
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  // Has to come before CreateAtStart, so that a window's first load finds the scheme registered.
  RegisterAssetScheme(context, EmbeddedAssetSource(), app.Config().csp);
  WindowSet::Hooks hooks;
  // Only the main window gets the bridge's content manager and is attached to the bridge; a window
  // with another label gets neither.
  hooks.content_manager = [&parts](const WindowConfig& w) -> WebKitUserContentManager* {
    return w.label == "main" ? parts.bridge.ContentManager() : nullptr;
  };
  hooks.view_created = [&parts](const WindowConfig& w, WebKitWebView* view) {
    if (w.label == "main") parts.bridge.Attach(view);
  };
  // The main window's close request goes to main_window_close_requested and is reported as
  // handled; for other windows the hook does nothing and returns false.
  hooks.close_requested = [](const WindowConfig& w) {
    if (w.label != "main") return false;
    main_window_close_requested();
    return true;
  };
  parts.windows = std::make_unique<WindowSet>(app.Config(), context, std::move(hooks));
  // Published before the windows are created, so code that runs during creation can already reach
  // them through the context.
  shell.windows = parts.windows.get();
  parts.windows->CreateAtStart();
  // A consumed hand-off takes precedence over the resolved intent, which by now has only been
  // logged. Without one, a background launch can still resolve to "shown", and its window then
  // appears without taking the focus. For any other intent nothing is presented here.
  if (consumed) {
    restore_post_update_main_window(*consumed, TRAY_BUILT);
  } else if (intent.effective == "shown") {
    if (background) {
      show_main_window_without_focus();
    } else {
      present_main_window();
    }
  }
  // Started last because its callback dereferences parts.windows. The callback posts to the main
  // loop, where the fallback may touch the windows.
  start_linux_tray_monitor([&parts] {
    PostToMainLoop([&parts] { tray_window_fallback(*parts.windows, nullptr, show_main_window_without_focus); });
  });
}

void OnSecondInstance(Application& app, ShellParts& parts, const std::vector<std::string>& argv) {
  if (is_maintenance_exit(argv)) {
    shell_event("info", "window.maintenance_exit", "installed Desktop accepted an internal maintenance shutdown");
    app.RequestExit(0);
    return;
  }
  // A second launch in the background, such as the login item starting while the shell already
  // runs, leaves the window as it is. windows is null until set-up has created it.
  if (!is_background_launch(argv) && parts.windows) present_main_window();
}

int RunShell(const std::vector<std::string>& argv) {
  auto config = LoadDesktopConfig();
  if (!config) {
    // There is no log yet at this point, so the reason goes to stderr.
    std::fprintf(stderr, "error while building zanthera-desktop: %s\n", config.error().Message().c_str());
    return Application::kBuildFailedStatus;
  }
  // Empty until the setup handler runs. The handlers capture these locals by reference, which
  // holds because Application::Run returns before they go out of scope.
  std::unique_ptr<ShellParts> parts;
  // What the application notes before the log exists (the single-instance
  // registration runs first) reaches stderr at once and the log at set-up.
  std::vector<std::string> early_notes;
  Application::Handlers handlers;
  handlers.setup = [&](Application& app, const std::vector<std::string>& own) {
    parts = std::make_unique<ShellParts>(app.Config());
    // The log has to be opened before the early notes are replayed into it.
    init_shell_log(app.Config().version, WebviewVersion());
    for (const std::string& note : early_notes) shell_event("warn", "shell.single_instance_unavailable", note);
    SetUpShell(app, *parts, own);
  };
  handlers.second_instance = [&](Application& app, const std::vector<std::string>& other, const std::string&) {
    // A launch that arrives before set-up has built parts is ignored.
    if (parts) OnSecondInstance(app, *parts, other);
  };
  handlers.log = [&early_notes](std::string_view, std::string_view message) {
    // A string_view need not end in a null byte, so the length is passed explicitly, as the int
    // that "%.*s" requires.
    std::fprintf(stderr, "zanthera-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
    early_notes.emplace_back(message);
  };
  int status = Application::Run(*config, argv, std::move(handlers));
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // written out here first.
  std::fflush(nullptr);
  // The windows and webviews end with the process; tearing WebKit down on
  // the way out only costs time.
  std::_Exit(status);
}

}  // namespace

// Only the first argument selects a helper mode; the same word further along starts the shell. The
// size check keeps argv[1] in range.
ProcessMode SelectProcessMode(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return ProcessMode::kShell;
  if (argv[1] == kRelaunchHelperArg) return ProcessMode::kRelaunchHelper;
  if (argv[1] == kElevatedRunArg) return ProcessMode::kElevatedRun;
  return ProcessMode::kShell;
}

bool is_maintenance_exit(const std::vector<std::string>& argv) { return HasArgument(argv, kMaintenanceExitArg); }
bool is_background_launch(const std::vector<std::string>& argv) { return HasArgument(argv, kBackgroundArg); }

int DesktopMain(const std::vector<std::string>& argv) {
  // The program's path now, before an update can rename another file over it.
  (void)own_executable_path();
  // The helper modes return from here, so they never load the desktop configuration or create an
  // Application.
  switch (SelectProcessMode(argv)) {
    case ProcessMode::kRelaunchHelper:
      return renderer_relaunch_helper();
    case ProcessMode::kElevatedRun:
      // Drops the program name and the mode argument: {prog, mode, a, b} passes on {a, b}. This
      // mode is chosen only when argv[1] exists, so begin() + 2 is at most end().
      return elevated_run({argv.begin() + 2, argv.end()});
    case ProcessMode::kShell:
      break;
  }
  return RunShell(argv);
}

}  // namespace zanthera::desktop
