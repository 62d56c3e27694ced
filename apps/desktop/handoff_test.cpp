/*
 * Checks the handoff records at their edges: which texts and times are accepted, the exact text
 * and permissions written, and when files disappear. The window-record tests use explicit paths
 * and a fixed clock, so the age limits can be hit to the second; one forks real processes to race
 * for the same file. The fixture-based tests go through the path lookup instead, so their fixture
 * points the configuration directory into a temporary one and captures the log.
 */
#include "apps/desktop/handoff.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "apps/desktop/testing/shell_log_capture_test.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop {
namespace {

namespace fs = std::filesystem;
using zanthera::testsupport::ReadAll;
using zanthera::testsupport::WriteAll;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr const char* kVersion = "0.2.193";

// Supplies the valid schema and version and leaves the rest as raw JSON text, so a case can omit a
// member or give it a type the struct could not hold.
std::string Window(const std::string& members) {
  return R"({"schema":"zanthera.desktop-update-window/v1","target_version":"0.2.193",)" + members + "}";
}

TEST(WindowHandoff, Validity) {
  const std::string flags = R"("visible":true,"minimized":false,"focused":true)";
  // The time cases sit on both sides of each limit: 1700000000 - 1800 = 1699998200 passes and one
  // second less fails; 1700000060 passes and one second more fails.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"now", Window(R"("created_unix":1700000000,)" + flags), true},
      {"1800 s old", Window(R"("created_unix":1699998200,)" + flags), true},
      {"1801 s old", Window(R"("created_unix":1699998199,)" + flags), false},
      {"60 s ahead", Window(R"("created_unix":1700000060,)" + flags), true},
      {"61 s ahead", Window(R"("created_unix":1700000061,)" + flags), false},
      {"both positions", Window(R"("created_unix":1700000000,)" + flags + R"(,"x":-5,"y":40)"), true},
      {"both null", Window(R"("created_unix":1700000000,)" + flags + R"(,"x":null,"y":null)"), true},
      {"only x", Window(R"("created_unix":1700000000,)" + flags + R"(,"x":10,"y":null)"), false},
      {"only y", Window(R"("created_unix":1700000000,)" + flags + R"(,"y":10)"), false},
      {"x beyond 32 bits", Window(R"("created_unix":1700000000,)" + flags + R"(,"x":4294967296,"y":1)"), false},
      {"unknown key", Window(R"("created_unix":1700000000,"extra":[1],)" + flags), true},
      {"origin recovery", Window(R"("created_unix":1700000000,)" + flags + R"(,"origin":"recovery")"), true},
      {"origin a number", Window(R"("created_unix":1700000000,)" + flags + R"(,"origin":1)"), false},
      {"focused missing", Window(R"("created_unix":1700000000,"visible":true,"minimized":false)"), false},
      {"visible a string", Window(R"("created_unix":1700000000,"visible":"yes","minimized":false,"focused":false)"),
       false},
      {"negative time", Window(R"("created_unix":-1,)" + flags), false},
      {"another version",
       R"({"schema":"zanthera.desktop-update-window/v1","target_version":"0.2.192","created_unix":1700000000,)" +
           flags + "}",
       false},
      {"another schema",
       R"({"schema":"zanthera.desktop-update-handoff/v1","target_version":"0.2.193","created_unix":1700000000,)" +
           flags + "}",
       false},
      {"not json", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding and currency are checked together, as the consumer does, so the case with another
    // version decodes well and fails only in handoff_current.
    auto h = decode_window_handoff(c.text);
    EXPECT_EQ(h && handoff_current(h->target_version, h->created_unix, kVersion, kNow), c.valid);
  }
  // At now 10 the lower limit becomes 0; an unsigned 10 - 1800 would wrap and refuse the creation
  // time 0.
  EXPECT_TRUE(handoff_current(kVersion, 0, kVersion, 10));  // a clock near 1970 saturates
}

TEST(WindowHandoff, WrittenCompactAndPrivate) {
  zanthera::testsupport::TempDir dir;
  const std::string path = dir / "config/com.zanthera.desktop/desktop-update-window.json";
  // The parent directories do not exist yet, so this also covers their creation; the negative x
  // must survive as a number.
  ASSERT_TRUE(
      write_desktop_update_window_handoff(path, {kVersion, kNow, true, false, true, PixelPoint{-3, 7}, "recovery"}));
  EXPECT_EQ(ReadAll(path),
            R"({"schema":"zanthera.desktop-update-window/v1","target_version":"0.2.193","created_unix":1700000000,)"
            R"("visible":true,"minimized":false,"focused":true,"x":-3,"y":7,"origin":"recovery"})");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Overwrites the same path. With no position both coordinates appear as null, while an absent
  // origin has no member at all.
  ASSERT_TRUE(
      write_desktop_update_window_handoff(path, {kVersion, kNow, false, true, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(ReadAll(path),
            R"({"schema":"zanthera.desktop-update-window/v1","target_version":"0.2.193","created_unix":1700000000,)"
            R"("visible":false,"minimized":true,"focused":false,"x":null,"y":null})");
  const std::string tunnel = dir / "desktop-update-handoff.json";
  ASSERT_TRUE(write_desktop_update_handoff(tunnel, kVersion, kNow));
  EXPECT_EQ(ReadAll(tunnel),
            R"({"schema":"zanthera.desktop-update-handoff/v1","target_version":"0.2.193","created_unix":1700000000})");
  EXPECT_EQ(fs::status(tunnel).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A bare file name has an empty parent path, so the write is refused before anything is created.
  auto no_parent = write_desktop_update_handoff("desktop-update-handoff.json", kVersion, kNow);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().Message(), "the update handoff has no parent directory");
}

TEST(WindowHandoff, TwoProcessesRacingConsumeItOnce) {
  zanthera::testsupport::TempDir dir;
  const std::string path = dir / "desktop-update-window.json";
  // Repeated because in a single round the children may happen to run one after the other without
  // overlapping.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(
        write_desktop_update_window_handoff(path, {kVersion, kNow, true, false, false, std::nullopt, std::nullopt}));
    // The pipe is a starting gate: each child blocks reading one byte until the parent, having
    // forked both, writes two.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      // The child reports through its exit status, 0 for consumed, and leaves by _exit so that
      // neither the temporary directory's destructor nor the test program's normal shutdown runs
      // in it.
      if (child == 0) {
        char go;
        (void)::read(pipe_fds[0], &go, 1);
        ::_exit(consume_desktop_update_window_handoff(path, kVersion, kNow) ? 0 : 1);
      }
    }
    ::close(pipe_fds[0]);
    ASSERT_EQ(::write(pipe_fds[1], "gg", 2), 2);
    ::close(pipe_fds[1]);
    int consumed = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child killed by a signal adds nothing, so a crash cannot pass for a successful read.
      consumed += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(consumed, 1) << "round " << round;
    EXPECT_TRUE(fs::is_empty(dir.Path()));
  }
}

TEST(WindowHandoff, ARejectedFileIsGoneToo) {
  zanthera::testsupport::TempDir dir;
  const std::string path = dir / "desktop-update-window.json";
  // An x without a y makes decoding fail after the file has been claimed, so the emptiness check
  // below shows that removal does not depend on validity.
  WriteAll(path, Window(R"("created_unix":1700000000,"visible":true,"minimized":false,"focused":false,"x":1)"));
  EXPECT_FALSE(consume_desktop_update_window_handoff(path, kVersion, kNow));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  EXPECT_FALSE(consume_desktop_update_window_handoff(path, kVersion, kNow));  // no file
}

TEST(WindowHandoff, ConsumedLogLine) {
  // Minimized outranks visible, and a missing origin reads as update.
  EXPECT_EQ(window_handoff_consumed_text({kVersion, kNow, true, true, false, std::nullopt, std::nullopt}),
            "post-update window intent=minimized focused=false target=0.2.193 origin=update");
  EXPECT_EQ(window_handoff_consumed_text({kVersion, kNow, false, false, true, std::nullopt, "recovery"}),
            "post-update window intent=hidden focused=true target=0.2.193 origin=recovery");
}

class TunnelHandoff : public ::testing::Test {
 protected:
  std::string Path() { return dir_ / "config/com.zanthera.desktop/desktop-update-handoff.json"; }
  // Declared before env_ because members are initialised in declaration order and env_ takes its
  // path from this one.
  zanthera::testsupport::TempDir dir_;
  zanthera::testsupport::ScopedProcessEnv env_{{"XDG_CONFIG_HOME", dir_ / "config"}};
  testsupport::ShellLogCapture log_;
};

TEST_F(TunnelHandoff, ReadWhileValidDeletedOtherwise) {
  // Confirms that the redirected environment took effect before the test writes or deletes at the
  // looked-up path.
  ASSERT_EQ(desktop_update_handoff_path().value_or(""), Path());
  EXPECT_FALSE(desktop_update_handoff(kVersion, kNow).recovering);  // none
  ASSERT_TRUE(write_desktop_update_handoff(Path(), kVersion, kNow - 10));
  // Two reads in a row show that a valid record is not consumed by reading.
  for (int i = 0; i < 2; ++i) {
    DesktopUpdateHandoffStatus s = desktop_update_handoff(kVersion, kNow);
    EXPECT_TRUE(s.recovering);
    EXPECT_EQ(s.target_version, kVersion);
  }
  EXPECT_EQ(log_.Messages("update_handoff_active").size(), 2u);
  // The record is still recent enough; the version alone differs, and that is enough to delete it.
  DesktopUpdateHandoffStatus other = desktop_update_handoff("0.2.194", kNow);
  EXPECT_FALSE(other.recovering);
  EXPECT_EQ(other.target_version, "");
  EXPECT_FALSE(fs::exists(Path()));
  WriteAll(Path(), "{broken");
  EXPECT_FALSE(desktop_update_handoff(kVersion, kNow).recovering);
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(TunnelHandoff, Outcomes) {
  ASSERT_TRUE(write_desktop_update_handoff(Path(), kVersion, kNow));
  // Outcomes are case-sensitive and checked before the unlink, so the file survives the refusal.
  auto capital = desktop_update_handoff_complete("Restored");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().Message(), "invalid desktop update handoff outcome");
  EXPECT_TRUE(fs::exists(Path()));
  EXPECT_TRUE(desktop_update_handoff_complete("restored"));
  EXPECT_FALSE(fs::exists(Path()));
  // No file is left from here on, yet each accepted outcome still succeeds and is logged.
  EXPECT_TRUE(desktop_update_handoff_complete("restored"));
  EXPECT_TRUE(desktop_update_handoff_complete("signed-out"));
  EXPECT_TRUE(desktop_update_handoff_complete("expired"));
  // Four entries for five calls, since the refused one logs nothing.
  EXPECT_EQ(
      log_.Messages("update_handoff_completed"),
      (std::vector<std::string>{
          "desktop update handoff completed outcome=restored", "desktop update handoff completed outcome=restored",
          "desktop update handoff completed outcome=signed-out", "desktop update handoff completed outcome=expired"}));
}

}  // namespace
}  // namespace zanthera::desktop
