// Resident daemons as real processes:
//
//   this test ──posix_spawn(SETSID)──▶ stand-in daemon script (sh)
//        │                                 └─ appends to <tmp>/connect.log, writes wg.pid
//        ├── Sweep ──SIGTERM/SIGKILL──▶ stand-in "zanthera connect --foreground"
//        └── ListenerPIDs ── lsof ──▶ socat TCP-LISTEN on 127.0.0.1
//
// The stand-ins are scripts named "zanthera-<pid>" in a per-test directory:
// a daemon-looking process named exactly "zanthera" would be seen, machine
// wide, by every real client that tests run at the same time. The process
// listing is the real /proc, narrowed to this test's own children so that
// no other process on the machine can be touched.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/resident.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

extern char** environ;

namespace zanthera::clientdaemon {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteAll;

void WriteScript(const std::string& path, const std::string& body) {
  WriteAll(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The field of /proc/<pid>/stat after the command name: 1 state, 2 ppid,
// 3 pgrp, 4 session.
long StatField(pid_t pid, int field) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string word;
  for (int i = 0; i < field && in >> word; ++i) {
  }
  return std::stol(word);
}

// The real listing, only this process's children.
core::Result<std::vector<pid_t>> OwnChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (StatField(pid, 2) == ::getpid()) out.push_back(pid);
  }
  return out;
}

pid_t Start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The stand-ins' file name: this program's own, short enough to be the
// whole process name.
std::string StandInName() { return "zanthera-" + std::to_string(::getpid() % 100000); }

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_ / "state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    script_ = dir_ / StandInName();
    // $1.. = connect --state DIR --foreground
    WriteScript(script_,
                "echo \"args: $*\"\n"
                "echo \"starter: $ZANTHERA_CONNECT_START_PARENT parent: $PPID\"\n"
                "case \"$ZTEST_MODE\" in\n"
                "  die) echo 'fatal: cannot open /dev/net/tun'; exit 3 ;;\n"
                "  silent) exit 1 ;;\n"
                "  slow) exec sleep 30 ;;\n"
                "  up) printf %s $$ > \"$3/wg.pid\"; exec sleep 30 ;;\n"
                "  up-with-newline) printf '%s\\n' $$ > \"$3/wg.pid\"; exec sleep 30 ;;\n"
                "esac\n");
  }
  ResidentRuntime Runtime() {
    return NewResidentRuntime(ProcessRuntime{}, nullptr, "systemd", "", [this](std::string_view t) {
      out_.append(t);
      return core::Ok();
    });
  }
  core::Result<void> SpawnIn(const std::string& mode, std::chrono::nanoseconds wait) {
    ScopedEnv env{{"ZTEST_MODE", mode}, {"SUDO_UID", std::nullopt}, {"PKEXEC_UID", std::nullopt}};
    core::ScopedOverride exe(SelfExecutable, [this]() -> core::Result<std::string> { return script_; });
    core::ScopedOverride args(SelfArgs, [this] {
      // Global flags before the command, as a user types them.
      return std::vector<std::string>{"zanthera", "--json", "connect", "--restart", "--state", state_};
    });
    return Runtime().WithStartupWait(wait).Spawn(core::Background(), StateDir::Open(state_).value());
  }
  pid_t ChildFromOutput() {
    auto at = out_.find("(pid ");
    return at == std::string::npos ? 0 : std::stoi(out_.substr(at + 5));
  }

  TempDir dir_;
  std::string state_, script_, out_;
};

TEST_F(SpawnTest, ChildThatDiesAtOnceReportsItsLog) {
  WriteAll(state_ + "/connect.log", "line of an earlier daemon\n");
  auto r = SpawnIn("die", 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the tunnel daemon exited during startup; its log says:\n"
            "args: connect --state " +
                state_ +
                " --foreground\n"
                "starter: " +
                std::to_string(::getpid()) + " parent: " + std::to_string(::getpid()) +
                "\n"
                "fatal: cannot open /dev/net/tun");
  // The arguments were recorded for a later respawn.
  EXPECT_EQ(LoadArgs(StateDir::Open(state_).value()).value(),
            (std::vector<std::string>{"connect", "--state", state_, "--foreground"}));
}

TEST_F(SpawnTest, ChildThatWritesNothing) {
  WriteScript(script_, "exit 1\n");
  auto r = SpawnIn("silent", 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the tunnel daemon exited during startup; its log says:\n(it wrote nothing before exiting)");
}

TEST_F(SpawnTest, SlowChildIsStillStarting) {
  ASSERT_TRUE(SpawnIn("slow", 2s));
  pid_t child = ChildFromOutput();
  ASSERT_GT(child, 0) << out_;
  EXPECT_EQ(out_, "the tunnel daemon is still starting (pid " + std::to_string(child) +
                      ") — a slow link can take a while\n"
                      "check `zanthera status` in a minute; its log is " +
                      state_ + "/connect.log\n");
  // A session of its own, and this process as its parent.
  EXPECT_EQ(StatField(child, 4), child);
  EXPECT_EQ(StatField(child, 2), ::getpid());
  Stop(child);
}

TEST_F(SpawnTest, ChildThatComesUp) {
  ASSERT_TRUE(SpawnIn("up", 30s));
  pid_t child = ChildFromOutput();
  ASSERT_GT(child, 0) << out_;
  EXPECT_EQ(out_, "tunnel is resident in the background (pid " + std::to_string(child) + ", log " + state_ +
                      "/connect.log)\n"
                      "it follows config changes and rotates endpoints on failure; `zanthera disconnect` stops it\n");
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/connect.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Stop(child);
}

// The spawn sequence compares wg.pid exactly: an id with a line end is
// never "up", so the wait runs out and the child is still starting.
TEST_F(SpawnTest, PIDFileWithALineEndIsNotUp) {
  ASSERT_TRUE(SpawnIn("up-with-newline", 2s));
  pid_t child = ChildFromOutput();
  ASSERT_GT(child, 0) << out_;
  EXPECT_EQ(ReadAll(state_ + "/wg.pid"), std::to_string(child) + "\n");
  EXPECT_TRUE(out_.starts_with("the tunnel daemon is still starting (pid " + std::to_string(child) + ")")) << out_;
  Stop(child);
}

TEST_F(SpawnTest, RefusesABadStateDirectoryOrArguments) {
  ::chmod(state_.c_str(), 0755);
  auto r = SpawnIn("up", 1s);
  if (::geteuid() == 0) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("must not be accessible by group or other users (mode 0755)"),
              std::string::npos);
  } else {
    EXPECT_TRUE(r);
    Stop(ChildFromOutput());
  }
  ::chmod(state_.c_str(), 0700);
  out_.clear();
  // A given argument list is checked before anything starts.
  auto bad = Runtime().RespawnExecutableArgs(core::Background(), StateDir::Open(state_).value(), script_,
                                             {"connect", "--evil", "--foreground"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(recorded daemon argument "--evil" is not allowed)");
  EXPECT_EQ(out_, "");
}

TEST(Sweep, KillsAStandInThatIgnoresTerm) {
  TempDir dir;
  std::string stand_in = dir / StandInName();
  // Each copy says when its trap is set: a TERM that arrives before the
  // shell has read the trap line would end it at once.
  WriteScript(stand_in, "trap '' TERM\n: > \"$0.$$.ready\"\nwhile :; do sleep 0.2; done\n");
  pid_t daemon = Start({stand_in, "connect", "--foreground"});
  pid_t bystander = Start({stand_in, "connect"});
  core::ScopedOverride exe(SelfExecutable, [&]() -> core::Result<std::string> { return stand_in; });
  core::ScopedOverride list(ListPIDs, OwnChildren);
  ProcessRuntime proc;
  ASSERT_TRUE(WaitFor([&] { return proc.IsDaemonProcess(daemon); }));
  for (pid_t p : {daemon, bystander}) {
    std::string ready = stand_in + "." + std::to_string(p) + ".ready";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); })) << ready;
  }
  EXPECT_FALSE(proc.IsDaemonProcess(bystander));
  WriteAll(PIDPath(dir.Path()), std::to_string(daemon));

  auto rt = NewResidentRuntime(proc, nullptr, "systemd", "", [](std::string_view) { return core::Ok(); });
  const auto state = StateDir::Open(dir.Path()).value();
  EXPECT_EQ(rt.Presence(core::Background(), state), (PresenceResult{true, false, daemon}));
  auto start = std::chrono::steady_clock::now();
  auto stopped = rt.Sweep(core::Background(), state, {});
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, std::vector<pid_t>{daemon});
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSweepTermGrace);  // it waited out the grace period
  EXPECT_FALSE(proc.ProcessAlive(daemon));
  EXPECT_TRUE(proc.ProcessAlive(bystander));
  EXPECT_FALSE(std::filesystem::exists(PIDPath(dir.Path())));
  EXPECT_EQ(rt.Presence(core::Background(), state), PresenceResult{});
  Stop(bystander);
}

// An ordinary user next to a root daemon whose wg.pid it cannot read: the
// daemon found by the scan is present and not a stray; with a fresh snapshot
// and nothing found, present with no id.
TEST(Presence, UnreadableRecordOfARootDaemon) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to run a daemon that an ordinary user cannot inspect";
  TempDir dir;
  std::string state = dir / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
  std::string stand_in = dir / StandInName();
  WriteScript(stand_in, "while :; do sleep 0.2; done\n");
  pid_t daemon = Start({stand_in, "connect", "--foreground"});
  WriteAll(PIDPath(state), std::to_string(daemon));
  ASSERT_EQ(::chmod(PIDPath(state).c_str(), 0600), 0);
  core::ScopedOverride exe(SelfExecutable, [&]() -> core::Result<std::string> { return stand_in; });
  ProcessRuntime proc;
  ASSERT_TRUE(WaitFor([&] { return proc.IsDaemonProcess(daemon); }));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: the record is there but refuses to be read.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto opened = StateDir::Open(state);
    if (!opened) ::_exit(15);
    const StateDir sd = *opened;
    if (!ReadPIDFile(sd).denied) ::_exit(11);
    auto rt = NewResidentRuntime(ProcessRuntime{}, nullptr, "systemd", "", [](std::string_view) { return core::Ok(); });
    core::ScopedOverride list(ListPIDs, [&]() -> core::Result<std::vector<pid_t>> { return std::vector{daemon}; });
    if (rt.Presence(core::Background(), sd) != PresenceResult{true, false, daemon}) ::_exit(12);
    core::ScopedOverride none(ListPIDs, []() -> core::Result<std::vector<pid_t>> { return std::vector<pid_t>{}; });
    if (rt.Presence(core::Background(), sd) != PresenceResult{}) ::_exit(13);
    auto live = rt.WithLiveSnapshot([](const StateDir&) { return true; });
    if (live.Presence(core::Background(), sd) != PresenceResult{true, false, 0}) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 readable, 12 scan, 13 empty scan, 14 live snapshot, 15 open";
  Stop(daemon);
}

// A root daemon in network and mount namespaces of its own (unshare(1)),
// whose --state names this user's directory, seen by the user: neither its
// namespaces nor what its path leads it to can be read, so nothing ties it
// to this directory. It is no daemon of this directory (no stray to report
// or stop) but one elsewhere; named by the directory's wg.pid it is this
// directory's again. A directory that does not exist has no daemon at all.
TEST(Presence, AnotherNamespacesRootDaemonSeenByAUser) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to run a daemon in namespaces of its own";
  if (core::LookPath("unshare").empty()) ZA_SKIP_MISSING() << "unshare is not installed";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
  const std::string state = dir / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  const std::string stand_in = dir / StandInName();
  const std::string fifo = dir / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No child process of its own: a fork of the script would be one more
  // process with its arguments.
  WriteScript(stand_in, "read -r line <>'" + fifo + "'\n");
  const pid_t daemon = Start(
      {core::LookPath("unshare"), "--net", "--mount", "--", stand_in, "connect", "--foreground", "--state", state});
  core::ScopedOverride exe(SelfExecutable, [&]() -> core::Result<std::string> { return stand_in; });
  core::ScopedOverride list(ListPIDs, [&]() -> core::Result<std::vector<pid_t>> { return std::vector{daemon}; });
  ProcessRuntime proc;
  ASSERT_TRUE(WaitFor([&] { return proc.IsDaemonProcess(daemon); }));
  ASSERT_NE(ReadProcLink(daemon, "ns/net"), ReadProcLink(::getpid(), "ns/net"));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    if (!ReadProcLink(daemon, "ns/net").empty()) ::_exit(11);
    auto opened = StateDir::Open(state);
    if (!opened) ::_exit(12);
    const StateDir sd = *opened;
    auto rt = NewResidentRuntime(ProcessRuntime{}, nullptr, "systemd", "", [](std::string_view) { return core::Ok(); });
    if (rt.Presence(core::Background(), sd) != PresenceResult{}) ::_exit(13);
    auto scan = ProcessRuntime{}.ScanDaemons({::getpid()}, state);
    if (!scan || !scan->PIDs.empty()) ::_exit(14);
    if (scan->Elsewhere != std::vector<OtherDaemon>{{daemon, state}}) ::_exit(15);
    auto absent = ProcessRuntime{}.ScanDaemons({::getpid()}, state + "/not-yet");
    if (!absent || !absent->PIDs.empty()) ::_exit(16);
    // The directory's own record names it: this directory's daemon.
    WriteAll(PIDPath(state), std::to_string(daemon) + "\n");
    if (rt.Presence(core::Background(), sd) != PresenceResult{true, false, daemon}) ::_exit(17);
    auto recorded = ProcessRuntime{}.ScanDaemons({::getpid()}, state);
    if (!recorded || recorded->PIDs != std::vector<pid_t>{daemon}) ::_exit(18);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 namespace readable, 12 open, 13 present without a record, 14 "
                                       "found by the scan, 15 not elsewhere, 16 absent directory, 17 recorded not "
                                       "present, 18 recorded not found";
  Stop(daemon);
}

TEST(ListenerPIDs, FindsARealSocatListener) {
  if (core::LookPath("socat").empty() || core::LookPath("lsof").empty()) ZA_SKIP_MISSING() << "needs socat and lsof";
  // A free port from the kernel, then handed to socat.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);

  pid_t socat = Start(
      {core::LookPath("socat"), "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "SYSTEM:true"});
  ProcessRuntime proc;
  std::vector<pid_t> found;
  EXPECT_TRUE(WaitFor([&] {
    found = proc.ListenerPIDs(port);
    return !found.empty();
  }));
  EXPECT_EQ(found, std::vector<pid_t>{socat});
  Stop(socat);
  EXPECT_TRUE(proc.ListenerPIDs(port).empty());
}

TEST(ProgramOfPID, ReplacedProgramKeepsItsOldPath) {
  TempDir dir;
  std::string copy = dir / StandInName();
  std::filesystem::copy_file(core::LookPath("sleep"), copy);
  ::chmod(copy.c_str(), 0755);
  pid_t pid = Start({copy, "30"});
  ASSERT_TRUE(WaitFor([&] { return ProgramOfPID(pid) == copy; }));
  std::filesystem::remove(copy);
  EXPECT_EQ(ProgramOfPID(pid), copy);
  Stop(pid);
}

}  // namespace
}  // namespace zanthera::clientdaemon
