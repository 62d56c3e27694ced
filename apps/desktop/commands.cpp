/*
 * Declares the signature of each command the web interface can call and turns the list into a
 * CommandTable. The rows are plain data: a name, a sync or async kind and the typed arguments in
 * order. A single loop registers them all as unavailable, so the table knows a command's arguments
 * before any handler exists, and handlers are added to the returned table by the caller.
 */
#include "apps/desktop/commands.h"

namespace zanthera::desktop {

CommandTable ShellCommandTable() {
  using enum ArgType;
  constexpr auto kSync = CommandKind::kSync;
  constexpr auto kAsync = CommandKind::kAsync;
  // Local to the function because the rows are needed just while the table is filled.
  struct Row {
    const char* name;
    CommandKind kind;
    std::vector<ArgSpec> args;
  };
  // A new command starts as a row here. Its name and argument names are what the page sends, so
  // changing one means changing the page's call too.
  const Row rows[] = {
      {"run_cli", kAsync, {{"args", kList}, {"timeoutMs", kU64, true}}},
      {"run_elevated", kAsync, {{"args", kList}}},
      {"submit_feedback", kAsync, {{"content", kText}, {"diagnosticReportId", kText}}},
      {"exit_desktop", kSync, {}},
      {"set_tray_state", kSync, {{"state", kText}}},
      {"take_tray_connect_request", kSync, {}},
      {"take_tray_disconnect_request", kSync, {}},
      {"set_login_frame", kSync, {{"active", kBool}}},
      {"get_window_close_request", kSync, {}},
      {"close_main_window", kSync, {{"acknowledgeNotice", kBool}}},
      {"open_captive_portal_window", kAsync, {{"url", kText}, {"focus", kBool}}},
      {"close_captive_portal_window", kSync, {}},
      {"get_shell_preferences", kSync, {}},
      {"set_plain_terminal", kAsync, {{"plain", kBool}}},
      {"set_show_in_dock", kAsync, {{"show", kBool}}},
      {"get_language_preference", kAsync, {{"systemLocale", kText}}},
      {"set_language_preference", kAsync, {{"preference", kText}, {"systemLocale", kText}}},
      {"renderer_heartbeat", kSync, {}},
      {"record_renderer_error", kSync, {{"kind", kText}, {"message", kText}}},
      {"record_client_activity", kSync, {{"entry", kText}}},
      {"record_renderer_milestone", kSync, {{"milestone", kText}, {"elapsedMs", kU64}}},
      {"get_shell_diagnostics", kAsync, {}},
      {"get_tunnel_at_boot", kAsync, {}},
      {"set_tunnel_at_boot", kAsync, {{"enabled", kBool}, {"force", kBool, true}}},
      {"get_launch_at_login", kSync, {}},
      {"set_launch_at_login", kSync, {{"enabled", kBool}}},
      {"open_worker_terminal", kAsync, {}},
      {"open_worker_guide", kSync, {}},
      {"remove_desktop_app", kSync, {}},
      {"desktop_update_check", kAsync, {}},
      {"desktop_update_install", kAsync, {{"version", kText}, {"restoreTunnel", kBool}, {"onProgress", kChannel}}},
      {"desktop_update_handoff", kSync, {}},
      {"desktop_update_handoff_complete", kSync, {{"outcome", kText}}},
  };
  CommandTable table;
  // The table is returned by value, so each call builds a fresh one that the caller may alter
  // freely.
  for (const Row& r : rows) table.AddUnavailable(r.name, r.kind, r.args);
  return table;
}

}  // namespace zanthera::desktop
