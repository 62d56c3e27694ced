/*
 * Turns the silence of the page into a recovery ladder kept in RENDERER_RECOVERY_STAGE: a failed
 * probe leads from stage 0 to a reload, from 1 to a shell restart, from 2 to giving up at 3. A
 * detached thread runs the tick, which probes a silent visible page and calls Escalate when the
 * probe fails; work on the web view is sent to the main loop. A restart crosses processes in a
 * fixed order: marker written, relaunch helper started, exit requested. The new shell reads the
 * marker at set-up and starts at stage 2.
 */
#include "apps/desktop/watchdog.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include <webkit2/webkit2.h>

#include "apps/desktop/appimage.h"
#include "apps/desktop/config.h"
#include "apps/desktop/main_loop.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/windows.h"
#include "core/clock.h"
#include "core/process.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::desktop {

namespace {

using namespace std::chrono_literals;
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Stops at 0 instead of wrapping: Since(5, 8) is 0, so a clock set back makes a heartbeat look
// fresh, not ages old.
std::uint64_t Since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// What a restart starts: the AppImage file (an update renames the new image
// over it; the mounted tree is the old one), else the program's path as it
// was at start (a package's new file, not the replaced one still running).
core::Result<std::string> OwnExecutable() { return desktop_program_path(); }

// The child shares this process's stdin, stdout and stderr but gets a session of its own, so it is
// not tied to the process group of a shell about to end.
core::Result<pid_t> StartOwn(const std::string& exe, std::vector<std::string> args) {
  core::SpawnSpec spec;
  spec.path = exe;
  spec.argv = {exe};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_fd = 0;
  spec.stdout_fd = 1;
  spec.stderr_fd = 2;
  spec.group = core::SpawnSpec::Group::kNewSession;
  return core::SpawnProcess(spec);
}

// Takes one step per failed probe. The stage is stored before the step runs, so a reload that
// fails is not repeated; the next failure moves on to the restart.
void Escalate(const WatchdogPage& page, std::uint64_t now, std::uint64_t age) {
  switch (RENDERER_RECOVERY_STAGE.load(kRelaxed)) {
    case 0: {
      RENDERER_RECOVERY_STAGE.store(1, kRelaxed);
      RENDERER_RECOVERY_AT.store(now, kRelaxed);
      // Counting the reload as a heartbeat gives the page 20 s before it is stale again, and
      // clearing the probe drops the failed verdict. After a reload at 30, the next probe comes at
      // 50 at the earliest.
      RENDERER_HEARTBEAT_AT.store(now, kRelaxed);
      RENDERER_PROBE_AT.store(0, kRelaxed);
      shell_event(
          "warn", "renderer.heartbeat_stale",
          "renderer heartbeat stale for " + std::to_string(age) + "s while visible; performing the one bounded reload");
      if (auto reloaded = page.reload(); reloaded) {
        RENDERER_RELOADS.fetch_add(1, kRelaxed);
      } else {
        shell_event("error", "renderer.reload_failed", reloaded.error().Message());
      }
      return;
    }
    case 1: {
      RENDERER_RECOVERY_STAGE.store(2, kRelaxed);
      RENDERER_RECOVERY_AT.store(now, kRelaxed);
      RENDERER_HEARTBEAT_AT.store(now, kRelaxed);
      shell_event("warn", "renderer.reload_unhealthy",
                  "renderer did not recover after reload; restarting the Desktop shell once");
      // Without a marker the new shell would begin at stage 0 and could restart again and again,
      // so a failed write stops recovery here.
      if (auto marked = prepare_renderer_restart(now); !marked) {
        RENDERER_RECOVERY_STAGE.store(3, kRelaxed);
        shell_event("error", "renderer.restart_marker_write_failed", marked.error().Message());
        return;
      }
      if (auto handed = write_recovery_window_handoff(now); !handed)
        shell_event("warn", "renderer.restart_window_handoff_failed", handed.error().Message());
      shell_event("warn", "renderer.shell_restart", "restarting the Desktop shell after the bounded reload failed");
      if (auto restarted = page.restart(kRendererRestartExitCode); !restarted) {
        RENDERER_RECOVERY_STAGE.store(3, kRelaxed);
        // No new shell is coming. A marker left behind would make a start within the next 300 s
        // begin at stage 2, its restart already spent.
        clear_renderer_restart_marker();
        shell_event("error", "renderer.relaunch_helper_spawn_failed", restarted.error().Message());
      }
      return;
    }
    case 2:
      // RENDERER_RECOVERY_AT keeps the time of the previous step, so the 60 s needed to return to
      // stage 0 do not start anew here.
      RENDERER_RECOVERY_STAGE.store(3, kRelaxed);
      shell_event("error", "renderer.recovery_exhausted",
                  "renderer stayed unhealthy after one reload and one shell restart; automatic recovery stopped");
      return;
    default:
      return;
  }
}

// The shell's main page: questions and requests go to the loop thread.
WatchdogPage ShellPage() {
  WatchdogPage page;
  page.visible = []() -> std::optional<bool> {
    // The outer optional is empty when the loop did not answer in time, the inner one when there
    // is no main webview.
    auto answer = QueryMainLoop<std::optional<bool>>(
        []() -> std::optional<bool> {
          WindowSet* windows = Shell().windows;
          if (!windows || !windows->View("main")) return std::nullopt;
          return windows->Visible("main");
        },
        5s);
    // No answer from the loop counts as not visible.
    return answer.value_or(std::optional<bool>(false));
  };
  page.probe = [] {
    PostToMainLoop([] {
      WebKitWebView* view = Shell().windows ? Shell().windows->View("main") : nullptr;
      if (!view) return;
      // The guard makes this a no-op on a page without __zantheraPing. The script's result is
      // dropped; the tick looks only at RENDERER_HEARTBEAT_AT.
      webkit_web_view_evaluate_javascript(view, "window.__zantheraPing && window.__zantheraPing()", -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  };
  page.reload = []() -> core::Result<void> {
    auto done = QueryMainLoop<bool>(
        [] {
          WebKitWebView* view = Shell().windows ? Shell().windows->View("main") : nullptr;
          if (!view) return false;
          webkit_web_view_reload(view);
          return true;
        },
        5s);
    if (!done || !*done) return std::unexpected(core::Err("the main webview could not be reloaded"));
    return {};
  };
  page.restart = [](int code) { return request_shell_restart(code); };
  return page;
}

}  // namespace

// Both ends of the window count: now - 300 and now + 30 pass, now - 301 and now + 31 do not. Signs
// other than one leading plus, inner spaces and values past 64 bits are refused.
bool renderer_restart_marker_accepted(std::string_view text, std::uint64_t now) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, std::uint64_t(c - '0'), &value))
      return false;
  }
  if (value > now) return value - now <= 30;
  return now - value <= 300;
}

core::Result<std::string> renderer_restart_marker_path() {
  auto dir = shell_log_directory();
  if (!dir) return std::unexpected(core::Err("could not resolve the application log directory"));
  return *dir + "/renderer-restart.marker";
}

core::Result<void> prepare_renderer_restart(std::uint64_t now) {
  ZA_ASSIGN_OR_RETURN(std::string path, renderer_restart_marker_path());
  const std::filesystem::path p(path);
  if (!p.has_parent_path()) return std::unexpected(core::Err("renderer restart marker has no parent directory"));
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected(core::Err(ec.message()));
  return securefile::WriteFile(path, std::to_string(now) + "\n", 0666);
}

void clear_renderer_restart_marker() {
  auto path = renderer_restart_marker_path();
  if (!path) return;
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    shell_event("error", "renderer.restart_marker_clear_failed", std::strerror(errno));
}

core::Result<void> spawn_renderer_relaunch_helper() {
  ZA_ASSIGN_OR_RETURN(std::string exe, OwnExecutable());
  ZA_ASSIGN_OR_RETURN(pid_t pid, StartOwn(exe, {"--zanthera-renderer-relaunch-helper"}));
  (void)pid;  // it outlives the shell
  return {};
}

// The deadline is checked after the question, so a limit of 0 still asks once, and a slow call can
// carry the wait a little past the limit.
bool wait_for_session_name_released(const std::string& name, std::chrono::milliseconds limit) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return true;  // no session bus: nobody can own the name
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool released = false;
  for (;;) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    // Stays TRUE when the call fails or times out, so no reply counts as still owned and is asked
    // again.
    gboolean owned = TRUE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (!owned) {
      released = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  g_object_unref(bus);
  return released;
}

int renderer_relaunch_helper() {
  std::this_thread::sleep_for(250ms);
  auto exe = OwnExecutable();
  if (!exe) return 1;
  // A config that does not load only skips the wait for the name, and a wait that runs out is
  // ignored; the shell is started either way.
  auto config = LoadDesktopConfig();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A shell started while the old one still holds the application's name
    // would hand its arguments over and end with it.
    if (config) (void)wait_for_session_name_released(config->identifier, kShellNameReleaseLimit);
    auto pid = StartOwn(*exe, {});
    if (!pid) {
      std::this_thread::sleep_for(250ms);
      continue;
    }
    std::this_thread::sleep_for(500ms);
    int status = 0;
    // 0 means the child still runs 500 ms after its start; one that ended by then is reaped here
    // and another attempt follows.
    if (::waitpid(*pid, &status, WNOHANG) == 0) return 0;
    std::this_thread::sleep_for(250ms);
  }
  return 1;
}

// The helper has to start before the exit is requested, because it is what brings up the next
// shell; if it fails, this one keeps running.
core::Result<void> request_shell_restart(int code) {
  ZA_RETURN_IF_ERROR(spawn_renderer_relaunch_helper());
  Shell().request_exit(code);
  return {};
}

void renderer_watchdog_tick(const WatchdogPage& page, std::uint64_t now) {
  const std::optional<bool> visible = page.visible();
  if (!visible) return;
  const std::uint64_t heartbeat = RENDERER_HEARTBEAT_AT.load(kRelaxed);
  const std::uint64_t probe = RENDERER_PROBE_AT.load(kRelaxed);
  const std::uint8_t stage = RENDERER_RECOVERY_STAGE.load(kRelaxed);
  const std::uint64_t age = Since(now, heartbeat);
  const bool fresh = age < 20;
  // An answer is a heartbeat 0 to 10 s after the probe, and it vouches until the probe is 300 s
  // old. With probe 20 and heartbeat 25, a tick at 315 passes and one at 320 probes again.
  const bool answered = probe != 0 && probe <= heartbeat && heartbeat - probe <= 10 && Since(now, probe) < 300;
  // Meets the line above without a gap: a heartbeat 10 s after the probe answers it, 11 s fails
  // it. A younger probe without a heartbeat is neither and is left to wait.
  const bool failed = probe != 0 && Since(now, probe) >= 10 && (heartbeat < probe || heartbeat - probe >= 11);
  // Stands before the visibility check, so a hidden window whose heartbeats are fresh also gets
  // its recovery budget back.
  if (stage != 0 && Since(now, RENDERER_RECOVERY_AT.load(kRelaxed)) >= 60 && (fresh || answered)) {
    RENDERER_RECOVERY_STAGE.store(0, kRelaxed);
    RENDERER_RECOVERY_AT.store(0, kRelaxed);
    clear_renderer_restart_marker();
    shell_event("info", "renderer.recovery_completed", "renderer heartbeat remained healthy after bounded recovery");
    return;
  }
  if (fresh) return;
  if (!*visible || answered) return;
  if (failed) {
    Escalate(page, now, age);
    return;
  }
  // False while a probe awaits its answer. Probing again on each 5 s tick would keep moving
  // RENDERER_PROBE_AT, and no probe would reach the 10 s that make it fail.
  if (probe <= heartbeat) {
    RENDERER_PROBE_AT.store(now, kRelaxed);
    shell_event("info", "renderer.liveness_probe",
                "heartbeat stale for " + std::to_string(age) + "s while visible; asking the renderer directly");
    page.probe();
  }
}

void start_renderer_watchdog() {
  const std::uint64_t now = unix_seconds();
  RENDERER_HEARTBEAT_AT.store(now, kRelaxed);
  if (auto path = renderer_restart_marker_path()) {
    auto text = securefile::ReadFile(*path);
    if (text && renderer_restart_marker_accepted(*text, now)) {
      // The next failed probe now goes straight to giving up. The marker stays on disk until
      // recovery completes, so another start within its window lands here too.
      RENDERER_RECOVERY_STAGE.store(2, kRelaxed);
      RENDERER_RECOVERY_AT.store(now, kRelaxed);
      RENDERER_RESTARTS.store(1, kRelaxed);
      shell_event("info", "renderer.restart_recovered",
                  "renderer recovery restart completed; holding the cross-process restart budget");
    } else {
      // symlink_status looks at the link itself, so a dangling link at the marker's path is
      // removed as well.
      std::error_code ec;
      if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found)
        std::filesystem::remove(*path, ec);
    }
  }
  std::thread([] {
    const WatchdogPage page = ShellPage();
    for (;;) {
      (void)core::Sleep(core::Background(), 5s);
      renderer_watchdog_tick(page, unix_seconds());
    }
  }).detach();
}

}  // namespace zanthera::desktop
