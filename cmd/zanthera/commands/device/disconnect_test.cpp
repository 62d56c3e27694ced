// `disconnect` run in this process against a stand-in daemon, daemons that
// only their snapshot names, and a scripted systemctl; the desktop deadline
// and the summary on their own. The interface and the desktop proxy are in
// commands_disconnect_integration_test.cpp.

#include "cmd/zanthera/commands/device/disconnect.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/disconnect_fixture_test.h"
#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/clock.h"
#include "core/process.h"
#include "device/state/intent.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// The first two are compared with everything the command prints, so they carry the final newline.
// kExpired is compared with the Msg of a domain error, which has none.
constexpr char kNothing[] = "nothing to disconnect: no tunnel daemon was running\n";
constexpr char kStopped[] = "disconnected: tunnel daemon stopped\n";
constexpr char kExpired[] = "the Desktop disconnect request expired before it could be applied";

// An interface name nobody has, so the teardown's removal finds nothing.
std::string NoInterface() { return "zn" + std::to_string(::getpid() % 100000); }

// A deadline of 0 means none was given and passes. Otherwise it must lie from now up to 600,000 ms
// ahead, both ends included. One millisecond past either end is refused with its own message.
TEST(DesktopActionDeadline, FreshWithinTenMinutes) {
  // `now` and `ms` are the same instant, so the offset in each row is its exact distance from the
  // clock. The distance in the refusal is shown in whole seconds: 600,001 ms reads 10m0s and
  // 3,600,400 ms reads 1h0m0s.
  const core::WallTime now = core::FromUnixMillis(1'800'000'000'123);
  const int64_t ms = 1'800'000'000'123;
  struct Case {
    std::string name;
    int64_t deadline;
    std::string err;  // empty: passes
  } cases[] = {
      {"none", 0, ""},
      {"this millisecond", ms, ""},
      {"1 ms past", ms - 1, kExpired},
      {"negative", -5, kExpired},
      {"exactly 10 min ahead", ms + 600'000, ""},
      {"10 min + 1 ms ahead", ms + 600'001, "the Desktop disconnect deadline is outside its safety bound (10m0s)"},
      {"10 min + 1 s ahead", ms + 601'000, "the Desktop disconnect deadline is outside its safety bound (10m1s)"},
      {"an hour ahead", ms + 3'600'400, "the Desktop disconnect deadline is outside its safety bound (1h0m0s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = requireFreshDesktopAction(c.deadline, now);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser);
    // Checked before the next line dereferences the result, so an error that is not a domain error
    // fails the row instead of crashing the test.
    ASSERT_NE(domain::Find(r.error()), nullptr);
    EXPECT_EQ(domain::Find(r.error())->Msg, c.err);
  }
  // The table compares codes and messages only, so the hint of an expired request is checked here
  // on its own.
  auto expired = requireFreshDesktopAction(ms - 1, now);
  ASSERT_FALSE(expired);
  EXPECT_EQ(domain::Find(expired.error())->Hint,
            "return to Zanthera and choose Disconnect again if you still want to disconnect");
}

// One stopped daemon gives the plain sentence, and two give the count. A supervisor result counts
// as a stopped daemon only with wasRunning set: a stop that succeeded with nothing running still
// prints the "nothing" line. Released proxies follow that first line, one line each, in the order
// they are held.
TEST(TunnelTeardown, Summary) {
  struct Case {
    std::string name;
    tunnelTeardown t;
    std::string out;
  } cases[] = {
      {"none", {}, kNothing},
      {"one", {.stopped = {812}}, kStopped},
      {"two", {.stopped = {812, 955}}, "disconnected: stopped 2 tunnel daemons (strays beyond the pidfile included)\n"},
      {"supervisor stopped its daemon",
       {.supervisor = bootDaemonStopResult{.wasRunning = true, .stopped = true}},
       kStopped},
      {"supervisor had nothing", {.supervisor = bootDaemonStopResult{.stopped = true}}, kNothing},
      {"proxies",
       {.releasedProxies = {"GNOME/system-proxy 127.0.0.1:9918", "GNOME/system-proxy 127.0.0.1:7890"}},
       std::string(kNothing) + "released the system proxy setting (GNOME/system-proxy 127.0.0.1:9918)\n"
                               "released the system proxy setting (GNOME/system-proxy 127.0.0.1:7890)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The writer appends each piece it is handed, so the comparison covers the joined output and
    // does not depend on how many writes produce it.
    ASSERT_TRUE(print(c.t, [&](std::string_view b) {
      out.append(b);
      return core::Ok();
    }));
    EXPECT_EQ(out, c.out);
  }
}

// Runs the command in this process against the fixture's state directory. The helpers read and
// write the intent in that same directory, so a test can compare it before and after a run.
class Disconnect : public testutil::DisconnectMachine {
 protected:
  // The desktop proxy is never reached on this machine.
  core::ScopedOverride<core::Result<bool>(const std::string&, int)> no_proxy_{
      systemProxyPointsAt, [](const std::string&, int) -> core::Result<bool> { return false; }};
  // The last five digits of the pid keep the name short: pid 1234567 gives zn34567, well within
  // the 15 characters Linux allows for an interface name.
  std::string device_ = NoInterface();

  // The arguments of the test come first and the unused interface name is appended to every run,
  // so no test can touch a real interface by leaving the flag out.
  testutil::InProcessRun Run(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--device", device_});
    return RunDisconnect(args);
  }
  std::optional<clientstate::Intent> Intent() { return intentStore(state_).Read(); }
  // Returns void because the ASSERT macros can only be used in a function that returns nothing.
  void WriteConnectedIntent() {
    ASSERT_TRUE(intentStore(state_).Write(core::WallNow(), clientstate::Intent{.connected = true, .iface = "za0"}));
  }
  std::string IntentBytes() { return Exists("intent.json") ? testsupport::ReadAll(state_ + "/intent.json") : "<none>"; }
};

// Finding nothing to stop is a success, and the run still records connected=false with the schema
// and the version that wrote it.
TEST_F(Disconnect, NothingRunning) {
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNothing);
  auto intent = Intent();
  ASSERT_TRUE(intent);
  EXPECT_FALSE(intent->connected);
  EXPECT_EQ(intent->schema, clientstate::kIntentSchema);
  EXPECT_FALSE(intent->by.version.empty());
}

// A refused deadline must leave four things alone: standard output, the bytes of the intent, the
// daemon and its pidfile. An accepted one must change the last three.
TEST_F(Disconnect, DeadlineIsCheckedBeforeAnythingChanges) {
  const int64_t now_ms = 1'900'000'000'000;
  // The clock stands still for the whole test. With a running clock the row at exactly 10 minutes
  // could drift inside the bound and the one a millisecond beyond it could pass.
  core::ScopedOverride<core::WallTime()> clock(core::WallNow, [&] { return core::FromUnixMillis(now_ms); });
  struct Case {
    std::string name;
    int64_t deadline;
    bool refused;
  } cases[] = {
      {"none", 0, false},
      {"1 ms past", now_ms - 1, true},
      {"exactly 10 min ahead", now_ms + 600'000, false},
      {"10 min + 1 ms ahead", now_ms + 600'001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a live daemon and a connected intent of its own, because an accepted row
    // stops the one and overwrites the other.
    daemon_.Start();
    ASSERT_TRUE(Alive(daemon_.pid()));
    WriteConnectedIntent();
    const std::string intent_before = IntentBytes();
    auto r = Run({"--desktop-action-not-after-unix-ms", std::to_string(c.deadline)});
    if (c.refused) {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.out, "");
      // Bytes are compared, not fields, so rewriting the file with equal content but another
      // timestamp would also fail.
      EXPECT_EQ(IntentBytes(), intent_before);
      EXPECT_TRUE(Alive(daemon_.pid())) << "the daemon was stopped after a refusal";
      EXPECT_TRUE(Exists("wg.pid"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kStopped);
      EXPECT_FALSE(Alive(daemon_.pid()));
      EXPECT_FALSE(Exists("wg.pid"));
      ASSERT_TRUE(Intent());
      EXPECT_FALSE(Intent()->connected);
    }
    daemon_.Stop();
  }
}

TEST_F(Disconnect, StrayBesideThePidfileDaemon) {
  daemon_.Start();
  ASSERT_TRUE(Alive(daemon_.pid()));
  // A second daemon of this program that wg.pid does not name.
  auto program = clientdaemon::SelfExecutable();
  ASSERT_TRUE(program);
  core::SpawnSpec spec;
  spec.path = *program;
  // These arguments are what makes the child count as a tunnel daemon in the process check below;
  // wg.pid keeps naming the first one.
  spec.argv = {*program, "connect", "--foreground"};
  auto stray = core::SpawnProcess(spec);
  ASSERT_TRUE(stray) << stray.error().Message();
  started_.push_back(*stray);
  // Waits up to 200 times 10 ms, about 2 s, for the process check to recognise the child. Running
  // disconnect sooner could miss it and report one daemon instead of two.
  for (int i = 0; i < 200 && !clientdaemon::ProcessRuntime{}.IsDaemonProcess(*stray); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(clientdaemon::ProcessRuntime{}.IsDaemonProcess(*stray));

  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "disconnected: stopped 2 tunnel daemons (strays beyond the pidfile included)\n");
  EXPECT_FALSE(Alive(daemon_.pid()));
  EXPECT_FALSE(Alive(*stray));
  EXPECT_FALSE(Exists("wg.pid"));
}

// Covers a daemon that can be reached only through a request file. The script compares the file's
// content with its own pid ($$), so a request naming another process is left alone, and it looks
// again every 0.05 s.
TEST_F(Disconnect, DaemonKnownOnlyBySnapshotIsAskedToStop) {
  // Takes a request naming it by removing it, then ends; it never matches
  // the process scan.
  const pid_t pid = StartScript(
      "while :; do\n"
      "  if [ \"$(cat \"$1/daemon-stop.request\" 2>/dev/null)\" = \"$$\" ]; then\n"
      "    rm -f \"$1/daemon-stop.request\"; exit 0\n"
      "  fi\n"
      "  sleep 0.05\n"
      "done\n");
  ASSERT_GT(pid, 0);
  // Published by the desktop app's install.
  WriteSnapshot(pid, "1-" + std::to_string(pid), "desktop");
  // Confirms the setup before the run: the daemon is seen as running while tracking is degraded.
  // Without both, the run would not be exercising the snapshot path.
  auto before = observeRuntime(core::Background(), state_);
  ASSERT_TRUE(before.running);
  ASSERT_TRUE(before.trackingDegraded);

  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line comes from the "desktop" given to the snapshot above; the usual summary follows
  // it.
  EXPECT_EQ(r.out, "stopping the tunnel run by the Zanthera desktop app\n" + std::string(kStopped));
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(Exists("daemon-stop.request"));
  EXPECT_FALSE(Exists("daemon-status.json")) << "the stopped daemon's snapshot stayed";
}

TEST_F(Disconnect, SurvivingDaemonFailsWithCodeFive) {
  // Never takes the request.
  const pid_t pid = StartScript(kNeverStops);
  ASSERT_GT(pid, 0);
  WriteSnapshot(pid, "1-" + std::to_string(pid));
  auto r = Run();
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err,
            "zanthera: the tunnel daemon is still running after the stop request (the tunnel is still active; open "
            "Diagnostics and retry disconnect)\n");
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(Exists("daemon-status.json"));
  // The script never takes the request, so the command has to withdraw it. Otherwise a stop order
  // for this pid would linger after the failure was reported.
  EXPECT_FALSE(Exists("daemon-stop.request"));
}

// When systemctl refuses the stop, the command must not fall back to signalling the daemon itself.
// Without root it exits 3 and leaves the intent untouched; as root it exits 5 with the intent
// already saying disconnected.
TEST_F(Disconnect, SupervisorStopRefusedWithoutRoot) {
  struct Case {
    std::string name;
    uid_t euid;
    bool previous_intent;
    int status;
    std::string err;
    bool intent_kept;
  } cases[] = {
      {"not root, connected before", 1000, true, 3,
       "zanthera: could not stop the tunnel under systemd: systemctl stop: Access denied (re-run as `sudo zanthera "
       "disconnect` — nothing was changed)\n",
       true},
      {"not root, no intent before", 1000, false, 3,
       "zanthera: could not stop the tunnel under systemd: systemctl stop: Access denied (re-run as `sudo zanthera "
       "disconnect` — nothing was changed)\n",
       true},
      // As root the failure is the supervisor's; the recorded intent stays.
      {"root", 0, true, 5,
       "zanthera: could not stop the tunnel under systemd: systemctl stop: Access denied (the supervisor may restart "
       "it, so no partial disconnect was attempted)\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the answer to "who am I" changes; the test process keeps its real user, so each row
    // runs the same way whoever starts the tests.
    core::ScopedOverride<uid_t()> uid(clientstatefile::EffectiveUID, [&] { return c.euid; });
    daemon_.Start();
    ASSERT_TRUE(Alive(daemon_.pid()));
    BootUnit(daemon_.pid(), {1, "Access denied"});
    // Clears what the previous row left, so the row without an earlier intent really starts with
    // no file.
    std::filesystem::remove(state_ + "/intent.json");
    if (c.previous_intent) WriteConnectedIntent();
    const std::string intent_before = IntentBytes();

    auto r = Run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Shows that the stop was attempted through systemctl, so the live daemon checked next is not
    // just the result of an early exit.
    EXPECT_NE(Calls().find("stop zanthera-tunnel.service\n"), std::string::npos) << Calls();
    EXPECT_TRUE(Alive(daemon_.pid())) << "a signal reached the daemon";
    EXPECT_TRUE(Exists("wg.pid"));
    if (c.intent_kept) {
      EXPECT_EQ(IntentBytes(), intent_before);
    } else {
      ASSERT_TRUE(Intent());
      EXPECT_FALSE(Intent()->connected);
    }
    daemon_.Stop();
  }
}

// No daemon process is started here, so the "stopped" line can come only from the supervisor's
// result, not from the sweep.
TEST_F(Disconnect, SupervisorStopThenSweep) {
  // The supervisor stops its daemon; nothing is left for the sweep.
  BootUnit(0, {0, ""});
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kStopped);
  EXPECT_NE(Calls().find("stop zanthera-tunnel.service\n"), std::string::npos);
}

}  // namespace
}  // namespace zanthera::cmd

namespace zanthera::cmd {
namespace {

// An unprivileged disconnect against a root daemon cannot stop it: it exits
// 3 before the intent says disconnected, and the daemon keeps running. The
// program runs as nobody; the daemon stand-in is a root script of the
// program's name with a daemon's arguments, so the scan finds it.
TEST(DisconnectWithoutRoot, RootDaemonLeavesTheIntentAsItWas) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to start a daemon stand-in nobody may not signal";
  // Both directories are opened to 0755 because the program runs as uid 65534 and must be able to
  // pass through them.
  testsupport::TempDir tmp, bin;
  ::chmod(tmp.Path().c_str(), 0755);
  ::chmod(bin.Path().c_str(), 0755);
  const std::string state = tmp / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // The kernel runs a #! script as /bin/sh followed by the script's path and its arguments, so the
  // command line still shows the zanthera path, `connect` and the state directory.
  const std::string stand_in = bin / "zanthera";
  testsupport::WriteAll(stand_in, "#!/bin/sh\nwhile :; do sleep 0.1; done\n");
  ASSERT_EQ(::chmod(stand_in.c_str(), 0755), 0);
  core::SpawnSpec spec;
  spec.path = stand_in;
  spec.argv = {stand_in, "connect", "--state", state, "--foreground"};
  auto daemon = core::SpawnProcess(spec);
  ASSERT_TRUE(daemon) << daemon.error().Message();
  struct StopDaemon {
    pid_t pid;
    ~StopDaemon() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop_daemon{*daemon};
  testsupport::WriteAll(state + "/wg.pid", std::to_string(*daemon));
  clientstate::Intent connected{.connected = true, .iface = "za0", .by = {.product = "cli", .version = "1.0.0"}};
  ASSERT_TRUE(intentStore(state).Write(core::WallNow(), connected));
  const std::string intent_before = testsupport::ReadAll(state + "/intent.json");
  // The state was written by root, so it is handed to uid 65534. The program can then read and
  // write all of it, and the signal to the root process is the one thing left to be denied.
  for (const std::string& name : {state, state + "/wg.pid", state + "/intent.json"}) {
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0) << name;
  }

  // The real binary runs as a separate process because it has to give up root, which this process
  // still needs for its cleanup. Clearing the groups keeps it from holding on to root's group
  // rights.
  auto run = testutil::RunProgram(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZANTHERA_BINARY, "disconnect", "--state", state}, "",
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.Path()});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  // The pid in the message ties the failure to the signal sent to this daemon, not to some other
  // permission error.
  EXPECT_NE(run.err.find(fmt::format("stop tunnel daemon {}: operation not permitted", *daemon)), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
  EXPECT_EQ(testsupport::ReadAll(state + "/intent.json"), intent_before);
  // Signal 0 delivers nothing; it only tells whether the pid still exists.
  EXPECT_EQ(::kill(*daemon, 0), 0);
}

}  // namespace
}  // namespace zanthera::cmd
