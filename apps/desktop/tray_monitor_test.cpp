/*
 * Tests the monitor loop, the time-bounded runner and the early failures of the real bus probe.
 * The loop tests feed TrayMonitor a scripted lambda in place of D-Bus, wait until a probe count or
 * TRAY_AVAILABLE shows progress, then call Stop and compare the log file and the fallback counter.
 * Stop comes before those reads because it joins the monitor thread, after which neither can
 * change. The fixture sets process-wide state, namely an environment variable, the shell log and
 * the two tray flags, so these tests cannot share a process in parallel.
 */
#include "apps/desktop/tray_monitor.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;

// The monitor's loop against a scripted probe, with short periods.
class TrayMonitorLoop : public ::testing::Test {
 protected:
  // The log goes under a fresh directory, so Events sees this test's lines alone. TRAY_AVAILABLE
  // starts true, which makes a first failing probe count as a loss.
  void SetUp() override {
    char tmpl[] = "/tmp/za-monitor.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* data = std::getenv("XDG_DATA_HOME");
    saved_data_ = data ? data : "";
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    detail::reset_shell_log_for_test();
    init_shell_log("0.2.193", "test");
    TRAY_BUILT = true;
    TRAY_AVAILABLE = true;
  }
  void TearDown() override {
    detail::reset_shell_log_for_test();
    setenv("XDG_DATA_HOME", saved_data_.c_str(), 1);
    std::filesystem::remove_all(root_);
    TRAY_BUILT = false;
    TRAY_AVAILABLE = false;
  }

  // The log's lines after the start line, as "event message".
  std::vector<std::string> Events() {
    std::ifstream in(*shell_log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto e = line.find("\"event\":\"");
      auto m = line.find("\",\"message\":\"");
      // The offsets are the lengths of the two markers, 9 and 13, and the final 2 drops the
      // closing quote and brace. For a line ending in "event":"a","message":"b"} this gives "a"
      // and "b", which requires message to be the last member.
      std::string event = line.substr(e + 9, m - e - 9);
      if (event == "shell_start") continue;
      out.push_back(event + " " + line.substr(m + 13, line.size() - m - 13 - 2));
    }
    return out;
  }

  TrayMonitor::Options Options(std::function<std::optional<std::string>()> probe) {
    TrayMonitor::Options o;
    o.probe = std::move(probe);
    o.window_fallback = [this] { ++fallbacks_; };
    o.probe_limit = 100ms;
    o.period = 10ms;
    o.after_timeout = 200ms;
    return o;
  }

  // Returns false at the limit, so a monitor that makes no progress fails the assertion instead of
  // hanging the run.
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::filesystem::path root_;
  std::string saved_data_;
  // Atomic because the monitor thread increments it while the test thread may read it.
  std::atomic<int> fallbacks_{0};
};

TEST_F(TrayMonitorLoop, AHostThatStaysIsNeverLogged) {
  std::atomic<int> probes{0};
  TrayMonitor m(Options([&]() -> std::optional<std::string> {
    ++probes;
    return std::nullopt;
  }));
  m.Start();
  // Probes run one after another, so a fifth one starting means that four answers have been fully
  // handled.
  ASSERT_TRUE(WaitUntil([&] { return probes >= 5; }));
  m.Stop();
  EXPECT_TRUE(TRAY_AVAILABLE);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(fallbacks_, 0);
}

TEST_F(TrayMonitorLoop, LossShowsTheWindowOnceAndTheReturnIsLoggedOnce) {
  std::atomic<int> probes{0};
  // absent for probes 1-5, back for 6-10, absent again after.
  TrayMonitor m(Options([&]() -> std::optional<std::string> {
    int n = ++probes;
    // Probe 1 flips the flag to false, probe 6 back to true and probe 11 to false again, which
    // gives three log lines and two fallbacks. Waiting for probe 14 ensures that the answer of
    // probe 11 has been acted on.
    if (n <= 5 || n > 10) return std::string("StatusNotifierWatcher has no registered host");
    return std::nullopt;
  }));
  m.Start();
  ASSERT_TRUE(WaitUntil([&] { return probes >= 14; }));
  m.Stop();
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "window_tray_unavailable status notifier entry is unreachable: StatusNotifierWatcher has no "
                          "registered host",
                          "window_tray_available status notifier host is reachable",
                          "window_tray_unavailable status notifier entry is unreachable: StatusNotifierWatcher has no "
                          "registered host",
                      }));
  EXPECT_EQ(fallbacks_, 2);
  EXPECT_FALSE(TRAY_AVAILABLE);
}

// A probe that hangs is abandoned; the next one waits for it to return and
// for the pause after a time-out, so only one ever hangs.
TEST_F(TrayMonitorLoop, ATimeOutPausesProbingUntilTheHungProbeReturns) {
  std::atomic<int> probes{0}, running{0}, peak{0};
  std::atomic<bool> release{false};
  TrayMonitor m(Options([&]() -> std::optional<std::string> {
    int n = ++probes;
    int now = ++running;
    // Probes that overlapped would push running to 2, and peak would keep that value after they
    // ended.
    peak = std::max(peak.load(), now);
    if (n == 1) {
      while (!release) std::this_thread::sleep_for(5ms);
    }
    --running;
    return std::nullopt;
  }));
  auto started = std::chrono::steady_clock::now();
  m.Start();
  ASSERT_TRUE(WaitUntil([&] { return !TRAY_AVAILABLE.load(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  // This is longer than the 200 ms after_timeout, so a pause wrongly counted from the time-out
  // itself would already have let a second probe start.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(probes, 1);  // still hanging: nothing new
  auto released = std::chrono::steady_clock::now();
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return TRAY_AVAILABLE.load(); }));
  // The 200 ms pause begins after the release; 190 leaves a little room in the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - released, 190ms);
  m.Stop();
  EXPECT_EQ(peak, 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "window_tray_unavailable status notifier entry is unreachable: StatusNotifierWatcher probe "
                          "timed out",
                          "window_tray_available status notifier host is reachable",
                      }));
  EXPECT_EQ(fallbacks_, 1);
}

// A probe's answer comes back as soon as it is given; one that hangs past
// the limit is abandoned (it cannot have answered: it waits for the test to
// let it go) and finishes on its own later.
TEST(BoundedProbe, AnswersInTimeOrTimesOut) {
  // The limit of a minute keeps a slow machine from turning this case into a time-out.
  auto quick = run_bounded_probe([] { return std::optional<std::string>("no"); }, 60000ms);
  EXPECT_EQ(quick.error, "no");
  EXPECT_EQ(quick.abandoned, nullptr);
  auto gate = std::make_shared<std::promise<void>>();
  auto started = std::chrono::steady_clock::now();
  auto slow = run_bounded_probe(
      [let_go = gate->get_future().share()] {
        let_go.wait();
        return std::optional<std::string>();
      },
      100ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.error, "StatusNotifierWatcher probe timed out");
  ASSERT_NE(slow.abandoned, nullptr);
  EXPECT_GE(took, 100ms);
  gate->set_value();
  // The probe may have finished already, in which case the predicate holds at once and no
  // notification is needed.
  std::unique_lock lock(slow.abandoned->mu);
  EXPECT_TRUE(slow.abandoned->cv.wait_for(lock, 30s, [&] { return slow.abandoned->done; }));
}

TEST(StatusNotifierProbe, AMissingOrEmptyBusAddress) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because changing the variable can invalidate the pointer that getenv returned.
  std::string saved = addr ? addr : "";
  for (bool empty : {false, true}) {
    if (empty) {
      setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_EQ(linux_status_notifier_reachable(), "DBUS_SESSION_BUS_ADDRESS is missing");
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/za-bus", 1);
  auto r = linux_status_notifier_reachable();
  ASSERT_TRUE(r);
  // rfind with position 0 matches only at the start, so the rest of the text, which comes from
  // GLib, stays unchecked.
  EXPECT_EQ(r->rfind("session bus connection failed: ", 0), 0u) << *r;
  if (addr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace zanthera::desktop
