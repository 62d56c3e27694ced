// The tray icon on the test's own session bus, as a tray host sees it:
// registered with a StatusNotifierWatcher (testing/sni_watcher.py, which
// records registrations) and read and clicked with gdbus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/main_window.h"
#include "apps/desktop/preferences.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/testing/webview_harness.h"
#include "apps/desktop/traffic_sampler.h"
#include "apps/desktop/tray.h"
#include "apps/desktop/windows.h"
#include "core/context.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
namespace t = zanthera::desktop::testing;

// A missing file reads as an empty string, which lets Registrations be polled before the watcher
// has written anything.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the icon inside the test process, while events_ and exits_ record what the tray asks of the
// shell instead of carrying it out. g_tray outlives a single test, so SetUp brings the menu and
// picture back to state 0, and tests compare revisions with an earlier reading and not with fixed
// numbers.
class TrayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::InitDisplay()) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ZA_SKIP_MISSING() << "needs a session bus";
    char tmpl[] = "/tmp/za-tray.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "state") << "true\n";
    auto cfg = LoadDesktopConfig();
    ASSERT_TRUE(cfg);
    config_ = *cfg;
    windows_ = std::make_unique<WindowSet>(config_, webkit_web_context_get_default(), WindowSet::Hooks{});
    ShellContext& shell = Shell();
    shell.config = &config_;
    shell.windows = windows_.get();
    shell.emit = [this](std::string_view event, const Json&) { events_.emplace_back(event); };
    shell.request_exit = [this](int code) { exits_.push_back(code); };
    // Rebuilds without comparing states, because a language switch leaves TRAY_STATE unchanged and
    // request_tray_state_refresh would then skip it. TRAY_STATE_APPLIED is set afterwards so a
    // later refresh for the same state does nothing.
    apply_native_language.Swap([] {
      PostToMainLoop([] {
        apply_tray_menu();
        apply_tray_state(TRAY_STATE.load());
        TRAY_STATE_APPLIED = TRAY_STATE.load();
      });
    });
    StartWatcher();
    ASSERT_TRUE(create_tray_icon("0.2.193"));
    apply_tray_menu();
    apply_tray_state(0);
    // Owning the name and finding the watcher both arrive as callbacks, so the loop has to run
    // before there is a registration to read.
    ASSERT_TRUE(t::RunLoopUntil([&] { return !Registrations().empty(); })) << "the icon never registered";
    name_ = Registrations()[0].substr(0, Registrations()[0].find(' '));
  }
  // The globals outlive the fixture. Shell() holds pointers to config_ and windows_ and lambdas
  // that capture this, so it has to be emptied before the fixture is destroyed, and the state and
  // language go back to their starting values for the next test.
  void TearDown() override {
    StopWatcher();
    apply_native_language.Swap([] {});
    Shell() = ShellContext{};
    std::filesystem::remove_all(dir_);
    NATIVE_LOCALE = false;
    TRAY_STATE = 0;
    TRAY_STATE_APPLIED = 0;
  }
  void StartWatcher() {
    // Without this, a restart would find the marker of the previous watcher and go on too early.
    // The registered file is left alone, so its lines can add up over restarts.
    std::filesystem::remove(dir_ / "ready");
    core::SpawnSpec spec;
    spec.path = "/usr/bin/python3";
    spec.argv = {"python3", ZA_SNI_WATCHER, (dir_ / "state").string(), (dir_ / "ready").string(),
                 (dir_ / "registered").string()};
    auto pid = core::SpawnProcess(spec);
    ASSERT_TRUE(pid) << pid.error().Message();
    watcher_ = *pid;
    ASSERT_TRUE(t::RunLoopUntil([&] { return std::filesystem::exists(dir_ / "ready"); }));
  }
  // Waits for the process to end, so that its bus name is free before another watcher starts.
  // Setting -1 makes a second call, as from TearDown after a test has stopped it, do nothing.
  void StopWatcher() {
    if (watcher_ <= 0) return;
    kill(watcher_, SIGTERM);
    waitpid(watcher_, nullptr, 0);
    watcher_ = -1;
  }
  std::vector<std::string> Registrations() {
    std::vector<std::string> out;
    std::istringstream in(ReadText(dir_ / "registered"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // gdbus against the icon, while this thread keeps serving the bus.
  std::string Gdbus(const std::string& path, const std::string& method, std::vector<std::string> args) {
    core::Command cmd;
    cmd.argv = {"gdbus", "call", "--session", "--dest", name_, "--object-path", path, "--method", method};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    std::atomic<bool> done{false};
    std::string out;
    // The command blocks until the icon answers, and the icon answers from the loop of the test's
    // own thread, so running it there directly would stall both. out is read only after the join.
    std::thread th([&] {
      auto r = core::RunCombinedOutput(core::Background(), cmd);
      if (r) {
        out = *r;
      } else {
        const auto* f = r.error().Find<core::ProcessFailure>();
        out = "failed: " + r.error().Message() + ": " + (f ? f->output : "");
      }
      done = true;
    });
    t::RunLoopUntil([&] { return done.load(); });
    th.join();
    // Let what the call posted run.
    t::RunLoopUntil([] { return false; }, 50ms);
    return out;
  }
  // The -- keeps gdbus from taking the depth -1 for an option. Parent 0 with an empty name list
  // asks for the whole menu.
  std::string Layout() { return Gdbus("/MenuBar", "com.canonical.dbusmenu.GetLayout", {"--", "0", "-1", "[]"}); }
  std::string Property(const std::string& name) {
    return Gdbus("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", name});
  }
  // Event gets an empty reply even when the entry is disabled, so this shows only that the call
  // was answered; each test checks the effect on its own.
  void Click(int id) {
    std::string out = Gdbus("/MenuBar", "com.canonical.dbusmenu.Event", {std::to_string(id), "clicked", "<0>", "0"});
    EXPECT_EQ(out, "()\n");
  }
  void Apply(std::uint8_t state, bool zh) {
    TRAY_STATE = state;
    NATIVE_LOCALE = zh;
    apply_tray_menu();
    apply_tray_state(state);
    TRAY_STATE_APPLIED = state;
  }
  // The opaque pixels' colour of the icon, as "R,G,B".
  std::string IconColour() {
    std::string text = Property("IconPixmap");
    if (text.find("(44, 44, ") == std::string::npos) return "no 44x44 icon: " + text.substr(0, 200);
    std::regex byte("0x([0-9a-f]{2})");
    std::vector<int> bytes;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), byte); it != std::sregex_iterator(); ++it)
      bytes.push_back(std::stoi((*it)[1].str(), nullptr, 16));
    // 44 * 44 pixels of 4 bytes make 7744. The 0x prefix in the pattern keeps the decimal sizes
    // out of the count.
    if (bytes.size() != 44u * 44u * 4u) return "bytes: " + std::to_string(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      // Bytes come as alpha, red, green, blue, so ff 88 88 88 gives 136,136,136. Partly
      // transparent pixels are passed over.
      if (bytes[i] == 0xff)
        return std::to_string(bytes[i + 1]) + "," + std::to_string(bytes[i + 2]) + "," + std::to_string(bytes[i + 3]);
    }
    return "no opaque pixel";
  }

  std::filesystem::path dir_;
  DesktopConfig config_;
  std::unique_ptr<WindowSet> windows_;
  pid_t watcher_ = -1;
  std::string name_;
  std::vector<std::string> events_;
  std::vector<int> exits_;
};

// The icon is not created again: the watch started in NameAcquired sees the new watcher take the
// name and sends the second registration.
TEST_F(TrayBus, RegistersUnderItsOwnNameAgainWithEveryWatcher) {
  EXPECT_EQ(name_, "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  StopWatcher();
  StartWatcher();
  EXPECT_TRUE(t::RunLoopUntil([&] { return Registrations().size() == 2; })) << ReadText(dir_ / "registered");
  EXPECT_EQ(Registrations()[1].substr(0, name_.size()), name_);
}

TEST_F(TrayBus, EachStateInBothLanguages) {
  struct Case {
    std::uint8_t state;
    bool zh;
    const char* colour;
    const char* tooltip;
    std::vector<std::string> items;  // "id label enabled", in order
  } cases[] = {
      {0,
       false,
       "136,136,136",
       "Zanthera — not connected",
       {"1 Not connected false", "4 Open Zanthera true", "5 Connect true", "8 Version 0.2.193 false",
        "9 Quit Zanthera true"}},
      {1,
       false,
       "108,203,95",
       "Zanthera — connected",
       {"1 Connected false", "4 Open Zanthera true", "6 Disconnect true", "9 Disconnect & Quit true"}},
      {2, false, "96,205,255", "Zanthera — connecting…", {"1 Connecting… false", "6 Disconnect true"}},
      {3, false, "230,162,60", "Zanthera — Wi-Fi sign-in required", {"1 Wi-Fi sign-in required false"}},
      {4, false, "96,205,255", "Zanthera — reconnecting…", {"1 Reconnecting… false"}},
      {5,
       false,
       "96,205,255",
       "Zanthera — disconnecting…",
       {"1 Disconnecting… false", "6 Disconnect false", "9 Disconnect & Quit false"}},
      {0,
       true,
       "136,136,136",
       "Zanthera — 未连接",
       {"1 未连接 false", "4 打开 Zanthera true", "5 连接 true", "8 版本 0.2.193 false", "9 退出 Zanthera true"}},
      {1, true, "108,203,95", "Zanthera — 已连接", {"1 已连接 false", "6 断开连接 true", "9 断开并退出 true"}},
      {2, true, "96,205,255", "Zanthera — 正在连接…", {"1 正在连接… false"}},
      {3, true, "230,162,60", "Zanthera — 需要登录 Wi-Fi", {"1 需要登录 Wi-Fi false"}},
      {4, true, "96,205,255", "Zanthera — 正在恢复连接…", {"1 正在恢复连接… false"}},
      {5, true, "96,205,255", "Zanthera — 正在断开连接…", {"1 正在断开连接… false", "6 断开连接 false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + (c.zh ? " zh" : " en"));
    Apply(c.state, c.zh);
    const std::string layout = Layout();
    std::size_t at = 0;
    // Splits "1 Not connected false" at the first and last space into id 1, label "Not connected"
    // and enabled false, so a label may itself hold spaces.
    for (const std::string& item : c.items) {
      std::istringstream parts(item);
      std::string id;
      parts >> id;
      std::string rest;
      std::getline(parts, rest);
      const std::string enabled = rest.substr(rest.rfind(' ') + 1);
      const std::string label = rest.substr(1, rest.rfind(' ') - 1);
      const std::string want = "(" + id + ", {'label': <'" + label + "'>, 'enabled': <" + enabled + ">";
      // Searching on from the last match proves the order of the entries while letting unlisted
      // rows stand between them. The pattern relies on ItemProperties adding the label before
      // enabled.
      const std::size_t found = layout.find(want, at);
      ASSERT_NE(found, std::string::npos) << want << "\n" << layout;
      at = found;
    }
    EXPECT_NE(layout.find("{'type': <'separator'>"), std::string::npos);
    EXPECT_NE(layout.find("'↓ —    ↑ —'"), std::string::npos) << layout;
    EXPECT_EQ(Property("ToolTip"), std::string("(<('', @a(iiay) [], '") + c.tooltip + "', '')>,)\n");
    EXPECT_EQ(IconColour(), c.colour);
  }
}

TEST_F(TrayBus, TheSameStateTwiceRebuildsOnce) {
  const std::uint32_t before = tray_layout_revision();
  // Both requests are queued before the loop runs. The first moves TRAY_STATE_APPLIED from 0 to 1
  // and rebuilds, the second finds 1 and returns, so the revision rises by one and not two.
  TRAY_STATE = tray_state_from_text("connected");
  request_tray_state_refresh();
  request_tray_state_refresh();
  t::RunLoopUntil([] { return false; }, 100ms);
  EXPECT_EQ(tray_layout_revision(), before + 1);
  const std::string layout = Layout();
  EXPECT_EQ(layout.rfind("(uint32 " + std::to_string(before + 1) + ",", 0), 0u) << layout;
  EXPECT_EQ(Property("ToolTip"), "(<('', @a(iiay) [], 'Zanthera — connected', '')>,)\n");
}

TEST_F(TrayBus, QuitDependsOnTheState) {
  // Disconnecting: the entry is disabled and a click does nothing.
  Apply(5, false);
  // MenuClicked drops this click, as id 9 is disabled in state 5.
  Click(9);
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(PENDING_TRAY_DISCONNECT_AT.load(), 0u);
  // Connected: a disconnect with quit, and the window comes up.
  Apply(1, false);
  Click(9);
  EXPECT_TRUE(exits_.empty());
  EXPECT_NE(PENDING_TRAY_DISCONNECT_AT.load(), 0u);
  EXPECT_TRUE(PENDING_TRAY_DISCONNECT_QUIT.load());
  EXPECT_TRUE(windows_->Visible("main"));
  EXPECT_EQ(events_, (std::vector<std::string>{"shell-presented", "disconnect-requested"}));
  TrayDisconnectRequest taken = take_tray_disconnect_request();
  EXPECT_TRUE(taken.pending && taken.quit);
  // Not connected: the program ends with 0.
  Apply(0, false);
  // Id 9 is the quit entry in each state, but in state 0 it leads to request_exit, which the
  // fixture only records.
  Click(9);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(TrayBus, ConnectAndActivatePresentTheWindow) {
  EXPECT_EQ(Gdbus("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"}), "()\n");
  EXPECT_TRUE(windows_->Visible("main"));
  EXPECT_EQ(events_, std::vector<std::string>{"shell-presented"});
  Click(5);
  EXPECT_EQ(events_.back(), "connect-requested");
  // The click is well inside the 90 seconds. The first take clears the stamp, so the second finds
  // nothing.
  EXPECT_TRUE(take_tray_connect_request());
  EXPECT_FALSE(take_tray_connect_request());
}

TEST_F(TrayBus, TheSpeedRowKeepsUpdatingAfterALanguageSwitch) {
  apply_tray_speed_text("↓ 1.5 KB/s    ↑ 0 B/s");
  EXPECT_NE(Layout().find("(2, {'label': <'↓ 1.5 KB/s    ↑ 0 B/s'>"), std::string::npos);
  // Relies on the hook that SetUp swapped in, which posts a rebuild; the loop then has to run
  // before the new labels are there.
  ASSERT_TRUE(set_language_preference("zh-CN", "en"));
  t::RunLoopUntil([] { return false; }, 100ms);
  std::string layout = Layout();
  EXPECT_NE(layout.find("'打开 Zanthera'"), std::string::npos) << layout;
  // The rebuild replaced the whole item list, so this update has to reach the speed row in the new
  // one and leave the Chinese labels in place.
  apply_tray_speed_text("↓ 2 B/s    ↑ 1 B/s");
  layout = Layout();
  EXPECT_NE(layout.find("(2, {'label': <'↓ 2 B/s    ↑ 1 B/s'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'打开 Zanthera'"), std::string::npos);
}

}  // namespace
}  // namespace zanthera::desktop
