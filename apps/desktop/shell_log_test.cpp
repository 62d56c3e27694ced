/*
 * Checks the log through its real file: most cases call the public functions and read back the
 * JSON lines, while retention is also driven directly with a fixed clock value. The fixture gives
 * each of its tests a temporary home and a freshly started log, so one start line is already there
 * when the body runs. The log's state belongs to the process, so it is reset between tests, and
 * the environment is put back afterwards. Tests that end the process do so in a forked child and
 * judge it by its exit signal and by what it left in the file.
 */
#include "apps/desktop/shell_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/process.h"

namespace zanthera::desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Parsing throws on a line that is not whole JSON, so a torn or mixed line fails the test. The
// ordered type keeps the keys as written, which the key-order test relies on.
std::vector<nlohmann::ordered_json> Entries(const fs::path& p) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(FileText(p));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

// A private home for each test, with the log started there.
class ShellLog : public ::testing::Test {
 protected:
  // The variables are saved before they are changed. The reset must come before init_shell_log,
  // which returns at once if an earlier test left a path set.
  void SetUp() override {
    char tmpl[] = "/tmp/za-shell-log.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* var : {"HOME", "XDG_DATA_HOME", "USERPROFILE"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // Its value would otherwise be replaced in messages too, making results depend on the machine.
    unsetenv("USERPROFILE");
    detail::reset_shell_log_for_test();
    init_shell_log("0.2.193", "2.50.6");
    log_ = root_ / "data/com.zanthera.desktop/logs/zanthera-shell.log";
  }
  void TearDown() override {
    // Forgets the path before the directory goes, so that a later test does not log into it.
    detail::reset_shell_log_for_test();
    for (const auto& [var, v] : saved_) {
      // A variable that was unset is unset again rather than left empty.
      if (v) {
        setenv(var.c_str(), v->c_str(), 1);
      } else {
        unsetenv(var.c_str());
      }
    }
    fs::remove_all(root_);
  }

  // The start line guarantees at least one entry; back() on an empty vector would be undefined.
  nlohmann::ordered_json Last() { return Entries(log_).back(); }

  fs::path root_;
  fs::path log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ShellLog, StartsWithTheStartLineInKeyOrder) {
  ASSERT_EQ(shell_log_path(), log_.string());
  auto entries = Entries(log_);
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts_unix_ms", "level", "component", "event", "message"}));
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["component"], "desktop-shell");
  // The call passes "shell.start"; the dot becomes an underscore on the way to the file.
  EXPECT_EQ(entries[0]["event"], "shell_start");
  EXPECT_EQ(entries[0]["message"], "shell start version=0.2.193 platform=linux/x86_64 webview=2.50.6");
  // The bound holds for milliseconds; a stamp in seconds would be about a thousand times smaller.
  EXPECT_GT(entries[0]["ts_unix_ms"].get<std::uint64_t>(), 1700000000000ull);
  // Compact: no blank outside the message.
  std::string text = FileText(log_);
  EXPECT_EQ(text.rfind("{\"ts_unix_ms\":", 0), 0u);
  EXPECT_NE(text.find("\"level\":\"info\",\"component\":\"desktop-shell\""), std::string::npos);
  struct stat sb;
  ASSERT_EQ(stat(log_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// Covers where separators fall. In "caf\xc3\xa9.x" three dropped bytes in a row make one
// underscore, and 63 letters with ".b" lose both the separator and the 'b' to the 64 limit.
TEST(ShellLogNames, EventNamesAreNormalised) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"shell.start", "shell_start"},
      {"", "unknown_event"},
      {"a..b", "a_b"},
      {"__x", "__x"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {"Renderer First-Status!", "renderer_first_status"},
      {"...", "unknown_event"},
      {".a", "a"},
      {"a_.b", "a_b"},
      {"caf\xc3\xa9.x", "caf_x"},
      {std::string(63, 'a') + ".b", std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(stable_shell_event(c.in), c.want) << c.in;
}

// HOME is fixed so that the replacement is known. U+0085 and U+3000 count as blanks and disappear
// into the single spaces, while "@bob" and "a@b" stay because no dot follows the '@'.
TEST(ShellLogNames, MessagesAreSanitised) {
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "/home/alice", 1);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc\tdef\nghi", "abc def ghi"},
      {"open /home/alice/x now", "open <user-home>/x now"},
      {"see HTTPS://Example.com/a and http://x", "see [redacted-url] and [redacted-url]"},
      {"mail bob@example.com", "mail [redacted-email]"},
      {"handle @bob and a@b", "handle @bob and a@b"},
      {"x.y@host", "x.y@host"},
      {"  many   blanks\xc2\x85here\xe3\x80\x80too ", "many blanks here too"},
      {"bell\x07"
       "c1\xc2\x9f"
       "end",
       "bell c1 end"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_shell_message(c.in), c.want) << c.in;
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += static_cast<char>('a' + i % 26);
  // The text is one long word without blanks, so the cut alone changes it.
  EXPECT_EQ(sanitize_shell_message(long_text), long_text.substr(0, 768));
  std::string wide;
  for (int i = 0; i < 800; ++i) wide += "\xc3\xa9";  // characters, not bytes
  // 800 characters of two bytes are cut to 768, which leaves 1536 bytes.
  EXPECT_EQ(sanitize_shell_message(wide).size(), 768u * 2);
  setenv("HOME", saved.c_str(), 1);
}

// The pairs sit on both sides of the limits: 160 and 161 bytes for activity, and 300 bytes against
// the 256 allowed for an error. "Password=" shows that markers are matched in lower case.
TEST_F(ShellLog, RendererRecordsAreBoundedAndRedacted) {
  struct Case {
    std::function<void()> call;
    std::string level, event, message;
  } cases[] = {
      {[] { record_renderer_error("error", "boom at x"); }, "error", "renderer_error", "boom at x"},
      {[] { record_renderer_error("unhandled_rejection", "Password=hunter2"); }, "error",
       "renderer_unhandled_rejection", "renderer exception details redacted"},
      {[] { record_renderer_error("error", std::string(300, 'x')); }, "error", "renderer_error",
       "renderer exception details redacted"},
      {[] { record_renderer_error("warning", "x"); }, "warn", "renderer_error_rejected", "unknown renderer error kind"},
      {[] { record_client_activity(std::string(160, 'a')); }, "info", "renderer_activity", std::string(160, 'a')},
      {[] { record_client_activity(std::string(161, 'a')); }, "warn", "renderer_activity_rejected",
       "invalid renderer event"},
      {[] { record_client_activity("user @home"); }, "warn", "renderer_activity_rejected", "invalid renderer event"},
      {[] { record_client_activity(""); }, "warn", "renderer_activity_rejected", "invalid renderer event"},
      {[] { record_renderer_milestone("first_status_rendered", 90000); }, "info", "renderer_first_status_rendered",
       "elapsed_ms=60000"},
      {[] { record_renderer_milestone("bootstrap_painted", 12); }, "info", "renderer_bootstrap_painted",
       "elapsed_ms=12"},
      {[] { record_renderer_milestone("done", 1); }, "warn", "renderer_milestone_rejected",
       "unknown renderer milestone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.message.substr(0, 20));
    // Each call appends one line, accepted or not, so the last entry belongs to this case.
    c.call();
    auto e = Last();
    EXPECT_EQ(e["level"], c.level);
    EXPECT_EQ(e["event"], c.event);
    EXPECT_EQ(e["message"], c.message);
  }
}

TEST_F(ShellLog, AcceptedRendererRecordsRefreshTheHeartbeat) {
  RENDERER_HEARTBEAT_AT.store(0);
  // The '@' gets the entry rejected, so the zero stored above must survive.
  record_client_activity("user @home");
  EXPECT_EQ(RENDERER_HEARTBEAT_AT.load(), 0u);
  record_client_activity("opened settings");
  // The five seconds allow for the clock moving on between the record and this check.
  EXPECT_GE(RENDERER_HEARTBEAT_AT.load(), unix_millis() / 1000 - 5);
}

TEST_F(ShellLog, RotatesAtExactlyTheLimit) {
  const fs::path old = log_.string() + ".old";
  WriteText(old, "previous\n");
  // 1048575 letters and the line feed make 1048576 bytes, the first size that rotates.
  WriteText(log_, std::string(kShellLogLimit - 1, 'x') + "\n");  // exactly the limit
  shell_event("info", "after.limit", "one");
  auto entries = Entries(log_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["event"], "after_limit");
  // The full file has replaced the earlier "previous" text, as one old file is kept.
  EXPECT_EQ(fs::file_size(old), kShellLogLimit);
  // One byte short of the limit: no rotation, the line is appended.
  WriteText(log_, std::string(kShellLogLimit - 2, 'x') + "\n");
  shell_event("info", "below.limit", "two");
  // At 1048575 bytes the size test fails, so the new line takes the file past the limit.
  EXPECT_GT(fs::file_size(log_), kShellLogLimit);
  // Still the file from the first rotation, which shows that no second one took place.
  EXPECT_EQ(fs::file_size(old), kShellLogLimit);
}

TEST_F(ShellLog, AWiderModeIsSetBackTo0600) {
  ASSERT_EQ(chmod(log_.c_str(), 0644), 0);
  shell_event("info", "x", "y");
  struct stat sb;
  ASSERT_EQ(stat(log_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// Built with the logger's own formatter, so the expected text matches a real line byte for byte.
std::string JsonLine(std::uint64_t ts_ms, const std::string& msg) {
  return detail::shell_log_line(ts_ms, "info", "e", msg) + "\n";
}

TEST(ShellLogRetention, DropsWhatIsOlderThanSevenDays) {
  char tmpl[] = "/tmp/za-retain.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path f = dir / "zanthera-shell.log";
  // A fixed time keeps the cases independent of the machine's clock.
  const std::uint64_t now = 1800000000000ull;
  const std::uint64_t cutoff = now - kShellLogRetentionMs;
  // The two sides of the limit: a stamp equal to the cutoff is kept, one millisecond less is
  // dropped.
  const std::uint64_t old_ms = cutoff - 1, fresh_ms = cutoff;
  // The cutoff is 1799395200000 ms. The old seconds stamp is 1799395198, which times 1000 lies
  // below it and is dropped; the new one is 1799395201 and stays. `old_mtime` matters for
  // unstamped lines at the top, which have no stamped line before them.
  struct Case {
    std::string name, text, want;
    bool old_mtime;
  } cases[] = {
      {"json lines by their stamp", JsonLine(old_ms, "a") + JsonLine(fresh_ms, "b"), JsonLine(fresh_ms, "b"), false},
      {"untimed line follows an old line", JsonLine(old_ms, "a") + "untimed\n" + JsonLine(fresh_ms, "b"),
       JsonLine(fresh_ms, "b"), false},
      {"untimed line follows a fresh line", JsonLine(fresh_ms, "a") + "untimed\n",
       JsonLine(fresh_ms, "a") + "untimed\n", false},
      {"untimed top line of a fresh file", "untimed\n" + JsonLine(old_ms, "a"), "untimed\n", false},
      {"untimed top line of an old file", "untimed\n" + JsonLine(fresh_ms, "a"), JsonLine(fresh_ms, "a"), true},
      {"ten-digit seconds",
       std::to_string(old_ms / 1000 - 1) + " old\n" + std::to_string(fresh_ms / 1000 + 1) + " new\n",
       std::to_string(fresh_ms / 1000 + 1) + " new\n", false},
      {"plus sign", "+" + std::to_string(old_ms / 1000 - 1) + " old\n", "", false},
      {"eleven digits are no stamp", JsonLine(old_ms, "a") + "17999999999 x\n", "", false},
      {"eleven digits after a fresh line", JsonLine(fresh_ms, "a") + "10000000000 x\n",
       JsonLine(fresh_ms, "a") + "10000000000 x\n", false},
      {"last line without a line feed", JsonLine(old_ms, "a") + "tail", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(f, c.text);
    if (c.old_mtime) {
      // The first element, the access time, is left alone. The modification time becomes
      // 1799395189 s, eleven seconds before the cutoff.
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(old_ms / 1000 - 10), 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    } else {
      // Set explicitly, since the write above leaves the machine's time, which may lie before the
      // fixed cutoff.
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now / 1000), 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    }
    ASSERT_TRUE(detail::retain_shell_log_file(f.string(), cutoff));
    EXPECT_EQ(FileText(f), c.want);
  }
  // A file that is not UTF-8 is left as it is.
  const std::string binary = JsonLine(old_ms, "a") + "\xff\xfe\n";
  WriteText(f, binary);
  EXPECT_FALSE(detail::retain_shell_log_file(f.string(), cutoff));
  EXPECT_EQ(FileText(f), binary);
  fs::remove_all(dir);
}

TEST_F(ShellLog, RetentionRunsOnTheFirstEventAgainstTheFilesAge) {
  // A file last written 8 days ago, its lines without stamps.
  detail::reset_shell_log_for_test();
  // Replaces the start line that SetUp wrote. Without a stamp, the line can be judged by the
  // file's time alone.
  WriteText(log_, "stale line\n");
  ASSERT_TRUE(core::RunCombinedOutput(core::Background(), {.argv = {"touch", "-d", "8 days ago", log_.string()}}));
  const fs::path old = log_.string() + ".old";
  WriteText(old, "stale too\n");
  ASSERT_TRUE(core::RunCombinedOutput(core::Background(), {.argv = {"touch", "-d", "8 days ago", old.string()}}));
  init_shell_log("0.2.193", "2.50.6");
  auto entries = Entries(log_);
  // The stale line is gone because retention ran before the start line was appended; the other
  // order would have renewed the file's time and kept it.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["event"], "shell_start");
  // The rotated file is trimmed in the same pass; it is emptied, not deleted.
  EXPECT_EQ(FileText(old), "");
}

TEST_F(ShellLog, ConcurrentEventsNeverMix) {
  // 8000 lines of at most 112 bytes make under 900000 bytes, so the log does not rotate and one
  // file holds them all.
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        shell_event("info", "load.test", "t" + std::to_string(t) + " i" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  for (const auto& e : Entries(log_)) {
    // Skips the start line from SetUp.
    if (e["event"] != "load_test") continue;
    ++lines;
    std::string m = e["message"];
    // For "t3 i17" the blank is at 2, so the thread is "3", and the number starts two places after
    // " i" was found, giving "17".
    int t = std::stoi(m.substr(1, m.find(' ') - 1));
    int i = std::stoi(m.substr(m.find(" i") + 2));
    EXPECT_EQ(i, next[t]) << m;  // each thread's lines whole and in its order
    next[t] = i + 1;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST_F(ShellLog, AFailureInsideTheLoggerDropsLaterEventsButNeverTheCaller) {
  {
    // Throws while the lock is held. The override ends with the block, so the event after it would
    // be written if the log were not poisoned.
    core::ScopedOverride fail(detail::ShellLogInsideLock, [] { throw std::runtime_error("disk on fire"); });
    shell_event("info", "x", "y");
  }
  shell_event("info", "after", "dropped");
  // The start line alone: neither the failing event nor the later one reached the file.
  EXPECT_EQ(Entries(log_).size(), 1u);
  EXPECT_EQ(shell_log_path(), std::nullopt);
}

TEST_F(ShellLog, TerminateInsideTheLoggerEndsWithoutDeadlock) {
  // The hook ends its process, so it runs in a child, which inherits the started log and the
  // installed hook.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    core::ScopedOverride die(detail::ShellLogInsideLock, [] { std::terminate(); });
    shell_event("info", "x", "y");
    // Reached only if the event returned; the normal exit then fails the signal check below.
    _exit(0);
  }
  int status = 0;
  bool ended = false;
  // Polls for about five seconds, so that a child stuck on the lock fails the test instead of
  // hanging it.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(child, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the terminate hook waited for the lock its own thread holds";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

TEST_F(ShellLog, TerminateElsewhereIsLoggedAsAPanic) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      throw std::runtime_error("it broke");
    } catch (...) {
      // Called inside the handler, where the exception is still current and the hook can read its
      // text.
      std::terminate();
    }
  }
  int status = 0;
  // The child must have ended before the file is read, or its last line might not be there yet.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto e = Last();
  EXPECT_EQ(e["event"], "shell_panic");
  EXPECT_EQ(e["level"], "error");
  EXPECT_NE(e["message"].get<std::string>().find("it broke"), std::string::npos) << e.dump();
}

TEST_F(ShellLog, DiagnosticsReportThePathAndAHeartbeatNeverNegative) {
  // An unsigned difference would wrap to a huge age here; the result must be 0.
  RENDERER_HEARTBEAT_AT.store(unix_millis() / 1000 + 3600);  // later than the clock
  ShellDiagnosticsStatus d = get_shell_diagnostics("2.50.6");
  EXPECT_EQ(d.heartbeat_age_seconds, 0u);
  EXPECT_EQ(d.log_path, log_.string());
  EXPECT_EQ(d.webview_runtime, "2.50.6");
  RENDERER_HEARTBEAT_AT.store(unix_millis() / 1000 - 30);
  // At least 30, since the clock may pass a second between the two calls.
  EXPECT_GE(get_shell_diagnostics("x").heartbeat_age_seconds, 30u);
  detail::reset_shell_log_for_test();
  EXPECT_EQ(get_shell_diagnostics("x").log_path, "");
}

// Uses no fixture, so no log is started, and the reset clears whatever an earlier test left.
TEST(ShellLogUnset, EventsBeforeInitAreDroppedAndErrorsStillReachStderr) {
  detail::reset_shell_log_for_test();
  shell_event("info", "x", "y");
  EXPECT_EQ(shell_log_path(), std::nullopt);
  ::testing::internal::CaptureStderr();
  shell_error("no tray\there");
  // The tab has become a blank, so stderr gets the sanitised text, with a line feed added.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no tray here\n");
}

}  // namespace
}  // namespace zanthera::desktop
