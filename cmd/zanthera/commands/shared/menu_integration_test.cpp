// The menu as a user meets it: the program itself in a tmux pane (a server
// of the test's own), driven with send-keys; for the root note it runs as
// the unprivileged user nobody (setpriv). The fake control plane is on
// loopback; a "running daemon" is a fresh snapshot naming a live process.
//
//   test --send-keys--> tmux --pty--> sh -c 'stty -a >before; [setpriv ...] zanthera; stty -a >after'
//                                                        │ ListDevices (never answered)
//                                                        ▼
//                                            fakecontrol::Server 127.0.0.1:<port>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/process.h"
#include "device/session/session.h"
#include "device/state/snapshot.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/tmux.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class MenuTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to run the menu as another user";
    if (!testsupport::TmuxServer::Available())
      ZA_SKIP_MISSING() << "tmux is not installed (scripts/packages.d/cli.txt)";
    // Traversable by nobody; the state directory is nobody's own.
    ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
  }

  void LogIn() {
    clientsession::Session s{.ControlURL = cp_->BaseURL(),
                             .Email = "ann@example.com",
                             .AccountID = "acct_1",
                             .AccessToken = "a",
                             .RefreshToken = "r",
                             .AccessExpiresUnix = 4102444800};
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod((state_ + "/session.json").c_str(), 0600);
  }
  // A daemon as readers see it: wg.pid names a live process and its fresh
  // snapshot is there.
  void DaemonRuns() {
    auto pid = core::SpawnProcess(core::SpawnSpec{.path = "/bin/sleep", .argv = {"sleep", "120"}});
    ASSERT_TRUE(pid);
    sleeper_ = *pid;
    testsupport::WriteAll(state_ + "/wg.pid", std::to_string(sleeper_) + "\n");
    clientstate::Snapshot s{.instance_id = "1-1"};  // names no process: taken as it is
    s.written_at_unix = core::UnixSeconds(core::WallNow());
    testsupport::WriteAll(state_ + "/daemon-status.json", clientstate::MarshalSnapshot(s));
  }
  void HandTo(uid_t uid) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(state_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::chown(state_.c_str(), uid, uid), 0);
  }

  // Runs `command` (the program and its arguments) in the pane, between two
  // records of the terminal mode, its own pid in <tmp>/menu.pid.
  void Start(const std::string& command, bool as_nobody = false) {
    std::string program =
        "env -i PATH=/usr/bin:/bin HOME=" + tmp_.Path() + " ZANTHERA_STATE_DIR=" + state_ + " " + command;
    if (as_nobody) program = "setpriv --reuid=65534 --regid=65534 --clear-groups " + program;
    // The pane's shell ignores the Ctrl-C its foreground program gets.
    const std::string script = "trap : INT; stty -a >" + tmp_ / "before" + "; sh -c 'echo $$ >" + tmp_ / "menu.pid" +
                               "; exec " + program + "'; echo \"menu-ended $?\"; stty -a >" + tmp_ / "after" +
                               "; exec sleep 60";
    ASSERT_TRUE(tmux_.Start("m", script, 150, 50));
  }
  bool Shows(const std::string& text) { return tmux_.PaneShows("m", text); }
  void Keys(std::vector<std::string> keys) { ASSERT_TRUE(tmux_.Keys("m", keys)); }
  std::string Pane() { return tmux_.Pane("m"); }
  void ExpectTerminalRestored() {
    ASSERT_TRUE(testsupport::TmuxServer::Until([&] { return std::filesystem::exists(tmp_ / "after"); })) << Pane();
    ASSERT_TRUE(testsupport::TmuxServer::Until([&] { return !testsupport::ReadAll(tmp_ / "after").empty(); }));
    EXPECT_EQ(testsupport::ReadAll(tmp_ / "after"), testsupport::ReadAll(tmp_ / "before"));
    EXPECT_EQ(tmux_.CursorFlag("m"), "1");
  }

  testsupport::TempDir tmp_;
  std::string state_ = tmp_ / "state";
  testsupport::TmuxServer tmux_{tmp_ / "tmux.sock"};
  std::unique_ptr<fakecontrol::Server> cp_ = fakecontrol::Server::StartHTTP();
  pid_t sleeper_ = 0;
};

TEST_F(MenuTerminal, RootEntryAsAUserShowsHowToRunIt) {
  LogIn();
  DaemonRuns();
  HandTo(kNobody);
  Start(ZANTHERA_BINARY, /*as_nobody=*/true);
  ASSERT_TRUE(Shows("q to quit")) << Pane();
  ASSERT_TRUE(Shows("Disconnect")) << Pane();
  Keys({"6"});  // Status, SSH, Move, Network, Routing, Disconnect
  ASSERT_TRUE(Shows("press enter to go back:")) << Pane();
  const std::string pane = Pane();
  EXPECT_NE(pane.find("\nDisconnect needs root. Run it as:\n  sudo zanthera disconnect\n\npress enter to go back:"),
            std::string::npos)
      << pane;
  EXPECT_EQ(pane.find("$ zanthera"), std::string::npos) << "a root entry ran: " << pane;
  Keys({"Enter"});
  ASSERT_TRUE(Shows("q to quit")) << Pane();
  Keys({"q"});
  ASSERT_TRUE(Shows("menu-ended 0")) << Pane();
  ExpectTerminalRestored();
}

TEST_F(MenuTerminal, EmptyAnswerAndFailingCommandReturnToTheList) {
  LogIn();
  Start(ZANTHERA_BINARY);
  ASSERT_TRUE(Shows("Connect — bring up the tunnel to your worker")) << Pane();
  // Devices › Revoke a device, then an empty answer: straight back.
  Keys({"6"});
  ASSERT_TRUE(Shows("Revoke a device")) << Pane();
  Keys({"2"});
  ASSERT_TRUE(Shows("device id to revoke:")) << Pane();
  Keys({"Enter"});
  ASSERT_TRUE(Shows("List devices")) << Pane();
  EXPECT_EQ(Pane().find("press enter"), std::string::npos) << Pane();
  Keys({"3"});  // Back
  ASSERT_TRUE(Shows("My worker")) << Pane();
  // A command that fails: its error on standard error, then the list after Enter.
  Keys({"5"});
  ASSERT_TRUE(Shows("press enter to go back:")) << Pane();
  // The fake control plane answers no ListWorkers: the command's error, then the prompt.
  const std::string pane = Pane();
  const size_t ran = pane.find("$ zanthera worker\n");
  const size_t failed = pane.find("zanthera: no reply programmed for /zanthera.v1.WorkerService/ListWorkers\n", ran);
  EXPECT_TRUE(ran != std::string::npos && failed != std::string::npos &&
              pane.find("press enter to go back:", failed) != std::string::npos)
      << pane;
  Keys({"Enter"});
  ASSERT_TRUE(Shows("q to quit")) << Pane();
  Keys({"q"});
  ASSERT_TRUE(Shows("menu-ended 0")) << Pane();
  ExpectTerminalRestored();
}

// The first Ctrl-C ends the command the entry runs; the menu goes on.
TEST_F(MenuTerminal, InterruptCancelsTheEntryNotTheMenu) {
  LogIn();
  cp_->On(std::string(zantherav1connect::kDeviceServiceListDevicesProcedure),
          fakecontrol::Reply::Message(v1::ListDevicesResponse()).After(std::chrono::hours(1)));
  Start(ZANTHERA_BINARY);
  ASSERT_TRUE(Shows("q to quit")) << Pane();
  Keys({"6"});
  ASSERT_TRUE(Shows("List devices")) << Pane();
  Keys({"1"});
  ASSERT_TRUE(Shows("$ zanthera devices")) << Pane();
  ASSERT_TRUE(testsupport::TmuxServer::Until(
      [&] { return !cp_->Requests(zantherav1connect::kDeviceServiceListDevicesProcedure).empty(); }));
  Keys({"C-c"});
  ASSERT_TRUE(Shows("press enter to go back:")) << Pane();
  EXPECT_NE(Pane().find("/zanthera.v1.DeviceService/ListDevices: context canceled\n"), std::string::npos) << Pane();
  Keys({"Enter"});
  ASSERT_TRUE(Shows("List devices")) << Pane();
  Keys({"3"});
  ASSERT_TRUE(Shows("Log out")) << Pane();
  Keys({"q"});
  ASSERT_TRUE(Shows("menu-ended 0")) << Pane();
  ExpectTerminalRestored();
}

TEST_F(MenuTerminal, TerminateSignalGivesTheTerminalBack) {
  Start(ZANTHERA_BINARY);
  ASSERT_TRUE(Shows("q to quit")) << Pane();
  auto pid = core::ParseDecimal<int>(core::TrimSpace(testsupport::ReadAll(tmp_ / "menu.pid")));
  ASSERT_TRUE(pid && *pid > 1);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(Shows("menu-ended 143")) << Pane();
  ExpectTerminalRestored();
}

TEST_F(MenuTerminal, JSONFlagOpensNoMenu) {
  Start(std::string(ZANTHERA_BINARY) + " --json");
  ASSERT_TRUE(Shows("menu-ended 0")) << Pane();
  EXPECT_NE(Pane().find("Manage this device and your Zanthera Worker"), std::string::npos) << Pane();
  EXPECT_EQ(Pane().find("q to quit"), std::string::npos) << Pane();
}

TEST(MenuCommand, NeedsATerminal) {
  auto r = testutil::RunProgram(ZANTHERA_BINARY, {"menu"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "zanthera: the menu needs a terminal (in a script, call the commands directly: `zanthera --help` lists "
            "them)\n");
}

}  // namespace
}  // namespace zanthera::cmd
