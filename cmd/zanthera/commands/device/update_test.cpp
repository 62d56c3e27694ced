#include "cmd/zanthera/commands/device/update.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/disconnect_fixture_test.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/base64.h"
#include "device/state/intent.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {
namespace {

// The refusal of the trust overrides is the elevation seam's decision: root
// for another user is refused them before anything is asked of a server,
// anyone else (a test serving its own release among them) keeps them.
TEST(UpdateCommand, TrustOverridesFollowTheElevation) {
  const std::vector<std::string> args = {"update", "--check", "--allow-downgrade", "--url", "http://127.0.0.1:1"};
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "root for another user" : "no one else's root");
    core::ScopedOverride<bool()> seam(updateElevatedForInvoker, [elevated] { return elevated; });
    auto run = testutil::RunInProcess(args);
    const bool refused =
        run.err.find("--allow-downgrade is refused when zanthera runs as root for another user") != std::string::npos;
    EXPECT_EQ(refused, elevated) << run.err;
    EXPECT_EQ(run.status == 2, elevated) << run.status << " " << run.err;
    // Refused before the manifest is asked for; otherwise it gets that far.
    EXPECT_EQ(run.out.find("checking for a newer version") == std::string::npos, elevated) << run.out;
  }
}

TEST(DecideUpdateVersion, NewerInstallsEqualDoesNothingOlderNeedsConsent) {
  struct Case {
    const char* published;
    const char* current;
    bool allow;
    std::optional<bool> want;  // none: refused with code 2
  };
  const Case cases[] = {
      {"1.2.4", "1.2.3", false, true}, {"1.10.0", "1.9.9", false, true},        {"1.2.3", "1.2.3", false, false},
      {"1.2.3", "1.2.3", true, false}, {"1.2.2", "1.2.3", false, std::nullopt}, {"1.2.2", "1.2.3", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} over {}{}", c.published, c.current, c.allow ? " allowed" : ""));
    auto r = decideUpdateVersion(c.published, c.current, c.allow);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(domain::CodeOf(r.error()), 2);
    EXPECT_EQ(domain::Find(r.error())->Msg, "the published version (1.2.2) is older than this one (1.2.3)");
    EXPECT_EQ(domain::Find(r.error())->Hint,
              "this is normal right after a release is rolled back; pass --allow-downgrade to install it anyway");
  }
}

TEST(ChooseRestart, FollowsWhatWasStoppedThenTheIntent) {
  struct Case {
    bool supervised_stopped, swept, wants, installed, boot_ours;
    restartKind want;
  };
  const Case cases[] = {
      {true, false, false, true, true, restartKind::supervised},
      {true, true, true, true, true, restartKind::supervised},
      {false, true, false, false, true, restartKind::direct},
      {false, true, true, true, true, restartKind::direct},
      {false, false, true, true, true, restartKind::supervised},
      {false, false, true, true, false, restartKind::direct},  // the boot slot is another install's
      {false, false, true, false, true, restartKind::direct},
      {false, false, false, true, true, restartKind::none},  // disconnected, or paused until later
      {false, false, false, false, false, restartKind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} {}", c.supervised_stopped, c.swept, c.wants, c.installed, c.boot_ours));
    EXPECT_EQ(chooseRestart(c.supervised_stopped, c.swept, c.wants, c.installed, c.boot_ours), c.want);
  }
}

TEST(ReleasePublicKey, TheFlagOverridesTheBuiltInKey) {
  EXPECT_TRUE(releasePublicKey("").has_value());
  const std::string other = core::Base64Encode(std::string(32, '\x01'));
  auto given = releasePublicKey(other);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ((*given)[0], 1);
  EXPECT_NE(*given, *releasePublicKey(""));
  auto bad = releasePublicKey("not a key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(domain::CodeOf(bad.error()), 5);
  EXPECT_EQ(updateArtifactName(), "zanthera-linux-amd64");
  EXPECT_EQ(defaultReleaseBaseURLs().size(), 4u);
}

// The restart after an update on a machine with a scripted systemctl, a
// stand-in daemon and the recorded intent.
class RestartAfterUpdate : public testutil::DisconnectMachine {
 protected:
  core::Result<void> Restart() {
    out_.clear();
    return restartDaemonAfterUpdate(core::Background(), state_, "/bin/false", core::StringOutput(&out_));
  }
  // The boot unit runs this install's program.
  void OwnUnit() { testsupport::WriteAll(unit_, systemdUnit(selfPath(), {"connect", "--foreground"})); }
  void Intent(bool connected, int64_t paused_for_s) {
    clientstate::Intent intent{.connected = connected};
    if (paused_for_s != 0) intent.paused_until_unix = core::UnixSeconds(core::WallNow()) + paused_for_s;
    ASSERT_TRUE(intentStore(state_).Write(core::WallNow(), intent));
  }
  std::string out_;
  // systemd runs as init here, so the unit's activity is asked.
  core::ScopedOverride<std::string()> booted_{detail::SystemdRuntimeDir, [this] { return bin_.Path(); }};
};

TEST_F(RestartAfterUpdate, ADesktopRunTunnelIsLeftAlone) {
  // The daemon runs the desktop app's copy of the program.
  testsupport::TempDir app;
  testsupport::WriteAll(app / "zanthera", "#!/bin/sh\n");
  testsupport::WriteAll(app / "zanthera-desktop", "");
  core::ScopedOverride desktop(detail::ProgramOfProcess, [&](pid_t) { return app / "zanthera"; });
  daemon_.Start();
  WriteSnapshot(daemon_.pid(), "inst-1", "desktop");
  auto r = Restart();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(out_,
            "this install is updated; the tunnel is run by the Zanthera desktop app and was left alone\n"
            "update that one from its own app to move the tunnel to the new version\n");
  EXPECT_TRUE(Alive(daemon_.pid()));
  EXPECT_EQ(Calls().find("stop"), std::string::npos) << Calls();
}

TEST_F(RestartAfterUpdate, TheRestartFollowsWhatRan) {
  struct Case {
    const char* name;
    bool unit;          // an active boot unit of this install
    bool start_ok;      // systemctl start answers 0
    bool detached;      // a detached daemon of this install runs
    int intent;         // 0 none, 1 connected, 2 connected but paused until later, 3 paused until earlier
    std::string out;    // what it prints
    std::string error;  // the start of its failure, empty for success
  };
  const std::string restarting = "restarting the tunnel daemon on the new version\n";
  const Case cases[] = {
      {"supervised", true, true, false, 0,
       restarting + "tunnel restarting under systemd (autostart) — `zanthera status` shows it once up\n", ""},
      {"supervised start fails", true, false, false, 0, restarting, "updated, but could not restart the boot tunnel: "},
      {"swept detached daemon", false, true, true, 0, restarting, "updated, but the tunnel did not come back: "},
      {"connected intent, nothing running", false, true, false, 1, restarting,
       "updated, but the tunnel did not come back: "},
      {"paused until later", false, true, false, 2, "", ""},
      {"pause over", false, true, false, 3, restarting, "updated, but the tunnel did not come back: "},
      {"no intent", false, true, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin_ / "calls");
    std::filesystem::remove(state_ + "/intent.json");
    std::filesystem::remove(unit_);
    Answers({});
    if (c.unit) {
      BootUnit(0, {0, ""});
      OwnUnit();
      auto table = testsupport::ReadAll(bin_ / "table");
      testsupport::WriteAll(bin_ / "table",
                            table + fmt::format("start zanthera-tunnel.service|{}|\n", c.start_ok ? 0 : 1));
    }
    if (c.detached) daemon_.Start();
    if (c.intent == 1) Intent(true, 0);
    if (c.intent == 2) Intent(true, 3600);
    if (c.intent == 3) Intent(true, -3600);
    auto r = Restart();
    EXPECT_EQ(out_, c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(domain::Find(r.error())->Msg.starts_with(c.error)) << r.error().Message();
      EXPECT_EQ(domain::CodeOf(r.error()), 5);
    }
    if (c.unit) {
      EXPECT_NE(Calls().find("stop zanthera-tunnel.service\nstart zanthera-tunnel.service\n"), std::string::npos)
          << Calls();
    }
    if (c.detached) {
      EXPECT_FALSE(Alive(daemon_.pid()));
    }
    daemon_.Stop();
  }
}

TEST_F(RestartAfterUpdate, AFailedSupervisorStopLeavesTheTunnel) {
  BootUnit(0, {1, "Access denied"});
  OwnUnit();
  Intent(true, 0);
  auto r = Restart();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(domain::Find(r.error())->Msg.starts_with("updated, but could not stop the old tunnel under systemd: "))
      << r.error().Message();
  EXPECT_EQ(domain::Find(r.error())->Hint,
            "the existing tunnel was left in place; reconnect after resolving the supervisor error");
  EXPECT_EQ(Calls().find("start"), std::string::npos);
}

}  // namespace
}  // namespace zanthera::cmd
