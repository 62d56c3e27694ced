#include "cmd/zanthera/host/runtime_observe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/services.h"
#include "core/process.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/daemon/zombie_test.h"
#include "device/statefile/state_dir.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// A real process, killed and reaped when the value ends (also on a failed
// assertion).
class Child {
 public:
  Child(const std::string& path, std::vector<std::string> argv) {
    core::SpawnSpec spec;
    spec.path = path;
    spec.argv = std::move(argv);
    auto pid = core::SpawnProcess(spec);
    if (pid) pid_ = *pid;
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A state directory, and a stand-in for this program: a script whose
// process name is its file name ("zanthera-<n>", unique to the test so that
// real daemons on the machine never match), run as `connect --foreground`.
struct Fixture {
  testsupport::TempDir tmp;
  std::string state = tmp / "state";
  std::string program;
  core::ScopedOverride<core::Result<std::string>()> self;

  Fixture()
      : program(tmp / ("zanthera-" + std::to_string(::getpid() % 100000))),
        self(clientdaemon::SelfExecutable, [p = program]() -> core::Result<std::string> { return p; }) {
    std::filesystem::create_directory(state);
    testsupport::WriteAll(program, "#!/bin/sh\nsleep 600\n");
    ::chmod(program.c_str(), 0755);
  }

  std::unique_ptr<Child> Daemon() {
    auto c = std::make_unique<Child>(program, std::vector<std::string>{program, "connect", "--foreground"});
    // Until the shell has exec'd the script, the process has the test's name.
    for (int i = 0; i < 200; ++i) {
      if (clientdaemon::ProcessRuntime{}.IsDaemonProcess(c->pid())) break;
      std::this_thread::sleep_for(10ms);
    }
    return c;
  }

  std::unique_ptr<Child> Sleeper() {
    return std::make_unique<Child>("/bin/sleep", std::vector<std::string>{"sleep", "600"});
  }

  // A daemon of another program (the desktop app's, say): a daemon's
  // arguments under a name no scan for this program matches.
  std::unique_ptr<Child> ForeignDaemon() {
    auto c = std::make_unique<Child>(
        "/bin/sh", std::vector<std::string>{"sh", "-c", "sleep 600 & wait", "other", "connect", "--foreground"});
    for (int i = 0; i < 200 && clientdaemon::ProgramOfPID(c->pid()) == clientdaemon::ProgramOfPID(::getpid()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return c;
  }

  clientdaemon::ResidentRuntime Runtime(pid_t supervised) const {
    return clientdaemon::NewResidentRuntime(
               clientdaemon::ProcessRuntime{}, [supervised](const core::Context&) { return supervised; }, "systemd",
               " (daemons run as root — rerun with sudo?)", [](std::string_view) { return core::Ok(); })
        .WithLiveSnapshot(liveSnapshot);
  }

  void Snapshot(int64_t pid, std::string state_name, std::chrono::seconds age, std::string instance = "") {
    clientstate::Snapshot s;
    s.pid = pid;
    s.instance_id = std::move(instance);
    s.connection_state = std::move(state_name);
    s.written_at_unix = core::UnixSeconds(core::WallNow() - age);
    ASSERT_TRUE(daemonSnapshotStore(state).Write(s));
  }
  void PIDFile(pid_t pid) { testsupport::WriteAll(state + "/wg.pid", std::to_string(pid)); }
};

struct Want {
  bool running, stray, starting, degraded;
  std::string lifecycle;
};

void Expect(const runtimeObservation& o, const Want& w, pid_t pid) {
  EXPECT_EQ(o.running, w.running);
  EXPECT_EQ(o.stray, w.stray);
  EXPECT_EQ(o.starting, w.starting);
  EXPECT_EQ(o.trackingDegraded, w.degraded);
  EXPECT_EQ(o.lifecycle, w.lifecycle);
  EXPECT_EQ(o.pid, pid);
}

TEST(ObserveRuntime, SupervisorsDaemonBeforeItWritesItsPID) {
  Fixture f;
  auto d = f.Daemon();
  Expect(observeRuntimeWith(core::Context(), f.Runtime(d->pid()), f.state), {true, false, true, false, "starting"},
         d->pid());
  // Once its snapshot carries a connection state it no longer counts as
  // starting, and without wg.pid the files do not track it.
  f.Snapshot(d->pid(), "connecting", 1s);
  auto o = observeRuntimeWith(core::Context(), f.Runtime(d->pid()), f.state);
  Expect(o, {true, false, false, true, "running"}, d->pid());
  ASSERT_TRUE(o.snapshot.has_value());
  EXPECT_EQ(o.snapshot->connection_state, "connecting");
}

TEST(ObserveRuntime, DaemonFoundOnlyByTheScanIsAStray) {
  Fixture f;
  auto d = f.Daemon();
  Expect(observeRuntimeWith(core::Context(), f.Runtime(0), f.state), {true, true, false, true, "running"}, d->pid());
}

TEST(ObserveRuntime, RecordedAndSnapshotPIDsDiffer) {
  Fixture f;
  auto d = f.Daemon();
  auto other = f.Sleeper();
  f.PIDFile(d->pid());
  f.Snapshot(other->pid(), "connected", 1s);
  Expect(observeRuntimeWith(core::Context(), f.Runtime(0), f.state), {true, false, false, true, "running"}, d->pid());
  // The same daemon with matching records is tracked.
  f.Snapshot(d->pid(), "connected", 1s);
  Expect(observeRuntimeWith(core::Context(), f.Runtime(0), f.state), {true, false, false, false, "running"}, d->pid());
}

TEST(ObserveRuntime, SnapshotAloneNamesALiveDaemon) {
  struct Case {
    std::chrono::seconds age;
    bool running;
  };
  for (const auto& c : {Case{44s, true}, Case{46s, false}}) {
    SCOPED_TRACE(c.age.count());
    Fixture f;
    auto s = f.ForeignDaemon();  // not named like this program: no scan finds it
    f.Snapshot(s->pid(), "connected", c.age);
    auto o = observeRuntimeWith(core::Context(), f.Runtime(0), f.state);
    if (c.running) {
      Expect(o, {true, false, false, true, "running"}, s->pid());
      EXPECT_TRUE(o.snapshot.has_value());
    } else {
      Expect(o, {false, false, false, false, "stopped"}, 0);
      EXPECT_FALSE(o.snapshot.has_value());
    }
  }
}

// A daemon killed outright whose pid another process has taken since: the
// fresh snapshot and wg.pid name it, and it is still not a running tunnel.
TEST(ObserveRuntime, PIDTakenByAnotherProcessIsStopped) {
  Fixture f;
  // No daemon's command line.
  auto s = f.Sleeper();
  f.PIDFile(s->pid());
  f.Snapshot(s->pid(), "connected", 1s);
  Expect(observeRuntimeWith(core::Context(), f.Runtime(0), f.state), {false, false, false, false, "stopped"}, 0);
  Expect(observeRuntime(core::Context(), f.state), {false, false, false, false, "stopped"}, 0);
  // A daemon's command line, started after the record was last written.
  auto later = f.ForeignDaemon();
  f.PIDFile(later->pid());
  f.Snapshot(later->pid(), "connected", 10s, fmt::format("1-{}", later->pid()));
  Expect(observeRuntimeWith(core::Context(), f.Runtime(0), f.state), {false, false, false, false, "stopped"}, 0);
  // The same record written since it started is its own.
  f.Snapshot(later->pid(), "connected", 0s, fmt::format("1-{}", later->pid()));
  Expect(observeRuntimeWith(core::Context(), f.Runtime(0), f.state), {true, false, false, false, "running"},
         later->pid());
}

// A daemon killed outright leaves wg.pid and a fresh snapshot naming it;
// until its parent reaps it, it is a zombie, which is not running.
TEST(ObserveRuntime, KilledDaemonNotYetReapedIsStopped) {
  Fixture f;
  testutil::Zombie zombie;
  ASSERT_GT(zombie.pid(), 0);
  f.PIDFile(zombie.pid());
  f.Snapshot(zombie.pid(), "connected", 1s);
  auto o = observeRuntimeWith(core::Context(), f.Runtime(0), f.state);
  Expect(o, {false, false, false, false, "stopped"}, 0);
  EXPECT_TRUE(o.snapshot.has_value());
}

TEST(ObserveRuntime, NothingRunning) {
  Fixture f;
  f.PIDFile(999999);
  auto o = observeRuntimeWith(core::Context(), f.Runtime(0), f.state);
  Expect(o, {false, false, false, false, "stopped"}, 0);
  EXPECT_FALSE(o.startAttempt.has_value());
  EXPECT_FALSE(o.intent.has_value());
  // A missing state directory reads the same.
  Expect(observeRuntimeWith(core::Context(), f.Runtime(0), f.tmp / "absent"), {false, false, false, false, "stopped"},
         0);
}

TEST(DesktopTrafficMonitor, ActiveWithinFiveSecondsOfTheTouch) {
  testsupport::TempDir dir;
  const std::string path = dir / kDesktopTrafficMonitorFile;
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000) + 250ms;
  EXPECT_FALSE(desktopTrafficMonitorActive(dir.Path(), now));  // missing
  testsupport::WriteAll(path, "");
  struct Case {
    std::chrono::nanoseconds before_now;
    bool active;
  };
  const Case cases[] = {{0ns, true}, {5s, true}, {5s + 1ns, false}, {-1s, false}, {2s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_now.count());
    auto t = now - c.before_now;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(desktopTrafficMonitorActive(dir.Path(), now), c.active);
  }
}

bool Alive(pid_t pid) { return clientdaemon::ProcessRuntime{}.ProcessAlive(pid); }

TEST(RequestSnapshotStop, DeadProcessWritesNothing) {
  Fixture f;
  pid_t dead;
  {
    auto s = f.Sleeper();
    dead = s->pid();
  }
  ASSERT_TRUE(requestSnapshotStop(core::Context(), f.state, dead, Alive));
  ASSERT_TRUE(requestSnapshotStop(core::Context(), f.state, 0, Alive));
  EXPECT_FALSE(std::filesystem::exists(f.state + "/daemon-stop.request"));
}

TEST(RequestSnapshotStop, UntakenRequestGivesUpAfterTwoSeconds) {
  Fixture f;
  auto s = f.Sleeper();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(requestSnapshotStop(core::Context(), f.state, s->pid(), Alive));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_TRUE(Alive(s->pid()));
  EXPECT_FALSE(std::filesystem::exists(f.state + "/daemon-stop.request"));
}

TEST(RequestSnapshotStop, TakenRequestWaitsForTheExit) {
  Fixture f;
  auto s = f.Sleeper();
  const pid_t pid = s->pid();
  // A stand-in daemon: takes the request after 1 s, ends after 3 s.
  std::thread daemon([&] {
    auto dir = clientstatefile::StateDir::Open(f.state);
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 100 && dir && !clientdaemon::ConsumeStopRequest(*dir, pid); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(2s);
    ::kill(pid, SIGKILL);
  });
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
  auto start = std::chrono::steady_clock::now();
  auto r = requestSnapshotStop(ctx, f.state, pid, Alive);
  auto took = std::chrono::steady_clock::now() - start;
  daemon.join();
  cancel();
  ASSERT_TRUE(r);
  EXPECT_GE(took, 2900ms);
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(std::filesystem::exists(f.state + "/daemon-stop.request"));
}

}  // namespace
}  // namespace zanthera::cmd
