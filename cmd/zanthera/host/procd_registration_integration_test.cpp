// The procd registration transaction against the in-process stand-in for
// procd of fake_procd_test.h.
// The script itself is written as root by the real root file writer under a
// temporary root; the monotonic clock is faked so the 45 s and 5 s waits
// pass at once.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/fake_procd_test.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/state/snapshot_store.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

using testutil::ExitFailure;
using testutil::FakeProcd;

class ProcdRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to write the init script under a root-owned directory";
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
    fs::create_directories(root_ / "etc/init.d");
    fs::create_directories(old_state_);
    fs::create_directories(new_state_);
    WriteAll(old_program_, "#!/bin/sh\n");
    WriteAll(new_program_, "#!/bin/sh\n");
  }

  // Lays out a previous registration (or none) and its procd state.
  void Previous(bool installed, bool enabled, bool running, mode_t mode = 0700) {
    fs::remove(script_path_);
    // Snapshots of an earlier case could still be fresh and pass for the daemon that a start has
    // to bring up, so both state directories lose theirs.
    for (const auto& d : {old_state_, new_state_}) fs::remove(fs::path(d) / clientstate::kSnapshotFile);
    procd_ = FakeProcd{};
    if (installed) {
      WriteAll(script_path_, old_script_);
      ASSERT_EQ(::chmod(script_path_.c_str(), mode), 0);
    }
    procd_.enabled = enabled;
    // Pid 400 stands for the previous daemon; finding another pid afterwards proves that a restart
    // took place.
    if (running) procd_.running = {400};
  }

  FakeProcd procd_;
  TempDir root_, states_;
  std::string script_path_ = root_ / "etc/init.d/zanthera";
  std::string old_state_ = states_ / "old/.zanthera";
  std::string new_state_ = states_ / "new/.zanthera";
  std::string old_program_ = root_ / "old-zanthera";
  std::string new_program_ = root_ / "zanthera";
  std::string old_script_ = procdInitScript(old_program_, old_state_);
  std::string new_script_ = procdInitScript(new_program_, new_state_);

  core::ScopedOverride<std::string()> path_{ProcdInitPath, [this] { return script_path_; }};
  core::ScopedOverride<bool()> openwrt_{IsOpenWrt, [] { return true; }};
  core::ScopedOverride<core::Result<std::string>(const std::string&)> init_{
      runProcdInit, [this](const std::string& action) { return procd_.Action(action); }};
  core::ScopedOverride<core::Result<std::string>()> ubus_{
      procdServiceState, [this]() -> core::Result<std::string> { return procd_.Listing(); }};
  core::MonoTime now_{};
  core::ScopedOverride<core::MonoTime()> mono_{core::MonoNow, [this] { return now_; }};
  // Sleeping advances the fake clock by the full span and returns true, as for a sleep the context
  // did not cut short. A wait loop thus reaches its deadline without real delay; if now_ stood
  // still, it would never get there.
  core::ScopedOverride<bool(const core::Context&, std::chrono::nanoseconds)> sleep_{
      core::Sleep, [this](const core::Context&, std::chrono::nanoseconds d) {
        now_ += d;
        return true;
      }};
};

// Breaks each of four steps against each of three previous states, 12 runs, and expects the old
// registration back together with the error of the step that failed, with nothing added about the
// rollback.
TEST_F(ProcdRegistrationTest, FailureMatrixRestoresThePreviousRegistration) {
  enum Step { kWrite, kEnable, kStart, kVerify };
  struct Prev {
    const char* name;
    bool installed, enabled, running;
  } prevs[] = {
      {"nothing installed", false, false, false},
      {"installed, disabled, stopped", true, false, false},
      {"installed, enabled, running", true, true, true},
  };
  for (Step failing : {kWrite, kEnable, kStart, kVerify}) {
    for (const Prev& p : prevs) {
      SCOPED_TRACE(fmt::format("step {}, {}", static_cast<int>(failing), p.name));
      // Mode 0750 differs from the 0755 that a fresh install writes, so a rollback that restored
      // the bytes but not the mode would show.
      Previous(p.installed, p.enabled, p.running, 0750);
      std::optional<core::ScopedOverride<core::Result<void>(const std::string&, std::string_view, mode_t)>> write;
      if (failing == kWrite) {
        write.emplace(writeRootFile, [](const std::string& path, std::string_view, mode_t) -> core::Result<void> {
          return core::Fail(core::ErrnoErr(ENOSPC, "write", path));
        });
      }
      // A failure planned this way hits the first call and not the rollback's: with an enabled
      // predecessor the second enable has to succeed for the checks below to hold.
      if (failing == kEnable) procd_.fail["enable"] = {"enable: permission denied"};
      if (failing == kStart) procd_.fail["start"] = {"start: command failed"};
      // No command fails here. The start returns normally, but no snapshot appears for the new
      // state, so verification runs into its timeout.
      if (failing == kVerify) procd_.silent_states.insert(new_state_);

      auto r = applyProcdRegistration(new_script_, true);
      ASSERT_FALSE(r);

      // A run begins by asking for the enablement, and a running daemon is stopped before the
      // write. The rollback stops and disables the replacement, then enables and starts the old
      // one where it was enabled or running. For the third state and a failing start this gives
      // enabled, stop, enable, start, stop, disable, enable, start.
      std::vector<std::string> want = {"enabled"};
      if (p.running) want.push_back("stop");
      std::vector<std::string> rollback = {"stop", "disable"};
      if (p.enabled) rollback.push_back("enable");
      if (p.running) rollback.push_back("start");
      std::string msg;
      switch (failing) {
        // A failed write leaves the old script in place and its enablement untouched, so the one
        // thing to undo is the stop of a running daemon.
        case kWrite:
          if (p.running) want.push_back("start");
          msg = "write procd init: write " + script_path_ + ": no space left on device";
          break;
        case kEnable:
          want.push_back("enable");
          msg = "enable procd service: enable: permission denied";
          break;
        case kStart:
          want.insert(want.end(), {"enable", "start"});
          msg = "start procd service: start: command failed";
          break;
        case kVerify:
          want.insert(want.end(), {"enable", "start"});
          msg = fmt::format("verify procd service: procd did not publish one fresh daemon for program {} and state {}",
                            new_program_, new_state_);
          break;
      }
      if (failing != kWrite) want.insert(want.end(), rollback.begin(), rollback.end());
      EXPECT_EQ(procd_.calls, want);
      EXPECT_EQ(r.error().Message(), msg);

      // Bytes, mode, enablement and a freshly verified previous daemon.
      ASSERT_EQ(fs::exists(script_path_), p.installed);
      if (p.installed) {
        EXPECT_EQ(ReadAll(script_path_), old_script_);
        struct stat st {};
        ASSERT_EQ(::stat(script_path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
      }
      EXPECT_EQ(procd_.enabled, p.enabled);
      EXPECT_EQ(procd_.running.size(), p.running ? 1u : 0u);
      if (p.running) {
        EXPECT_NE(procd_.running[0], 400);
        auto snap = snapshotStore(old_state_).ReadFresh(core::WallNow());
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->pid, procd_.running[0]);
      }
      // The directory may hold nothing but the script: a temporary file or backup left beside it
      // would fail here. Where nothing was installed, the loop finds no entries.
      for (const auto& e : fs::directory_iterator(root_ / "etc/init.d")) EXPECT_EQ(e.path().filename(), "zanthera");
    }
  }
}

TEST_F(ProcdRegistrationTest, InstallAndRepair) {
  // With start: the replacement runs and is verified.
  Previous(true, true, true);
  ASSERT_TRUE(applyProcdRegistration(new_script_, true));
  EXPECT_EQ(procd_.calls, (std::vector<std::string>{"enabled", "stop", "enable", "start"}));
  EXPECT_EQ(ReadAll(script_path_), new_script_);
  struct stat st {};
  ASSERT_EQ(::stat(script_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(procd_.running.size(), 1u);
  EXPECT_EQ(snapshotStore(new_state_).ReadFresh(core::WallNow())->pid, procd_.running[0]);

  // Repair writes this program's script, enabled and stopped.
  ASSERT_EQ(::chmod(new_program_.c_str(), 0755), 0);
  core::ScopedOverride self(selfPath, [this] { return new_program_; });
  // The predecessor is disabled but running, the reverse of what repair leaves behind, so both
  // changes show. The trailing slash passed below has to be cleaned away, as the script is
  // compared with one built without it.
  Previous(true, false, true);
  ASSERT_TRUE(repairBootRegistration(new_state_ + "/"));
  EXPECT_EQ(procd_.calls, (std::vector<std::string>{"enabled", "stop", "enable"}));
  EXPECT_EQ(ReadAll(script_path_), procdInitScript(new_program_, new_state_));
  EXPECT_TRUE(procd_.enabled);
  EXPECT_TRUE(procd_.running.empty());
}

// These refusals come after the enablement query and before the first change, so enabled is the
// single recorded call in the table cases. A running daemon whose script gives no program or no
// state directory is not stopped, because nobody could verify that it came back after a rollback.
TEST_F(ProcdRegistrationTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::string script;  // the previous script
    std::vector<pid_t> running;
    std::string err;
  } cases[] = {
      {"two instances",
       old_script_,
       {907, 812},
       "refusing to replace an ambiguous procd authority with pids [812 907]"},
      {"running daemon of an unattributable script",
       "#!/bin/sh /etc/rc.common\nUSE_PROCD=1\n",
       {400},
       "cannot verify rollback for the active previous procd registration"},
      {"running daemon of a script without a state directory",
       "procd_set_param command /usr/bin/zanthera connect --foreground\n",
       {400},
       "cannot verify rollback for the active previous procd registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Previous(false, true, false);
    WriteAll(script_path_, c.script);
    procd_.running = c.running;
    auto r = applyProcdRegistration(new_script_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(procd_.calls, std::vector<std::string>{"enabled"});
    EXPECT_EQ(ReadAll(script_path_), c.script);
    EXPECT_EQ(procd_.running.size(), c.running.size());
  }

  // An unconfirmed stop of the previous daemon ends the install before the write.
  Previous(true, true, true);
  // The stop returns but pid 400 stays. Going on to start the replacement could end with two
  // daemons, so the old script is kept.
  procd_.stop_hangs = true;
  auto r = applyProcdRegistration(new_script_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "stop the previous procd service: procd stop returned but shutdown could not be confirmed: pids [400] are "
            "still running");
  EXPECT_EQ(ReadAll(script_path_), old_script_);

  // Without root nothing is read.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  // Previous() also clears the hanging stop and the recorded calls, so the empty list below shows
  // that the root check precedes even the enablement query.
  Previous(true, true, true);
  r = applyProcdRegistration(new_script_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 3);
  EXPECT_EQ(domain::Find(r.error())->Reason, "elevation-required");
  EXPECT_EQ(procd_.calls, std::vector<std::string>{});
}

// The error that caused the rollback stays in front and the rollback's own is appended. A failed
// disable does not end the rollback, and when the later enable fails too, the message names the
// enable instead. The old script is back in each table case, whatever procd answered.
TEST_F(ProcdRegistrationTest, FailedRollbackIsJoined) {
  const std::string unverified =
      fmt::format("verify procd service: procd did not publish one fresh daemon for program {} and state {}",
                  new_program_, new_state_);
  struct Case {
    std::string name;
    // The numbers in a Failure choose which calls fail. With 1, 1 the apply's enable passes and
    // the one in the rollback fails; with 2 both the apply's start and the start of the old daemon
    // fail.
    std::map<std::string, FakeProcd::Failure> fail;
    std::string err;
  } cases[] = {
      // A failed disable is remembered while the rest of the rollback goes on.
      {"disable fails",
       {{"disable", {"disable failed"}}},
       unverified + "; rollback also failed: disable replacement procd registration during rollback: disable failed"},
      {"re-enable fails after disable failed",
       {{"disable", {"disable failed"}}, {"enable", {"enable failed", 1, 1}}},
       unverified + "; rollback also failed: restore enabled procd intent: enable failed"},
      {"restart of the previous daemon fails",
       {{"start", {"start failed", 2}}},
       "start procd service: start failed; rollback also failed: procd start: start failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Previous(true, true, true);
    procd_.silent_states.insert(new_state_);
    procd_.fail = c.fail;
    auto r = applyProcdRegistration(new_script_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(ReadAll(script_path_), old_script_);
  }

  // A rollback whose stop cannot be confirmed leaves everything else alone.
  Previous(true, true, false);
  procd_.silent_states.insert(new_state_);
  // No daemon ran before, so the apply makes no stop call and the hang first strikes in the
  // rollback. With pid 500 still alive, putting the old script back would describe a daemon other
  // than the running one, so the new script stays and no disable follows.
  procd_.stop_hangs = true;
  auto r = applyProcdRegistration(new_script_, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().ends_with(
      "; rollback also failed: stop replacement procd service during rollback: procd stop returned but shutdown "
      "could not be confirmed: pids [500] are still running"))
      << r.error().Message();
  EXPECT_EQ(procd_.calls, (std::vector<std::string>{"enabled", "enable", "start", "stop"}));
  EXPECT_EQ(ReadAll(script_path_), new_script_);
}

TEST_F(ProcdRegistrationTest, StartVerification) {
  // The daemon that comes back with the pid just stopped is never taken as the new one.
  Previous(true, true, true);
  // The restarted daemon gets pid 400 again, the same as the previous pid passed in, so
  // verification cannot take it for a new one and waits out the timeout on the fake clock. The
  // daemon itself is left running.
  procd_.reuse_pid = true;
  ASSERT_FALSE(procdDaemonStop().err);
  const core::MonoTime before = now_;
  auto r = startVerifiedProcdRegistration(old_program_, old_state_, 400, kProcdStartTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("procd start was not verified: procd did not publish one fresh daemon for program {} and "
                        "state {}",
                        old_program_, old_state_));
  EXPECT_EQ(procd_.running, std::vector<pid_t>{400});
  EXPECT_GE(now_ - before, kProcdStartTimeout);

  // The same start with a new pid is verified.
  Previous(true, true, false);
  ASSERT_TRUE(startVerifiedProcdRegistration(old_program_, old_state_ + "/", 400, kProcdStartTimeout));

  struct Case {
    std::string name, script, program, state;
    bool implicit;
    std::string err;  // "" when the start is verified
  } cases[] = {
      {"no program", old_script_, "", old_state_, false,
       "cannot verify a procd start without an attributed program and state"},
      {"another program", old_script_, new_program_, old_state_, false,
       fmt::format("refusing to start a procd registration that does not match program {} and state {}", new_program_,
                   old_state_)},
      {"another state", old_script_, old_program_, new_state_, false,
       fmt::format("refusing to start a procd registration that does not match program {} and state {}", old_program_,
                   new_state_)},
      {"no recorded state, explicit", "procd_set_param command " + old_program_ + " connect --foreground\n",
       old_program_, old_state_, false,
       fmt::format("refusing to start a procd registration that does not match program {} and state {}", old_program_,
                   old_state_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Previous(false, true, false);
    WriteAll(script_path_, c.script);
    // Program and state are compared with what the script records before start is called, so a
    // mismatch leaves procd untouched. A script without a state directory is a mismatch too,
    // unless the caller declares the registration implicit.
    r = startVerifiedProcdRegistrationMode(c.program, c.state, 0, c.implicit, kProcdStartTimeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(procd_.calls, std::vector<std::string>{});
  }

  // An implicit registration records no state; its daemon uses the default,
  // which the caller names.
  Previous(false, true, false);
  WriteAll(script_path_, "procd_set_param command " + old_program_ + " connect --foreground\n");
  core::ScopedOverride verify(verifyImplicitProcdStart,
                              [this](const std::string& program, const std::string& state, pid_t prev,
                                     std::chrono::nanoseconds timeout) -> core::Result<void> {
                                // The stand-in daemon publishes where the caller expects it.
                                EXPECT_TRUE(snapshotStore(state).Write(
                                    clientstate::Snapshot{.pid = procd_.running.at(0),
                                                          .lifecycle_state = "running",
                                                          .written_at_unix = core::UnixSeconds(core::WallNow())}));
                                return verifyOpenWrtImplicitProcdRegistrationStart(program, state, prev, timeout);
                              });
  EXPECT_TRUE(startVerifiedImplicitProcdRegistration(old_program_, old_state_, 0, kProcdStartTimeout));
  EXPECT_EQ(procd_.calls, std::vector<std::string>{"start"});
}

}  // namespace
}  // namespace zanthera::cmd

namespace zanthera::cmd {
namespace {

// migrateOpenWrtAutostart over the stand-in: no detached daemon of this
// program runs, so only procd's own daemon can be moved.
class OpenWrtMigrationTest : public ProcdRegistrationTest {
 protected:
  core::ScopedOverride<int()> port_{detail::EnginePort, [] { return 0; }};  // any free port
};

// The migration stops procd's daemon itself before the apply, which shows as stop ahead of
// enabled. The apply then finds nothing running, so its rollback ends with enable, and the last
// start in the failing case belongs to the migration.
TEST_F(OpenWrtMigrationTest, MovesProcdsTunnelOrPutsItBack) {
  const std::string unverified =
      fmt::format("verify procd service: procd did not publish one fresh daemon for program {} and state {}",
                  new_program_, new_state_);
  struct Case {
    std::string name;
    bool running, fails;
    std::vector<std::string> calls;
    std::string script;  // afterwards
    std::string err;
  } cases[] = {
      {"no tunnel", false, false, {"enabled", "enable", "start"}, new_script_, ""},
      {"procd's tunnel", true, false, {"stop", "enabled", "enable", "start"}, new_script_, ""},
      // The apply's rollback restores the old script and its enablement;
      // the migration then starts the old daemon again and verifies it.
      {"the new daemon never comes up",
       true,
       true,
       {"stop", "enabled", "enable", "start", "stop", "disable", "enable", "start"},
       old_script_,
       unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Previous(true, true, c.running);
    if (c.fails) procd_.silent_states.insert(new_state_);
    auto r = migrateOpenWrtAutostart(new_state_, new_program_);
    EXPECT_EQ(procd_.calls, c.calls);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // The value tells whether a running tunnel was moved, not whether a daemon runs now: with
      // none before, it is false although the apply has started one.
      EXPECT_EQ(*r, c.running);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
    EXPECT_EQ(ReadAll(script_path_), c.script);
    EXPECT_TRUE(procd_.enabled);
    ASSERT_EQ(procd_.running.size(), 1u);
    EXPECT_NE(procd_.running[0], 400);
    // The snapshot is looked for in the state directory of the script that ended up registered,
    // which shows that script and daemon belong together.
    auto snap = snapshotStore(c.script == old_script_ ? old_state_ : new_state_).ReadFresh(core::WallNow());
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->pid, procd_.running[0]);
  }
}

}  // namespace
}  // namespace zanthera::cmd
