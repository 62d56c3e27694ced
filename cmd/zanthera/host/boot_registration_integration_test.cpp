// The boot registration against a scripted systemctl placed first on PATH
// (scripted_systemctl_test.h: anything not in its table succeeds silently). Unit files are written as
// root under a temporary directory.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/scripted_systemctl_test.h"
#include "cmd/zanthera/host/services.h"
#include "core/os_error.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

using Answer = testutil::ScriptedSystemctl::Answer;

// Fixture that runs the registration code against a scripted systemctl and a unit path inside a
// temporary directory. A test first sets the exit codes and output with Answers, then calls the
// code, then compares the commands from Calls and the files left on disk. The overrides last as
// long as the fixture, so each test starts with fresh ones.
class BootRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to write the unit under a root-owned directory";
    // Programs placed in this directory must pass requireRootOwnedProgram, which refuses a parent
    // directory that group or others can write to.
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
    // Only the path is set. The directories are not created, so a first install has to make them
    // itself.
    unit_ = root_ / "etc/systemd/system/zanthera-tunnel.service";
  }
  void Answers(const std::map<std::string, Answer>& table) { systemctl_.Answers(table); }
  // Reading must also empty the log: RepairLeavesItStoppedAndEnabled reads it twice with no new
  // answers between and expects nothing the second time. Read it once per step and keep the result
  // if it is needed again.
  std::vector<std::string> Calls() { return systemctl_.Calls(); }
  testutil::ScriptedSystemctl systemctl_;
  TempDir root_;
  std::string unit_;
  // The function reads unit_ when it is called, so it sees the path that SetUp assigns later.
  // unit_ is declared before this override and therefore outlives it.
  core::ScopedOverride<std::string()> unit_path_{SystemdUnitPath, [this] { return unit_; }};
  // Holds the tests to the systemd path even when the machine running them uses procd.
  core::ScopedOverride<bool()> not_openwrt_{IsOpenWrt, [] { return false; }};
};

// The two units name different programs, so reading the file back tells which one is in place.
const std::string kOldUnit = "[Service]\nExecStart=\"/usr/bin/old-zanthera\"\n";
const std::string kNewUnit = "[Service]\nExecStart=\"/usr/local/bin/zanthera\"\n";

// Fails each step of an install in turn, for every previous state. That is 4 steps times 4 states,
// less the 2 where a stop would have nothing to stop, so 14 runs. After each one the command
// order, the error and the unit file must match the state before the install.
TEST_F(BootRegistrationTest, InstallFailureMatrix) {
  enum Step { kStop, kWrite, kReload, kEnable };
  for (Step failing : {kStop, kWrite, kReload, kEnable}) {
    for (bool was_enabled : {false, true}) {
      for (bool was_active : {false, true}) {
        if (failing == kStop && !was_active) continue;  // nothing to stop
        // Neither enabled nor active stands for a machine without a previous unit. There the
        // rollback has to remove the new file instead of putting an old one back.
        const bool had_unit = was_enabled || was_active;
        SCOPED_TRACE(fmt::format("step {} enabled {} active {}", static_cast<int>(failing), was_enabled, was_active));
        fs::remove_all(root_ / "etc");
        if (had_unit) {
          fs::create_directories(root_ / "etc/systemd/system");
          WriteAll(unit_, kOldUnit);
        }
        // Zero means yes for both queries. systemctl itself exits 3 for a unit that is not active,
        // and the script does the same.
        std::map<std::string, Answer> table{
            {"is-enabled --quiet zanthera-tunnel.service", {was_enabled ? 0 : 1, ""}},
            {"is-active --quiet zanthera-tunnel.service", {was_active ? 0 : 3, ""}},
        };
        if (failing == kStop) table["stop zanthera-tunnel.service"] = {1, "Job failed"};
        if (failing == kReload) table["daemon-reload"] = {1, "Failed to reload"};
        // The key is the whole command line, so only "enable --now" fails. The rollback's plain
        // "enable" is not in the table and succeeds, which lets the restore complete.
        if (failing == kEnable) table["enable --now zanthera-tunnel.service"] = {1, "Unit is masked"};
        Answers(table);
        // Optional, because only the write case replaces this step. It is destroyed at the end of
        // the run, so the next combination writes files normally again.
        std::optional<core::ScopedOverride<core::Result<void>(int, const std::string&, std::string_view)>> write;
        if (failing == kWrite) {
          // Fails after the temporary file has been opened, so the run also shows that this file
          // is cleaned up.
          write.emplace(detail::RootFileWrite,
                        [](int, const std::string& name, std::string_view) -> core::Result<void> {
                          return core::Fail(core::ErrnoErr(ENOSPC, "write", name));
                        });
        }

        auto r = applySystemdRegistration(kNewUnit, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(domain::CodeOf(r.error()), 5);

        // The previous state must be read before anything changes, since a query made after the
        // stop would report the service as inactive and the rollback would not start it again.
        std::vector<std::string> want = {"is-enabled --quiet zanthera-tunnel.service",
                                         "is-active --quiet zanthera-tunnel.service"};
        if (was_active) want.push_back("stop zanthera-tunnel.service");
        // The new unit is disabled and stopped first, and the reload makes systemd read the
        // restored file before it is used. Enabling and starting are separate steps, so a service
        // that ran without being enabled comes back in just that state.
        std::vector<std::string> rollback = {"disable --now zanthera-tunnel.service", "daemon-reload"};
        if (was_enabled) rollback.push_back("enable zanthera-tunnel.service");
        if (was_active) rollback.push_back("start zanthera-tunnel.service");
        std::string msg, hint;
        switch (failing) {
          // Nothing has been written yet, so no rollback command is expected and the failed stop
          // is the last call.
          case kStop:
            msg = "stop the previous boot service: Job failed";
            break;
          case kWrite:
            // The target is replaced only by a rename that was not reached, so the old unit is
            // still there and needs no reload. The stop is the only thing to undo.
            if (was_active) want.push_back("start zanthera-tunnel.service");
            // The failing name is that of the temporary file, which has random digits, so only its
            // directory can be compared.
            msg = "write systemd unit: write " + fs::path(unit_).parent_path().string();
            break;
          case kReload:
            want.push_back("daemon-reload");
            want.insert(want.end(), rollback.begin(), rollback.end());
            msg = "reload systemd: Failed to reload";
            break;
          case kEnable:
            want.push_back("daemon-reload");
            want.push_back("enable --now zanthera-tunnel.service");
            // With the unit enabled and active before, this makes 9 calls: two queries, stop,
            // daemon-reload, the failing enable --now, then disable --now, daemon-reload, enable
            // and start.
            want.insert(want.end(), rollback.begin(), rollback.end());
            msg = "enable the boot service: Unit is masked";
            hint = "the previous systemd registration was restored";
            break;
        }
        EXPECT_EQ(Calls(), want);
        const auto* rec = domain::Find(r.error());
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(rec->Msg.starts_with(msg)) << rec->Msg;
        EXPECT_EQ(rec->Hint, hint);
        EXPECT_EQ(fs::exists(unit_), had_unit);
        if (had_unit) {
          EXPECT_EQ(ReadAll(unit_), kOldUnit);
        }
        // No temporary ".zanthera-" file may remain beside the unit. The directory itself need not
        // exist when there was no unit before.
        if (fs::exists(unit_.substr(0, unit_.rfind('/')))) {
          for (const auto& e : fs::directory_iterator(unit_.substr(0, unit_.rfind('/')))) {
            EXPECT_EQ(e.path().filename(), "zanthera-tunnel.service");
          }
        }
      }
    }
  }
}

// The second case installs over the file left by the first, so it also covers replacing a unit.
// Without start a running service is still stopped, and the plain "enable" does not bring it up
// again.
TEST_F(BootRegistrationTest, InstallSucceeds) {
  struct Case {
    std::string name;
    bool start, was_active;
    std::vector<std::string> calls;
  } cases[] = {
      {"start",
       true,
       false,
       {"is-enabled --quiet zanthera-tunnel.service", "is-active --quiet zanthera-tunnel.service", "daemon-reload",
        "enable --now zanthera-tunnel.service"}},
      {"no start stops the running one",
       false,
       true,
       {"is-enabled --quiet zanthera-tunnel.service", "is-active --quiet zanthera-tunnel.service",
        "stop zanthera-tunnel.service", "daemon-reload", "enable zanthera-tunnel.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers({{"is-enabled --quiet zanthera-tunnel.service", {1, ""}},
             {"is-active --quiet zanthera-tunnel.service", {c.was_active ? 0 : 3, ""}}});
    ASSERT_TRUE(applySystemdRegistration(kNewUnit, c.start));
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(ReadAll(unit_), kNewUnit);
    struct stat st {};
    ASSERT_EQ(::stat(unit_.c_str(), &st), 0);
    // Compares all permission bits, so the umask of the process must not narrow the mode that was
    // asked for.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// A rollback step that fails is reported, and the error no longer claims
// that the previous registration is back.
TEST_F(BootRegistrationTest, FailedRollbackIsReported) {
  fs::create_directories(root_ / "etc/systemd/system");
  WriteAll(unit_, kOldUnit);
  // The previous unit was enabled but not running. The install fails at "enable --now", and the
  // rollback then fails at its own "enable", so both errors arise in one run.
  Answers({{"is-enabled --quiet zanthera-tunnel.service", {0, ""}},
           {"is-active --quiet zanthera-tunnel.service", {3, ""}},
           {"enable --now zanthera-tunnel.service", {1, "Unit is masked"}},
           {"enable zanthera-tunnel.service", {1, "Access denied"}}});
  auto r = applySystemdRegistration(kNewUnit, true);
  ASSERT_FALSE(r);
  const auto* rec = domain::Find(r.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, 5);
  EXPECT_EQ(rec->Hint, "");
  // The first failure stays in front, since it is the cause, and the failed rollback step is
  // appended to it. The code remains that of an install failure.
  EXPECT_EQ(rec->Msg,
            "enable the boot service: Unit is masked; restoring the previous registration also failed: re-enable "
            "the previous boot service: Access denied");
  // The file is back even though enabling it failed, so one failed rollback step does not cost the
  // others.
  EXPECT_EQ(ReadAll(unit_), kOldUnit);
}

TEST_F(BootRegistrationTest, ChangesNeedRoot) {
  // The process really is root here, as SetUp requires. The override must stand before the table,
  // because the three calls run while the table is being initialised.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  struct Case {
    std::string what;
    core::Result<void> r;
  } cases[] = {
      {"changing the boot service", applySystemdRegistration(kNewUnit, true)},
      {"removing the boot service", removeSystemdRegistration()},
      {"repairing the boot service", repairBootRegistration("/root/.zanthera")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.r);
    const auto* rec = domain::Find(c.r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, 3);
    EXPECT_EQ(rec->Msg, c.what + " needs root");
    EXPECT_EQ(rec->Reason, "elevation-required");
    EXPECT_EQ(rec->Hint, "re-run with sudo");
  }
  // Both checks together show that the refusal comes before the first systemctl call and before
  // any write. Even the harmless state queries are not made.
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(unit_));
}

TEST_F(BootRegistrationTest, Removal) {
  const std::string fragment_query = "show zanthera-tunnel.service --property=FragmentPath --value";
  // Another unit of the same name is not ours to remove.
  fs::create_directories(root_ / "etc/systemd/system");
  // A file does exist at the managed path, but systemd reports having loaded another one. What
  // systemd loaded decides, so the managed file must not be deleted either.
  WriteAll(unit_, kOldUnit);
  Answers({{fragment_query, {0, "/usr/lib/systemd/system/zanthera-tunnel.service"}}});
  auto r = removeSystemdRegistration();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing to remove an unmanaged systemd unit: /usr/lib/systemd/system/zanthera-tunnel.service");
  EXPECT_EQ(Calls(), std::vector<std::string>{fragment_query});
  EXPECT_EQ(ReadAll(unit_), kOldUnit);

  // The managed path spelled differently is still the managed unit.
  Answers({{fragment_query, {0, root_.Path() + "/etc/systemd//system/./zanthera-tunnel.service"}}});
  testing::internal::CaptureStdout();
  // The doubled slash and the "/./" show that paths are compared by what they name and not as raw
  // text. This call goes through the general removal, which also prints the line captured here.
  ASSERT_TRUE(removeBootRegistration());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "removed: the tunnel no longer starts at boot\n");
  // The service is disabled and stopped while its unit is still known to systemd. The reload makes
  // systemd forget the deleted file, and reset-failed drops a failed state that would otherwise
  // keep the name listed.
  EXPECT_EQ(Calls(), (std::vector<std::string>{fragment_query, "disable --now zanthera-tunnel.service", "daemon-reload",
                                               "reset-failed zanthera-tunnel.service"}));
  EXPECT_FALSE(fs::exists(unit_));

  // Nothing installed: no disable, the rest still runs.
  Answers({{fragment_query, {0, ""}}, {"daemon-reload", {1, "Access denied"}}});
  r = removeSystemdRegistration();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reload systemd: Access denied");
  // The file was removed in the step above and systemd reports no path, so there is nothing to
  // disable. The failed reload ends the removal, which is why reset-failed is not among the calls.
  EXPECT_EQ(Calls(), (std::vector<std::string>{fragment_query, "daemon-reload"}));
}

TEST_F(BootRegistrationTest, State) {
  const std::string program = root_ / "zanthera";
  WriteAll(program, "#!/bin/sh\n");
  // In the "nothing" row systemctl claims the unit is active, yet the result stays empty, since
  // active counts only for an installed unit. In "program gone" systemd names no file and the
  // managed path is read instead. Without an ExecStart= line the program is "" and broken stays
  // false, so the registration is still usable.
  struct Case {
    std::string name;
    std::optional<std::string> unit;  // written to the managed path
    std::string fragment;
    bool active;
    bootRegistration want;
    bool usable;
  } cases[] = {
      {"nothing", std::nullopt, "", true, {}, false},
      {"running",
       systemdUnit(program, {"connect"}),
       unit_,
       true,
       {.installed = true, .active = true, .program = program},
       true},
      {"program gone",
       systemdUnit(root_ / "gone", {}),
       "",
       true,
       {.installed = true, .active = true, .program = root_ / "gone", .broken = true},
       false},
      {"no ExecStart", std::string("[Service]\n"), unit_, false, {.installed = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    if (c.unit) {
      fs::create_directories(root_ / "etc/systemd/system");
      WriteAll(unit_, *c.unit);
    }
    Answers({{"show zanthera-tunnel.service --property=FragmentPath --value", {0, c.fragment}},
             {"is-active --quiet zanthera-tunnel.service", {c.active ? 0 : 3, ""}}});
    auto got = bootRegistrationState();
    // Compares every field of the record, so desktopOwned and unreadable must also be false in
    // each row.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.Usable(), c.usable);
    EXPECT_EQ(got.CarriesTunnel(), c.want.active && !c.want.broken);
  }
  // A unit only systemd knows about, from a file we cannot read.
  Answers({{"show zanthera-tunnel.service --property=FragmentPath --value", {0, root_ / "elsewhere.service"}},
           {"is-active --quiet zanthera-tunnel.service", {3, ""}}});
  EXPECT_EQ(bootRegistrationState(), (bootRegistration{.installed = true}));
}

// needsRoot takes both a failed stop and a user id other than 0: the second row sets it, the third
// fails as root and does not. A MainPID of 0 is systemd's way of saying there is no main process,
// and it is passed on as pid 0.
TEST_F(BootRegistrationTest, StopAndStart) {
  struct Case {
    std::string name;
    uid_t euid;
    std::string mainpid;
    bool stop_ok;
    bootDaemonStopResult want;
    std::string err;
  } cases[] = {
      {"root", 0, "812", true, {.wasRunning = true, .stopped = true, .pid = 812}, ""},
      {"not root",
       1000,
       "812",
       false,
       {.wasRunning = true, .pid = 812, .needsRoot = true},
       "systemctl stop: Access denied"},
      {"root and failing", 0, "0", false, {.wasRunning = true}, "systemctl stop: Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride uid(clientstatefile::EffectiveUID, [&] { return c.euid; });
    // The stop answer carries "Access denied" even when it exits 0, so the first row also shows
    // that the output of a successful stop is not taken for an error.
    Answers({{"is-active --quiet zanthera-tunnel.service", {0, ""}},
             {"show zanthera-tunnel.service --property=MainPID --value", {0, c.mainpid}},
             {"stop zanthera-tunnel.service", {c.stop_ok ? 0 : 1, "Access denied"}}});
    auto got = bootDaemonStop("/root/.zanthera");
    EXPECT_EQ(got.wasRunning, c.want.wasRunning);
    EXPECT_EQ(got.stopped, c.want.stopped);
    EXPECT_EQ(got.pid, c.want.pid);
    EXPECT_EQ(got.needsRoot, c.want.needsRoot);
    EXPECT_EQ(got.err ? got.err->Message() : "", c.err);
    // The pid has to be asked for before the stop, because systemd no longer reports one
    // afterwards.
    EXPECT_EQ(Calls().back(), "stop zanthera-tunnel.service");
  }
  Answers({{"start zanthera-tunnel.service", {1, "Unit not found."}}});
  auto r = bootDaemonStart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "systemctl start: Unit not found.");
  // With an empty table every command succeeds silently, so the same call now goes through.
  Answers({});
  EXPECT_TRUE(bootDaemonStart());
}

TEST_F(BootRegistrationTest, RepairLeavesItStoppedAndEnabled) {
  const std::string program = root_ / "zanthera";
  WriteAll(program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  core::ScopedOverride self(selfPath, [&] { return program; });
  // The service is reported as running, so the repair has to stop it. No start may follow, and the
  // plain "enable" registers it for the next boot only.
  Answers({{"is-enabled --quiet zanthera-tunnel.service", {0, ""}},
           {"is-active --quiet zanthera-tunnel.service", {0, ""}}});
  ASSERT_TRUE(repairBootRegistration("/root/my state"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "is-enabled --quiet zanthera-tunnel.service", "is-active --quiet zanthera-tunnel.service",
                         "stop zanthera-tunnel.service", "daemon-reload", "enable zanthera-tunnel.service"}));
  // The state directory contains a blank and must reach the unit as a single quoted argument, not
  // as two.
  EXPECT_EQ(ReadAll(unit_), systemdUnit(program, {"connect", "--foreground", "--state", "/root/my state"}));

  // A program others can rewrite is refused before anything changes.
  ASSERT_EQ(::chmod(program.c_str(), 0757), 0);
  // Mode 0757 adds the write bit for others: the last digit 7 is 4+2+1, where 0755 has 4+1. Owner
  // and location are unchanged, so this bit alone causes the refusal.
  auto r = repairBootRegistration("/root/.zanthera");
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 3);
  EXPECT_EQ(domain::Find(r.error())->Msg,
            "refusing to start a boot tunnel from a binary other users can modify: " + program +
                " must be a root-owned regular file not writable by group or others");
  // The log was emptied by the read above, so this shows that the refused repair did not even
  // query the service, let alone stop it.
  EXPECT_EQ(Calls(), std::vector<std::string>{});

  // Stacks on the earlier override of the same function. The two are undone in reverse order, so
  // the original is back at the end of the test.
  core::ScopedOverride none(selfPath, [] { return std::string(); });
  r = repairBootRegistration("/root/.zanthera");
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::Find(r.error())->Msg, "cannot resolve this zanthera executable");
}

TEST_F(BootRegistrationTest, DesktopArtifacts) {
  // Puts the fixed paths of the desktop service under the temporary directory, so the removal
  // cannot reach the machine's own files.
  core::ScopedOverride root(detail::DesktopArtifactRoot, [this] { return root_.Path(); });
  EXPECT_TRUE(removeDesktopServiceArtifacts());  // nothing there
  fs::create_directories(root_ / "etc/zanthera");
  fs::create_directories(root_ / "opt/zanthera/desktop");
  WriteAll(root_ / "etc/zanthera/desktop-service.json", "{}");
  WriteAll(root_ / "opt/zanthera/desktop/zanthera", "bin");
  ASSERT_TRUE(removeDesktopServiceArtifacts());
  EXPECT_FALSE(fs::exists(root_ / "etc/zanthera/desktop-service.json"));
  EXPECT_FALSE(fs::exists(root_ / "opt/zanthera/desktop"));
  // Only the "desktop" directory goes, with the program in it. Its parent stays, although nothing
  // is left inside it.
  EXPECT_TRUE(fs::exists(root_ / "opt/zanthera"));
}

}  // namespace
}  // namespace zanthera::cmd
