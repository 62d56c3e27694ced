// The init script's assignments are executed by the real busybox ash; ubus
// is a scripted stand-in first on PATH answering from the test's table.

#include "cmd/zanthera/host/openwrt_linux.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::ScopedProcessEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// Checks that the shell and this program's own parser read the same values out of a rendered
// script: each value goes through ash and through parseProcdAssignment, and both must give back
// what was rendered.
TEST(ProcdScript, RenderedValuesThroughBusyboxAsh) {
  if (core::LookPath("busybox").empty()) ZA_SKIP_MISSING() << "busybox is not installed";
  // In these cases the expected home is the parent of a state directory named .zanthera and /root
  // for other state directories. The expected state is the cleaned path: "/srv//za/./x/.." loses
  // the doubled slash and the dot, then "x/.." cancels out, leaving "/srv/za".
  struct Case {
    std::string name, program, state, want_state, want_home;
  } cases[] = {
      {"trailing slash", "/usr/bin/zanthera", "/root/.zanthera/", "/root/.zanthera", "/root"},
      {"under /srv", "/usr/bin/zanthera", "/srv/za", "/srv/za", "/root"},
      {"a user's home", "/usr/bin/zanthera", "/home/ann/.zanthera", "/home/ann/.zanthera", "/home/ann"},
      {"quote in the program", "/opt/ann's/zanthera", "/srv//za/./x/..", "/srv/za", "/root"},
      {"shell characters", "/opt/$HOME `x` \"y\"\\/zanthera", "/home/o'n $x/.zanthera", "/home/o'n $x/.zanthera",
       "/home/o'n $x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = procdInitScript(c.program, c.state);
    std::string assignments;
    // Only the three assignment lines are run, because the script as a whole needs OpenWrt's
    // rc.common.
    for (const char* name : {"ZANTHERA_PROGRAM=", "ZANTHERA_STATE=", "ZANTHERA_HOME="}) {
      // The leading newline ties the match to the start of a line, so a use of the variable
      // further along a line cannot match.
      auto at = script.find(std::string("\n") + name);
      ASSERT_NE(at, std::string::npos);
      // The length counts from the newline before the name, so the copy starts at the name and
      // still includes its own closing newline, which keeps the assignments on separate lines.
      assignments += script.substr(at + 1, script.find('\n', at + 1) - at);
    }
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(10));
    auto out = core::RunCommand(
        ctx, core::Command{.argv = {"busybox", "ash", "-c",
                                    assignments + "printf '%s|' \"$ZANTHERA_PROGRAM\" \"$ZANTHERA_STATE\" "
                                                  "\"$ZANTHERA_HOME\""}});
    cancel();
    ASSERT_TRUE(out) << out.error().Message();
    // printf reuses its format for each argument, so each value ends in "|" and an empty or cut
    // value would show up.
    EXPECT_EQ(*out, c.program + "|" + c.want_state + "|" + c.want_home + "|");
    EXPECT_EQ(parseProcdAssignment(script, "ZANTHERA_PROGRAM"), c.program);
    EXPECT_EQ(parseProcdAssignment(script, "ZANTHERA_STATE"), c.want_state);
  }
}

// Pins the parts of the script that procd and rc.common depend on: the interpreter line, adjacent
// assignments, tabs inside the functions, and the reload trigger as the very last text.
TEST(ProcdScript, Layout) {
  const std::string script = procdInitScript("/usr/bin/zanthera", "/root/.zanthera");
  EXPECT_TRUE(script.starts_with("#!/bin/sh /etc/rc.common\n\n# Managed by Zanthera."));
  EXPECT_NE(script.find("ZANTHERA_PROGRAM='/usr/bin/zanthera'\nZANTHERA_STATE='/root/.zanthera'\n"
                        "ZANTHERA_HOME='/root'\n"),
            std::string::npos);
  EXPECT_NE(script.find("\tprocd_set_param limits nofile=\"65535 65535\"\n\tprocd_close_instance\n}\n"),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("service_triggers() {\n\tprocd_add_reload_trigger zanthera\n}\n"));
}

TEST(ProcdScript, ReadingBack) {
  const std::string legacy =
      "#!/bin/sh /etc/rc.common\nUSE_PROCD=1\nstart_service() {\n\tprocd_open_instance\n"
      "\tprocd_set_param command /usr/sbin/zanthera connect --foreground --state /etc/zanthera\n}\n";
  struct Case {
    std::string name, script, program, state;
  } cases[] = {
      {"legacy command line", legacy, "/usr/sbin/zanthera", "/etc/zanthera"},
      {"legacy quoted", "procd_set_param command '/opt/a'\\''b/z' connect --state '/srv/st'\n", "/opt/a'b/z",
       "/srv/st"},
      {"unquoted assignment with more words", "ZANTHERA_PROGRAM=/usr/bin/zanthera --flag\nZANTHERA_STATE=/srv/za x\n",
       "/usr/bin/zanthera", "/srv/za"},
      {"assignment wins over legacy", "ZANTHERA_PROGRAM='/new'\n" + legacy, "/new", "/etc/zanthera"},
      {"final --state without a value", "procd_set_param command /z connect --state\n", "/z", ""},
      {"nothing", "#!/bin/sh\n", "", ""},
  };
  // The two readers are tried in order, as a fallback: the assignment first, and the command line
  // only when the assignment gives "". That is why "/new" wins for the program while the state
  // still comes from the legacy line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = parseProcdAssignment(c.script, "ZANTHERA_PROGRAM");
    if (program.empty()) program = parseLegacyProcdProgram(c.script);
    std::string state = parseProcdAssignment(c.script, "ZANTHERA_STATE");
    if (state.empty()) state = parseLegacyProcdState(c.script);
    EXPECT_EQ(program, c.program);
    EXPECT_EQ(state, c.state);
  }
  EXPECT_EQ(unquoteShellLiteral("'a'\\''b'"), "a'b");
  // A lone quote has no closing partner, so it is returned unchanged instead of becoming empty.
  EXPECT_EQ(unquoteShellLiteral("'"), "'");
}

class ProcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(bin_ / "ubus",
             "#!/bin/sh\necho \"ubus $*\" >> \"$ZTEST_CALLS\"\ncat \"$ZTEST_UBUS\"\nexit \"$ZTEST_UBUS_RC\"\n");
    ASSERT_EQ(::chmod((bin_ / "ubus").c_str(), 0755), 0);
  }
  void Answer(const std::string& listing, int rc = 0) {
    WriteAll(bin_ / "listing", listing);
    env_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"PATH", bin_.Path() + ":" + std::getenv("PATH")},
        {"ZTEST_CALLS", bin_ / "calls"},
        {"ZTEST_UBUS", bin_ / "listing"},
        {"ZTEST_UBUS_RC", std::to_string(rc)}});
  }
  // Declared before env_ and so destroyed after it: the environment naming this directory goes
  // first.
  TempDir bin_;
  std::optional<ScopedProcessEnv> env_;
};

// The single pid is 0 for no instance, for several and for a failed listing alike; only
// procdDaemonPIDs tells these apart. The last case pairs a valid listing with exit status 4, so a
// failed ubus call must win over its output.
TEST_F(ProcdTest, Listing) {
  struct Case {
    std::string name, listing;
    int rc;
    std::string want;  // pids, or the error text
    pid_t single;
  } cases[] = {
      {"empty", "", 0, "parse procd service state", 0},
      {"no service", R"({"dropbear":{"instances":{"i":{"running":true,"pid":3}}}})", 0, "[]", 0},
      {"pid 0", R"({"zanthera":{"instances":{"i":{"running":true,"pid":0}}}})", 0, "[]", 0},
      {"one", R"({"zanthera":{"instances":{"i":{"running":true,"pid":812}}}})", 0, "[812]", 812},
      {"two", R"({"zanthera":{"instances":{"a":{"running":true,"pid":907},"b":{"running":true,"pid":812}}}})", 0,
       "[812 907]", 0},
      {"not running", R"({"zanthera":{"instances":{"a":{"running":false,"pid":907}}}})", 0, "[]", 0},
      {"ubus fails", R"({"zanthera":{"instances":{"i":{"running":true,"pid":812}}}})", 4, "exit status 4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.listing, c.rc);
    auto pids = procdDaemonPIDs();
    EXPECT_EQ(pids ? FormatPIDs(*pids) : pids.error().Message(), c.want);
    EXPECT_EQ(procdDaemonPID(), c.single);
  }
}

// The clock is faked here, so procd's listing comes from the seam rather
// than a process whose deadline would run on that clock.
TEST(ProcdStop, UnconfirmedStopNamesThePids) {
  std::string listing = R"({"zanthera":{"instances":{"a":{"running":true,"pid":907},"b":{"running":true,"pid":812}}}})";
  // The lambda captures the listing by reference, so assigning to it later changes what the next
  // call sees.
  core::ScopedOverride state(procdServiceState, [&]() -> core::Result<std::string> { return listing; });
  std::vector<std::string> actions;
  core::ScopedOverride init(runProcdInit, [&](const std::string& action) -> core::Result<std::string> {
    actions.push_back(action);
    return std::string();
  });
  core::MonoTime now{};
  int sleeps = 0;
  core::ScopedOverride mono(core::MonoNow, [&] { return now; });
  // Sleeping moves the fake clock forward by the same amount, so the 5 s wait reaches its deadline
  // without real delay.
  core::ScopedOverride sleep(core::Sleep, [&](const core::Context&, std::chrono::nanoseconds d) {
    ++sleeps;
    now += d;
    return true;
  });
  auto res = procdDaemonStop();
  EXPECT_FALSE(res.wasRunning);  // two instances: no single supervised pid
  EXPECT_FALSE(res.stopped);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message(),
            "procd stop returned but shutdown could not be confirmed: pids [812 907] are still running");
  EXPECT_EQ(actions, std::vector<std::string>{"stop"});
  // Polling every 100 ms for 5 s gives 5000 / 100 = 50 sleeps.
  EXPECT_EQ(sleeps, 50);

  // The instance is gone at the first listing after the stop.
  listing = R"({"zanthera":{"instances":{"a":{"running":true,"pid":812}}}})";
  // This newer override takes over the init script: its stop empties the listing, so the first
  // poll afterwards already confirms the stop and no sleep is needed.
  core::ScopedOverride gone(runProcdInit, [&](const std::string&) -> core::Result<std::string> {
    listing = R"({"zanthera":{"instances":{}}})";
    return std::string();
  });
  sleeps = 0;
  res = procdDaemonStop();
  EXPECT_TRUE(res.wasRunning);
  EXPECT_TRUE(res.stopped);
  EXPECT_EQ(res.pid, 812);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(sleeps, 0);
}

// Covers both ways of comparing: existing paths are resolved through the link, while the missing
// ones cannot be resolved and are only cleaned, so "/missing//a/./b" equals "/missing/a/b".
TEST(ProcdPaths, SamePath) {
  TempDir dir;
  WriteAll(dir / "target", "x");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(samePath(dir / "link", dir / "target"));
  EXPECT_TRUE(samePath(dir.Path() + "/", dir.Path()));
  EXPECT_TRUE(samePath("/missing//a/./b", "/missing/a/b"));
  EXPECT_FALSE(samePath("/missing/a", "/missing/b"));
}

}  // namespace
}  // namespace zanthera::cmd
