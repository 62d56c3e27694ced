// The whole program on the test's own display and session bus: process
// modes, exit codes, the single instance and the main window.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/testing/desktop_program.h"
#include "apps/desktop/testing/webview_harness.h"
#include "apps/desktop/testing/x11_windows.h"
#include "core/context.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the program helpers
using testing::GeometryOf;
using testing::RequestClose;
using testing::ShownWindows;
using testing::WindowGeometry;

// Waits until the window's geometry holds `pred`.
template <typename Pred>
bool WaitWindow(unsigned long window, Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred(GeometryOf(window))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool WaitGeometry(unsigned long window, int x, int y, std::chrono::milliseconds limit = 5s) {
  return WaitWindow(
      window, [&](const WindowGeometry& g) { return g.x == x && g.y == y; }, limit);
}

// A StatusNotifierWatcher with a host for the life of the object.
class Watcher {
 public:
  Watcher() {
    char tmpl[] = "/tmp/za-watcher.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "state") << "true\n";
    core::SpawnSpec spec;
    spec.path = "/usr/bin/python3";
    spec.argv = {"python3", ZA_SNI_WATCHER, (dir_ / "state").string(), (dir_ / "ready").string()};
    auto pid = core::SpawnProcess(spec);
    if (pid) pid_ = *pid;
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "ready"); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Watcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ZA_SKIP_MISSING() << "needs a session bus";
  }

  // Ends a running first instance the way a removal script does.
  void StopFirst(DesktopRun& first) {
    DesktopRun stop({"--zanthera-maintenance-exit"});
    EXPECT_EQ(stop.Wait(15s), 0) << stop.Stderr();
    EXPECT_EQ(first.Wait(15s), 0) << first.Stderr();
  }
};

TEST_F(DesktopProgram, FirstArgumentPicksTheMode) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      // Refused before anything runs: not an elevated command line.
      {{"--elevated-run", "status"}, 2},
      {{"--elevated-run"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    DesktopRun run(c.args);
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(10s), c.status) << run.Stderr();
    EXPECT_TRUE(ShownWindows("Zanthera").empty());
  }
  // Anywhere but first it is an ordinary start.
  DesktopRun shell({"--zanthera-background-not", "--elevated-run"});
  EXPECT_TRUE(WaitShown("Zanthera", true)) << shell.Stderr();
  StopFirst(shell);
}

// The elevated mode runs the sidecar beside the program (a copy here, with a
// recording sidecar) and ends with its status.
TEST_F(DesktopProgram, TheElevatedModeRunsTheSidecarBesideIt) {
  char tmpl[] = "/tmp/za-elevated.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  std::filesystem::copy_file(ZA_DESKTOP_PROGRAM, dir / "zanthera-desktop");
  {
    std::ofstream sidecar(dir / "zanthera");
    sidecar << "#!/bin/sh\nprintf '%s ' \"$ZANTHERA_MANAGED_BY\" \"$@\" > '" << (dir / "ran").string() << "'\nexit 4\n";
  }
  std::filesystem::permissions(dir / "zanthera", std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string ran;
  } cases[] = {
      {{"network", "tun", "--state", "/home/u/.zanthera"}, 4, "desktop-app network tun --state /home/u/.zanthera "},
      {{"disconnect", "--state", "relative"}, 2, ""},
      {{"connect", "--desktop-action-not-after-unix-ms", "1", "--state", "/abs"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "ran");
    core::SpawnSpec spec;
    spec.path = (dir / "zanthera-desktop").string();
    spec.argv = {spec.path, "--elevated-run"};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    auto pid = core::SpawnProcess(spec);
    ASSERT_TRUE(pid) << pid.error().Message();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    std::ifstream ran(dir / "ran");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ran), {}), c.ran);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DesktopProgram, WithoutADisplayItEndsWith101AndOneLine) {
  DesktopRun run({}, {"DISPLAY-"});
  EXPECT_EQ(run.Wait(10s), 101);
  std::string err = run.Stderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("cannot open display"), std::string::npos) << err;
}

TEST_F(DesktopProgram, MaintenanceExitAtStartShowsNothing) {
  DesktopRun run({"--zanthera-maintenance-exit"});
  EXPECT_EQ(run.Wait(15s), 0) << run.Stderr();
  EXPECT_EQ(LogMessages("window_maintenance_exit"),
            std::vector<std::string>{"maintenance invocation exited without presenting the shell"});
  EXPECT_TRUE(LogMessages("window_startup_intent_resolved").empty());
  EXPECT_EQ(LogMessages("shell_start").size(), 1u);
  EXPECT_TRUE(ShownWindows("Zanthera").empty());
}

TEST_F(DesktopProgram, MainWindowIsTheConfiguredOne) {
  DesktopRun run({});
  ASSERT_TRUE(WaitShown("Zanthera", true)) << run.Stderr();
  std::vector<unsigned long> shown = ShownWindows("Zanthera");
  ASSERT_EQ(shown.size(), 1u);
  WindowGeometry g = GeometryOf(shown[0]);
  EXPECT_EQ(g.width, 362);
  EXPECT_EQ(g.height, 620);
  StopFirst(run);
}

TEST_F(DesktopProgram, TheRelaunchHelperStartsALastingShell) {
  {
    // A program that cannot be started again (its file is gone): five
    // attempts, then status 1.
    char tmpl[] = "/tmp/za-helper.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path copy = std::filesystem::path(tmpl) / "zanthera-desktop";
    std::filesystem::copy_file(ZA_DESKTOP_PROGRAM, copy);
    core::SpawnSpec spec;
    spec.path = copy.string();
    spec.argv = {spec.path, "--zanthera-renderer-relaunch-helper"};
    auto pid = core::SpawnProcess(spec);
    ASSERT_TRUE(pid) << pid.error().Message();
    const auto started = std::chrono::steady_clock::now();
    std::filesystem::remove_all(tmpl);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1250ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(ShownWindows("Zanthera").empty());
  }
  DesktopRun helper({"--zanthera-renderer-relaunch-helper"});
  EXPECT_EQ(helper.Wait(10s), 0) << helper.Stderr();
  EXPECT_TRUE(WaitShown("Zanthera", true));
  DesktopRun stop({"--zanthera-maintenance-exit"});
  EXPECT_EQ(stop.Wait(15s), 0) << stop.Stderr();
  EXPECT_TRUE(WaitShown("Zanthera", false));
}

TEST_F(DesktopProgram, TheFirstPresentCentresAndASecondStartClamps) {
  DesktopRun first({});
  ASSERT_TRUE(WaitShown("Zanthera", true)) << first.Stderr();
  const unsigned long w = ShownWindows("Zanthera").at(0);
  ASSERT_TRUE(WaitGeometry(w, (1920 - 362) / 2, (1080 - 620) / 2));
  core::Command move{{"xdotool", "windowmove", std::to_string(w), "1700", "900"}};
  auto moved = core::RunCombinedOutput(core::Background(), move);
  ASSERT_TRUE(moved) << moved.error().Message();
  ASSERT_TRUE(WaitGeometry(w, 1700, 900));
  DesktopRun second({});
  EXPECT_EQ(second.Wait(15s), 0) << second.Stderr();
  EXPECT_TRUE(WaitGeometry(w, 1550, 452)) << GeometryOf(w).x << "," << GeometryOf(w).y;
  StopFirst(first);
}

TEST_F(DesktopProgram, AnUnacknowledgedCloseKeepsEverythingAndAnAcknowledgedOneQuitsWithoutATray) {
  {
    // No tray host: the tray is built but not available.
    DesktopRun first({});
    ASSERT_TRUE(WaitShown("Zanthera", true)) << first.Stderr();
    ASSERT_TRUE(RequestClose(ShownWindows("Zanthera").at(0)));
    // The notice is due: the page is asked, nothing closes, nothing is written.
    EXPECT_FALSE(WaitShown("Zanthera", false, 1s));
    EXPECT_FALSE(std::filesystem::exists(PreferencesFile()));
    StopFirst(first);
  }
  WritePreferences(R"({"window_residency_notice_version": 1})");
  DesktopRun second({});
  ASSERT_TRUE(WaitShown("Zanthera", true)) << second.Stderr();
  std::this_thread::sleep_for(1500ms);  // the monitor's first probe finds no host
  ASSERT_TRUE(RequestClose(ShownWindows("Zanthera").at(0)));
  EXPECT_EQ(second.Wait(15s), 0) << second.Stderr();
  EXPECT_EQ(LogMessages("window_closed_without_tray"),
            std::vector<std::string>{"main window closed because no resident tray entry is available"});
}

TEST_F(DesktopProgram, WithATrayClosingHidesAndASecondStartPresents) {
  WritePreferences(R"({"window_residency_notice_version": 1})");
  Watcher watcher;
  DesktopRun first({});
  ASSERT_TRUE(WaitShown("Zanthera", true)) << first.Stderr();
  ASSERT_TRUE(RequestClose(ShownWindows("Zanthera").at(0)));
  ASSERT_TRUE(WaitShown("Zanthera", false)) << first.Stderr();
  EXPECT_EQ(first.Wait(1s), std::nullopt);
  EXPECT_EQ(LogMessages("window_dismissed"),
            std::vector<std::string>{"main window dismissed by explicit user action source=user-close"});
  // A login-time start while it runs shows nothing.
  DesktopRun background({"--zanthera-background"});
  EXPECT_EQ(background.Wait(15s), 0) << background.Stderr();
  EXPECT_FALSE(WaitShown("Zanthera", true, 1s));
  // A plain second start hands over and ends; the first presents its window.
  DesktopRun second({});
  EXPECT_EQ(second.Wait(15s), 0) << second.Stderr();
  EXPECT_TRUE(WaitShown("Zanthera", true)) << first.Stderr();
  EXPECT_EQ(ShownWindows("Zanthera").size(), 1u);
  DesktopRun stop({"--zanthera-maintenance-exit"});
  EXPECT_EQ(stop.Wait(15s), 0) << stop.Stderr();
  EXPECT_EQ(first.Wait(15s), 0) << first.Stderr();
  EXPECT_EQ(LogMessages("window_maintenance_exit"),
            std::vector<std::string>{"installed Desktop accepted an internal maintenance shutdown"});
}

TEST_F(DesktopProgram, ABackgroundLaunchWithATrayStaysHidden) {
  Watcher watcher;
  DesktopRun login({"--zanthera-background"});
  EXPECT_FALSE(WaitShown("Zanthera", true, 2s)) << login.Stderr();
  StopFirst(login);
  EXPECT_EQ(
      LogMessages("window_startup_intent_resolved"),
      std::vector<std::string>{"source=login requested=hidden effective=hidden tray_built=true tray_available=true"});
}

TEST_F(DesktopProgram, StartupIntentAndWindowOnlyModeAreLogged) {
  const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/za-bus"};
  {
    DesktopRun user({}, no_bus);
    ASSERT_TRUE(WaitShown("Zanthera", true)) << user.Stderr();
    EXPECT_NE(user.Stderr().find("zanthera-desktop: no tray available (the session bus is not available: "),
              std::string::npos)
        << user.Stderr();
  }
  ASSERT_TRUE(WaitShown("Zanthera", false));
  {
    // Without a tray a login-time start still shows the window.
    DesktopRun login({"--zanthera-background"}, no_bus);
    ASSERT_TRUE(WaitShown("Zanthera", true)) << login.Stderr();
  }
  EXPECT_EQ(LogMessages("window_startup_intent_resolved"),
            (std::vector<std::string>{
                "source=user requested=shown effective=shown tray_built=false tray_available=false",
                "source=login requested=hidden effective=shown tray_built=false tray_available=false"}));
  // The sidecar beside the program told both where the state lives: the
  // only errors besides the page's update check (on a closed loopback port
  // here) are the missing tray's.
  std::vector<std::string> errors;
  for (const std::string& e : LogMessages("shell_error")) {
    if (e != "desktop updater: candidate metadata failed; trying a backup") errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(LogMessages("shell_error"));
  for (const std::string& e : errors) {
    EXPECT_EQ(e.rfind("zanthera-desktop: no tray available (the session bus is not available: ", 0), 0u) << e;
  }
}

TEST_F(DesktopProgram, WithoutASessionBusEveryStartRunsAlone) {
  const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/za-bus"};
  DesktopRun first({}, no_bus);
  ASSERT_TRUE(WaitShown("Zanthera", true)) << first.Stderr();
  DesktopRun second({}, no_bus);
  auto until = std::chrono::steady_clock::now() + 15s;
  while (ShownWindows("Zanthera").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ShownWindows("Zanthera").size(), 2u);
  EXPECT_NE(first.Stderr().find("single instance unavailable ("), std::string::npos) << first.Stderr();
  EXPECT_FALSE(LogMessages("shell_single_instance_unavailable").empty());
  // Nobody can reach them over the bus; they end by signal here.
}

// The desktop programs running now, by their executable.
// The desktop programs of this test's session: the session tests run side
// by side, each under its own runtime directory, and every one of them
// starts the same program.
int DesktopProcesses() {
  int n = 0;
  const std::filesystem::path program = std::filesystem::canonical(ZA_DESKTOP_PROGRAM);
  const char* own = std::getenv("XDG_RUNTIME_DIR");
  const std::string session = std::string("XDG_RUNTIME_DIR=") + (own != nullptr ? own : "");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != program) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    bool ours = own == nullptr;
    for (std::string var; !ours && std::getline(environ, var, '\0');) ours = var == session;
    n += ours;
  }
  return n;
}

TEST_F(DesktopProgram, AHungPageIsReloadedThenRestartedOnceThenLeftAlone) {
  // Its web process stopped, the page sends no heartbeat: it counts as hung
  // while its window is on screen.
  PageFreezer freezer;
  DesktopRun first({});
  ASSERT_TRUE(WaitShown("Zanthera", true)) << first.Stderr();
  EXPECT_EQ(first.Wait(100s), 255) << first.Stderr();
  ASSERT_TRUE(WaitLog("renderer_recovery_exhausted", 100s)) << ShellLogText();
  std::vector<std::string> steps;
  std::istringstream in(ShellLogText());
  for (std::string line; std::getline(in, line);) {
    const std::string key = "\"event\":\"renderer_";
    auto at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    steps.push_back(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"liveness_probe", "heartbeat_stale", "liveness_probe", "reload_unhealthy",
                                      "shell_restart", "restart_recovered", "liveness_probe", "recovery_exhausted"}));
  EXPECT_EQ(LogMessages("shell_start").size(), 2u);
  // The restarted shell took the window over as the first one left it.
  auto consumed = LogMessages("window_update_handoff_consumed");
  ASSERT_EQ(consumed.size(), 1u) << ShellLogText();
  EXPECT_TRUE(consumed[0].starts_with("post-update window intent=shown focused=")) << consumed[0];
  EXPECT_TRUE(consumed[0].ends_with(" origin=recovery")) << consumed[0];
  EXPECT_EQ(LogMessages("window_startup_intent_resolved").back().substr(0, 47),
            "source=recovery requested=shown effective=shown");
  // The restarted shell runs on, and no third one was started.
  EXPECT_EQ(DesktopProcesses(), 1);
  DesktopRun stop({"--zanthera-maintenance-exit"});
  EXPECT_EQ(stop.Wait(15s), 0) << stop.Stderr();
  for (int i = 0; i < 100 && DesktopProcesses() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(DesktopProcesses(), 0);
}

TEST_F(DesktopProgram, AQuietShowLeavesTheFocusWhereItWasUnderAWindowManager) {
  if (!testing::InitDisplay()) GTEST_FAIL() << "no display";
  core::SpawnSpec wm;
  wm.path = "/usr/bin/openbox";
  wm.argv = {"openbox", "--sm-disable"};
  auto wm_pid = core::SpawnProcess(wm);
  ASSERT_TRUE(wm_pid) << wm_pid.error().Message();
  struct StopWm {
    pid_t pid;
    ~StopWm() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop_wm{*wm_pid};
  // The application the user works in: a window of this test, focused.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "za-focus-holder");
  gtk_widget_show(other);
  std::string holder;
  ASSERT_TRUE(testing::RunLoopUntil(
      [&] {
        holder = Xdotool({"search", "--name", "^za-focus-holder$"});
        if (holder.empty()) return false;
        Xdotool({"windowactivate", holder});
        return Xdotool({"getactivewindow"}) == holder;
      },
      10s))
      << "holder=" << holder << " active=" << Xdotool({"getactivewindow"})
      << " all=" << Xdotool({"search", "--name", "za-focus"});
  // Window-only (no bus) login start: shown without the focus.
  DesktopRun login({"--zanthera-background"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/za-bus"});
  std::string shell;
  ASSERT_TRUE(testing::RunLoopUntil(
      [&] {
        shell = Xdotool({"search", "--onlyvisible", "--name", "^Zanthera$"});
        return !shell.empty();
      },
      15s))
      << login.Stderr();
  testing::RunLoopUntil([] { return false; }, 100ms);
  EXPECT_EQ(Xdotool({"getactivewindow"}), holder);
  // A moment later it takes the focus when asked.
  testing::RunLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(testing::RunLoopUntil(
      [&] {
        Xdotool({"windowactivate", shell});
        return Xdotool({"getactivewindow"}) == shell;
      },
      5s));
  gtk_widget_destroy(other);
}

TEST_F(DesktopProgram, ALoginStartWithoutATrayHostComesUpQuietly) {
  // The icon is exported but no host shows it: the window comes up.
  DesktopRun login({"--zanthera-background"});
  ASSERT_TRUE(WaitShown("Zanthera", true)) << login.Stderr();
  EXPECT_EQ(
      LogMessages("window_startup_intent_resolved"),
      std::vector<std::string>{"source=login requested=hidden effective=hidden tray_built=true tray_available=true"});
  EXPECT_EQ(LogMessages("window_tray_fallback_shown"),
            std::vector<std::string>{"source=host_loss visible=true focused=false"});
  EXPECT_EQ(LogMessages("window_webview_created").at(0).rfind("source=tray_unavailable duration_ms=", 0), 0u);
  StopFirst(login);
}

bool WaitSize(unsigned long window, int width, int height, std::chrono::milliseconds limit = 10s) {
  return WaitWindow(
      window, [&](const WindowGeometry& g) { return g.width == width && g.height == height; }, limit);
}

TEST_F(DesktopProgram, ThePageSignedOutPaintsHomeAndFollowsTheKeys) {
  const std::string signed_out = StatusEnvelope(
      R"({"logged_in":false,"version":"0.9.1","connection_state":"disconnected","state_dir":"/tmp/za-page-state"})");
  StubbedProgram stub({{"status --local --json", signed_out},
                       {"status --json", signed_out},
                       {"remembered-account --json", R"({"schema":"zanthera.cli.remembered-account/v1","data":{}})"}});
  DesktopRun run({}, {}, stub.Program());
  ASSERT_TRUE(WaitShown("Zanthera", true)) << run.Stderr();
  ASSERT_TRUE(WaitLog("renderer_first_status_rendered", 30s)) << ShellLogText();
  ASSERT_EQ(LogMessages("renderer_bootstrap_painted").size(), 1u) << ShellLogText();
  EXPECT_EQ(LogMessages("renderer_first_status_rendered").size(), 1u);
  const std::string window = Xdotool({"search", "--onlyvisible", "--name", "^Zanthera$"});
  ASSERT_FALSE(window.empty());
  Xdotool({"windowfocus", "--sync", window});
  // Ctrl+, opens Settings; Escape returns to Home, where Ctrl+, works again.
  size_t since = Entries();
  Xdotool({"key", "ctrl+comma"});
  EXPECT_TRUE(WaitEntry("Open settings view done", since)) << ShellLogText();
  Xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);
  since = Entries();
  Xdotool({"key", "ctrl+comma"});
  EXPECT_TRUE(WaitEntry("Open settings view done", since)) << ShellLogText();
  Xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);
  // Signed out, Home's one button, under the status line, is "Sign in": it
  // opens the sign-in view, which reads the remembered address in its own
  // frame.
  since = Entries();
  Xdotool({"mousemove", "--window", window, "181", "170", "click", "1"});
  EXPECT_TRUE(WaitEntry("Open login view done", since)) << ShellLogText();
  EXPECT_TRUE(WaitSize(std::stoul(window), 320, 440));
  // The view asks for the remembered address once it is open: the command
  // may still be on its way when the frame has its size.
  const auto ran_line = [&](const std::string& line) {
    const auto ran = stub.Ran();
    return std::find(ran.begin(), ran.end(), line) != ran.end();
  };
  EXPECT_TRUE(ran_line("status --json"));
  EXPECT_TRUE(testing::RunLoopUntil([&] { return ran_line("remembered-account --json"); }, 30s))
      << "the sign-in view never read the remembered address";
  const auto ran = stub.Ran();
  // Besides the status and the remembered address, only what Settings reads.
  for (const std::string& line : ran) {
    EXPECT_TRUE(line.starts_with("status") || line.starts_with("remembered") || line == "shell-proxy --json" ||
                line == "autostart status --json")
        << line;
  }
  StopFirst(run);
}

}  // namespace
}  // namespace zanthera::desktop
