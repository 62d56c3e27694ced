// The reconcile progress watchdog on an injected clock, its stall handler
// with and without a boot supervisor, and the all-thread stack dump.

#include "cmd/zanthera/daemon/daemon_watchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// What a handler was called with, collected across threads.
struct firings {
  std::mutex mu;
  std::vector<reconcileProgressState::stall> seen;

  stalledReconcileHandler handler() {
    return [this](const reconcileProgressState::stall& s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
    };
  }
  std::vector<reconcileProgressState::stall> snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Keeps every logged line for the life of the value.
struct capturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  core::LogSink saved;

  capturedLog() {
    saved = core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~capturedLog() { core::SetLogSink(saved); }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(reconcileProgressState, StalledOnlyFromTheLimitOn) {
  core::FakeClock clock;
  core::MonoTime t0 = clock.Mono();
  struct row {
    const char* name;
    bool running;
    std::chrono::nanoseconds at;
    bool want;
  };
  const row rows[] = {
      {"idle", false, 500s, false},
      {"clock before start", true, -5s, false},
      {"just under the limit", true, 120s - 1ns, false},
      {"at the limit", true, 120s, true},
      {"past the limit", true, 121s, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reconcileProgressState state;
    uint64_t g = 0;
    if (r.running) g = state.begin(t0, "periodic reconciliation");
    auto s = state.stalled(t0 + r.at, kReconcileStallLimit);
    EXPECT_EQ(s.stalled, r.want);
    if (!r.want) continue;
    EXPECT_EQ(s.generation, g);
    EXPECT_EQ(s.label, "periodic reconciliation");
    EXPECT_EQ(s.started, t0);
    EXPECT_EQ(s.elapsed, r.at);
  }
}

// The daemon's watchdog settings over a fake clock, with a recording handler.
class watchedProgress : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clock.AwaitSleepers(1)); }

  core::FakeClock clock;
  reconcileProgressState state;
  firings fired;
  progressWatchdog dog{state, kReconcileStallLimit, kReconcileCheckInterval, fired.handler()};
};

TEST_F(watchedProgress, SilentAt119SecondsFiresOnceAfter120) {
  uint64_t g = state.begin(core::MonoNow(), "periodic reconciliation");

  clock.Advance(119s);
  EXPECT_TRUE(fired.snapshot().empty()) << "a pass of 119 s must not fire";

  clock.Advance(2s);
  auto seen = fired.snapshot();
  ASSERT_EQ(seen.size(), 1u) << "a pass of 121 s fires";
  EXPECT_EQ(seen[0].generation, g);
  EXPECT_EQ(seen[0].label, "periodic reconciliation");
  EXPECT_GE(seen[0].elapsed, 120s);
  EXPECT_LE(seen[0].elapsed, 121s);

  // Fires at most once: the task has ended, later ticks find nobody.
  clock.Advance(300s);
  EXPECT_EQ(fired.snapshot().size(), 1u);
  EXPECT_EQ(clock.Sleepers(), 0);
}

// A pass is timed on the monotonic clock: a wall-clock step during it (an
// NTP step on a device without a hardware clock) neither fires the watchdog
// nor hides a pass that really hangs.
TEST_F(watchedProgress, WallClockStepsDoNotCount) {
  for (auto step : {std::chrono::nanoseconds(24h), std::chrono::nanoseconds(-24h)}) {
    SCOPED_TRACE(step > 0s ? "forward" : "backward");
    if (!fired.snapshot().empty()) break;
    std::chrono::nanoseconds offset{0};
    core::ScopedOverride<core::WallTime()> wall(
        core::WallNow, [&] { return clock.Wall() + std::chrono::duration_cast<core::WallTime::duration>(offset); });
    uint64_t g = state.begin(core::MonoNow(), "periodic reconciliation");
    clock.Advance(10s);
    offset = step;
    clock.Advance(2s);
    EXPECT_TRUE(fired.snapshot().empty()) << "a wall-clock step fired the watchdog";
    if (step < 0s) {
      clock.Advance(110s);
      auto seen = fired.snapshot();
      ASSERT_EQ(seen.size(), 1u) << "a pass of 122 s on the monotonic clock fires";
      EXPECT_EQ(seen[0].generation, g);
      EXPECT_GE(seen[0].elapsed, 120s);
      EXPECT_LE(seen[0].elapsed, 122s);
    }
    state.complete(g);
  }
}

TEST_F(watchedProgress, StaleCompleteLeavesTheNewerPassWatched) {
  uint64_t older = state.begin(core::MonoNow(), "periodic reconciliation");
  clock.Advance(10s);
  uint64_t newer = state.begin(core::MonoNow(), "network-change recovery");
  state.complete(older);  // late end of the pass before

  clock.Advance(119s);
  EXPECT_TRUE(fired.snapshot().empty());
  clock.Advance(2s);
  auto seen = fired.snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].generation, newer);
  EXPECT_EQ(seen[0].label, "network-change recovery");
}

TEST_F(watchedProgress, PassBegunWhileIdleIsStillCaughtAfter120) {
  // The idle task sleeps through its ticks; passes begun at different
  // points of that sleep are each caught within a second of their limit.
  for (const auto idle_for : {std::chrono::seconds(50), std::chrono::seconds(119), std::chrono::seconds(130)}) {
    SCOPED_TRACE(idle_for.count());
    const size_t before = fired.snapshot().size();
    clock.Advance(idle_for);
    uint64_t g = state.begin(core::MonoNow(), "periodic reconciliation");
    clock.Advance(119s);
    EXPECT_EQ(fired.snapshot().size(), before) << "a pass of 119 s must not fire";
    if (idle_for != std::chrono::seconds(130)) {
      state.complete(g);  // ended in time: the next round starts idle again
      continue;
    }
    clock.Advance(2s);
    auto seen = fired.snapshot();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().generation, g);
    EXPECT_GE(seen.back().elapsed, 120s);
    EXPECT_LE(seen.back().elapsed, 121s);
  }
}

TEST_F(watchedProgress, CompletedPassesAndStopNeverFire) {
  for (int i = 0; i < 3; ++i) {
    uint64_t g = state.begin(core::MonoNow(), "periodic reconciliation");
    clock.Advance(100s);
    state.complete(g);
  }
  clock.Advance(600s);
  EXPECT_TRUE(fired.snapshot().empty());

  // After stop a stalled pass goes unnoticed, and the task has ended.
  dog.stop();
  state.begin(core::MonoNow(), "resume recovery");
  clock.Advance(200s);
  EXPECT_TRUE(fired.snapshot().empty());
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(handleStalledReconcile, UnsupervisedLogsOnceAndKeepsRunning) {
  core::FakeClock clock;
  capturedLog log;
  reconcileProgressState state;
  state.begin(core::MonoNow(), "periodic reconciliation");
  clock.Advance(5s);
  uint64_t g = state.begin(core::MonoNow(), "resume recovery");
  {
    progressWatchdog dog(state, kReconcileStallLimit, kReconcileCheckInterval, /*supervised=*/false);
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(121s);
    clock.Advance(300s);
  }
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  std::string head = fmt::format(
      "error: reconciliation pass {} (resume recovery) made no progress for 2m0s; no boot supervisor owns this "
      "process, so automatic restart is unavailable\n",
      g);
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  // The dump follows: this thread, the one stuck in the pass, is in it.
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  EXPECT_NE(lines[0].find(fmt::format("thread {} (", self), head.size()), std::string::npos) << lines[0];
}

// The child of the death test: a daemon whose shutdown steps would remove
// wg.pid, both from a destructor and from an exit handler.
std::string g_pid_file;

[[noreturn]] void stalledSupervisedDaemon(const std::string& pid_file) {
  g_pid_file = pid_file;
  std::atexit([] { std::filesystem::remove(g_pid_file); });
  struct removeOnReturn {
    std::string path;
    ~removeOnReturn() { std::filesystem::remove(path); }
  } shutdown{pid_file};
  core::FakeClock clock;
  reconcileProgressState state;
  state.begin(core::MonoNow(), "periodic reconciliation");
  progressWatchdog dog(state, kReconcileStallLimit, kReconcileCheckInterval, /*supervised=*/true);
  clock.AwaitSleepers(1);
  clock.Advance(125s);
  std::this_thread::sleep_for(5s);  // the watchdog ends the process first
  std::exit(0);
}

TEST(handleStalledReconcile, SupervisedExitsWith70AndLeavesThePidFile) {
  TempDir dir;
  std::string pid_file = dir / "wg.pid";
  std::string log_file = dir / "daemon.log";
  WriteAll(pid_file, "4242");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(99);
    stalledSupervisedDaemon(pid_file);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the stalled daemon did not end";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kStalledReconcileExitStatus);
  EXPECT_EQ(ReadAll(pid_file), "4242");
  std::string log = ReadAll(log_file);
  const std::string line =
      "fatal: reconciliation pass 1 (periodic reconciliation) made no progress for 2m0s; exiting for "
      "supervisor restart\nthread ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

// Named threads parked on a condition until the value ends.
struct parkedThreads {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  std::vector<pid_t> tids;
  std::atomic<int> started{0};

  void start(const std::string& name, bool block_signals) {
    size_t slot = 0;
    {
      std::lock_guard lock(mu);  // started threads write their slots meanwhile
      tids.push_back(0);
      slot = tids.size() - 1;
    }
    threads.emplace_back([this, name, block_signals, slot] {
      if (block_signals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      pthread_setname_np(pthread_self(), name.c_str());
      {
        std::lock_guard lock(mu);
        tids[slot] = static_cast<pid_t>(syscall(SYS_gettid));
      }
      ++started;
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return release; });
    });
  }
  void awaitStarted() {
    for (int i = 0; i < 1000 && started.load() < static_cast<int>(threads.size()); ++i)
      std::this_thread::sleep_for(5ms);
  }
  ~parkedThreads() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
};

// The block of one thread in a dump: from its heading to the blank line.
std::string threadBlock(const std::string& dump, pid_t tid) {
  auto at = dump.find(fmt::format("thread {} (", tid));
  if (at == std::string::npos) return "";
  auto end = dump.find("\n\n", at);
  return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(dumpAllThreadStacks, EveryThreadNamedWithItsFrames) {
  parkedThreads parked;
  const std::vector<std::string> names = {"wd-probe-a", "wd-probe-b", "wd-probe-c"};
  for (const auto& n : names) parked.start(n, false);
  parked.start("wd-deaf", true);
  parked.awaitStarted();
  ASSERT_EQ(parked.started.load(), 4);

  std::string dump = dumpAllThreadStacks();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::string block = threadBlock(dump, parked.tids[i]);
    ASSERT_EQ(block.rfind(fmt::format("thread {} ({}):\n  ", parked.tids[i], names[i]), 0), 0u) << dump;
    EXPECT_EQ(block.find("no answer"), std::string::npos) << block;
    // Parked in the condition wait: the frames reach into the C library.
    EXPECT_NE(block.find("libc"), std::string::npos) << block;
  }
  // A thread that blocks the signal is listed, without holding the dump up.
  std::string deaf = threadBlock(dump, parked.tids[3]);
  EXPECT_EQ(deaf, fmt::format("thread {} (wd-deaf):\n  no answer", parked.tids[3])) << dump;
  // The dumping thread is listed with its own frames.
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  EXPECT_NE(threadBlock(dump, self).find("[dumping]:\n  "), std::string::npos) << dump;
}

TEST(dumpAllThreadStacks, CutAtTheLimit) {
  parkedThreads parked;
  for (int i = 0; i < 4; ++i) parked.start(fmt::format("wd-cut-{}", i), false);
  parked.awaitStarted();
  std::string whole = dumpAllThreadStacks();
  ASSERT_GT(whole.size(), 300u);
  std::string cut = dumpAllThreadStacks(300);
  EXPECT_EQ(cut.size(), 300u);
  EXPECT_EQ(cut.rfind("thread ", 0), 0u);
}

}  // namespace
}  // namespace zanthera::cmd
