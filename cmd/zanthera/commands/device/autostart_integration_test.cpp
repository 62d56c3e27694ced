// `autostart` as root runs it, on a machine sketched in the test's
// directories:
//
//   root_/etc/systemd/system/zanthera-tunnel.service   the unit (real root file writer)
//   root_/etc/zanthera, root_/opt/zanthera/desktop     the desktop service's files
//   bin_/zanthera-<n>                                  this program: a script that runs as a
//                                                      daemon of --state once can-start exists
//   state_                                             the user's state directory
//
// systemctl is the scripted stand-in first on PATH (device/boot_machine_test.h).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/boot_machine_test.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/desktop_service_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/scripted_systemctl_test.h"
#include "cmd/zanthera/host/services.h"
#include "core/process.h"
#include "device/daemon/process_runtime.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
using testutil::RunInProcess;

// Takes as its directory the argument after --state: with `connect --foreground --state /s`,
// `prev` is --state when `a` is /s. Without can-start it exits 3 before it touches wg.pid, so a
// failed start records no pid. The loop sleeps in short steps because a shell runs its TERM trap
// only once the current command has ended.
constexpr char kDaemonScript[] =
    "#!/bin/sh\n"
    "d=''; prev=''\n"
    "for a in \"$@\"; do [ \"$prev\" = --state ] && d=\"$a\"; prev=\"$a\"; done\n"
    "[ -e \"$d/can-start\" ] || exit 3\n"
    "printf %s $$ > \"$d/wg.pid\"\n"
    "trap 'exit 0' TERM\n"
    "while :; do sleep 0.1; done\n";

// The BootMachine base is built first, so root_, state_ and unit_ are ready for the members here,
// and the overrides that capture `this` last as long as the fixture. SetUp leaves a machine on
// which an install would be accepted: a logged-in private state directory, a program only root can
// write, and no unit.
class AutostartTest : public ::testing::Test, protected testutil::BootMachine {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for the unit and the program's checks";
    // Modes are set outright, so neither the umask nor a temporary directory's default decides
    // what the checks of the program's path see.
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(bin_.Path().c_str(), 0755), 0);
    WriteAll(program_, kDaemonScript);
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    fs::create_directories(state_);
    // Group access alone is enough for a refusal, as the 0750 case below shows.
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    WriteAll(state_ + "/session.json", "{}");
    WriteAll(state_ + "/can-start", "");
    NotInstalled();
  }
  void TearDown() override {
    // A tunnel restarted by the command under test is not in started_; the pid file is the only
    // trace of it, so that pid is added before the kills.
    std::vector<pid_t> pids = started_;
    if (auto p = RecordedPID()) pids.push_back(p);
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, WNOHANG);
    }
  }

  void NotInstalled() {
    // Each answer is an exit status and a text. systemctl's own statuses are used: is-enabled
    // gives 1 for a unit that is not enabled, is-active gives 3 for one that is not running.
    systemctl_.Answers({{"is-enabled --quiet zanthera-tunnel.service", {1, ""}},
                        {"is-active --quiet zanthera-tunnel.service", {3, ""}}});
  }
  pid_t RecordedPID() {
    if (!fs::exists(state_ + "/wg.pid")) return 0;
    // An empty file reads as 0, the same as no file. That can happen while polling, since the
    // script's redirection empties wg.pid before printf fills it.
    return static_cast<pid_t>(std::atoi(ReadAll(state_ + "/wg.pid").c_str()));
  }
  // This install's detached tunnel: the script as a daemon of state_, with
  // its arguments recorded as connect records them.
  pid_t StartDetached() {
    WriteAll(state_ + "/daemon-args.json", fmt::format(R"(["connect","--foreground","--state","{}"])", state_));
    core::SpawnSpec spec;
    spec.path = program_;
    spec.argv = {program_, "connect", "--foreground", "--state", state_};
    auto pid = core::SpawnProcess(spec);
    EXPECT_TRUE(pid);
    if (!pid) return 0;
    started_.push_back(*pid);
    // Waits at most 300 times 10 ms, about 3 seconds. Comparing with the spawned pid, not just
    // with zero, keeps a pid left by an earlier daemon from ending the wait. The script's `$$` is
    // that pid because running a script through its interpreter keeps the process.
    for (int i = 0; i < 300 && RecordedPID() != *pid; ++i) ::usleep(10000);
    EXPECT_EQ(RecordedPID(), *pid);
    return *pid;
  }
  bool Alive(pid_t pid) { return clientdaemon::ProcessRuntime{}.ProcessAlive(pid); }
  // The desktop app's service as its install leaves it.
  void DesktopService() {
    fs::create_directories(root_ / "opt/zanthera/desktop");
    fs::create_directories(root_ / "etc/zanthera");
    fs::create_directories(fs::path(unit_).parent_path());
    // The path helpers resolve below root_ through the artifact-root override, which is why the
    // directories made above are the ones they need.
    WriteAll(desktopServiceHelperPath(), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(desktopServiceHelperPath().c_str(), 0755), 0);
    WriteAll(
        desktopServiceConfigPath(),
        fmt::format(
            R"({{"schema":"zanthera.desktop-service/v1","state_dir":"{}","program":"{}","source_program":"/opt/Z.AppImage"}})",
            state_, desktopServiceHelperPath()));
    ASSERT_EQ(::chmod(desktopServiceConfigPath().c_str(), 0600), 0);
    WriteAll(unit_, systemdUnit(desktopServiceHelperPath(), {"connect", "--foreground", "--desktop-service"}));
  }
  // The systemctl calls that would alter the machine, in call order; an empty list proves that a
  // refusal came in time.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto& c : systemctl_.Calls()) {
      for (const char* verb : {"stop", "start", "enable", "disable", "daemon-reload", "reset-failed"}) {
        // The match is on the start of the call, so `is-enabled --quiet ...` is dropped as a query
        // while `enable --now ...` is kept.
        if (c.starts_with(verb)) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }
  testutil::InProcessRun Run(std::vector<std::string> args) {
    // {"install"} becomes `autostart install --state <dir>`; an empty list becomes `autostart
    // --state <dir>`, the bare command.
    args.insert(args.begin(), "autostart");
    args.insert(args.end(), {"--state", state_});
    return RunInProcess(args);
  }
  // The unit an install from this program must write, compared with the file byte for byte.
  std::string CLIUnit() { return systemdUnit(program_, {"connect", "--foreground", "--state", state_}); }

  testsupport::TempDir bin_;
  // Reads bin_, so it must stay declared after it. The modulo keeps at most five digits (pid
  // 123456 gives zanthera-23456), so the name has at most 14 characters and fits the 15 that Linux
  // keeps of a process name.
  std::string program_ = bin_ / fmt::format("zanthera-{}", ::getpid() % 100000);
  std::vector<pid_t> started_;
  // Both ways of asking for the running program are overridden together; with only one, the test
  // binary and the script would look like two installs.
  core::ScopedOverride<std::string()> self_{selfPath, [this] { return program_; }};
  core::ScopedOverride<core::Result<std::string>()> exe_{clientdaemon::SelfExecutable,
                                                         [this]() -> core::Result<std::string> { return program_; }};
  // Port 0 is always free to listen on: the port wait never meets a
  // listener of another test.
  core::ScopedOverride<int()> port_{detail::EnginePort, [] { return 0; }};
  // The script runs under the shell; its process stands for this program,
  // unless the test says it is another install's.
  std::string daemon_program_;
  core::ScopedOverride<std::string(pid_t)> program_of_{detail::ProgramOfProcess, [this](pid_t pid) {
                                                         if (clientdaemon::ProcessRuntime{}.IsDaemonProcess(pid)) {
                                                           return daemon_program_.empty() ? program_ : daemon_program_;
                                                         }
                                                         return clientdaemon::ProgramOfPID(pid);
                                                       }};
};

// Each case puts one obstacle in the way of an install that would otherwise pass, then checks the
// exit status and the message, that systemctl was asked for no change, that the unit is as it was,
// and that a running tunnel survived.
TEST_F(AutostartTest, InstallRefusalsChangeNothing) {
  // `force` comes last with a default, so only the case that needs --force spells it out.
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    int status;
    std::string err;
    bool force = false;
  } cases[] = {
      {"not root", nullptr, 3, "installing the boot service needs root"},
      {"the slot held by the desktop app", [&] { DesktopService(); }, 2,
       "the boot registration on this machine belongs to the Zanthera desktop app (it starts " + root_.Path() +
           "/opt/zanthera/desktop/zanthera)"},
      {"an unsafe state directory", [&] { ASSERT_EQ(::chmod(state_.c_str(), 0750), 0); }, 3,
       "privileged state directory " + state_ + " must not be accessible by group or other users (mode 0750)"},
      {"not logged in", [&] { fs::remove(state_ + "/session.json"); }, 3,
       "this device is not logged in, so a boot tunnel could never come up"},
      {"a program others can write", [&] { ASSERT_EQ(::chmod(program_.c_str(), 0775), 0); }, 3,
       "refusing to start a boot tunnel from a binary other users can modify"},
      {"systemd not the running init, a tunnel running", [&] { StartDetached(); }, 5,
       "systemd is not the running init here, so no boot service can be registered"},
      {"a tunnel of another install",
       [&] {
         WriteAll(root_ / "zanthera-desktop", "");
         WriteAll(root_ / "zanthera", "");
         // The process is still the script from bin_; only the answer to which program it runs
         // changes, and that makes it another install's tunnel.
         daemon_program_ = root_ / "zanthera";
         StartDetached();
       },
       2, "the running tunnel belongs to another install"},
      {"the desktop app's tunnel with --force",
       [&] {
         // --force covers the boot registration and not a running tunnel: the slot alone could be
         // taken, as a later test does, but the live daemon of the desktop app still leads to a
         // refusal.
         DesktopService();
         daemon_program_ = desktopServiceHelperPath();
         StartDetached();
       },
       2, "the running tunnel belongs to another install", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back whatever an earlier case changed, so the cases stay independent of their order:
    // the 0750 directory, the removed session, the 0775 program, the desktop files and the
    // borrowed program name.
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "opt");
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    WriteAll(state_ + "/session.json", "{}");
    daemon_program_.clear();
    // The optionals hold an override for one pass of the loop and undo it at the end of that pass.
    // They are chosen by the case's name, so renaming "not root" or the "systemd not" case would
    // silently drop its setup.
    std::optional<core::ScopedOverride<uid_t()>> uid;
    // Only the answer to the user id question changes; the process stays root, so the test can
    // still lay out and clear files.
    if (c.name == "not root") uid.emplace(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
    std::optional<core::ScopedOverride<std::string()>> no_systemd;
    if (c.name.starts_with("systemd not"))
      no_systemd.emplace(detail::SystemdRuntimeDir, [this] { return root_ / "no-systemd"; });
    if (c.lay_out) c.lay_out();
    // Taken after the layout, so it is the pid of the tunnel the case started, or 0 when it
    // started none.
    const pid_t running = RecordedPID();
    const bool had_unit = fs::exists(unit_);
    const std::string unit_before = had_unit ? ReadAll(unit_) : "";
    (void)systemctl_.Calls();

    auto run = Run(c.force ? std::vector<std::string>{"install", "--force"} : std::vector<std::string>{"install"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(Changes(), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(unit_), had_unit);
    if (had_unit) {
      EXPECT_EQ(ReadAll(unit_), unit_before);
    }
    if (running > 0) {
      EXPECT_TRUE(Alive(running));
      ::kill(running, SIGKILL);
      ::waitpid(running, nullptr, 0);
      // A pid file left here would make the next case take the dead process for a running tunnel
      // and fail its Alive check.
      fs::remove(state_ + "/wg.pid");
    }
  }
}

// The direct tunnel must be gone once systemd runs its own, since one tunnel runs at a time. The
// user is told of the move before the success text.
TEST_F(AutostartTest, InstallMovesTheDetachedTunnelUnderSystemd) {
  const pid_t detached = StartDetached();
  auto run = Run({"on"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "moving the running tunnel under systemd\n"
            "installed: the tunnel now starts at boot (" +
                unit_ +
                ")\n"
                "`sudo zanthera autostart off` undoes this; `sudo zanthera disconnect` stops it for now\n");
  EXPECT_FALSE(Alive(detached));
  // The whole list is compared, so order counts: daemon-reload has systemd read the new unit
  // before `enable --now` acts on it. No separate start is expected, since --now includes it.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"daemon-reload", "enable --now zanthera-tunnel.service"}));
  EXPECT_EQ(ReadAll(unit_), CLIUnit());
}

// When systemd refuses the unit, the install must undo itself: the unit file is removed and the
// direct tunnel it had stopped is started again. The second pass makes that restart fail as well
// and expects both errors in one message.
TEST_F(AutostartTest, FailedApplyRestartsTheDetachedTunnel) {
  for (bool restart_fails : {false, true}) {
    SCOPED_TRACE(restart_fails ? "the restart fails too" : "the restart works");
    fs::remove_all(root_ / "etc");
    WriteAll(state_ + "/can-start", "");
    const pid_t detached = StartDetached();
    // Removed only once the detached tunnel is up. The running script no longer looks at the file,
    // so it lives on, while a restart exits with 3.
    if (restart_fails) fs::remove(state_ + "/can-start");
    systemctl_.Answers({{"is-enabled --quiet zanthera-tunnel.service", {1, ""}},
                        {"is-active --quiet zanthera-tunnel.service", {3, ""}},
                        {"enable --now zanthera-tunnel.service", {1, "Unit is masked"}}});
    auto run = Run({"install"});
    EXPECT_EQ(run.status, 5);
    EXPECT_FALSE(Alive(detached));
    EXPECT_FALSE(fs::exists(unit_));
    if (!restart_fails) {
      EXPECT_NE(run.err.find("enable the boot service: Unit is masked"), std::string::npos) << run.err;
      // When the restart works, the message must name the systemd failure alone.
      EXPECT_EQ(run.err.find("also failed"), std::string::npos) << run.err;
      // A pid other than the old one shows that a new process wrote the file, not that a stale
      // file was left behind.
      const pid_t again = RecordedPID();
      EXPECT_NE(again, detached);
      EXPECT_TRUE(again > 0 && Alive(again));
      ::kill(again, SIGKILL);
      // The pid file goes with its process, so the next pass does not begin with a dead tunnel on
      // record.
      fs::remove(state_ + "/wg.pid");
    } else {
      EXPECT_NE(run.err.find("enable the boot service: Unit is masked"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("; restoring the previous direct tunnel also failed: "), std::string::npos) << run.err;
    }
  }
}

// With --force and no tunnel running, the slot changes hands: the unit now starts this program,
// and the desktop service's configuration and helper go too, as nothing would start them any more.
TEST_F(AutostartTest, ForcedTakeFromTheDesktopServiceRemovesItsFiles) {
  DesktopService();
  auto run = Run({"install", "--force"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadAll(unit_), CLIUnit());
  EXPECT_FALSE(fs::exists(desktopServiceConfigPath()));
  EXPECT_FALSE(fs::exists(desktopServiceHelperPath()));
}

TEST_F(AutostartTest, StatusRecord) {
  auto run = Run({"status", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // ordered_json keeps the keys in the order of the document, so the comparison below pins the
  // order as well as the names; the plain json type would sort them.
  auto data = nlohmann::ordered_json::parse(run.out)["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "installed", "active", "supervisor", "state", "registration",
                                            "owned"}));
  EXPECT_EQ(data["supported"], true);
  EXPECT_EQ(data["installed"], false);
  EXPECT_EQ(data["active"], false);
  EXPECT_EQ(data["state"], "not-installed");
  // With nothing registered the slot still counts as owned, as no other install holds it.
  // `owned_by` and `program` are absent from the keys above and appear only when there is a
  // registration to describe.
  EXPECT_EQ(data["owned"], true);
  EXPECT_EQ(data["registration"], unit_);
  EXPECT_EQ(Run({}).out, Run({"status"}).out);

  // `program` is what the unit starts, and an empty one means no unit file. root_/gone is never
  // created, so its case has a missing program while systemctl answers yes to both questions, and
  // the broken line must win over the running one.
  struct Case {
    std::string name;
    std::string program;
    bool active, enabled;
    std::string line;
  } cases[] = {
      {"broken wins while active", root_ / "gone", true, true,
       "broken: " + unit_ + " names a program that is no longer on disk\n"},
      {"active", program_, true, true, "on: the tunnel is running under systemd (" + unit_ + ")\n"},
      {"installed, not running", program_, false, true, "on: " + unit_ + " is installed but not running\n"},
      {"nothing", "", false, false, "off: the tunnel does not start at boot\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    if (!c.program.empty()) {
      fs::create_directories(fs::path(unit_).parent_path());
      WriteAll(unit_, systemdUnit(c.program, {"connect", "--foreground"}));
    }
    // Turns the two flags into systemctl's statuses: 0 for yes, 1 for not enabled and 3 for not
    // active.
    systemctl_.Answers({{"is-enabled --quiet zanthera-tunnel.service", {c.enabled ? 0 : 1, ""}},
                        {"is-active --quiet zanthera-tunnel.service", {c.active ? 0 : 3, ""}}});
    EXPECT_EQ(Run({"status"}).out, c.line);
  }

  // Another install's registration: not owned, and by whom.
  DesktopService();
  systemctl_.Answers({{"is-enabled --quiet zanthera-tunnel.service", {1, ""}},
                      {"is-active --quiet zanthera-tunnel.service", {3, ""}}});
  data = nlohmann::ordered_json::parse(Run({"status", "--json"}).out)["data"];
  // systemctl gives the same answers as at the start of the test, where the state was
  // "not-installed"; the difference is that a unit file now exists.
  EXPECT_EQ(data["state"], "disabled");
  EXPECT_EQ(data["owned"], false);
  EXPECT_EQ(data["owned_by"], "the Zanthera desktop app");
  EXPECT_EQ(data["program"], desktopServiceHelperPath());
}

TEST_F(AutostartTest, Uninstall) {
  fs::create_directories(fs::path(unit_).parent_path());
  WriteAll(unit_, CLIUnit());
  auto run = Run({"off"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Removing the registration does not end a tunnel that is up, so the output names the command
  // that does.
  EXPECT_EQ(run.out, "run `sudo zanthera disconnect` to stop the one running now\n");
  EXPECT_FALSE(fs::exists(unit_));

  // The desktop product removes its own service, files and all.
  DesktopService();
  // The base fixture clears this variable. Setting it makes the same command act as the desktop
  // product, which then owns the registration and needs no --force.
  testsupport::ScopedProcessEnv desktop{{"ZANTHERA_MANAGED_BY", "desktop-app"}};
  run = Run({"uninstall"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "removed: the Desktop tunnel no longer starts at boot\n");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_FALSE(fs::exists(desktopServiceConfigPath()));
  EXPECT_FALSE(fs::exists(desktopServiceHelperPath()));
}

}  // namespace
}  // namespace zanthera::cmd
