// The OpenWrt update on disk against an in-process stand-in for procd: the
// init script's actions and the ubus listing answer from its state, and a
// start "runs" the program the installed script names, publishing a status
// snapshot with that program's version into the script's state directory.
// The init script is written as root by the real root file writer under a
// temporary root; the programs are scripts that print their version; the
// monotonic clock is faked so the 45 s and 5 s waits pass at once.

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
#include "cmd/zanthera/host/device_update_openwrt_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/process.h"
#include "device/state/snapshot_store.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// Has the shape of a failed child process: the text is only the exit status, while the output sits
// in a ProcessFailure payload. Code that wants the reason, such as the failed "disable" in the
// update, has to look in the payload.
core::Err ExitFailure(const std::string& output) {
  return core::Err::WithPayload("exit status 1", core::ProcessFailure{.exit_code = 1, .output = output});
}

// Stands in for procd's memory of the service. Action changes it, Listing reports it, and the
// tests read it directly. Both Action and Start leave a service that already runs alone, so its
// pid changes only after a stop.
struct UpdateProcd {
  std::vector<std::string> calls;
  bool enabled = false;
  std::vector<pid_t> running;
  // Starts away from pid 400, which Previous uses, so a pid of 500 or more proves that Start ran.
  // Each start takes the next number: 500 for a replacement, 501 for a service restored after it.
  pid_t next_pid = 500;
  bool start_on_enable = false;           // procd starts the service when it is enabled
  std::set<std::string> silent;           // programs whose daemon never publishes
  std::map<std::string, int> fail_after;  // action -> successful runs before it fails

  core::Result<std::string> Action(const std::string& action) {
    // Recorded before the failure check, so a call that is made to fail also shows up in the list.
    calls.push_back(action);
    // The stored number counts down the successes left. With {"stop", 1} the first stop lowers it
    // to 0 and works; the second finds 0 and fails before any state changes, so the daemon stays
    // in the listing.
    if (auto f = fail_after.find(action); f != fail_after.end()) {
      if (f->second == 0) return core::Fail(ExitFailure(action + " failed"));
      --f->second;
    }
    // The answer is carried by success or failure alone, as with an init script's exit status; the
    // text is empty either way.
    if (action == "enabled") return enabled ? core::Result<std::string>("") : core::Fail(ExitFailure(""));
    if (action == "enable") {
      enabled = true;
      if (start_on_enable && running.empty()) Start();
    }
    if (action == "disable") enabled = false;
    if (action == "stop") running.clear();
    if (action == "start" && running.empty()) Start();
    return std::string();
  }

  // Returns void because a fatal gtest assertion needs a void function. Without a readable script
  // it returns early and no daemon appears.
  void Start() {
    auto script = securefile::ReadFile(ProcdInitPath());
    if (!script) return;
    const std::string program = parseProcdAssignment(*script, "ZANTHERA_PROGRAM");
    const std::string state = parseProcdAssignment(*script, "ZANTHERA_STATE");
    const pid_t pid = next_pid++;
    // The pid is listed before the silent check, so a silent program looks alive to procd but
    // leaves no new snapshot. That is the state in which verification has to run into its
    // deadline.
    running = {pid};
    if (silent.contains(program) || state.empty()) return;
    auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = {program, "--version"}});
    // Skips the 17 characters of "zanthera version ", so "zanthera version 2.0.0" gives "2.0.0".
    // The version comes from running the file at the program path, so the snapshot shows which
    // executable was really in place at the start.
    const std::string version = out ? std::string(core::TrimSpace(*out)).substr(17) : "";
    ASSERT_TRUE(snapshotStore(state).Write(clientstate::Snapshot{.pid = pid,
                                                                 .lifecycle_state = "running",
                                                                 .written_at_unix = core::UnixSeconds(core::WallNow()),
                                                                 .owner_version = version}));
  }

  // Builds the JSON that the update parses for pids, numbering instances from 1. A running list of
  // {400} gives one "instance1" with pid 400; an empty list gives an empty "instances" object.
  std::string Listing() const {
    std::vector<std::string> inst;
    for (size_t i = 0; i < running.size(); ++i) {
      inst.push_back(fmt::format(R"("instance{}":{{"running":true,"pid":{}}})", i + 1, running[i]));
    }
    return fmt::format(R"({{"zanthera":{{"instances":{{{}}}}}}})", fmt::join(inst, ","));
  }
};

class OpenWrtUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to write the init script under a root-owned directory";
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
    fs::create_directories(root_ / "etc/init.d");
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(state_);
    Program(exe_, "1.0.0");
    Program(staged_, "2.0.0");
  }

  // Writes a shell script that prints the version line and makes it executable. A second call on
  // the same path replaces the version, which the refusal test uses to spoil the staged file.
  static void Program(const std::string& path, const std::string& version) {
    WriteAll(path, "#!/bin/sh\necho 'zanthera version " + version + "'\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // The previous registration of `exe_` for `state_`, as procd holds it.
  void Previous(bool enabled, bool running) {
    // The state is set by hand instead of through Action, so the arrangement leaves no entries in
    // procd_.calls. When running, pid 400 is both in the listing and in a fresh snapshot, as for a
    // healthy 1.0.0 daemon.
    ASSERT_TRUE(atomicRootFile(script_path_, old_script_, 0755));
    procd_.enabled = enabled;
    if (running) {
      procd_.running = {400};
      ASSERT_TRUE(
          snapshotStore(state_).Write(clientstate::Snapshot{.pid = 400,
                                                            .lifecycle_state = "running",
                                                            .written_at_unix = core::UnixSeconds(core::WallNow()),
                                                            .owner_version = "1.0.0"}));
    }
  }

  // No state flag is given, so the directory comes from the registered script. The port wait
  // succeeds at once, but it has to be present: the update fails in its prepare step without one.
  core::Result<bool> Update() {
    return installOpenWrtSupervisedUpdate(
        core::Background(), openWrtUpdateRequest{.staged = staged_,
                                                 .executable = exe_,
                                                 .version = "2.0.0",
                                                 .waitPortFree = [](const core::Context&, int,
                                                                    std::chrono::nanoseconds) { return core::Ok(); }});
  }

  std::string Version(const std::string& path) const {
    auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = {path, "--version"}});
    // On failure the error text takes the place of the version, so a failed comparison shows why
    // the program did not run.
    return out ? std::string(core::TrimSpace(*out)) : out.error().Message();
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "usr/bin")) names.push_back(e.path().filename());
    // Directory iteration has no fixed order. After sorting, a parked backup comes before
    // "zanthera", because '.' sorts before 'z'.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declaration order matters from here on. The paths are built from root_ and states_, and
  // old_script_ from exe_ and state_. The overrides below read these members through `this`, and
  // being declared later they are destroyed first.
  UpdateProcd procd_;
  TempDir root_, states_;
  std::string state_ = states_ / "state";
  std::string script_path_ = root_ / "etc/init.d/zanthera";
  std::string exe_ = root_ / "usr/bin/zanthera";
  std::string staged_ = exe_ + ".new";
  std::string old_script_ = procdInitScript(exe_, state_);

  // With the variable set, the update would resolve the state directory from the command line side
  // and could refuse a disagreement with the script.
  testsupport::ScopedEnv env_{{{"ZANTHERA_STATE_DIR", std::nullopt}}};
  core::ScopedOverride<std::string()> path_{ProcdInitPath, [this] { return script_path_; }};
  core::ScopedOverride<bool()> openwrt_{IsOpenWrt, [] { return true; }};
  core::ScopedOverride<core::Result<std::string>(const std::string&)> init_{
      runProcdInit, [this](const std::string& action) { return procd_.Action(action); }};
  core::ScopedOverride<core::Result<std::string>()> ubus_{
      procdServiceState, [this]() -> core::Result<std::string> { return procd_.Listing(); }};
  // Starts at the real time, so deadlines of real child processes still hold.
  core::MonoTime now_ = std::chrono::steady_clock::now();
  // Time moves only when the code sleeps, so a polling loop reaches its deadline after a fixed
  // number of rounds: 45 s in steps of 250 ms takes 180 sleeps.
  core::ScopedOverride<core::MonoTime()> mono_{core::MonoNow, [this] { return now_; }};
  core::ScopedOverride<bool(const core::Context&, std::chrono::nanoseconds)> sleep_{
      core::Sleep, [this](const core::Context&, std::chrono::nanoseconds d) {
        now_ += d;
        // True means the sleep ran its course; false would make the verification loop return a
        // cancellation error.
        return true;
      }};
};

TEST_F(OpenWrtUpdateTest, NotOpenWrtOrNoRegistrationIsNotHandled) {
  auto none = Update();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(*none);
  // Covers the fixture's override for the rest of this test. The registration is now complete and
  // running, so the platform check alone has to produce the false.
  core::ScopedOverride elsewhere(IsOpenWrt, [] { return false; });
  Previous(true, true);
  auto off = Update();
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(*off);
  EXPECT_TRUE(procd_.calls.empty());
}

TEST_F(OpenWrtUpdateTest, ARunningTunnelMovesToTheNewVersion) {
  Previous(true, true);
  auto r = Update();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Version(exe_), "zanthera version 2.0.0");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"zanthera"});  // staged file consumed, backup removed
  EXPECT_EQ(procd_.running, std::vector<pid_t>{500});
  EXPECT_TRUE(procd_.enabled);
  EXPECT_EQ(parseProcdAssignment(ReadAll(script_path_), "ZANTHERA_STATE"), state_);
}

// Registering enables the service, so the update has to disable it again. "disable" being the last
// call shows that no start or stop followed it.
TEST_F(OpenWrtUpdateTest, ADisabledRegistrationStaysDisabledAndNothingStarts) {
  Previous(false, false);
  auto r = Update();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Version(exe_), "zanthera version 2.0.0");
  EXPECT_FALSE(procd_.enabled);
  EXPECT_TRUE(procd_.running.empty());
  EXPECT_EQ(procd_.calls.back(), "disable");
}

// With no tunnel before, a daemon procd starts anyway is a second authority:
// everything goes back on disk.
TEST_F(OpenWrtUpdateTest, AnUnexpectedStartRollsTheFilesBack) {
  Previous(false, false);
  // Enabling now starts pid 500, and the later disable does not stop it. The verification step
  // finds that pid although nothing ran before, and the rollback has to stop it.
  procd_.start_on_enable = true;
  auto r = Update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "OpenWrt update transaction failed: inactive procd intent unexpectedly started pid 500");
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
  EXPECT_EQ(Version(exe_), "zanthera version 1.0.0");
  EXPECT_EQ(ReadAll(script_path_), old_script_);
  EXPECT_FALSE(procd_.enabled);
  EXPECT_TRUE(procd_.running.empty());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"zanthera"});  // the staged copy went with the rollback
}

// The new daemon never proves itself: it is stopped, the previous program
// and script come back and the previous daemon runs again, verified.
TEST_F(OpenWrtUpdateTest, ASilentReplacementRestoresThePreviousService) {
  Previous(true, true);
  procd_.silent = {exe_};
  int starts = 0;
  // Counts the starts on their way to procd_. The old and new programs share the path exe_, so the
  // silence cannot be told apart by path and has to end by count, at the second start.
  core::ScopedOverride watch(runProcdInit, [&](const std::string& action) {
    if (action == "start" && ++starts == 2) procd_.silent.clear();  // the restored program publishes
    return procd_.Action(action);
  });
  auto r = Update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "OpenWrt update transaction failed: procd did not publish a fresh 2.0.0 daemon snapshot before the "
            "rollback deadline");
  EXPECT_EQ(Version(exe_), "zanthera version 1.0.0");
  EXPECT_EQ(ReadAll(script_path_), old_script_);
  EXPECT_TRUE(procd_.enabled);
  // Pid 500 was the silent replacement, 501 is the previous program started again.
  EXPECT_EQ(procd_.running, std::vector<pid_t>{501});
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"zanthera"});
}

TEST_F(OpenWrtUpdateTest, AFailedStopOfTheReplacementAbortsTheRollback) {
  Previous(true, true);
  procd_.silent = {exe_};
  procd_.fail_after = {{"stop", 1}};  // the first stop works, the rollback's fails
  auto r = Update();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("so rollback was aborted to preserve one authority: procd stop: stop failed"),
            std::string::npos)
      << r.error().Message();
  // The new program and registration stay, and nothing else was started.
  EXPECT_EQ(Version(exe_), "zanthera version 2.0.0");
  EXPECT_NE(ReadAll(script_path_), "");
  // The failing stop returned before clearing the list, so the replacement still runs. Putting the
  // old files back now would leave a daemon that no longer matches them.
  EXPECT_EQ(procd_.running, std::vector<pid_t>{500});
  auto left = Leftovers();
  ASSERT_EQ(left.size(), 2u);  // the previous executable stays parked
  EXPECT_TRUE(left[0].starts_with(".zanthera-update-old-")) << left[0];
}

TEST_F(OpenWrtUpdateTest, RefusesBeforeChangingAnything) {
  Previous(true, true);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    int code;
  };
  const Case cases[] = {
      {"staged program reports another version", [&] { Program(staged_, "1.9.9"); },
       "the staged OpenWrt executable reports the wrong version: zanthera version 1.9.9", 5},
      {"registration of another program",
       [&] { ASSERT_TRUE(atomicRootFile(script_path_, procdInitScript(root_ / "other", state_), 0755)); },
       "the OpenWrt procd service belongs to another Zanthera executable: " + root_ / "other", 2},
      {"several procd daemons",
       [&] {
         procd_.running = {400, 401};
       },
       "procd reports multiple Zanthera daemons [400 401]; refusing to update an ambiguous authority", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from a healthy service and a good staged file, so the damage done by
    // one case does not reach the next.
    Previous(true, true);
    Program(staged_, "2.0.0");
    c.arrange();
    // Read after the arrangement, since one case rewrites the script itself; the comparison below
    // is against what the update found.
    const std::string script = ReadAll(script_path_);
    procd_.calls.clear();
    auto r = Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(domain::Find(r.error())->Msg, c.message);
    EXPECT_EQ(domain::CodeOf(r.error()), c.code);
    EXPECT_EQ(Version(exe_), "zanthera version 1.0.0");
    EXPECT_EQ(ReadAll(script_path_), script);
    // "enabled" is a query that changes nothing. Any other action would mean that the service was
    // touched before the refusal.
    for (const auto& call : procd_.calls) EXPECT_EQ(call, "enabled");
  }
}

}  // namespace
}  // namespace zanthera::cmd
