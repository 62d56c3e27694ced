#pragma once

// What the page changes in the user's desktop session rather than the
// tunnel: the login item (an XDG autostart entry that starts the shell in
// the background), a terminal running the Worker terminal of the command
// line, the Worker guide in the default browser, and the removal of the
// shell's own AppImage file.
//
//   auto s = set_launch_at_login(true);       // {enabled}
//   auto opened = open_worker_terminal();     // first terminal that starts
//
// Thread-safe; children started here are reaped in the background.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/ipc.h"
#include "apps/desktop/shell_state.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::desktop {

inline constexpr std::string_view kApplicationName = "Zanthera";
inline constexpr std::string_view kPackageRemoval = "sudo apt remove zanthera";

// The entry file: Zanthera.desktop in autostart of XDG_CONFIG_HOME, else of
// $HOME/.config.
core::Result<std::string> login_item_path();

// The login-autostart facility: enable writes the entry with an Exec= line
// of its own, disable deletes it (a missing one counts as deleted),
// is-enabled asks whether it exists.
core::Result<void> enable_login_item();
core::Result<void> disable_login_item();
core::Result<bool> login_item_enabled();
inline core::Seam<core::Result<void>()> EnableLoginItem{enable_login_item};
inline core::Seam<core::Result<void>()> DisableLoginItem{disable_login_item};

// The program path as a quoted Exec= argument, with the entry's two levels
// of escaping: the quoting rule puts a backslash before a backslash, double
// quote, backtick or dollar, then the string rule doubles every backslash
// (a backslash becomes four, a double quote \\"); "%" is doubled. Refused
// when it holds a control character.
core::Result<std::string> escape_exec_path(std::string_view path);

struct LaunchAtLoginStatus {
  bool enabled = false;
};
core::Result<LaunchAtLoginStatus> get_launch_at_login();
core::Result<LaunchAtLoginStatus> set_launch_at_login(bool enabled);

// The terminal emulators in the order they are tried, each with the option
// that goes before the command.
struct TerminalChoice {
  const char* program;
  const char* option;
};
const std::vector<TerminalChoice>& terminal_choices();
core::Result<void> open_worker_terminal();

core::Result<ShellPreferencesStatus> set_plain_terminal(bool plain);

struct AppRemoval {
  bool removed = false;
  std::string detail;
};
core::Result<AppRemoval> remove_desktop_app();

// The agent guide page, a setting of the build.
std::string_view worker_guide_address();
// Opens the guide from the window of that label (only "main" may).
core::Result<void> open_worker_guide(std::string_view window_label);

}  // namespace zanthera::desktop
