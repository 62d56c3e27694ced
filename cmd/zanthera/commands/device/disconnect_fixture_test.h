#pragma once
// A machine for `disconnect` tests: a state directory of the test's own, a
// scripted systemctl first on PATH (it records every call and answers from a
// table of exact argument lists; anything else fails, as where the boot unit
// is unknown), no OpenWrt, the boot unit's path under the test's directory,
// this program under a name unique to the test (so the sweep can only meet
// the test's own stand-in daemon), and processes the test starts, which it
// kills and reaps when it ends.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/process.h"
#include "core/seam.h"
#include "device/daemon/process_runtime.h"
#include "device/state/snapshot.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd::testutil {

class DisconnectMachine : public ::testing::Test {
 protected:
  struct Answer {
    int rc = 0;
    std::string output;
  };

  void SetUp() override {
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    testsupport::WriteAll(bin_ / "systemctl",
                          "#!/bin/sh\n"
                          "echo \"$*\" >> \"$ZTEST_CALLS\"\n"
                          "while IFS='|' read -r args rc out; do\n"
                          "  if [ \"$args\" = \"$*\" ]; then printf '%s\\n' \"$out\"; exit \"$rc\"; fi\n"
                          "done < \"$ZTEST_TABLE\"\n"
                          "exit 1\n");
    ASSERT_EQ(::chmod((bin_ / "systemctl").c_str(), 0755), 0);
    Answers({});
  }

  void TearDown() override {
    for (pid_t p : started_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  // Replaces the systemctl answer table.
  void Answers(const std::map<std::string, Answer>& table) {
    std::string text;
    for (const auto& [args, a] : table) text += fmt::format("{}|{}|{}\n", args, a.rc, a.output);
    testsupport::WriteAll(bin_ / "table", text);
  }
  // The boot unit installed and active, its daemon `pid`, and `stop` answering so.
  void BootUnit(pid_t pid, Answer stop) {
    testsupport::WriteAll(unit_, "[Service]\nExecStart=/usr/local/bin/zanthera connect --foreground\n");
    Answers({{"show zanthera-tunnel.service --property=FragmentPath --value", {0, unit_}},
             {"is-active --quiet zanthera-tunnel.service", {0, ""}},
             {"show zanthera-tunnel.service --property=MainPID --value", {0, std::to_string(pid)}},
             {"stop zanthera-tunnel.service", stop}});
  }
  std::string Calls() { return std::filesystem::exists(bin_ / "calls") ? testsupport::ReadAll(bin_ / "calls") : ""; }

  // `disconnect` with `args` and this state directory.
  InProcessRun RunDisconnect(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "disconnect");
    args.insert(args.end(), {"--state", state_});
    return RunInProcess(args);
  }

  // Starts `script` under /bin/sh with the state directory as $1 and a
  // daemon's arguments after it (a snapshot counts only for a process whose
  // command line is a daemon's, so the script must not exec away from it);
  // the test kills it at the end.
  pid_t StartScript(const std::string& script) {
    core::SpawnSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", script, "sh", state_, "connect", "--foreground"};
    auto pid = core::SpawnProcess(spec);
    EXPECT_TRUE(pid) << pid.error().Message();
    if (!pid) return 0;
    started_.push_back(*pid);
    return *pid;
  }

  // A fresh daemon snapshot naming `pid`.
  void WriteSnapshot(pid_t pid, const std::string& instance, const std::string& owner_product = "") {
    clientstate::Snapshot s;
    s.owner_product = owner_product;
    s.instance_id = instance;
    s.pid = pid;
    s.interface = "za0";
    s.connection_state = "connected";
    s.written_at_unix = core::UnixSeconds(core::WallNow());
    testsupport::WriteAll(state_ + "/daemon-status.json", clientstate::MarshalSnapshot(s));
  }

  // Alive, and not an exited child waiting to be reaped.
  static bool Alive(pid_t pid) { return pid > 0 && clientdaemon::ProcessRuntime{}.ProcessAlive(pid); }

  bool Exists(const std::string& name) { return std::filesystem::exists(state_ + "/" + name); }

  testsupport::TempDir tmp_, bin_;
  std::string state_ = tmp_.Path();
  std::string unit_ = bin_ / "zanthera-tunnel.service";
  testsupport::ScopedProcessEnv env_{{"PATH", bin_.Path() + ":" + std::getenv("PATH")},
                                     {"ZTEST_CALLS", bin_ / "calls"},
                                     {"ZTEST_TABLE", bin_ / "table"},
                                     {"ZANTHERA_MANAGED_BY", std::nullopt}};
  core::ScopedOverride<std::string()> unit_path_{SystemdUnitPath, [this] { return bin_ / "absent.service"; }};
  core::ScopedOverride<bool()> not_openwrt_{IsOpenWrt, [] { return false; }};
  // Also gives this program a name of its own.
  DaemonStandIn daemon_{state_};
  // The stand-in runs this install's program.
  core::ScopedOverride<std::string()> self_path_{selfPath, [] {
                                                   auto p = clientdaemon::SelfExecutable();
                                                   return p ? *p : std::string();
                                                 }};
  // The script's process runs the shell; it stands for this program.
  core::ScopedOverride<std::string(pid_t)> program_of_{
      detail::ProgramOfProcess,
      [this](pid_t pid) { return pid == daemon_.pid() ? selfPath() : clientdaemon::ProgramOfPID(pid); }};
  std::vector<pid_t> started_;
  // A stand-in that never takes a stop request.
  static constexpr char kNeverStops[] = "while :; do sleep 0.1; done";
};

}  // namespace zanthera::cmd::testutil
