/*
 * Tests the allowlist, the exit classification, whole elevation runs and the direct run mode
 * without root or a real prompt. Shell scripts stand in for the sidecar and for pkexec, and they
 * write their arguments to files that the tests compare with the expected command line. In the
 * fixture, PATH and the runtime directory point into a temporary directory, so leftover logs can
 * be looked for there. A test has to call Pkexec before it starts a run, since that call writes
 * the script to be found.
 */
#include "apps/desktop/elevation.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/sidecar.h"
#include "apps/desktop/testing/sidecar_dir_test.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::SidecarDir;
using testsupport::WriteScript;
using zanthera::testsupport::ReadAll;
using zanthera::testsupport::ScopedEnv;
using zanthera::testsupport::ScopedProcessEnv;
using Args = std::vector<std::string>;

// A final newline adds no empty entry, so "a\nb\n" gives {"a", "b"}; empty lines in between are
// kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == text.npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The refused rows are near misses: an allowed list with --json added, "uninstall" without its
// --yes, and the empty list.
TEST(ElevatedAllowlist, Rows) {
  struct Case {
    Args args;
    bool ok;
  } cases[] = {
      {{"connect"}, true},
      {{"disconnect"}, true},
      {{"connect", "--restart"}, true},
      {{"network", "tun"}, true},
      {{"network", "tun", "--json"}, false},
      {{"autostart", "off", "--force"}, true},
      {{"uninstall"}, false},
      {{"desktop-service", "handoff"}, true},
      {{"desktop-service", "handoff", "--json"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    auto refused = validate_elevated_request(c.args);
    EXPECT_EQ(!refused, c.ok) << refused.value_or("");
  }
  EXPECT_EQ(validate_elevated_request({"network", "tun", "--json"}).value_or(""),
            "refusing to elevate `network tun --json`");
}

TEST(ElevatedOutcome, OnlyPkexecsOwnRefusalsAreDenials) {
  // The first 55 characters are the refusal line without its newline. The case with exit code 3
  // reuses just these to show that the line means a denial only together with 127.
  const std::string pkexec_no =
      "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n";
  struct Case {
    const char* name;
    std::optional<int> code;
    std::string log;
    ElevateOutcome want;
  } cases[] = {
      {"success", 0, "  done\n", {"ok", "done"}},
      {"dismissed prompt",
       126,
       "Error executing command as another user: Request dismissed\n",
       {"denied", "Error executing command as another user: Request dismissed"}},
      {"126 without text", 126, "", {"denied", ""}},
      {"polkit said no",
       127,
       pkexec_no,
       {"denied", "Error executing command as another user: Not authorized\n\nThis incident has been reported."}},
      {"127 for another reason",
       127,
       "Cannot run program zanthera: No such file or directory\n",
       {"error", "Cannot run program zanthera: No such file or directory"}},
      // The privileged command's own output never makes a denial.
      {"the command printed the words",
       1,
       "upstream said: Not authorized\n",
       {"error", "upstream said: Not authorized"}},
      {"the command printed pkexec's line", 3, pkexec_no.substr(0, 55) + "\n", {"error", pkexec_no.substr(0, 55)}},
      {"the command printed a dismissal", 5, "Request dismissed\n", {"error", "Request dismissed"}},
      {"a signal", std::nullopt, "", {"error", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_elevated_exit(c.code, c.log), c.want);
  }
}

// A sidecar that reports its state directory, and a pkexec on PATH that
// records its arguments and runs what it is given (or exits as told).
class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Sidecar(testsupport::StatusThenRecord("/home/u/.zanthera", dir_ / "sidecar-args"));
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
  }
  // The stub pkexec's body after it has recorded its arguments.
  void Pkexec(const std::string& then) {
    // One argument per line, and '>' truncates, so the file holds the arguments of the latest run
    // only.
    WriteScript(dir_ / "pbin/pkexec",
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / "pkexec-args") + "'\n" + then);
  }
  std::vector<std::string> PkexecArgs() { return Lines(ReadAll(dir_ / "pkexec-args")); }
  // Works because the log goes to XDG_RUNTIME_DIR first, which env_ points at this directory.
  // Subdirectories, such as the one for the staged sidecar, are not searched.
  std::vector<std::string> LeftLogs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "run")) {
      if (e.path().filename().string().starts_with("zanthera-elevated-")) out.push_back(e.path());
    }
    return out;
  }

  // Must stay ahead of path_ and env_: members are initialized in order of declaration, and both
  // build their values from dir_.
  SidecarDir dir_;
  // The stub's directory comes first so that it is found before an installed pkexec; the system
  // directories stay because the scripts call tools such as sleep and stat.
  ScopedProcessEnv path_{{"PATH", (dir_ / "pbin") + ":/usr/bin:/bin"}};
  // APPDIR is cleared so that runs use the sidecar in place unless a test sets it.
  ScopedEnv env_{{"XDG_RUNTIME_DIR", dir_ / "run"}, {"APPDIR", std::nullopt}};
};

TEST_F(Elevation, NetworkTunRunsWithTheStateDirectoryAndNoJson) {
  // exec replaces the stub with the sidecar, so the sidecar's exit status is what the run sees,
  // and both argument files get written.
  Pkexec("exec \"$@\"");
  ElevateOutcome o = run_elevated({"network", "tun"}, nullptr);
  EXPECT_EQ(o, (ElevateOutcome{"ok", ""}));
  EXPECT_EQ(PkexecArgs(), (Args{dir_.SidecarPath(), "network", "tun", "--state", "/home/u/.zanthera"}));
  EXPECT_EQ(ReadAll(dir_ / "sidecar-args"), "network\ntun\n--state\n/home/u/.zanthera\n");
}

TEST_F(Elevation, DisconnectCarriesAThreeMinuteDeadlineBeforeTheStateDirectory) {
  Pkexec("exit 0");
  const auto now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // Taken before the run, while the upper bound below is taken after it. If the clock reads 1000
  // here and 1200 afterwards, the deadline must lie between 181000 and 181200.
  const std::uint64_t before = now();
  EXPECT_EQ(run_elevated({"disconnect"}, nullptr).status, "ok");
  const Args args = PkexecArgs();
  // Stops the test on a wrong count, since the lines below index into the list: sidecar, command,
  // flag, deadline, --state and directory.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(Args(args.begin(), args.begin() + 3),
            (Args{dir_.SidecarPath(), "disconnect", "--desktop-action-not-after-unix-ms"}));
  EXPECT_GE(std::stoull(args[3]), before + 180000);
  EXPECT_LE(std::stoull(args[3]), now() + 180000);
  EXPECT_EQ(Args(args.begin() + 4, args.end()), (Args{"--state", "/home/u/.zanthera"}));
}

TEST_F(Elevation, RefusalsAndExitsThroughThePrompt) {
  // The first stub would exit 0, so a request that slipped past the allowlist would show as "ok".
  // The other two write to stderr and to stdout, and both texts must reach the detail through the
  // shared log.
  struct Case {
    const char* name;
    Args args;
    std::string pkexec;
    ElevateOutcome want;
  } cases[] = {
      {"not elevatable", {"network", "tun", "--json"}, "exit 0", {"error", "refusing to elevate `network tun --json`"}},
      {"dismissed",
       {"connect"},
       "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       {"denied", "Error executing command as another user: Request dismissed"}},
      {"the command line failed",
       {"connect"},
       "echo 'creating the tunnel interface failed'; exit 1",
       {"error", "creating the tunnel interface failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkexec(c.pkexec);
    EXPECT_EQ(run_elevated(c.args, nullptr), c.want);
  }
  // The logs must be gone after a denial and a failure too, not just after success.
  EXPECT_TRUE(LeftLogs().empty());
}

TEST_F(Elevation, ConcurrentRunsHaveTheirOwnPrivateLogs) {
  // The stub reports which file its output goes to and that file's mode.
  Pkexec("sleep 0.2; f=$(readlink /proc/$$/fd/1); printf '%s %s' \"$f\" \"$(stat -c %a \"$f\")\"");
  TaskPool pool(4);
  // Sized before the threads start, so the references they hold stay valid; a run writes only its
  // own element, and the results are read after the joins.
  std::vector<ElevateOutcome> outcomes(3);
  std::vector<std::thread> runs;
  for (auto& o : outcomes) runs.emplace_back([&o, &pool] { o = run_elevated({"network", "off"}, &pool); });
  for (auto& t : runs) t.join();
  std::set<std::string> logs;
  for (const auto& o : outcomes) {
    ASSERT_EQ(o.status, "ok") << o.detail;
    EXPECT_TRUE(o.detail.starts_with(dir_ / "run/zanthera-elevated-")) << o.detail;
    EXPECT_TRUE(o.detail.ends_with(".log 600")) << o.detail;
    logs.insert(o.detail);
  }
  // The details contain the log paths, so two runs sharing a file would collapse into one entry of
  // the set.
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_TRUE(LeftLogs().empty());
}

TEST_F(Elevation, AnAppImageStagesTheSidecarOrRefusesWithoutARuntimeDirectory) {
  Pkexec("exit 0");
  // APPDIR is the sidecar's own directory, which makes the sidecar count as lying inside the
  // AppImage.
  ScopedEnv appdir{{"APPDIR", dir_.Bin()}, {"XDG_RUNTIME_DIR", std::nullopt}};
  ElevateOutcome o = elevate({"connect"});
  EXPECT_EQ(o.status, "error");
  EXPECT_EQ(o.detail,
            "XDG_RUNTIME_DIR is unset, so the CLI cannot be staged for the system prompt \xE2\x80\x94 install the .deb "
            "package instead");
  // The missing file shows that staging failed before pkexec was started.
  EXPECT_FALSE(fs::exists(dir_ / "pkexec-args"));

  // Only the runtime directory changes; APPDIR still holds, so this run has to stage a copy.
  ScopedEnv runtime{{"XDG_RUNTIME_DIR", dir_ / "run"}};
  EXPECT_EQ(elevate({"connect"}).status, "ok");
  const std::string staged = dir_ / "run/zanthera/zanthera";
  EXPECT_EQ(PkexecArgs(), (Args{staged, "connect"}));
  // The staged file must match the sidecar in content and in permissions, as it is the one that
  // gets executed.
  EXPECT_EQ(ReadAll(staged), ReadAll(dir_.SidecarPath()));
  EXPECT_EQ(fs::status(staged).permissions(), fs::status(dir_.SidecarPath()).permissions());
  EXPECT_EQ(fs::status(dir_ / "run/zanthera").permissions(), fs::perms::owner_all);
}

TEST_F(Elevation, APackageInstallRunsTheSidecarWhereItLies) {
  Pkexec("exit 0");
  // APPDIR is set but the sidecar lies elsewhere, so the variable alone must not cause a copy.
  ScopedEnv appdir{{"APPDIR", dir_ / "elsewhere"}};
  EXPECT_EQ(elevate({"connect"}).status, "ok");
  EXPECT_EQ(PkexecArgs(), (Args{dir_.SidecarPath(), "connect"}));
}

TEST(ElevatedRun, Table) {
  SidecarDir dir;
  const std::string record = dir / "record";
  // Exit 5 differs from the 2 of a refusal and the 1 of a failed start, so seeing it proves the
  // child's own status came through. printf repeats its format, putting a space after the variable
  // and after every argument.
  dir.Sidecar("printf '%s ' \"$ZANTHERA_MANAGED_BY\" \"$@\" > '" + record + "'; echo noise; exit 5");
  const std::string flag = "--desktop-action-not-after-unix-ms";
  struct Case {
    const char* name;
    Args args;
    int status;
    bool runs;
  } cases[] = {
      {"nothing", {}, 2, false},
      {"relative state", {"disconnect", "--state", "rel/dir"}, 2, false},
      {"no state", {"network", "tun"}, 2, false},
      {"deadline after connect", {"connect", flag, "1", "--state", "/abs"}, 2, false},
      {"deadline not a number", {"disconnect", flag, "12x", "--state", "/abs"}, 2, false},
      {"not elevatable", {"network", "tun", "--json", "--state", "/abs"}, 2, false},
      {"network tun", {"network", "tun", "--state", "/abs"}, 5, true},
      {"disconnect with a deadline", {"disconnect", flag, "1", "--state", "/abs"}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of an earlier row, which would otherwise look like a run in a refused one.
    fs::remove(record);
    EXPECT_EQ(elevated_run(c.args), c.status);
    EXPECT_EQ(fs::exists(record), c.runs);
    if (c.runs) {
      // The record starts with the ZANTHERA_MANAGED_BY value the child was given. For the plain
      // tunnel row it reads "desktop-app network tun --state /abs " with the trailing space.
      std::string want = "desktop-app ";
      for (const auto& a : c.args) want += a + " ";
      EXPECT_EQ(ReadAll(record), want);
    }
  }
}

}  // namespace
}  // namespace zanthera::desktop
