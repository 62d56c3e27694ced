/*
 * Runs the log caps on real files in temporary directories and compares what is left byte for
 * byte. The age tests pass their own "now" and set modification times, so no test waits for days
 * to pass. Stamp and JSONLine write the two time forms that LogLineTime reads. The last test uses
 * a second thread to show that capping waits for the log writer's mutex.
 */
#include "device/daemon/log_caps.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/log/logger.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientdaemon {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

StateDir Dir(const TempDir& dir) { return StateDir::Open(dir.Path()).value(); }

void SetModTime(const std::string& path, core::WallTime t);

// Puts a line break at 0, 100, 200 and so on. No line carries a time, so these logs are judged by
// size and modification time alone.
std::string Filled(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; i += 100) s[i] = '\n';
  return s;
}

TEST(CapLog, EightMebibytesIsTheLimit) {
  TempDir dir;
  std::string log = dir / "connect.log";
  std::string exact = Filled(8'388'608);
  WriteAll(log, exact);
  CapLog(Dir(dir), "connect.log");
  EXPECT_EQ(std::filesystem::file_size(log), 8'388'608u);
  EXPECT_FALSE(std::filesystem::exists(log + ".old"));

  // One byte more, 8,388,609 in all, is the smallest log that gets capped.
  std::string over = exact + "y";
  WriteAll(log, over);
  CapLog(Dir(dir), "connect.log");
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  ASSERT_EQ(std::filesystem::file_size(log + ".old"), 1'048'576u);
  EXPECT_EQ(ReadAll(log + ".old"), over.substr(over.size() - 1'048'576));
  struct stat st {};
  ASSERT_EQ(::stat((log + ".old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // When the kept tail cannot be written the log is still emptied.
  WriteAll(log, over);
  std::filesystem::remove(log + ".old");
  // A directory under the ".old" name makes saving the tail fail.
  std::filesystem::create_directory(log + ".old");
  CapLog(Dir(dir), "connect.log");
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(log + ".old"));
  // A missing log must simply return; there is nothing to check afterwards.
  CapLog(Dir(dir), "missing.log");
}

// A log or its .old file that is a hard link to a file elsewhere is never
// read, copied or emptied through the link.
TEST(CapLog, HardLinkedLogsLeaveTheirTargetsAlone) {
  TempDir dir, outside;
  // One byte over the cap, so a plain file of this size would be emptied. Only the link check
  // keeps it whole.
  const std::string big = Filled(8'388'609);
  const std::string secret = outside / "secret";
  WriteAll(secret, big);
  std::filesystem::create_hard_link(secret, dir / "connect.log");
  CapLog(Dir(dir), "connect.log");
  // With "now" 30 days ahead the untimed content counts as too old, so retention would empty the
  // file if it could open it.
  RetainLogs(Dir(dir), "connect.log", core::WallNow() + 30 * 24h);
  EXPECT_EQ(std::filesystem::file_size(secret), big.size());
  EXPECT_FALSE(std::filesystem::exists(dir / "connect.log.old"));
  EXPECT_EQ(LogTailSince(dir / "connect.log", 0), "");

  std::filesystem::remove(dir / "connect.log");
  WriteAll(dir / "connect.log", big);
  const std::string precious = "precious\n";
  WriteAll(outside / "other", precious);
  // Now the link is on the ".old" side: the log itself is an ordinary file and must be capped,
  // while the link's target must keep its text.
  std::filesystem::create_hard_link(outside / "other", dir / "connect.log.old");
  CapLog(Dir(dir), "connect.log");
  EXPECT_EQ(std::filesystem::file_size(dir / "connect.log"), 0u);
  EXPECT_EQ(ReadAll(outside / "other"), precious);
  // Retention opens without truncation and checks first: the target keeps
  // its lines even though they are all untimed and old.
  SetModTime(outside / "other", core::WallNow() - 30 * 24h);
  RetainLogs(Dir(dir), "connect.log", core::WallNow());
  EXPECT_EQ(ReadAll(outside / "other"), precious);
}

// Formats in local time, because LogLineTime reads a leading stamp as local time. Fractions of a
// second are lost, so tests that compare times use whole seconds.
std::string Stamp(core::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The "timestamp" value is no date, so only "ts_unix_ms" can give this line its time.
std::string JSONLine(core::WallTime t, const std::string& msg) {
  return fmt::format("{{\"timestamp\":\"x\",\"ts_unix_ms\":{},\"message\":\"{}\"}}\n", core::UnixMillis(t), msg);
}

// Sets both the access and the modification time, to the whole second. A failed ASSERT returns
// from this helper only; the calling test goes on.
void SetModTime(const std::string& path, core::WallTime t) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = core::UnixSeconds(t);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

TEST(LogLineTime, Table) {
  const core::WallTime t = core::FromUnixSeconds(1'765'000'000);
  struct Case {
    std::string line;
    std::optional<core::WallTime> want;
  } cases[] = {
      {Stamp(t) + " started", t},
      {Stamp(t), t},
      {Stamp(t).substr(0, 18), std::nullopt},
      {"2026/13/14 10:52:18 bad month", std::nullopt},
      {"2026/02/30 10:52:18 bad day", std::nullopt},
      {"2026/1/14 10:52:18 short", std::nullopt},
      {JSONLine(t, "m"), t},
      {R"({"ts_unix_ms" :  1765000000123})", core::FromUnixMillis(1'765'000'000'123)},
      {R"({"ts_unix_ms":123456789})", std::nullopt},  // 9 digits
      {"panic: runtime error", std::nullopt},
  };
  // The 18-character case lacks the last digit of the seconds, and the 9-digit case is one digit
  // short of what the pattern accepts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::LogLineTime(c.line), c.want);
  }
}

TEST(RetainLogs, DropsOldLinesWithTheUntimedOnesThatFollow) {
  const core::WallTime now = core::FromUnixSeconds(1'765'000'000);
  const auto day = 24h;
  TempDir dir;
  std::string log = dir / "connect.log";
  // The JSON line is 7 days and 23 hours old, still past the limit of 7 days. The trace line and
  // the last line have no time and must go with the timed lines before them.
  std::string old_part = Stamp(now - 8 * day) + " old start\n" + "  goroutine trace line\n" +
                         JSONLine(now - 8 * day + 1h, "old json") + "untimed after old\n";
  // The last line has no line end, which checks that an unfinished final line is kept as it is.
  std::string new_part = JSONLine(now - day, "recent") + "untimed after recent\n" + Stamp(now - 1h) + " last";
  WriteAll(log, old_part + new_part);
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log), new_part);

  // Nothing old: left alone, byte for byte.
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log), new_part);

  // Untimed lines before the first timed line follow the file's age.
  WriteAll(log, "untimed head\n" + old_part + new_part);
  // WriteAll has just given the file the real clock's time, which counts as fresh, so the untimed
  // head stays while the old part goes.
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log), "untimed head\n" + new_part);
  WriteAll(log, "untimed head\n" + old_part + new_part);
  // The same content in a file last modified 8 days ago loses its untimed head too.
  SetModTime(log, now - 8 * day);
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log), new_part);

  // A recent first timed line means nothing is old: untouched.
  WriteAll(log, "untimed head\n" + new_part + old_part);
  // Even with an old modification time, the first timed line alone ends the check here, so the old
  // part behind it stays.
  SetModTime(log, now - 8 * day);
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log), "untimed head\n" + new_part + old_part);
}

TEST(RetainLogs, UntimedLogFollowsItsModificationTime) {
  const core::WallTime now = core::FromUnixSeconds(1'765'000'000);
  TempDir dir;
  std::string log = dir / "boot.log";
  WriteAll(log, "no stamps here\nnor here\n");
  // With no timed line at all, the modification time decides for the whole log: one day old keeps
  // it, eight days old empties it.
  SetModTime(log, now - 24h);
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log), "no stamps here\nnor here\n");
  SetModTime(log, now - 8 * 24h);
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log), "");

  // The .old file is trimmed as well.
  WriteAll(log + ".old", Stamp(now - 9 * 24h) + " ancient\n");
  RetainLogs(Dir(dir), std::filesystem::path(log).filename(), now);
  EXPECT_EQ(ReadAll(log + ".old"), "");
}

TEST(LogTailSince, Table) {
  TempDir dir;
  std::string log = dir / "connect.log";
  std::string head = "previous daemon line\n";
  std::string body = "\n  starting\nfatal: no route  \n\n";
  WriteAll(log, head + body);
  // The offset skips the earlier daemon's line, and trimming removes the blank space around the
  // rest but not the line break inside it.
  EXPECT_EQ(LogTailSince(log, static_cast<int64_t>(head.size())), "starting\nfatal: no route");
  EXPECT_EQ(LogTailSince(log, -10), "previous daemon line\n\n  starting\nfatal: no route");
  EXPECT_EQ(LogTailSince(log, static_cast<int64_t>((head + body).size())), "");
  EXPECT_EQ(LogTailSince(log, 1 << 20), "");
  EXPECT_EQ(LogTailSince(dir / "missing", 0), "");

  std::string big(1000, 'a');
  big += "é" + std::string(599, 'b');  // the cut falls inside "é"
  // The log has 1000 + 2 + 599 = 1601 bytes, so the last 600 start at 1001, the second byte of
  // "é". That byte is skipped and 599 remain.
  WriteAll(log, big);
  EXPECT_EQ(LogTailSince(log, 0), std::string(599, 'b'));
}

// Inside the daemon, capping waits for a log line being written and never
// runs in the middle of one.
TEST(CapDaemonLogs, HoldsTheLogWritersMutex) {
  TempDir dir;
  std::string log = dir / "connect.log";
  WriteAll(log, Filled(8'388'609));
  std::atomic<bool> capped = false;
  std::thread t;
  {
    std::lock_guard hold(clientlog::StandardMutex());
    t = std::thread([&] {
      CapDaemonLogs(Dir(dir), {"connect.log", "boot.log"}, core::WallNow());
      capped = true;
    });
    // The checks below hold however slowly the thread starts, since the mutex stays held until the
    // end of this block.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(capped.load());
    EXPECT_EQ(std::filesystem::file_size(log), 8'388'609u);
  }
  // The join must come after the block: with the mutex still held, the thread could not finish and
  // the join would wait forever.
  t.join();
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  EXPECT_EQ(std::filesystem::file_size(log + ".old"), 1'048'576u);
}

}  // namespace
}  // namespace zanthera::clientdaemon
