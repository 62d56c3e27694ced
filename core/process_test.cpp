#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::core {
namespace {

using namespace std::chrono_literals;

// The process whose id `pidfile` holds ends within two seconds.
void ExpectGone(const std::string& pidfile) {
  int grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(Process, CombinedOutputAndStdin) {
  auto out = RunCombinedOutput(Background(), Command{.argv = {"sh", "-c", "cat; echo err >&2"}, .stdin_data = "in\n"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "in\nerr\n");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto out = RunCombinedOutput(Background(), Command{.argv = {"echo", "$(id)", ";", "|"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "$(id) ; |\n");
}

TEST(Process, EnvironmentAndDirectory) {
  auto out = RunCombinedOutput(
      Background(),
      Command{.argv = {"sh", "-c", "echo $ZA_X; pwd"}, .env = std::vector<std::string>{"ZA_X=1"}, .dir = "/tmp"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "1\n/tmp\n");
}

TEST(Process, NonZeroExitCarriesStatusAndOutput) {
  auto out = RunCombinedOutput(Background(), Command{.argv = {"sh", "-c", "echo nope; exit 3"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "exit status 3");
  const auto* f = out.error().Find<ProcessFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 3);
  EXPECT_EQ(f->output, "nope\n");
}

TEST(Process, MissingProgram) {
  auto out = RunCombinedOutput(Background(), Command{.argv = {"zanthera-no-such-program"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "exec: \"zanthera-no-such-program\": executable file not found in $PATH");
}

// The deadline kills the whole group: a grandchild that would outlive its
// parent is gone too.
TEST(Process, DeadlineKillsProcessGroup) {
  char dir_tmpl[] = "/tmp/za-proc-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  std::string pidfile = std::string(dir_tmpl) + "/grandchild.pid";
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto out = RunCombinedOutput(
      ctx, Command{.argv = {"sh", "-c", "sleep 30 & echo $! > \"$1\"; echo started; wait", "sh", pidfile}});
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(DeadlineExceeded()));
  EXPECT_EQ(out.error().Message(), "context deadline exceeded");
  ASSERT_NE(out.error().Find<ProcessFailure>(), nullptr);
  EXPECT_EQ(out.error().Find<ProcessFailure>()->output, "started\n");
  EXPECT_LT(took, 5s);
  ExpectGone(pidfile);
  std::remove(pidfile.c_str());
  rmdir(dir_tmpl);
}

// On a terminal a program's stdio writes each line at once: a run cut short
// keeps what was printed before it hung, which a pipe's buffer would lose.
TEST(Process, TerminalOutputArrivesLineByLine) {
  if (LookPath("python3").empty()) ZA_SKIP_MISSING() << "python3 is not installed";
  const std::string script = "import sys,time\nprint('tty' if sys.stdout.isatty() else 'pipe')\ntime.sleep(30)\n";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    auto [ctx, cancel] = WithTimeout(Background(), 1500ms);
    // Without PYTHONUNBUFFERED, which would hide the difference.
    auto out = RunCombinedOutput(
        ctx, Command{.argv = {"python3", "-c", script}, .env = std::vector<std::string>{}, .terminal = terminal});
    cancel();
    ASSERT_FALSE(out.has_value());
    ASSERT_NE(out.error().Find<ProcessFailure>(), nullptr);
    EXPECT_EQ(out.error().Find<ProcessFailure>()->output, terminal ? "tty\n" : "");
  }
  auto done = RunCombinedOutput(Background(), Command{.argv = {"sh", "-c", "echo a; echo b >&2"}, .terminal = true});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(*done, "a\nb\n");
}

// A program that exits normally takes what it started in its group along
// when the caller asks for that.
TEST(Process, EndGroupAfterANormalExit) {
  testsupport::TempDir dir;
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    const std::string pidfile = dir.Path() + (terminal ? "/t.pid" : "/p.pid");
    auto out = RunCombinedOutput(
        Background(), Command{.argv = {"sh", "-c", "sleep 30 & echo $! > \"$1\"; echo started", "sh", pidfile},
                              .terminal = terminal,
                              .end_group = true});
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, "started\n");
    ExpectGone(pidfile);
  }
}

// The child writes straight into the descriptor it was given, its exit code
// is the failure's, and a cancelled Context ends its whole group.
TEST(Process, AttachedRunPassesStreamsAndEndsWithTheContext) {
  testsupport::TempDir dir;
  const std::string out_path = dir / "out";
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  auto ok = RunAttached(
      Background(), SpawnSpec{.path = "/bin/sh", .argv = {"sh", "-c", "printf 'a\\0b'; exit 0"}, .stdout_fd = out_fd});
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  auto three = RunAttached(Background(), SpawnSpec{.path = "/bin/sh", .argv = {"sh", "-c", "exit 3"}});
  ::close(out_fd);
  EXPECT_EQ(testsupport::ReadAll(out_path), std::string("a\0b", 3));
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().Message(), "exit status 3");
  ASSERT_NE(three.error().Find<ProcessFailure>(), nullptr);
  EXPECT_EQ(three.error().Find<ProcessFailure>()->exit_code, 3);

  const std::string pidfile = dir / "grandchild.pid";
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && !std::ifstream(pidfile).good(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto cut = RunAttached(
      ctx, SpawnSpec{.path = "/bin/sh", .argv = {"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pidfile}});
  canceller.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(Canceled()));
  ExpectGone(pidfile);
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
  // Deliberately without close-on-exec, and high enough not to be mistaken
  // for the descriptor ls opens itself.
  int leaky = ::dup2(1, 100);
  ASSERT_EQ(leaky, 100);
  auto out = RunCombinedOutput(Background(), Command{.argv = {"sh", "-c", "ls /proc/self/fd"}});
  ::close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // ls itself opens one descriptor for the directory it lists.
  std::vector<int> fds;
  std::istringstream in(*out);
  for (int fd; in >> fd;) fds.push_back(fd);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky), 0) << *out;
  EXPECT_LE(fds.size(), 4u) << *out;
}

// Input the child never reads is dropped; the writer is not killed by
// SIGPIPE (the test binary does not ignore it).
TEST(Process, StdinForAChildThatStoppedReading) {
  auto out = RunCombinedOutput(Background(), Command{.argv = {"sh", "-c", "exec 0<&-; sleep 0.2; echo done"},
                                                     .stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
}

// When the child can no longer be watched, it is killed and reaped at once
// instead of waited for without regard to the Context.
TEST(Process, PollFailureEndsTheChild) {
  ScopedOverride broken(detail::Poll, [](struct ::pollfd*, unsigned long, int) {
    errno = ENOMEM;
    return -1;
  });
  auto start = std::chrono::steady_clock::now();
  auto out = RunCombinedOutput(Background(), Command{.argv = {"sleep", "5"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "poll: cannot allocate memory");
  ASSERT_NE(out.error().Find<ProcessFailure>(), nullptr);
  EXPECT_EQ(out.error().Find<ProcessFailure>()->signal, SIGKILL);
}

// A lookup never finds a program through the working directory.
TEST(Process, LookPathTakesOnlyAbsoluteDirectories) {
  testsupport::TempDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  for (std::string file : {dir / "za-tool", dir / "bin/za-tool"}) {
    testsupport::WriteAll(file, "#!/bin/sh\necho tool\n");
    ::chmod(file.c_str(), 0755);
  }
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {":/usr/bin", ""},
      {"/usr/bin:", ""},
      {"/usr/bin::/bin", ""},
      {".", ""},
      {"bin", ""},
      {"./bin:" + dir.Path() + "/bin", dir / "bin/za-tool"},
      {dir.Path(), dir / "za-tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testsupport::ScopedProcessEnv env({{"PATH", c.path}});
    EXPECT_EQ(LookPath("za-tool"), c.want);
  }
  {
    testsupport::ScopedProcessEnv env({{"PATH", ":"}});
    auto out = RunCombinedOutput(Background(), Command{.argv = {"za-tool"}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "exec: \"za-tool\": executable file not found in $PATH");
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

// Where a spawned child stands: its own group, its own session, or the
// caller's group (an interactive program keeps the terminal).
TEST(Process, SpawnedChildsProcessGroup) {
  struct Case {
    SpawnSpec::Group group;
    bool same_group;
    bool same_session;
  } cases[] = {
      {SpawnSpec::Group::kNewProcessGroup, false, true},
      {SpawnSpec::Group::kNewSession, false, false},
      {SpawnSpec::Group::kCallerGroup, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.group));
    testsupport::TempDir dir;
    int out = ::open((dir / "ids").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    auto pid = SpawnProcess(SpawnSpec{
        .path = "/bin/sh", .argv = {"sh", "-c", "ps -o pgid= -o sid= -p $$"}, .stdout_fd = out, .group = c.group});
    ::close(out);
    ASSERT_TRUE(pid) << pid.error().Message();
    ASSERT_EQ(::waitpid(*pid, nullptr, 0), *pid);
    std::istringstream ids(testsupport::ReadAll(dir / "ids"));
    pid_t pgid = 0, sid = 0;
    ids >> pgid >> sid;
    EXPECT_EQ(pgid == ::getpgrp(), c.same_group) << pgid;
    EXPECT_EQ(sid == ::getsid(0), c.same_session) << sid;
  }
}

TEST(Process, StandardErrorCanBeLeftOut) {
  auto out =
      RunCombinedOutput(Background(), Command{.argv = {"sh", "-c", "echo out; echo err >&2"}, .stdout_only = true});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "out\n");
}

// A child under other credentials has exactly that user, group and group
// list, keeps the deadline's group kill, and a start it cannot make (a
// directory the user may not enter) is a start failure, not a run.
TEST(Process, CredentialsOfTheChild) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to start a child as another user";
  const Credentials nobody{.uid = 65534, .gid = 65534, .groups = {65534, 100}};
  auto out = RunCombinedOutput(Background(), Command{.argv = {"sh", "-c", "id -u; id -g; id -G; echo $ZA_X"},
                                                     .env = std::vector<std::string>{"ZA_X=kept", "PATH=/usr/bin:/bin"},
                                                     .credentials = nobody});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "65534\n65534\n65534 100\nkept\n");

  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
  auto refused = RunCombinedOutput(Background(), Command{.argv = {"true"}, .dir = dir.Path(), .credentials = nobody});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "fork/exec /usr/bin/true: permission denied");
  EXPECT_EQ(refused.error().Find<ProcessFailure>(), nullptr);

  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto killed = RunCombinedOutput(ctx, Command{.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .credentials = nobody});
  cancel();
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(killed.error().Is(DeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, SeamCanBeReplaced) {
  ScopedOverride over(RunCommand,
                      [](const Context&, const Command& c) -> Result<std::string> { return "fake " + c.argv[0]; });
  EXPECT_EQ(RunCommand(Background(), Command{.argv = {"systemctl"}}).value(), "fake systemctl");
}

}  // namespace
}  // namespace zanthera::core
