/*
 * Checks the tray's Disconnect request and the preference snapshot by writing the process-wide
 * flags and reading the answers back. The fixture points the shell log at a fresh directory, so
 * that dropped requests can be counted in the log text, and clears both request flags afterwards.
 * The request tests replace TrayRequestClock, so their results do not depend on the time of day.
 */
#include "apps/desktop/shell_state.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/shell_log.h"

namespace zanthera::desktop {
namespace {

class TrayDisconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/za-tray-req.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* data = std::getenv("XDG_DATA_HOME");
    saved_data_ = data ? data : "";
    // Set before the log starts, so that the log opened below belongs to this test's directory.
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    detail::reset_shell_log_for_test();
    init_shell_log("0.2.193", "test");
    log_ = *shell_log_path();
  }
  void TearDown() override {
    detail::reset_shell_log_for_test();
    setenv("XDG_DATA_HOME", saved_data_.c_str(), 1);
    std::filesystem::remove_all(root_);
    PENDING_TRAY_DISCONNECT_AT = 0;
    PENDING_TRAY_DISCONNECT_QUIT = false;
  }
  int ExpiredLines() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    int n = 0;
    // The log text is searched with an underscore where the caller passes a dot. Stepping p past
    // each hit keeps the loop from finding it again.
    for (std::size_t p = 0; (p = text.find("disconnect_request_expired", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  std::filesystem::path root_;
  std::string saved_data_;
  std::string log_;
};

TEST_F(TrayDisconnect, IsPendingForNinetySecondsAndTakenOnce) {
  constexpr std::uint64_t kNow = 1800000000;
  core::ScopedOverride clock(TrayRequestClock, [] { return kNow; });
  struct Case {
    std::uint64_t stamp;
    bool quit;
    bool pending, answered_quit;
    int expired_lines;
  } cases[] = {
      {0, false, false, false, 0},                                           // nothing asked: silent
      {0, true, false, false, 0},                                            // a quit flag alone is no request
      {kNow, false, true, false, 0},      {kNow - 90, true, true, true, 0},  // 90 s old still counts
      {kNow - 91, true, false, false, 1},                                    // 91 s is stale
      {kNow + 1, false, false, false, 1},                                    // from the future
  };
  for (const Case& c : cases) {
    // Labels a failure with the stamp's offset from kNow, -91 for the stale case; the signed casts
    // allow a negative offset.
    SCOPED_TRACE(c.stamp == 0 ? 0 : static_cast<long long>(c.stamp) - static_cast<long long>(kNow));
    // The log grows across the cases, so each compares a difference rather than a total.
    int before = ExpiredLines();
    PENDING_TRAY_DISCONNECT_AT = c.stamp;
    PENDING_TRAY_DISCONNECT_QUIT = c.quit;
    TrayDisconnectRequest first = take_tray_disconnect_request();
    EXPECT_EQ(first.pending, c.pending);
    EXPECT_EQ(first.quit, c.answered_quit);
    // The first take has zeroed the stamp, so this one answers nothing and logs nothing, even for
    // the stale cases.
    TrayDisconnectRequest second = take_tray_disconnect_request();
    EXPECT_FALSE(second.pending);
    EXPECT_FALSE(second.quit);
    EXPECT_EQ(ExpiredLines() - before, c.expired_lines);
  }
}

TEST_F(TrayDisconnect, AClockBeforeTheEpochMakesTheRequestStale) {
  core::ScopedOverride clock(TrayRequestClock, [] { return std::uint64_t{0}; });
  PENDING_TRAY_DISCONNECT_AT = 5;
  EXPECT_FALSE(take_tray_disconnect_request().pending);
  EXPECT_EQ(ExpiredLines(), 1);
}

TEST(ShellPreferences, ReportTheFlags) {
  TRAY_AVAILABLE = true;
  PLAIN_TERMINAL = false;
  SHOW_IN_DOCK = true;
  ShellPreferencesStatus s = get_shell_preferences();
  EXPECT_TRUE(s.tray_available);
  EXPECT_FALSE(s.plain_terminal);
  EXPECT_TRUE(s.show_in_dock);
  // The earlier snapshot s is a copy; a change of the flag shows up in a new call.
  TRAY_AVAILABLE = false;  // the host went away
  EXPECT_FALSE(get_shell_preferences().tray_available);
}

}  // namespace
}  // namespace zanthera::desktop
