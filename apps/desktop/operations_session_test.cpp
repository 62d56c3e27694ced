// The desktop operations that need a display: the main window restored from
// a window handoff, and a real terminal emulator opening the Worker terminal.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/handoff.h"
#include "apps/desktop/session_items.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/testing/sidecar_dir_test.h"
#include "apps/desktop/testing/webview_harness.h"
#include "apps/desktop/windows.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
namespace t = zanthera::desktop::testing;

class RestoredWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::InitDisplay()) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    auto cfg = LoadDesktopConfig();
    ASSERT_TRUE(cfg);
    config_ = *cfg;
    windows_ = std::make_unique<WindowSet>(config_, webkit_web_context_get_default(), WindowSet::Hooks{});
    Shell().config = &config_;
    Shell().windows = windows_.get();
    Shell().emit = [this](std::string_view event, const Json&) { events_.emplace_back(event); };
    MAIN_PRESENTED_ONCE = false;
  }
  void TearDown() override { Shell() = ShellContext{}; }
  bool At(int x, int y) {
    return t::RunLoopUntil(
        [&] {
          GtkWindow* w = windows_->Find("main");
          GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
          if (!gw) return false;
          GdkRectangle r;
          gdk_window_get_frame_extents(gw, &r);
          return r.x == x && r.y == y;
        },
        3s);
  }
  DesktopUpdateWindowHandoff Handoff(bool visible, bool minimized, bool focused, std::optional<PixelPoint> at) {
    return {config_.version, 0, visible, minimized, focused, at, std::nullopt};
  }
  DesktopConfig config_;
  std::unique_ptr<WindowSet> windows_;
  std::vector<std::string> events_;
};

TEST_F(RestoredWindow, HiddenWithATrayStaysInTheTray) {
  restore_post_update_main_window(Handoff(false, false, false, PixelPoint{10, 10}), true);
  EXPECT_EQ(windows_->Find("main"), nullptr);
  EXPECT_TRUE(events_.empty());
}

TEST_F(RestoredWindow, HiddenWithoutATrayIsShown) {
  restore_post_update_main_window(Handoff(false, false, false, std::nullopt), false);
  GtkWindow* w = windows_->Find("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_EQ(events_, std::vector<std::string>{"shell-presented"});
}

TEST_F(RestoredWindow, MinimisedIsShownWhereItWasWithoutThePage) {
  restore_post_update_main_window(Handoff(true, true, true, PixelPoint{100, 200}), true);
  GtkWindow* w = windows_->Find("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_TRUE(At(100, 200));
  EXPECT_TRUE(MAIN_PRESENTED_ONCE);
  EXPECT_TRUE(events_.empty());
}

TEST_F(RestoredWindow, FocusedIsPlacedFittedAndTellsThePage) {
  // Beyond the right edge: fitted back inside the monitor's margin.
  restore_post_update_main_window(Handoff(true, false, true, PixelPoint{1900, 300}), true);
  ASSERT_NE(windows_->Find("main"), nullptr);
  EXPECT_TRUE(At(1920 - 362 - 8, 300));
  EXPECT_EQ(events_, std::vector<std::string>{"shell-presented"});
}

TEST(RealTerminal, XtermRunsTheWorkerTerminal) {
  if (!t::InitDisplay()) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
  testsupport::SidecarDir dir;
  const std::string record = dir / "ran";
  dir.Sidecar("printf '%s ' \"$@\" > '" + record + "'");
  std::filesystem::create_directories(dir / "pbin");
  std::filesystem::create_symlink("/usr/bin/xterm", dir / "pbin/xterm");
  // Only xterm is found as a terminal; xterm itself finds its own helpers.
  zanthera::testsupport::ScopedProcessEnv path{{"PATH", dir / "pbin"}};
  zanthera::testsupport::ScopedEnv env{{"APPDIR", std::nullopt}, {"PATH", (dir / "pbin") + ":/usr/bin:/bin"}};
  PLAIN_TERMINAL = true;
  ASSERT_TRUE(open_worker_terminal());
  PLAIN_TERMINAL = false;
  std::string ran;
  for (int i = 0; i < 400 && ran.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    ran = zanthera::testsupport::ReadAll(record);
  }
  EXPECT_EQ(ran, "ssh terminal --plain ");
}

}  // namespace
}  // namespace zanthera::desktop
