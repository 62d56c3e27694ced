/*
 * Checks the marker's time window, the tick's recovery ladder and the wait for the application's
 * bus name. The ladder tests call the tick with explicit times against a fake page that only
 * counts requests, so minutes of silence pass at once; results are read from the global atomics,
 * the marker and the shell log in a temporary directory. The bus test is the exception: it runs in
 * real time against its own dbus-daemon, with one connection playing the old shell while the code
 * under test asks over another.
 */
#include "apps/desktop/watchdog.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell_log.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::desktop {
namespace {

// Pairs each edge of the window with the first value outside it. 18446744073709551616 is one more
// than 64 bits hold and overflows in the last addition; the run of nines overflows earlier, in a
// multiplication.
TEST(RestartMarker, AcceptedWindow) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {std::to_string(now - 300) + "\n", true},
      {std::to_string(now - 301) + "\n", false},
      {std::to_string(now + 30), true},
      {std::to_string(now + 31), false},
      {"  +" + std::to_string(now + 5) + " \n", true},
      {"+", false},
      {"17000abc", false},
      {"-1", false},
      {"", false},
      {" \n", false},
      {"18446744073709551616", false},
      {"99999999999999999999999", false},
      {"1 2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(renderer_restart_marker_accepted(c.text, now), c.accepted) << c.text;
}

// The watchdog's ticks against a recorded page, on explicit times.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/za-watchdog.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* data = std::getenv("XDG_DATA_HOME");
    saved_ = data ? data : "";
    // Has to be set before the log is reset and opened again, so that the log and the marker
    // beside it land under root_.
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    detail::reset_shell_log_for_test();
    init_shell_log("0.2.193", "test");
    Reset(kStart);
    page_.visible = [this]() -> std::optional<bool> {
      if (!exists_) return std::nullopt;
      return visible_;
    };
    // Only counts, and leaves the heartbeat alone: the page stays hung unless a test stores
    // RENDERER_HEARTBEAT_AT itself.
    page_.probe = [this] { ++probes_; };
    page_.reload = [this]() -> core::Result<void> {
      ++reloads_;
      return {};
    };
    page_.restart = [this](int code) -> core::Result<void> {
      // Recorded before the failure is returned, so a refused restart still shows up as an
      // attempt.
      restart_codes_.push_back(code);
      if (!restart_ok_) return std::unexpected(core::Err("fork/exec x: no such file"));
      return {};
    };
  }
  void TearDown() override {
    Reset(0);
    detail::reset_shell_log_for_test();
    setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  // The atomics are globals of the process, so what one test leaves in them would leak into the
  // next.
  static void Reset(std::uint64_t heartbeat) {
    RENDERER_HEARTBEAT_AT = heartbeat;
    RENDERER_PROBE_AT = 0;
    RENDERER_RECOVERY_STAGE = 0;
    RENDERER_RECOVERY_AT = 0;
    RENDERER_RELOADS = 0;
    RENDERER_RESTARTS = 0;
  }
  // Ticks every 5 s from `from` to `to` inclusive.
  void Run(std::uint64_t from, std::uint64_t to) {
    // The 5 s step is the interval of the real thread; a from equal to to gives a single tick.
    for (std::uint64_t t = from; t <= to; t += 5) renderer_watchdog_tick(page_, t);
  }
  // Lists the watchdog's events in log order without their prefix. The log spells them with an
  // underscore, so renderer.liveness_probe is found as renderer_liveness_probe and returned as
  // liveness_probe.
  std::vector<std::string> Events() {
    std::ifstream in(*shell_log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const std::string key = "\"event\":\"renderer_";
      auto at = line.find(key);
      if (at == std::string::npos) continue;
      at += key.size();
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }
  std::string MarkerPath() { return *renderer_restart_marker_path(); }

  static constexpr std::uint64_t kStart = 1'700'000'000;
  std::filesystem::path root_;
  std::string saved_;
  WatchdogPage page_;
  bool exists_ = true;
  bool visible_ = true;
  bool restart_ok_ = true;
  int probes_ = 0;
  int reloads_ = 0;
  std::vector<int> restart_codes_;
};

// The heartbeat stays at kStart, so it is up to 2000 s old here; only the answer of visible holds
// the tick back.
TEST_F(Watchdog, AHiddenOrAbsentWindowIsNeverProbed) {
  visible_ = false;
  Run(kStart, kStart + 1000);
  exists_ = false;
  visible_ = true;
  Run(kStart + 1005, kStart + 2000);
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(RENDERER_RECOVERY_STAGE.load(), 0);
}

TEST_F(Watchdog, AHungPageIsReloadedThenTheShellRestartsOnce) {
  Run(kStart, kStart + 20);  // stale at 20: probe
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(RENDERER_PROBE_AT.load(), kStart + 20);
  // At 25 the probe is 5 s old and still waiting, so the tick does nothing; at 30 it is 10 s old
  // and has failed.
  Run(kStart + 25, kStart + 30);  // failed at 30: reload
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(RENDERER_RELOADS.load(), 1u);
  EXPECT_EQ(RENDERER_RECOVERY_STAGE.load(), 1);
  EXPECT_EQ(RENDERER_HEARTBEAT_AT.load(), kStart + 30);
  Run(kStart + 35, kStart + 60);  // 20 s of silence again: probe at 50, failed at 60
  EXPECT_EQ(probes_, 2);
  EXPECT_EQ(restart_codes_, std::vector<int>{kRendererRestartExitCode});
  EXPECT_EQ(RENDERER_RECOVERY_STAGE.load(), 2);
  std::ifstream marker(MarkerPath());
  std::string stamp;
  std::getline(marker, stamp);
  EXPECT_EQ(stamp, std::to_string(kStart + 60));
  // The window handoff fails in this set-up, and shell_restart after it shows that the restart
  // goes on regardless.
  EXPECT_EQ(Events(), (std::vector<std::string>{"liveness_probe", "heartbeat_stale", "liveness_probe",
                                                "reload_unhealthy", "restart_window_handoff_failed", "shell_restart"}));
}

TEST_F(Watchdog, TheRestartedShellGivesUpInsteadOfRestartingAgain) {
  std::filesystem::create_directories(std::filesystem::path(MarkerPath()).parent_path());
  std::ofstream(MarkerPath()) << (kStart - 10) << "\n";
  RENDERER_RECOVERY_STAGE = 2;  // as start_renderer_watchdog leaves an accepted marker
  RENDERER_RECOVERY_AT = kStart;
  // With no probe carried over, the ladder needs the usual 30 s: a probe at 20, then failure at
  // 30, which at stage 2 means giving up.
  Run(kStart, kStart + 30);
  EXPECT_EQ(RENDERER_RECOVERY_STAGE.load(), 3);
  EXPECT_TRUE(restart_codes_.empty());
  EXPECT_EQ(Events().back(), "recovery_exhausted");
  // Healthy again for 60 s after the last step: stage 0, marker gone.
  RENDERER_HEARTBEAT_AT = kStart + 55;
  // RENDERER_RECOVERY_AT is still kStart, as giving up does not move it. The tick at 55 is
  // therefore too early and the one at 60 resets the stage.
  Run(kStart + 55, kStart + 60);
  EXPECT_EQ(RENDERER_RECOVERY_STAGE.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(MarkerPath()));
  EXPECT_EQ(Events().back(), "recovery_completed");
}

TEST_F(Watchdog, AnAnsweredProbeVouchesFor300Seconds) {
  Run(kStart, kStart + 20);
  ASSERT_EQ(probes_, 1);
  RENDERER_HEARTBEAT_AT = kStart + 25;  // the answer, then silence
  // The heartbeat is stale from 45 on, but it came 5 s after the probe. At 315 the probe is 295 s
  // old and still vouches.
  Run(kStart + 25, kStart + 315);
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(reloads_, 0);
  Run(kStart + 320, kStart + 320);  // 300 s after the probe: a new one
  EXPECT_EQ(probes_, 2);
}

TEST_F(Watchdog, ALateAnswerCountsAsAFailedProbe) {
  Run(kStart, kStart + 20);
  RENDERER_HEARTBEAT_AT = kStart + 31;  // 11 s after the probe, and stale by the next tick
  // One tick is enough: the heartbeat is 24 s old, so not fresh, and 11 s after the probe is one
  // more than an answer may take.
  Run(kStart + 55, kStart + 55);
  EXPECT_EQ(reloads_, 1);
}

TEST_F(Watchdog, HealthySixtySecondsAfterAStepReturnsToStageZero) {
  Run(kStart, kStart + 30);
  ASSERT_EQ(RENDERER_RECOVERY_STAGE.load(), 1);
  // The reload at 30 starts the 60 s, so a fresh heartbeat at 85 still leaves stage 1 and the tick
  // at 90 is the first to clear it.
  for (std::uint64_t t = kStart + 35; t <= kStart + 90; t += 5) {
    RENDERER_HEARTBEAT_AT = t;
    renderer_watchdog_tick(page_, t);
    EXPECT_EQ(RENDERER_RECOVERY_STAGE.load(), t < kStart + 90 ? 1 : 0) << t - kStart;
  }
}

// The reload comes at 30 and the refused restart at 60. The marker was written before the restart
// was tried, so its absence shows that it was taken back.
TEST_F(Watchdog, AHelperThatCannotStartEndsRecovery) {
  restart_ok_ = false;
  Run(kStart, kStart + 60);
  EXPECT_EQ(RENDERER_RECOVERY_STAGE.load(), 3);
  EXPECT_FALSE(std::filesystem::exists(MarkerPath()));
  EXPECT_EQ(Events().back(), "relaunch_helper_spawn_failed");
}

// A session bus of the test's own (dbus-daemon), and a second connection to
// it that holds the application's name the way an old shell does.
class SessionName : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core::LookPath("dbus-daemon").empty()) ZA_SKIP_MISSING() << "dbus-daemon is not installed";
    const std::string address = "unix:path=" + (dir_ / "bus");
    core::SpawnSpec spec;
    spec.path = core::LookPath("dbus-daemon");
    // With --nofork the spawned pid is the daemon itself, which TearDown needs in order to kill
    // and reap it.
    spec.argv = {"dbus-daemon", "--session", "--nofork", "--address=" + address};
    auto pid = core::SpawnProcess(spec);
    ASSERT_TRUE(pid.has_value()) << pid.error().Message();
    daemon_ = *pid;
    // The socket file appears before the bus listens on it: ready once a
    // connection is taken.
    ASSERT_TRUE(zanthera::testsupport::WaitFor([&] {
      GDBusConnection* c =
          g_dbus_connection_new_for_address_sync(address.c_str(),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
      if (!c) return false;
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
      return true;
    }));
    address_ = address;
  }
  void TearDown() override {
    if (holder_) g_object_unref(holder_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  // Takes `name` on a connection of its own; false when the bus refused.
  bool Hold(const std::string& name) {
    // A private connection, not the shared one from g_bus_get_sync, so the name belongs to a
    // different client than the one that asks.
    holder_ =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!holder_) return false;
    GVariant* r = g_dbus_connection_call_sync(
        holder_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Stays 0 when the call fails, which then reads as not being the owner.
    guint32 reply = 0;
    if (r) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    return reply == 1;  // the primary owner
  }
  // The bus releases a client's names when its connection closes. The object itself stays until
  // TearDown drops the reference.
  void LetGo() { g_dbus_connection_close_sync(holder_, nullptr, nullptr); }

  zanthera::testsupport::TempDir dir_;
  std::string address_;
  pid_t daemon_ = 0;
  GDBusConnection* holder_ = nullptr;
};

TEST_F(SessionName, TheHelperWaitsUntilTheOldShellLetsGo) {
  const std::string name = "com.zanthera.desktop";
  {
    // Without a session bus nobody can own the name.
    zanthera::testsupport::ScopedProcessEnv none({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")}});
    EXPECT_TRUE(wait_for_session_name_released(name, std::chrono::milliseconds(100)));
  }
  zanthera::testsupport::ScopedProcessEnv env({{"DBUS_SESSION_BUS_ADDRESS", address_}});
  // A limit of 0 still asks the bus once, which is enough for a free name.
  EXPECT_TRUE(wait_for_session_name_released(name, std::chrono::milliseconds(0)));  // nobody has it
  ASSERT_TRUE(Hold(name));
  auto started = std::chrono::steady_clock::now();
  // The holder keeps the name throughout, so the wait has to use up its whole limit before it
  // reports false.
  EXPECT_FALSE(wait_for_session_name_released(name, std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // The old shell ends a moment later: the wait ends with it, long before its limit.
  std::thread old_shell([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LetGo();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_session_name_released(name, kShellNameReleaseLimit));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // Joined before the test ends, since the thread uses holder_, which TearDown releases.
  old_shell.join();
}

}  // namespace
}  // namespace zanthera::desktop
