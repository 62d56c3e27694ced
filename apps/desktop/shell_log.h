#pragma once

// The shell's own log: zanthera-shell.log in the application log directory
// (com.zanthera.desktop/logs under XDG_DATA_HOME, else ~/.local/share), one
// compact JSON object a line with the keys ts_unix_ms, level, component,
// event and message, mode 0600. At 1 MiB it turns into
// zanthera-shell.log.old; lines older than 7 days are dropped, checked at
// most once an hour. Every message is sanitised (no control characters, the
// home directory, web addresses and mail addresses hidden, 768 characters at
// most) so the file can travel in a diagnostic bundle.
//
//   init_shell_log("0.2.193");
//   shell_event("info", "window.shown", "source=user");
//   shell_error("zanthera-desktop: no tray available (...); window-only mode");
//
// Thread-safe: one mutex serialises appending, rotation and retention.
// Logging never fails its caller.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "core/seam.h"

namespace zanthera::desktop {

inline constexpr std::uint64_t kShellLogLimit = 1048576;
inline constexpr std::uint64_t kShellLogRetentionMs = 604800000;

// Unix seconds of the renderer's last sign of life.
inline std::atomic<std::uint64_t> RENDERER_HEARTBEAT_AT{0};

// Resolves and creates the log directory, starts the log with the start
// line and installs the terminate hook that logs "shell.panic". Silent on
// failure (the shell then runs without a log); a second call does nothing.
void init_shell_log(std::string_view version, std::string_view webview_version);

// Appends one event (level "info", "warn" or "error"; a dotted name).
void shell_event(std::string_view level, std::string_view event, std::string_view message);

// Appends the sanitised message as "shell.error" and prints it to stderr.
void shell_error(std::string_view message);

std::string sanitize_shell_message(std::string_view text);
std::string stable_shell_event(std::string_view name);

// The log's path; nullopt before a successful init_shell_log.
std::optional<std::string> shell_log_path();

// The directory the log lives in, from the environment.
std::optional<std::string> shell_log_directory();

// The renderer's records (IPC commands); each refreshes the heartbeat when
// accepted.
void record_renderer_error(std::string_view kind, std::string_view message);
void record_client_activity(std::string_view entry);
void record_renderer_milestone(std::string_view milestone, std::uint64_t elapsed_ms);

struct ShellDiagnosticsStatus {
  std::string webview_runtime;
  std::string log_path;  // empty when the log is not running
  std::uint64_t watchdog_reloads = 0;
  std::uint64_t watchdog_restarts = 0;
  bool watchdog_exhausted = false;
  std::uint64_t heartbeat_age_seconds = 0;
};

// The shell's diagnostics, the renderer watchdog's counters among them.
ShellDiagnosticsStatus get_shell_diagnostics(std::string_view webview_version);

// Unix milliseconds now; 0 before the epoch.
std::uint64_t unix_millis();

namespace detail {

// One line (without its line feed).
std::string shell_log_line(std::uint64_t ts_unix_ms, std::string_view level, std::string_view event,
                           std::string_view message);
core::Result<void> append_shell_log(const std::string& path, std::string_view line, std::uint64_t limit);
void retain_shell_logs(const std::string& path, std::uint64_t now_ms);
core::Result<void> retain_shell_log_file(const std::string& path, std::uint64_t cutoff_ms);

// Called inside the log's lock before each write: tests make it throw or
// end the process there.
inline core::Seam<void()> ShellLogInsideLock{[] {}};

// Forgets the log (tests only): the next init_shell_log starts again.
void reset_shell_log_for_test();

}  // namespace detail

}  // namespace zanthera::desktop
