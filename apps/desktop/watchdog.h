#pragma once

// The renderer watchdog: from the page's heartbeats it notices a page that
// hangs while its window is on screen and recovers in bounded steps: ask
// the page directly, reload it once, restart the shell once (through the
// relaunch helper, a short-lived copy of this program), then give up. The
// marker renderer-restart.marker in the log directory tells the restarted
// shell that its one restart is spent; 60 s of health restore the budget.
//
//   start_renderer_watchdog();                 // set-up, once
//   renderer_watchdog_tick(page, now);         // what the thread does every 5 s
//
// All state is in relaxed atomics; the thread is the only writer of the
// probe, stage and counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/handoff.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::desktop {

inline std::atomic<std::uint64_t> RENDERER_PROBE_AT{0};
inline std::atomic<std::uint8_t> RENDERER_RECOVERY_STAGE{0};
inline std::atomic<std::uint64_t> RENDERER_RECOVERY_AT{0};
inline std::atomic<std::uint64_t> RENDERER_RELOADS{0};
inline std::atomic<std::uint64_t> RENDERER_RESTARTS{0};

// The exit code of the shell the watchdog restarts.
inline constexpr int kRendererRestartExitCode = 2147483647;

// Whether a marker's text is a stamp at most 30 s after and 300 s before
// `now` ("+" allowed, white space trimmed).
bool renderer_restart_marker_accepted(std::string_view text, std::uint64_t now);

core::Result<std::string> renderer_restart_marker_path();
core::Result<void> prepare_renderer_restart(std::uint64_t now);
void clear_renderer_restart_marker();

// Starts this program as its relaunch helper, not waited for.
core::Result<void> spawn_renderer_relaunch_helper();
// The helper mode: starts a new shell, up to 5 attempts; 0 once one lasts.
// Before each start it waits (up to 10 s) until the old shell has let go of
// the application's name on the session bus.
int renderer_relaunch_helper();

inline constexpr std::chrono::milliseconds kShellNameReleaseLimit{10000};
// True once `name` has no owner on the session bus (at once without a
// session bus); false when it still has one after `limit`.
bool wait_for_session_name_released(const std::string& name, std::chrono::milliseconds limit);

// Restarts the shell: starts the relaunch helper and ends this process with
// `code`. Fails (and nothing ends) when the helper cannot start.
core::Result<void> request_shell_restart(int code);

// Records the main window for the restarted shell; when it fails the
// restart goes on without it.
inline core::Seam<core::Result<void>(std::uint64_t now)> write_recovery_window_handoff{
    write_recovery_window_handoff_file};

// The main page as the watchdog sees it.
struct WatchdogPage {
  // nullopt: no main webview; else whether its window is shown.
  std::function<std::optional<bool>()> visible;
  // Asks the page for a heartbeat (not awaited).
  std::function<void()> probe;
  std::function<core::Result<void>()> reload;
  // Restarts the shell (request_shell_restart in the program).
  std::function<core::Result<void>(int code)> restart;
};

void renderer_watchdog_tick(const WatchdogPage& page, std::uint64_t now);

// Reads the marker and starts the watchdog thread on the shell's page.
void start_renderer_watchdog();

}  // namespace zanthera::desktop
