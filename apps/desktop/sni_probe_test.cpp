// The tray-host probe against a StatusNotifierWatcher on the test's own
// session bus (testing/sni_watcher.py, told what to answer by a file).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/tray_monitor.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;

class WatcherProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ZA_SKIP_MISSING() << "needs a session bus";
    char tmpl[] = "/tmp/za-sni.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetMode("true");
  }
  void TearDown() override {
    StopWatcher();
    std::filesystem::remove_all(dir_);
  }
  void SetMode(const std::string& mode) { std::ofstream(dir_ / "state") << mode << "\n"; }
  void StartWatcher() {
    core::SpawnSpec spec;
    spec.path = "/usr/bin/python3";
    spec.argv = {"python3", ZA_SNI_WATCHER, (dir_ / "state").string(), (dir_ / "ready").string()};
    auto pid = core::SpawnProcess(spec);
    ASSERT_TRUE(pid) << pid.error().Message();
    pid_ = *pid;
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "ready"); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(dir_ / "ready")) << "the watcher did not start (python3-dbus, python3-gi)";
  }
  void StopWatcher() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST_F(WatcherProbe, AnswersOfTheWatcher) {
  auto none = linux_status_notifier_reachable();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rfind("StatusNotifierWatcher probe failed: ", 0), 0u) << *none;
  StartWatcher();
  struct Case {
    const char* mode;
    std::optional<std::string> want_prefix;
  } cases[] = {
      {"true", std::nullopt},
      {"false", "StatusNotifierWatcher has no registered host"},
      {"string", "StatusNotifierWatcher probe failed: reply is of type s, not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    EXPECT_EQ(linux_status_notifier_reachable(), c.want_prefix);
  }
}

TEST_F(WatcherProbe, AWatcherThatNeverAnswersTimesOutAtHalfASecond) {
  StartWatcher();
  SetMode("never");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(linux_status_notifier_reachable_bounded(), "StatusNotifierWatcher probe timed out");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 500ms);
  // Far below the bus's own 25 s default, and loose enough for a loaded
  // machine: the bound is what is checked, not the speed.
  EXPECT_LT(took, 10s);
  // The call's own limit, when it ends first (a loaded machine may wake the
  // bound's wait late), says the same.
  EXPECT_EQ(linux_status_notifier_reachable(), "StatusNotifierWatcher probe timed out");
}

}  // namespace
}  // namespace zanthera::desktop
