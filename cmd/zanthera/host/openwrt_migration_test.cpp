// Moving a running tunnel under a new procd registration: the order of the
// steps and the restore, with every step injected; and the refusals of the
// real migration before it changes anything, with procd's listing and the
// installed script under the test's control.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/openwrt_linux.h"
#include "core/os_error.h"
#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::TempDir;
using testsupport::WriteAll;

// Records the steps as they run; each fails when told to.
struct Steps {
  // 0 means procd runs no tunnel, and then the stop step is expected to be skipped.
  pid_t procd_pid = 0;
  bool stop_fails = false, sweep_fails = false, port_fails = false, apply_fails = false, restore_fails = false;
  // What the sweep reports when it succeeds: whether it ended a detached tunnel.
  bool swept = false;
  std::vector<std::string> ran;

  // The returned functions capture this, so the Steps object must stay in place while they are
  // used; they write their trace into its ran list.
  openWrtMigrationSteps Get() {
    return {
        .procdPID =
            [this] {
              ran.push_back("pid");
              return procd_pid;
            },
        .procdStop = [this]() -> std::optional<core::Err> {
          // Each step records itself before it can fail, so a failing step still appears in the
          // trace.
          ran.push_back("stop");
          if (stop_fails) return core::Err("procd stop: busy");
          return std::nullopt;
        },
        .sweep = [this]() -> core::Result<bool> {
          ran.push_back("sweep");
          if (sweep_fails) return core::Fail("scan for tunnel daemons: denied");
          return swept;
        },
        .portWait = [this]() -> core::Result<void> {
          ran.push_back("port");
          if (port_fails)
            return core::Fail(domain::New(domain::kCodePlatform, "the engine port 127.0.0.1:9918 is in use"));
          return core::Ok();
        },
        .apply = [this]() -> core::Result<void> {
          ran.push_back("apply");
          if (apply_fails) return core::Fail(domain::New(domain::kCodePlatform, "verify procd service: timed out"));
          return core::Ok();
        },
        .restore = [this](bool procd_ran, bool swept_one) -> core::Result<void> {
          // The two arguments go into the trace text, so comparing the order also checks what the
          // restore was told: which kinds of tunnel were running before.
          ran.push_back(fmt::format("restore procd={} swept={}", procd_ran, swept_one));
          if (restore_fails) return core::Fail("procd start was not verified");
          return core::Ok();
        },
    };
  }
};

// The table fixes three rules. The port wait runs only if a tunnel was stopped or swept. A failure
// after the stop step calls the restore, even when there was no tunnel. A failed procd stop ends
// the run without a restore.
TEST(OpenWrtMigration, StepOrderAndRestore) {
  struct Case {
    std::string name;
    Steps steps;
    std::vector<std::string> ran;
    // The value expected on success: true when either the procd stop or the sweep ended a tunnel.
    bool moved;
    std::string err;  // "" for success
    // 0 leaves the code unchecked, for failures made from plain text. The 5 in the table is the
    // platform code carried by the injected port and apply errors, and it must survive when a
    // restore error is joined on.
    int code = 0;     // of a failure
  } cases[] = {
      {"no tunnel", {}, {"pid", "sweep", "apply"}, false, ""},
      {"a detached tunnel only", {.swept = true}, {"pid", "sweep", "port", "apply"}, true, ""},
      {"a procd tunnel and a detached one",
       {.procd_pid = 812, .swept = true},
       {"pid", "stop", "sweep", "port", "apply"},
       true,
       ""},
      {"the apply fails after a sweep",
       {.apply_fails = true, .swept = true},
       {"pid", "sweep", "port", "apply", "restore procd=false swept=true"},
       true,
       "verify procd service: timed out",
       5},
      {"the procd stop fails", {.procd_pid = 812, .stop_fails = true}, {"pid", "stop"}, false, "procd stop: busy"},
      {"the sweep fails after the procd stop",
       {.procd_pid = 812, .sweep_fails = true},
       {"pid", "stop", "sweep", "restore procd=true swept=false"},
       true,
       "scan for tunnel daemons: denied"},
      {"the port stays taken",
       {.procd_pid = 812, .port_fails = true},
       {"pid", "stop", "sweep", "port", "restore procd=true swept=false"},
       true,
       "the engine port 127.0.0.1:9918 is in use",
       5},
      {"the apply fails with no tunnel: nothing to put back but the restore runs",
       {.apply_fails = true},
       {"pid", "sweep", "apply", "restore procd=false swept=false"},
       false,
       "verify procd service: timed out",
       5},
      {"a failing restore is joined",
       {.apply_fails = true, .restore_fails = true, .swept = true},
       {"pid", "sweep", "port", "apply", "restore procd=false swept=true"},
       true,
       "verify procd service: timed out; restoring the previous tunnel also failed: procd start was not verified",
       5},
  };
  // A mutable reference is needed, because running the steps appends to the case's own trace.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runOpenWrtAutostartMigration(c.steps.Get());
    // Compared before looking at the result, so the order is checked for successes and failures
    // alike.
    EXPECT_EQ(c.steps.ran, c.ran);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.moved);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    if (c.code != 0) {
      EXPECT_EQ(domain::CodeOf(r.error()), c.code);
    }
  }
}

// Runs the real migration with its paths and outside calls replaced. Init actions and root file
// writes share one list, so an empty list shows that neither kind of change was attempted.
class OpenWrtMigrationRefusal : public ::testing::Test {
 protected:
  core::Result<bool> Migrate() { return migrateOpenWrtAutostart("/root/.zanthera", "/usr/bin/zanthera"); }
  // Every action of the init script is recorded; none may run.
  std::vector<std::string> actions_;
  std::string listing_;
  bool listing_fails_ = false;
  TempDir dir_;
  // Built from dir_, so it must be declared after it; members are initialized in declaration
  // order.
  std::string script_ = dir_ / "zanthera";
  core::ScopedOverride<std::string()> path_{ProcdInitPath, [this] { return script_; }};
  core::ScopedOverride<core::Result<std::string>(const std::string&)> init_{
      runProcdInit, [this](const std::string& action) -> core::Result<std::string> {
        // Answers with success, so an action that should not have run is caught by the record and
        // not mistaken for a refusal.
        actions_.push_back(action);
        return std::string();
      }};
  core::ScopedOverride<core::Result<std::string>()> ubus_{procdServiceState, [this]() -> core::Result<std::string> {
                                                            if (listing_fails_) return core::Fail("ubus: not found");
                                                            return listing_;
                                                          }};
  core::ScopedOverride<core::Result<void>(const std::string&, std::string_view, mode_t)> write_{
      writeRootFile, [this](const std::string& path, std::string_view, mode_t) -> core::Result<void> {
        // The write is recorded but not carried out.
        actions_.push_back("write " + path);
        return core::Ok();
      }};
};

TEST_F(OpenWrtMigrationRefusal, RefusesBeforeAnyChange) {
  // One running instance, pid 812. The listing is valid here, so these cases get past procd's
  // state and are refused because of the installed script.
  const std::string one = R"({"zanthera":{"instances":{"instance1":{"running":true,"pid":812}}}})";
  struct Case {
    std::string name;
    bool listing_fails;
    std::string listing;
    // No value means that no script file exists.
    std::optional<std::string> script;
    // The two-instance case has a complete old script, so the count alone causes its refusal, and
    // its pids are listed as 907 then 812 to show that the message sorts them. With one instance,
    // the script must name both its program and its state directory; otherwise the old
    // registration could not be put back.
    std::string err;
  } cases[] = {
      {"the listing fails", true, "", std::nullopt, "read procd state before autostart migration: ubus: not found"},
      {"the listing does not decode", false, "not json", std::nullopt,
       "read procd state before autostart migration: parse procd service state"},
      {"two instances", false,
       R"({"zanthera":{"instances":{"a":{"running":true,"pid":907},"b":{"running":true,"pid":812}}}})",
       procdInitScript("/usr/bin/old", "/root/.zanthera"),
       "refusing autostart migration while procd reports multiple Zanthera daemons: [812 907]"},
      {"a script naming no program", false, one, std::string("#!/bin/sh /etc/rc.common\nUSE_PROCD=1\n"),
       "cannot verify rollback for the active previous procd registration"},
      {"a script naming no state", false, one,
       std::string("#!/bin/sh /etc/rc.common\nZANTHERA_PROGRAM='/usr/bin/old'\n"),
       "cannot verify rollback for the active previous procd registration"},
      {"no script at all", false, one, std::nullopt,
       "cannot verify rollback for the active previous procd registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of the previous case. Removing a file that does not exist is not an error,
    // so the first pass works too.
    std::filesystem::remove(script_);
    if (c.script) WriteAll(script_, *c.script);
    listing_fails_ = c.listing_fails;
    listing_ = c.listing;
    actions_.clear();
    auto r = Migrate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    // The refusal must come before any init action or write, while the running tunnel is still
    // untouched.
    EXPECT_EQ(actions_, std::vector<std::string>{});
    if (c.script) {
      // Read from disk, which also catches a change made without going through the replaced write
      // function.
      EXPECT_EQ(testsupport::ReadAll(script_), *c.script);
    }
  }
}

}  // namespace
}  // namespace zanthera::cmd
