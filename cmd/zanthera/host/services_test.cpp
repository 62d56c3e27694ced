// The supervisor queries run through core::RunCommand against scripted
// systemctl and ubus programs placed first on PATH in a per-test directory.

#include "cmd/zanthera/host/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "core/process.h"
#include "device/daemon/artifacts.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::ReadAll;
using testsupport::ScopedProcessEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// Fake systemctl and ubus programs whose replies come from ZTEST_* variables, so a test changes an
// answer through the environment and not by rewriting a script. Both append their command line to
// the calls file before they answer, which records failing and hanging calls too. SetUp only
// computes path_; each test has to put it into PATH itself.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = bin_ / "calls";
    // The not-booted check comes before the verb is looked at, so with ZTEST_NOT_BOOTED set each
    // verb fails alike, with two lines on stderr and exit 1. The exec makes sleep take the shell's
    // place, so killing the started process ends the sleep as well. Verbs without a branch exit 9.
    Script("systemctl",
           "echo \"systemctl $*\" >> \"$ZTEST_CALLS\"\n"
           "if [ -n \"$ZTEST_NOT_BOOTED\" ]; then\n"
           "  echo \"System has not been booted with systemd as init system (PID 1). Can't operate.\" >&2\n"
           "  echo 'Failed to connect to bus: Host is down' >&2\n"
           "  exit 1\n"
           "fi\n"
           "case \"$1\" in\n"
           "  is-active) [ -n \"$ZTEST_HANG\" ] && exec sleep 30; exit \"$ZTEST_ACTIVE\" ;;\n"
           "  show) printf '%s\\n' \"$ZTEST_MAINPID\"; exit \"$ZTEST_SHOW_RC\" ;;\n"
           "esac\n"
           "exit 9\n");
    // printf without a newline passes ZTEST_UBUS on exactly as given, so an empty reply stays
    // empty.
    Script("ubus",
           "echo \"ubus $*\" >> \"$ZTEST_CALLS\"\n"
           "printf '%s' \"$ZTEST_UBUS\"\n"
           "exit \"$ZTEST_UBUS_RC\"\n");
    // The scripts' directory comes first to hide the machine's own programs; the rest of PATH
    // stays because the script itself needs sleep.
    path_ = bin_.Path() + ":" + std::getenv("PATH");
  }
  void Script(const std::string& name, const std::string& body) {
    WriteAll(bin_ / name, "#!/bin/sh\n" + body);
    ::chmod((bin_ / name).c_str(), 0755);
  }
  // Returns the log and deletes it, so each look sees only the commands run since the last one. A
  // log that was not written reads as empty, which is how a test shows that nothing was started.
  std::string Calls() {
    std::string c = ReadAll(calls_);
    std::filesystem::remove(calls_);
    return c;
  }
  TempDir bin_;
  std::string calls_, path_;
};

TEST_F(SupervisorTest, Systemd) {
  core::ScopedOverride openwrt(IsOpenWrt, [] { return false; });
  struct Case {
    std::string name, active, mainpid, show_rc;
    pid_t want;
    // False where is-active already settles the answer; the log must then hold that one command
    // and no show.
    bool asks_show;
  } cases[] = {
      {"active", "0", "1234", "0", 1234, true}, {"padded", "0", "  812  ", "0", 812, true},
      {"inactive", "3", "1234", "0", 0, false}, {"no main pid", "0", "0", "0", 0, true},
      {"garbage", "0", "12ab", "0", 0, true},   {"show fails", "0", "1234", "1", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProcessEnv env{{"PATH", path_},
                         {"ZTEST_CALLS", calls_},
                         {"ZTEST_ACTIVE", c.active},
                         {"ZTEST_MAINPID", c.mainpid},
                         {"ZTEST_SHOW_RC", c.show_rc}};
    EXPECT_EQ(supervisedDaemonPID(core::Background()), c.want);
    std::string want_calls = "systemctl is-active --quiet zanthera-tunnel.service\n";
    if (c.asks_show) want_calls += "systemctl show zanthera-tunnel.service --property=MainPID --value\n";
    // Besides checking the commands, this empties the log for the next row.
    EXPECT_EQ(Calls(), want_calls);
  }
}

// A hung systemctl holds neither the query nor a wait past the caller's
// time: each query gets what the wait has left, not 10 s per command.
TEST_F(SupervisorTest, HungSystemctlEndsWithTheCallersTime) {
  core::ScopedOverride openwrt(IsOpenWrt, [] { return false; });
  ScopedProcessEnv env{{"PATH", path_}, {"ZTEST_CALLS", calls_}, {"ZTEST_HANG", "1"}, {"ZTEST_ACTIVE", "0"}};
  {
    // The script sleeps 30 s and a query may take 10 s, so returning in under 5 s shows that the
    // caller's 300 ms ended it.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(supervisedDaemonPID(ctx), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    cancel();
  }
  TempDir state;
  const auto dir = clientstatefile::StateDir::Open(state.Path()).value();
  std::string out;
  auto rt = clientdaemon::NewResidentRuntime(clientdaemon::ProcessRuntime{}, supervisedDaemonPID, "systemd",
                                             kPermissionNote, [&](std::string_view t) {
                                               out.append(t);
                                               return core::Ok();
                                             });
  const auto start = std::chrono::steady_clock::now();
  // The context has no deadline here; the 500 ms is the wait's own limit. The wait has to pass it
  // on to supervisedDaemonPID, or the first hung query would run for its full 10 s and break the 5
  // s bound.
  auto r = rt.WaitSupervised(core::Background(), dir, std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("systemd did not keep a tunnel daemon running")) << r.error().Message();
}

TEST(SystemdBooted, TheRuntimeDirectoryMustBeADirectory) {
  TempDir root;
  WriteAll(root / "file", "x");
  std::filesystem::create_directory(root / "dir");
  std::filesystem::create_directory_symlink(root / "dir", root / "to-dir");
  std::filesystem::create_symlink(root / "file", root / "to-file");
  // Nothing creates "gone", so this link leads nowhere and stat fails on it. "to-file" leads to
  // something that exists, but the trailing slash asks for a directory.
  std::filesystem::create_symlink(root / "gone", root / "dangling");
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"dir", true},      {"to-dir", true},    {"file", false},
               {"to-file", false}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride dir(detail::SystemdRuntimeDir, [&] { return root / c.name; });
    EXPECT_EQ(systemdBooted(), c.want);
  }
}

// Without systemd as init, every caller gets what it got from the failing
// systemctl run, and only the unit-file verbs (which work without the
// manager) still start the program.
TEST_F(SupervisorTest, WithoutSystemdTheFailedRunIsAnsweredUnrun) {
  core::ScopedOverride openwrt(IsOpenWrt, [] { return false; });
  TempDir etc;
  WriteAll(etc / "zanthera-tunnel.service", "[Service]\nExecStart=/usr/local/bin/zanthera connect --foreground\n");
  core::ScopedOverride unit(SystemdUnitPath, [&] { return etc / "zanthera-tunnel.service"; });
  // Flattens a result into one string so that two runs can be compared whole: message, exit code
  // and captured output. An exit of -2 marks an error that carries no ProcessFailure.
  auto text = [](const core::Result<std::string>& r) {
    if (r) return "ok " + *r;
    const auto* f = r.error().Find<core::ProcessFailure>();
    return fmt::format("{} | exit {} | {}", r.error().Message(), f ? f->exit_code : -2, f ? f->output : "");
  };
  // Collects the answers in a fixed order, and the checks below pick them by position: 0 is the
  // supervised pid, 1 to 6 are the systemctl verbs, 7 is active, 8 the fragment, 9 the
  // registration, 10 the stop and 11 the start. A new entry in the middle shifts those positions.
  auto observe = [&] {
    std::vector<std::pair<std::string, std::string>> seen;
    seen.emplace_back("supervised pid", std::to_string(supervisedDaemonPID(core::Background())));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"is-active", "--quiet", kTunnelUnit},
                                               {"show", kTunnelUnit, "--property=MainPID", "--value"},
                                               {"start", kTunnelUnit},
                                               {"stop", kTunnelUnit},
                                               {"daemon-reload"},
                                               {"reset-failed", kTunnelUnit}}) {
      seen.emplace_back("systemctl " + args[0], text(systemctl(args)));
    }
    seen.emplace_back("active", systemctlOK({"is-active", "--quiet", kTunnelUnit}) ? "yes" : "no");
    seen.emplace_back("fragment", systemdFragmentPath());
    const auto reg = bootRegistrationState();
    seen.emplace_back("registration", fmt::format("installed {} active {} program {} broken {}", reg.installed,
                                                  reg.active, reg.program, reg.broken));
    const auto stop = bootDaemonStop("");
    seen.emplace_back("stop", fmt::format("was {} stopped {} pid {} root {} err {}", stop.wasRunning, stop.stopped,
                                          stop.pid, stop.needsRoot, stop.err ? stop.err->Message() : "-"));
    auto start = bootDaemonStart();
    seen.emplace_back("start", start ? "ok" : start.error().Message());
    return seen;
  };

  std::vector<std::pair<std::string, std::string>> answered;
  {
    // The first pass lets the script run and fail; its answers are the reference for the second
    // pass.
    ScopedProcessEnv env{{"PATH", path_}, {"ZTEST_CALLS", calls_}, {"ZTEST_NOT_BOOTED", "1"}};
    answered = observe();
  }
  // A non-empty log shows that the reference came from real runs. Reading it also clears it, which
  // the empty-log check after the second pass relies on.
  EXPECT_NE(Calls(), "");
  EXPECT_EQ(answered[0].second, "0");
  EXPECT_EQ(answered[7].second, "no");
  // The root flag depends on who runs the test, so the expected text is built from geteuid. The
  // error holds both lines the script wrote to stderr, without the final newline.
  EXPECT_EQ(answered[10].second,
            "was false stopped false pid 0 root " + std::string(::geteuid() != 0 ? "true" : "false") +
                " err systemctl stop: System has not been booted with systemd as init system (PID 1). Can't "
                "operate.\nFailed to connect to bus: Host is down");

  TempDir no_systemd;
  // Nothing creates this path inside the temporary directory, so systemdBooted() gives false from
  // here on.
  core::ScopedOverride booted(detail::SystemdRuntimeDir, [&] { return no_systemd / "run/systemd/system"; });
  // The script stays reachable and still logs, so a command that was started after all would show
  // up in the calls.
  ScopedProcessEnv env{{"PATH", path_}, {"ZTEST_CALLS", calls_}, {"ZTEST_NOT_BOOTED", "1"}};
  // Equal answers together with an empty log mean that the failure was reproduced without starting
  // systemctl.
  EXPECT_EQ(observe(), answered);
  EXPECT_EQ(Calls(), "");
  // is-enabled does reach the script, which fails it because ZTEST_NOT_BOOTED is still set. This
  // call and linuxBootEnabled() run it once each, hence the two equal lines in the log.
  EXPECT_FALSE(systemctlOK({"is-enabled", "--quiet", kTunnelUnit}));
  EXPECT_FALSE(linuxBootEnabled());
  EXPECT_EQ(Calls(),
            "systemctl is-enabled --quiet zanthera-tunnel.service\n"
            "systemctl is-enabled --quiet zanthera-tunnel.service\n");
}

TEST_F(SupervisorTest, Procd) {
  core::ScopedOverride openwrt(IsOpenWrt, [] { return true; });
  // Doubled braces are fmt's way to write one brace: an empty argument gives
  // {"zanthera":{"instances":{}},"dropbear":{"instances":{}}}. The second service is there so that
  // the decoder has to pick the right one by name.
  auto listing = [](const std::string& instances) {
    return fmt::format(R"({{"zanthera":{{"instances":{{{}}}}},"dropbear":{{"instances":{{}}}}}})", instances);
  };
  // The "ubus fails" row carries a listing that would give pid 5, so its 0 can only come from exit
  // status 4. "not json" and "empty" exit with 0 and so test the decoding instead.
  struct Case {
    std::string name, output, rc;
    pid_t want;
  } cases[] = {
      {"one running", listing(R"("instance1":{"running":true,"pid":1234,"command":["x"]})"), "0", 1234},
      {"one of two running", listing(R"("a":{"running":false,"pid":5},"b":{"running":true,"pid":77})"), "0", 77},
      {"two running", listing(R"("a":{"running":true,"pid":5},"b":{"running":true,"pid":77})"), "0", 0},
      {"running without pid", listing(R"("a":{"running":true,"pid":0})"), "0", 0},
      {"none", listing(""), "0", 0},
      {"service missing", R"({"dropbear":{"instances":{}}})", "0", 0},
      {"not json", "Command failed: Not found", "0", 0},
      {"empty", "", "0", 0},
      {"ubus fails", listing(R"("a":{"running":true,"pid":5})"), "4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProcessEnv env{{"PATH", path_}, {"ZTEST_CALLS", calls_}, {"ZTEST_UBUS", c.output}, {"ZTEST_UBUS_RC", c.rc}};
    EXPECT_EQ(supervisedDaemonPID(core::Background()), c.want);
    // Both scripts write to the same log, so this also shows that systemctl was not asked on
    // OpenWrt.
    EXPECT_EQ(Calls(), "ubus call service list {\"name\":\"zanthera\"}\n");
  }
}

TEST(LiveSnapshot, FreshWithinFortyFiveSeconds) {
  const int64_t now = 1'700'000'000;
  // With the clock held at one second the edges are exact: an age of 45 s still counts and 46 s
  // does not. A stamp 5 s ahead is accepted, one an hour ahead is refused.
  core::FakeClock clock(core::FromUnixSeconds(now));
  // The rows expected to be live name no pid, so freshness alone decides them and no process is
  // looked up. In the undecodable row the stamp is current, but the pid is a string where a number
  // belongs, which rejects the whole record.
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool want;
  } cases[] = {
      {"44 s old", fmt::format(R"({{"instance_id":"1-2","written_at_unix":{}}})", now - 44), true},
      {"45 s old", fmt::format(R"({{"written_at_unix":{}}})", now - 45), true},
      {"46 s old", fmt::format(R"({{"written_at_unix":{}}})", now - 46), false},
      {"slightly ahead", fmt::format(R"({{"written_at_unix":{}}})", now + 5), true},
      {"far in the future", fmt::format(R"({{"written_at_unix":{}}})", now + 3600), false},
      {"no stamp", R"({"pid":5})", false},
      {"fresh but undecodable", fmt::format(R"({{"written_at_unix":{},"pid":"5"}})", now), false},
      {"not json", "{", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The "missing" row has no content, so the directory stays without a status file.
    if (c.content) WriteAll(dir / "daemon-status.json", *c.content);
    EXPECT_EQ(liveSnapshot(clientstatefile::StateDir::Open(dir.Path()).value()), c.want);
  }
}

TEST(Services, PathsAndStores) {
  TempDir dir;
  const auto state = clientstatefile::StateDir::Open(dir.Path()).value();
  EXPECT_EQ(bootLogPath(state), dir.Path() + "/boot.log");
  auto store = startAttemptStore(state);
  EXPECT_EQ(store.Path(), dir.Path() + "/start-attempt.json");
  // Begin has to come before the read, since the new directory holds no attempt yet; the phase
  // read back is the one just written.
  ASSERT_TRUE(store.Begin(core::WallNow(), clientdaemon::kPhasePreparing));
  EXPECT_EQ(store.Read()->phase, "preparing");
  auto snapshots = snapshotStore(dir.Path());
  EXPECT_EQ(snapshots.Path(), dir.Path() + "/daemon-status.json");
  EXPECT_EQ(snapshots.FreshFor(), std::chrono::seconds(45));
}

// The runtime consults the live snapshot: a recorded, alive process that is
// not recognisable as a daemon counts as present while the snapshot is fresh.
TEST(Services, ResidentRuntimeUsesTheLiveSnapshot) {
  // Set before residentRuntime(), which calls supervisorName(); the first such call in the process
  // fixes the name.
  core::ScopedOverride openwrt(IsOpenWrt, [] { return false; });
  // Each command fails, so the supervisor lookup gives 0 and the outcome rests on the files in the
  // directory alone.
  core::ScopedOverride run(core::RunCommand,
                           [](const core::Context&, const core::Command&) -> core::Result<std::string> {
                             return core::Fail("exit status 3");
                           });
  TempDir dir;
  // The test's parent serves as a process that is alive but does not look like the daemon.
  pid_t parent = ::getppid();
  WriteAll(clientdaemon::PIDPath(dir.Path()), std::to_string(parent));
  auto rt = residentRuntime();
  const auto state = clientstatefile::StateDir::Open(dir.Path()).value();
  // Without a snapshot, the recorded pid of a live process is not enough to count as present.
  EXPECT_EQ(rt.Presence(core::Background(), state), clientdaemon::PresenceResult{});
  // The record holds only a current stamp and no pid, so liveSnapshot accepts it without checking
  // a process. That alone turns the same recorded pid into a present daemon.
  WriteAll(dir / "daemon-status.json", fmt::format(R"({{"written_at_unix":{}}})", core::UnixSeconds(core::WallNow())));
  EXPECT_EQ(rt.Presence(core::Background(), state), (clientdaemon::PresenceResult{true, false, parent}));
}

}  // namespace
}  // namespace zanthera::cmd
