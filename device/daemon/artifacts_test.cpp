/*
 * Checks the state-directory files against real temporary directories: what counts as a readable
 * pid, which files may be removed, and that a daemon consumes the requests naming it and leaves
 * others. The watcher tests run its real thread, so they wait with Eventually for something to
 * happen and sleep a fixed time to show that nothing does. The pids 812, 955 and 4242 are plain
 * text here; no such process has to exist.
 */
#include "device/daemon/artifacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientdaemon {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

StateDir Dir(const TempDir& dir) { return StateDir::Open(dir.Path()).value(); }

TEST(RecordedPID, Table) {
  // White space is trimmed at the ends but not inside, so "81 2" is no number; 99999999999 is
  // above the int32_t limit of 2147483647.
  struct Case {
    std::optional<std::string> content;
    pid_t want;
  } cases[] = {
      {"812", 812}, {"812\n", 812}, {" 812 ", 812}, {"0", 0},          {"-5", 0},
      {"abc", 0},   {"81 2", 0},    {"", 0},        {std::nullopt, 0}, {"99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(missing)"));
    TempDir dir;
    if (c.content) WriteAll(PIDPath(dir.Path()), *c.content);
    EXPECT_EQ(RecordedPID(Dir(dir)), c.want);
  }
  // A planted link is not followed.
  TempDir dir;
  WriteAll(dir / "elsewhere", "812");
  std::filesystem::create_symlink(dir / "elsewhere", PIDPath(dir.Path()));
  EXPECT_EQ(RecordedPID(Dir(dir)), 0);
  // The link makes the read fail with an error other than ENOENT, so the file counts as existing
  // although its pid is 0.
  EXPECT_TRUE(ReadPIDFile(Dir(dir)).exists);
}

TEST(RecordedInterface, FallsBack) {
  TempDir dir;
  EXPECT_EQ(RecordedInterface(Dir(dir), "za0"), "za0");
  WriteAll(InterfacePath(dir.Path()), " \n");
  EXPECT_EQ(RecordedInterface(Dir(dir), "za0"), "za0");
  WriteAll(InterfacePath(dir.Path()), "za7\n");
  EXPECT_EQ(RecordedInterface(Dir(dir), "za0"), "za7");
}

TEST(RemoveArtifactIfContents, OnlyOurUnchangedRegularFile) {
  TempDir dir;
  std::string path = dir / "wg.pid";
  const StateDir d = Dir(dir);
  WriteAll(path, "812");
  // The read buffer is one byte longer than the expected text: for "81" it takes in "812" whole
  // and the comparison fails. "8120" fails because the file ends after three bytes.
  EXPECT_FALSE(RemoveArtifactIfContents(d, "wg.pid", "81"));
  EXPECT_FALSE(RemoveArtifactIfContents(d, "wg.pid", "8120"));
  EXPECT_FALSE(RemoveArtifactIfContents(d, "wg.pid", "955"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(RemoveArtifactIfContents(d, "wg.pid", "812"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(RemoveArtifactIfContents(d, "wg.pid", "812"));

  // A link, a hard-linked file and a directory are never ours to remove.
  WriteAll(dir / "target", "812");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(RemoveArtifactIfContents(d, "link", "812"));
  std::filesystem::create_hard_link(dir / "target", dir / "hard");
  // The second name raises the link count to 2, which is refused although type, owner and content
  // all fit.
  EXPECT_FALSE(RemoveArtifactIfContents(d, "hard", "812"));
  EXPECT_TRUE(std::filesystem::exists(dir / "link"));
  EXPECT_TRUE(std::filesystem::exists(dir / "hard"));
  std::filesystem::create_directory(dir / "adir");
  // A directory can be opened for reading, so the check for a regular file is what refuses it,
  // before any content is compared.
  EXPECT_FALSE(RemoveArtifactIfContents(d, "adir", ""));

  // A file of another user in a directory that is not theirs stays.
  if (::geteuid() == 0) {
    WriteAll(dir / "foreign", "812");
    // Changing the owner takes root. Uid 65533 is then neither the effective user nor the owner of
    // the directory.
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65533, 65533), 0);
    EXPECT_FALSE(RemoveArtifactIfContents(d, "foreign", "812"));
    EXPECT_TRUE(std::filesystem::exists(dir / "foreign"));
  }
}

TEST(StopRequests, OnlyTheNamedDaemonConsumes) {
  TempDir dir;
  ASSERT_TRUE(RequestStop(Dir(dir), 812));
  EXPECT_EQ(ReadAll(StopRequestPath(dir.Path())), "812");
  struct stat st {};
  ASSERT_EQ(::stat(StopRequestPath(dir.Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(ConsumeStopRequest(Dir(dir), 955));
  EXPECT_EQ(ReadAll(StopRequestPath(dir.Path())), "812");
  EXPECT_EQ(StopRequestPending(Dir(dir), 955).value(), false);
  EXPECT_EQ(StopRequestPending(Dir(dir), 812).value(), true);
  EXPECT_TRUE(ConsumeStopRequest(Dir(dir), 812));
  EXPECT_EQ(StopRequestPending(Dir(dir), 812).value(), false);

  // Readers trim a line end.
  WriteAll(StopRequestPath(dir.Path()), "812\n");
  EXPECT_EQ(StopRequestPending(Dir(dir), 812).value(), true);
  EXPECT_TRUE(ConsumeStopRequest(Dir(dir), 812));
  EXPECT_FALSE(std::filesystem::exists(StopRequestPath(dir.Path())));

  // A read failure other than a missing file is reported.
  std::filesystem::create_directory(StopRequestPath(dir.Path()));
  // This tests the Result, not a bool inside it: false means the call failed, whereas the checks
  // above unwrap a successful answer with value().
  EXPECT_FALSE(StopRequestPending(Dir(dir), 812));
  std::filesystem::remove(StopRequestPath(dir.Path()));

  WriteAll(StopRequestPath(dir.Path()), "955");
  ClearStopRequest(Dir(dir));
  EXPECT_FALSE(std::filesystem::exists(StopRequestPath(dir.Path())));
  // A second clear finds no file and must pass quietly.
  ClearStopRequest(Dir(dir));
}

TEST(ExitRefreshRequests, NamedAfterTheRecordedDaemon) {
  TempDir dir;
  ASSERT_TRUE(RequestExitRefresh(Dir(dir)));
  EXPECT_FALSE(std::filesystem::exists(ExitRefreshRequestPath(dir.Path())));
  WriteAll(PIDPath(dir.Path()), "812");
  ASSERT_TRUE(RequestExitRefresh(Dir(dir)));
  EXPECT_EQ(ReadAll(ExitRefreshRequestPath(dir.Path())), "812");
  EXPECT_FALSE(ConsumeExitRefreshRequest(Dir(dir), 955));
  EXPECT_TRUE(ConsumeExitRefreshRequest(Dir(dir), 812));
  EXPECT_FALSE(std::filesystem::exists(ExitRefreshRequestPath(dir.Path())));
}

// Waits up to `limit` of real time for `done`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the deadline, so one that already holds returns without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The watcher is woken by the request file itself: it never sleeps on the
// clock (a FakeClock that never moves sees no sleeper), leaves another
// daemon's request alone and consumes its own at once.
TEST(WatchStopRequests, ConsumesItsOwnRequestWithoutPolling) {
  TempDir dir;
  const pid_t self = 4242;
  // Declared before the watcher, so it is destroyed after the watcher's thread has been joined.
  core::FakeClock clock;
  auto [daemon_ctx, cancel_daemon] = core::WithCancel(core::Background());
  auto watch = WatchStopRequests(daemon_ctx, Dir(dir), self, 10ms);
  ASSERT_TRUE(RequestStop(Dir(dir), 955));
  // Ten intervals of real time, enough for a watcher that polled every 10 ms to show up as a
  // sleeper.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_FALSE(watch->Requested());
  EXPECT_FALSE(watch->Stopping());
  EXPECT_TRUE(std::filesystem::exists(StopRequestPath(dir.Path())));

  ASSERT_TRUE(RequestStop(Dir(dir), self));
  // The watcher removes the file, sets Requested and then cancels the context; once the context is
  // done, the checks that follow need no further waiting.
  EXPECT_TRUE(Eventually([&] { return watch->Context().Done(); }));
  EXPECT_TRUE(watch->Requested());
  EXPECT_TRUE(watch->Stopping());
  // The run context is a child, so cancelling it does not reach the daemon's own.
  EXPECT_FALSE(daemon_ctx.Done());
  EXPECT_FALSE(std::filesystem::exists(StopRequestPath(dir.Path())));
  EXPECT_EQ(clock.Sleepers(), 0);
  watch->Close();
  watch->Close();
  cancel_daemon();
}

// A request written before the watcher started is consumed when it starts.
TEST(WatchStopRequests, ConsumesARequestWrittenBeforeItStarted) {
  TempDir dir;
  ASSERT_TRUE(RequestStop(Dir(dir), 4242));
  auto watch = WatchStopRequests(core::Background(), Dir(dir), 4242, 10ms);
  EXPECT_TRUE(Eventually([&] { return watch->Requested(); }));
  EXPECT_FALSE(std::filesystem::exists(StopRequestPath(dir.Path())));
  watch->Close();
}

TEST(WatchStopRequests, EndsQuietlyWithTheDaemonOrClose) {
  TempDir dir;
  auto [daemon_ctx, cancel_daemon] = core::WithCancel(core::Background());
  auto watch = WatchStopRequests(daemon_ctx, Dir(dir), 4242, 0ns);
  cancel_daemon();
  watch->Close();  // returns: the watcher ended with the daemon's context
  EXPECT_FALSE(watch->Requested());
  // True through the ended context alone, as no request was consumed.
  EXPECT_TRUE(watch->Stopping());
  // Nothing looks after Close: a request written now stays.
  ASSERT_TRUE(RequestStop(Dir(dir), 4242));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(StopRequestPath(dir.Path())));

  auto watch2 = WatchStopRequests(core::Background(), Dir(dir), 955, 10ms);
  // The parent context is not cancelled here, so it is Close itself that ends the run context.
  watch2->Close();
  EXPECT_TRUE(watch2->Context().Done());
  EXPECT_FALSE(watch2->Requested());
}

}  // namespace
}  // namespace zanthera::clientdaemon
