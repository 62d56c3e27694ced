// The menu in a real terminal: a tmux server of the test's own (socket in a
// temporary directory) runs the demo menu in a pane, and the test types into
// it with send-keys.
//
//   test --send-keys--> tmux server --pty--> sh -c 'stty -a >before; demo; stty -a >after'
//        <--capture-pane / #{cursor_flag}--
//
// Every case checks that the pane's terminal mode after the menu equals the
// mode before it, and that the cursor is visible again.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/format.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/tmux.h"
#include "testing/support/wait.h"

namespace zanthera::clientmenu {
namespace {

using namespace std::chrono_literals;

class TmuxMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxServer::Available())
      ZA_SKIP_MISSING() << "tmux is not installed (scripts/packages.d/cli.txt)";
  }

  // Starts `pipeline` (a shell command) in a new session's pane.
  void Start(const std::string& session, const std::string& pipeline) {
    std::string script = "stty -a >" + dir_ / (session + ".before") + "; " + pipeline + "; stty -a >" +
                         dir_ / (session + ".after") + "; echo menu-ended; exec sleep 60";
    auto r = tmux_.Start(session, script);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  std::string Demo(const std::string& session, int rows) {
    return std::string(CLIENTMENU_DEMO) + " " + dir_ / (session + ".result") + " " + std::to_string(rows);
  }

  std::string Pane(const std::string& session) { return tmux_.Pane(session); }
  std::string CursorFlag(const std::string& session) { return tmux_.CursorFlag(session); }

  // True when the row's line in the pane starts in reverse video (tmux
  // re-encodes attributes, e.g. "\033[0;7m", so only the 7 is looked for).
  bool Reversed(const std::string& session, const std::string& row) {
    std::string pane = tmux_.Pane(session, /*escapes=*/true);
    size_t at = pane.find(row);
    if (at == std::string::npos) return false;
    size_t line = pane.rfind('\n', at);
    size_t from = line == std::string::npos ? 0 : line + 1;
    std::string prefix = pane.substr(from, at - from);
    return prefix.find(";7m") != std::string::npos || prefix.find("[7m") != std::string::npos;
  }

  bool PaneShows(const std::string& session, const std::string& text) { return tmux_.PaneShows(session, text); }

  void Keys(const std::string& session, const std::vector<std::string>& keys) {
    auto r = tmux_.Keys(session, keys);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Waits for the menu to end; returns its result line.
  std::string Finish(const std::string& session) {
    EXPECT_TRUE(PaneShows(session, "menu-ended")) << Pane(session);
    std::string before = testsupport::ReadAll(dir_ / (session + ".before"));
    std::string after = testsupport::ReadAll(dir_ / (session + ".after"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before) << "the terminal mode was not restored";
    EXPECT_NE(before.find(" icanon"), std::string::npos) << before;
    EXPECT_NE(before.find(" echo"), std::string::npos) << before;
    EXPECT_EQ(CursorFlag(session), "1") << "the cursor was left hidden";
    std::string result = testsupport::ReadAll(dir_ / (session + ".result"));
    return result.substr(0, result.find('\n'));
  }

  testsupport::TempDir dir_;
  testsupport::TmuxServer tmux_{dir_ / "tmux.sock"};
};

TEST_F(TmuxMenu, KeysAndEveryWayOut) {
  struct Case {
    const char* name;
    int rows;
    std::vector<std::string> keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"enter runs the first row", 3, {"Enter"}, "0 true"},
      {"arrow down twice", 4, {"Down", "Down", "Enter"}, "2 true"},
      {"up on the first row wraps to the last", 4, {"Up", "Enter"}, "3 true"},
      {"down on the last row wraps to the first", 3, {"Down", "Down", "Down", "Enter"}, "0 true"},
      {"j and k", 5, {"j", "j", "j", "k", "Enter"}, "2 true"},
      {"a digit jumps at once", 5, {"3"}, "2 true"},
      {"a letter jumps at once", 12, {"b"}, "10 true"},
      {"a key without a row is ignored", 3, {"9", "Down", "Enter"}, "1 true"},
      {"an unknown escape sequence is ignored", 3, {"Right", "Escape", "x", "Enter"}, "0 true"},
      {"q quits", 3, {"Down", "q"}, "-1 false"},
      {"ctrl-c quits", 3, {"C-c"}, "-1 false"},
      {"ctrl-d ends the input", 3, {"C-d"}, "-1 false"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "m" + std::to_string(n++);
    Start(session, Demo(session, c.rows));
    ASSERT_TRUE(PaneShows(session, "q to quit")) << Pane(session);
    EXPECT_EQ(CursorFlag(session), "0") << "the cursor shows while the menu is up";
    Keys(session, c.keys);
    EXPECT_EQ(Finish(session), c.want + " interactive=1");
  }
}

TEST_F(TmuxMenu, DrawsRowsMarkersAndJumpHint) {
  Start("draw", Demo("draw", 12));
  ASSERT_TRUE(PaneShows("draw", "q to quit"));
  std::string pane = Pane("draw");
  EXPECT_NE(pane.find("Demo menu\npick one\n\n  1. item 1\n  2. item 2 ›\n  3. item 3\n"), std::string::npos) << pane;
  EXPECT_NE(pane.find("  c. item 12\n"), std::string::npos) << pane;
  EXPECT_NE(pane.find("↑↓ or j/k to move · enter to run · 1-9 or a-c to jump · q to quit"), std::string::npos) << pane;
  // The selected row, and only it, is in reverse video.
  EXPECT_TRUE(Reversed("draw", "  1. item 1\n"));
  EXPECT_FALSE(Reversed("draw", "  2. item 2 ›"));
  Keys("draw", {"Down"});
  EXPECT_TRUE(testsupport::WaitFor([&] { return Reversed("draw", "  2. item 2 ›"); }));
  EXPECT_FALSE(Reversed("draw", "  1. item 1\n"));
  Keys("draw", {"q"});
  EXPECT_EQ(Finish("draw"), "-1 false interactive=1");
}

// A menu ended by a signal from outside gives the terminal back first.
TEST_F(TmuxMenu, TerminatingSignalRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::string session = "s" + std::to_string(sig);
    const std::string pid_file = dir_ / (session + ".pid");
    Start(session, "sh -c 'echo $$ >" + pid_file + "; exec " + Demo(session, 3) + "'");
    ASSERT_TRUE(PaneShows(session, "q to quit")) << Pane(session);
    EXPECT_EQ(CursorFlag(session), "0");
    auto pid = core::ParseDecimal<int>(core::TrimSpace(testsupport::ReadAll(pid_file)));
    ASSERT_TRUE(pid && *pid > 1);
    ASSERT_EQ(::kill(*pid, sig), 0);
    EXPECT_TRUE(PaneShows(session, "menu-ended")) << Pane(session);
    std::string before = testsupport::ReadAll(dir_ / (session + ".before"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(testsupport::ReadAll(dir_ / (session + ".after")), before) << "the terminal mode was not restored";
    EXPECT_EQ(CursorFlag(session), "1") << "the cursor was left hidden";
    EXPECT_EQ(testsupport::ReadAll(dir_ / (session + ".result")), "") << "the menu went on after the signal";
  }
}

TEST_F(TmuxMenu, InputThatIsNoTerminalGetsTheNumberedMenu) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a number", "x\\n2\\n", "1 true"},
      {"end of input", "", "-1 false"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "p" + std::to_string(n++);
    Start(session, "printf '" + c.input + "' | " + Demo(session, 3));
    EXPECT_EQ(Finish(session), c.want + " interactive=0");
    std::string pane = Pane(session);
    EXPECT_NE(pane.find("  1. item 1\n  2. item 2\n  3. item 3\n"), std::string::npos) << pane;
    EXPECT_NE(pane.find("choose a number (or q to quit): "), std::string::npos) << pane;
  }
}

}  // namespace
}  // namespace zanthera::clientmenu
