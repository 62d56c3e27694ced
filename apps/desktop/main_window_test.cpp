// The main window's requests in this process, on the test's own display
// (no window manager: positions are what the program asks for).
#include "apps/desktop/main_window.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/desktop/handoff.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/testing/webview_harness.h"
#include "apps/desktop/windows.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
namespace t = zanthera::desktop::testing;

// Gives each test a real WindowSet built from the loaded configuration and installs it in the
// global Shell(), where the functions under test look for it. Emitted events are recorded by name,
// without their payload.
class MainWindow : public ::testing::Test {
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
    // This flag is global and outlives a test, so it is reset to let the first present of each
    // test centre the window.
    MAIN_PRESENTED_ONCE = false;
  }
  // Runs before the members are destroyed, so Shell() does not keep pointers to a dead config_ and
  // windows_.
  void TearDown() override { Shell() = ShellContext{}; }
  // The window's outer top-left corner once the server has it there.
  bool At(int x, int y) {
    // Polls for up to three seconds because a move takes effect when the display server has
    // processed it, not when gtk_window_move returns.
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
  // A window handoff of this version.
  DesktopUpdateWindowHandoff Handoff(bool visible, bool minimized, bool focused, std::optional<PixelPoint> at) {
    return {config_.version, 0, visible, minimized, focused, at, std::nullopt};
  }
  DesktopConfig config_;
  // Declared after config_, from which it is built, and therefore destroyed before it.
  std::unique_ptr<WindowSet> windows_;
  std::vector<std::string> events_;
};

TEST_F(MainWindow, WithoutAWindowTheCaptureIsTheDefault) {
  MainWindowState s = capture_main_window_state();
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_FALSE(s.focused);
  EXPECT_FALSE(s.position);
  set_login_frame(true);  // no window: nothing happens
  EXPECT_EQ(windows_->Find("main"), nullptr);
}

TEST_F(MainWindow, OnlyTheFirstPresentCentres) {
  present_main_window();
  // On the 1920 by 1080 test display this is (779, 230), well inside the margins, so the clamp
  // after centring changes nothing.
  ASSERT_TRUE(At((1920 - 362) / 2, (1080 - 620) / 2));
  EXPECT_EQ(events_, std::vector<std::string>{"shell-presented"});
  MainWindowState s = capture_main_window_state();
  EXPECT_TRUE(s.visible);
  ASSERT_TRUE(s.position);
  EXPECT_EQ(s.position->x, (1920 - 362) / 2);
  // (100, 100) also lies inside the margins, so any later jump could only come from centring
  // again.
  gtk_window_move(windows_->Find("main"), 100, 100);
  ASSERT_TRUE(At(100, 100));
  present_main_window();
  // The condition is never true, so the loop runs for the full 300 ms. A wrong move gets time to
  // arrive; without the wait, At could succeed at once on the old position.
  t::RunLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(At(100, 100));
  show_main_window_without_focus();
  t::RunLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(At(100, 100));
  // Two calls to present and one show without focus, each of which emits once.
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(MainWindow, TheSignInFrameIsCentredEveryTime) {
  present_main_window();
  ASSERT_TRUE(At((1920 - 362) / 2, (1080 - 620) / 2));
  set_login_frame(true);
  ASSERT_TRUE(At((1920 - 320) / 2, (1080 - 440) / 2));
  // (50, 60) needs no clamping, so the return to (800, 320) below proves that the window was
  // centred again.
  gtk_window_move(windows_->Find("main"), 50, 60);
  ASSERT_TRUE(At(50, 60));
  // Already 320 by 440: centred all the same.
  set_login_frame(true);
  EXPECT_TRUE(At((1920 - 320) / 2, (1080 - 440) / 2));
  int w = 0, h = 0;
  EXPECT_TRUE(t::RunLoopUntil(
      [&] {
        gtk_window_get_size(windows_->Find("main"), &w, &h);
        return w == 320 && h == 440;
      },
      3s))
      << w << "x" << h;
  EXPECT_FALSE(gtk_window_get_resizable(windows_->Find("main")));
  // Leaving the sign-in frame restores the configured size; the position is not checked here.
  set_login_frame(false);
  EXPECT_TRUE(t::RunLoopUntil(
      [&] {
        gtk_window_get_size(windows_->Find("main"), &w, &h);
        return w == 362 && h == 620;
      },
      3s));
}

TEST_F(MainWindow, ShownWithoutFocusTakesFocusAgainLater) {
  show_main_window_without_focus();
  GtkWindow* w = windows_->Find("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  // Holds however slow the test is: the work that gives the focus back is posted, and nothing has
  // iterated the loop since the window was shown.
  EXPECT_FALSE(gtk_window_get_accept_focus(w));
  EXPECT_TRUE(t::RunLoopUntil([&] { return gtk_window_get_accept_focus(w); }, 1s));
}

TEST_F(MainWindow, RestoredHiddenWithATrayStaysInTheTray) {
  restore_post_update_main_window(Handoff(false, false, false, PixelPoint{10, 10}), true);
  // With a tray available, a hidden window is not even created; the saved position goes unused.
  EXPECT_EQ(windows_->Find("main"), nullptr);
  EXPECT_TRUE(events_.empty());
}

TEST_F(MainWindow, RestoredHiddenWithoutATrayIsShown) {
  // The same hidden state, but now without a tray: the window is shown, since there would be no
  // icon to open it from.
  restore_post_update_main_window(Handoff(false, false, false, std::nullopt), false);
  GtkWindow* w = windows_->Find("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_EQ(events_, std::vector<std::string>{"shell-presented"});
}

TEST_F(MainWindow, RestoredMinimisedIsShownWhereItWasWithoutThePage) {
  restore_post_update_main_window(Handoff(true, true, true, PixelPoint{100, 200}), true);
  GtkWindow* w = windows_->Find("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_TRUE(At(100, 200));
  // With the flag set, a later present will not centre the window and lose its restored place.
  EXPECT_TRUE(MAIN_PRESENTED_ONCE);
  EXPECT_TRUE(events_.empty());
}

TEST_F(MainWindow, RestoredFocusedIsPlacedFittedAndTellsThePage) {
  // Beyond the right edge: fitted back inside the monitor's margin.
  restore_post_update_main_window(Handoff(true, false, true, PixelPoint{1900, 300}), true);
  ASSERT_NE(windows_->Find("main"), nullptr);
  EXPECT_TRUE(At(1920 - 362 - 8, 300));
  EXPECT_EQ(events_, std::vector<std::string>{"shell-presented"});
}

}  // namespace
}  // namespace zanthera::desktop
