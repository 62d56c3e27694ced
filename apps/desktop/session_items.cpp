/*
 * Manages the desktop app's ties to the user's session: an autostart entry on disk, programs
 * launched beside the shell, and removal of the app's own image. Turning launch at login on writes
 * the entry, reads it back to rewrite its Exec line, and deletes it if that second step fails; the
 * status returned comes from the disk, not from a cached flag. The terminal and guide launches
 * share one spawn helper and hand the child to a background reaper. The plain-terminal choice is
 * kept both in the preferences file and in a process-wide flag that the terminal launch reads.
 */
#include "apps/desktop/session_items.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "apps/desktop/appimage.h"
#include "apps/desktop/child_run.h"
#include "apps/desktop/elevation.h"
#include "apps/desktop/preferences.h"
#include "apps/desktop/shell.h"
#include "apps/desktop/sidecar.h"
#include "apps/desktop/text_rules.h"
#include "core/env.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/utf8.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::desktop {

namespace {

namespace fs = std::filesystem;

std::string EntryText(std::string_view exec_line) {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + std::string(kApplicationName) +
         "\nComment=" + std::string(kApplicationName) + "startup script\n" + std::string(exec_line) +
         "\nStartupNotify=false\nTerminal=false";
}

// The Exec= line: the quoted program path with the background flag.
core::Result<std::string> ExecLine() {
  ZA_ASSIGN_OR_RETURN(std::string program, desktop_program_path());
  ZA_ASSIGN_OR_RETURN(std::string escaped, escape_exec_path(core::ToValidUTF8(program)));
  return "Exec=\"" + escaped + "\" " + std::string(kBackgroundArg);
}

// Rewrites the facility's Exec= line as ExecLine().
core::Result<void> NormalizeLoginItem() {
  if (!core::Getenv("HOME")) return std::unexpected(core::Err("HOME is unavailable"));
  ZA_ASSIGN_OR_RETURN(std::string path, login_item_path());
  ZA_ASSIGN_OR_RETURN(std::string text, securefile::ReadFile(path));
  ZA_ASSIGN_OR_RETURN(std::string line, ExecLine());
  // Only the first line starting with Exec= counts. A trailing carriage return is left out of the
  // match, so it stays in the file after the replacement.
  std::optional<std::string> found;
  for (size_t at = 0; at < text.size() && !found;) {
    size_t end = text.find('\n', at);
    if (end == text.npos) end = text.size();
    std::string_view l(text.data() + at, end - at);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.starts_with("Exec=")) found = std::string(l);
    // When the last line has no newline, end is the text size, so this steps past it and ends the
    // loop.
    at = end + 1;
  }
  if (!found) return std::unexpected(core::Err("the login item has no Exec entry"));
  text.replace(text.find(*found), found->size(), line);
  return securefile::AtomicWriteFile(path, text, 0644);
}

core::Result<pid_t> Start(const std::string& program, std::vector<std::string> argv, bool own_streams) {
  // A name containing a slash is used as it stands; a bare name is looked up on PATH, and an empty
  // answer becomes the error that lets a caller try another program.
  const std::string path = program.find('/') == program.npos ? core::LookPath(program) : program;
  if (path.empty()) return std::unexpected(core::Err("exec: \"" + program + "\": executable file not found in $PATH"));
  core::SpawnSpec spec;
  spec.path = path;
  spec.argv = std::move(argv);
  spec.env = core::Environ();
  if (own_streams) {
    spec.stdin_fd = STDIN_FILENO;
    spec.stdout_fd = STDOUT_FILENO;
    spec.stderr_fd = STDERR_FILENO;
  }
  // With a session of its own, the child is outside the shell's process group and misses signals
  // sent to that group.
  spec.group = core::SpawnSpec::Group::kNewSession;
  return core::SpawnProcess(spec);
}

}  // namespace

core::Result<std::string> login_item_path() {
  std::string base;
  // An empty or relative XDG_CONFIG_HOME is ignored in favour of HOME, so HOME=/home/u gives a
  // file under /home/u/.config/autostart/.
  if (auto config = core::Getenv("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    base = *config;
  } else {
    auto home = core::Getenv("HOME");
    if (!home || home->empty()) return std::unexpected(core::Err("HOME is unavailable"));
    base = *home + "/.config";
  }
  return base + "/autostart/" + std::string(kApplicationName) + ".desktop";
}

core::Result<void> enable_login_item() {
  ZA_ASSIGN_OR_RETURN(std::string path, login_item_path());
  // Built before any directory is made, so a path that cannot be escaped leaves the disk
  // untouched.
  ZA_ASSIGN_OR_RETURN(std::string line, ExecLine());
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return std::unexpected(core::Err(ec.message()));
  return securefile::AtomicWriteFile(path, EntryText(line), 0644);
}

core::Result<void> disable_login_item() {
  ZA_ASSIGN_OR_RETURN(std::string path, login_item_path());
  // An entry that is already gone counts as success, so disabling twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::ErrnoErr(errno, "remove", path));
  return {};
}

core::Result<bool> login_item_enabled() {
  ZA_ASSIGN_OR_RETURN(std::string path, login_item_path());
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as enabled. Any lstat failure
  // reads as disabled rather than as an error.
  return ::lstat(path.c_str(), &st) == 0;
}

// Escapes a path for use inside the double quotes of an Exec value; ExecLine adds the quotes. For
// example, /opt/a$b%c becomes /opt/a\\$b%%c.
core::Result<std::string> escape_exec_path(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    auto [r, len] = core::DecodeRune(path, i);
    // Guarantees progress: a zero length would otherwise repeat the same index forever.
    if (len == 0) len = 1;
    if (len == 1 && is_control_char(static_cast<unsigned char>(path[i])))
      return std::unexpected(core::Err("the application path contains a control character"));
    // Control characters U+0080 to U+009F take two bytes in UTF-8, so the single-byte test above
    // cannot see them.
    if (len == 2 && is_control_char(r))
      return std::unexpected(core::Err("the application path contains a control character"));
    const char c = path[i];
    // The quoting rule puts a backslash before each of these; the string
    // rule, applied to the value first, then doubles every backslash.
    if (len == 1 && c == '\\') {
      out += "\\\\\\\\";
    } else if (len == 1 && (c == '"' || c == '`' || c == '$')) {
      out += "\\\\";
      out += c;
    } else if (len == 1 && c == '%') {
      // A lone percent sign starts a field code in an Exec value, and doubling it makes it
      // literal.
      out += "%%";
    } else {
      out.append(path.substr(i, len));
    }
    i += len;
  }
  return out;
}

core::Result<LaunchAtLoginStatus> get_launch_at_login() {
  ZA_ASSIGN_OR_RETURN(bool enabled, login_item_enabled());
  return LaunchAtLoginStatus{enabled};
}

core::Result<LaunchAtLoginStatus> set_launch_at_login(bool enabled) {
  if (!enabled) {
    ZA_RETURN_IF_ERROR(DisableLoginItem());
    return get_launch_at_login();
  }
  ZA_RETURN_IF_ERROR(EnableLoginItem());
  if (auto normalized = NormalizeLoginItem(); !normalized) {
    const std::string failure = normalized.error().Message();
    // Rollback deletes the entry outright, so one that existed before this call is lost too.
    auto rollback = DisableLoginItem();
    if (rollback)
      return std::unexpected(core::Err("normalizing the login item failed and was rolled back: " + failure));
    return std::unexpected(core::Err("normalizing the login item failed (" + failure + "); rollback also failed (" +
                                     rollback.error().Message() + ")"));
  }
  return get_launch_at_login();
}

// Listed in order of preference; each option is the one after which that terminal takes the
// command to run.
const std::vector<TerminalChoice>& terminal_choices() {
  static const std::vector<TerminalChoice> choices = {
      {"x-terminal-emulator", "-e"},   {"gnome-terminal", "--"}, {"konsole", "-e"},
      {"xfce4-terminal", "--execute"}, {"xterm", "-e"},
  };
  return choices;
}

core::Result<void> open_worker_terminal() {
  const bool plain = PLAIN_TERMINAL.load();
  ZA_ASSIGN_OR_RETURN(std::string sidecar, sidecar_path());
  ZA_ASSIGN_OR_RETURN(std::string program, stage_outside_appimage(sidecar));
  std::vector<std::string> command{program, "ssh", "terminal"};
  if (plain) command.emplace_back("--plain");
  // The first terminal that spawns wins, with arguments such as xterm -e PROGRAM ssh terminal
  // --plain. One that spawns and then exits with an error still counts as success.
  for (const TerminalChoice& t : terminal_choices()) {
    std::vector<std::string> argv{t.program, t.option};
    argv.insert(argv.end(), command.begin(), command.end());
    auto pid = Start(t.program, std::move(argv), true);
    if (!pid) continue;
    // Its result is never read; reaping it leaves no finished child behind.
    reap_in_background(*pid);
    return {};
  }
  return std::unexpected(core::Err(NATIVE_LOCALE ? "未找到可用的终端应用" : "No terminal application found"));
}

core::Result<ShellPreferencesStatus> set_plain_terminal(bool plain) {
  ZA_ASSIGN_OR_RETURN(std::string path, preferences_path());
  auto saved = update_preferences(path, [plain](DesktopPreferences& p) {
    p.plain_terminal = plain;
    return true;
  });
  if (!saved) return std::unexpected(core::Err("saving desktop preference: " + saved.error().Message()));
  // Set only after the save succeeds, so a failed write leaves the running shell on its earlier
  // choice.
  PLAIN_TERMINAL = plain;
  return ShellPreferencesStatus{TRAY_AVAILABLE.load(), plain, SHOW_IN_DOCK.load()};
}

core::Result<AppRemoval> remove_desktop_app() {
  auto image = trusted_appimage();
  if (!image) return AppRemoval{false, std::string(kPackageRemoval)};
  // Unlinking removes only the name; a process still using the image keeps its data until it lets
  // go.
  if (::unlink(image->c_str()) != 0)
    return std::unexpected(core::Err("removing " + *image + ": " + core::ErrnoText(errno)));
  return AppRemoval{true, *image};
}

std::string_view worker_guide_address() { return ZANTHERA_WORKER_GUIDE_URL; }

core::Result<void> open_worker_guide(std::string_view window_label) {
  if (window_label != "main")
    return std::unexpected(core::Err("the Worker guide is available only in the main window"));
  ZA_ASSIGN_OR_RETURN(pid_t pid, Start("xdg-open", {"xdg-open", std::string(worker_guide_address())}, false));
  reap_in_background(pid);
  return {};
}

}  // namespace zanthera::desktop
