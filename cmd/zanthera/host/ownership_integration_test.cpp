// Who holds the tunnel when /proc also shows another system's daemon: a
// stand-in daemon (a script named for this test, run as `connect --state
// DIR --foreground`) in network and mount namespaces of its own, as a
// container or another device's namespaces on the same host run one.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/services.h"
#include "core/process.h"
#include "core/seam.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/statefile/state_dir.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteAll;

class OtherSystemsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for network and mount namespaces";
    WriteAll(program_, "#!/bin/sh\nsleep 600\n");
    ::chmod(program_.c_str(), 0755);
  }
  void TearDown() override { Stop(); }

  // Runs the stand-in for `state_` in new network and mount namespaces; with
  // `own_directory` a tmpfs over the path first, so the same path names
  // another directory there. Waits until it looks like a daemon.
  pid_t Start(bool own_directory) {
    const std::string mount = own_directory ? "mount -t tmpfs standin \"$1\" && " : "";
    auto pid = core::SpawnProcess(core::SpawnSpec{
        .path = "/usr/bin/unshare",
        .argv = {"unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 mount + "exec \"$2\" connect --state \"$1\" --foreground", "sh", state_.Path(), program_},
        .group = core::SpawnSpec::Group::kNewProcessGroup});
    if (!pid) return 0;
    pid_ = *pid;
    for (int i = 0; i < 300 && !clientdaemon::ProcessRuntime{}.IsDaemonProcess(pid_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return clientdaemon::ProcessRuntime{}.IsDaemonProcess(pid_) ? pid_ : 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  clientdaemon::PresenceResult Presence() const {
    return residentRuntime().Presence(core::Background(), clientstatefile::StateDir::Open(state_.Path()).value());
  }

  TempDir tmp_, state_, unit_dir_;
  // Unique to this test process: no real daemon on the machine has its name.
  std::string program_ = tmp_ / ("zanthera-" + std::to_string(::getpid() % 100000));
  pid_t pid_ = 0;
  core::ScopedOverride<core::Result<std::string>()> self_{clientdaemon::SelfExecutable,
                                                          [p = program_]() -> core::Result<std::string> { return p; }};
  core::ScopedOverride<std::string()> self_path_{selfPath, [p = program_] { return p; }};
  core::ScopedOverride<bool()> openwrt_{IsOpenWrt, [] { return false; }};
  core::ScopedOverride<std::string()> unit_{SystemdUnitPath, [this] { return unit_dir_ / "zanthera-tunnel.service"; }};
  core::ScopedOverride<core::Result<std::string>(const std::vector<std::string>&)> ctl_{
      systemctl,
      [](const std::vector<std::string>&) -> core::Result<std::string> { return core::Fail("systemctl: not found"); }};
};

// Its --state names this directory's path, but there the path is a
// directory of its own: nobody holds this tunnel, even when a wg.pid left
// here names its id, and connect starts a daemon.
TEST_F(OtherSystemsDaemon, WithADirectoryOfItsOwnHoldsNothingHere) {
  const pid_t other = Start(true);
  ASSERT_GT(other, 0) << "the stand-in did not come up";
  EXPECT_EQ(Presence(), clientdaemon::PresenceResult{});
  WriteAll(clientdaemon::PIDPath(state_.Path()), std::to_string(other) + "\n");
  EXPECT_EQ(Presence(), clientdaemon::PresenceResult{});
  const ownership own = currentOwnership(state_.Path());
  EXPECT_EQ(own.daemonHolder, holderNobody);
  EXPECT_EQ(decideConnect(std::nullopt, false, "1.0.0", "", own.daemonHolder).action, connectStart);
  auto scan = clientdaemon::ProcessRuntime{}.ScanDaemons({::getpid()}, state_.Path());
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_TRUE(scan->PIDs.empty());
  EXPECT_TRUE(scan->Elsewhere.empty()) << "another system's daemon is no other directory's either";
}

// The same namespaces, but the path leads it to this very directory (as
// `ip netns exec` runs one): it is this directory's daemon.
TEST_F(OtherSystemsDaemon, ThatServesThisDirectoryIsFound) {
  const pid_t other = Start(false);
  ASSERT_GT(other, 0) << "the stand-in did not come up";
  EXPECT_EQ(Presence(), (clientdaemon::PresenceResult{true, true, other}));
  WriteAll(clientdaemon::PIDPath(state_.Path()), std::to_string(other) + "\n");
  EXPECT_EQ(Presence(), (clientdaemon::PresenceResult{true, false, other}));
  EXPECT_NE(currentOwnership(state_.Path()).daemonHolder, holderNobody);
}

}  // namespace
}  // namespace zanthera::cmd
