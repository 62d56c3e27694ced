// `shell-proxy` run as the program, in a home and state directory of the
// test's own, with real bash and scripted PowerShell hosts. Only cases that
// do not depend on whether the engine's port listens are here (the port is
// fixed; those run in a network namespace of their own, see the integration
// test).

#include "cmd/zanthera/commands/device/shell_proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "device/shell/profile.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
using testutil::ProgramRun;
using testutil::RunProgram;

// The id the program gets as user, group and sole supplementary group when the tests run as root;
// otherwise it keeps the caller's own identity.
constexpr uid_t kNobody = 65534;

// Each test gets a fresh directory that serves as HOME, with the state directory and a private bin
// directory inside it. Tests prepare files there, call Run one or more times, and then check the
// output together with what the program left in .bashrc and in the marker file.
class ShellProxyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0700), 0);
    fs::create_directories(bin_);
    // System Proxy is the starting point because `on` is refused in other modes such as TUN; a
    // test that needs another mode calls SetTakeover again before its next Run.
    SetTakeover(v1::TAKEOVER_MODE_SYSTEM_PROXY);
  }
  void SetTakeover(v1::TakeoverMode mode) {
    v1::RoutingProfile p;
    p.set_mode(v1::ROUTING_MODE_REGION_SMART);
    p.set_takeover(mode);
    ASSERT_TRUE(routeProfileStore(state_).Save(p));
  }
  // Runs the program once with an environment built from nothing but the listed variables. `path`
  // replaces the system part of PATH, while bin_ stays in front, so a scripted host is found
  // before an installed one.
  ProgramRun Run(std::vector<std::string> args, const std::string& shell = "/bin/bash",
                 const std::string& path = "/usr/bin:/bin") {
    args.insert(args.end(), {"--state", state_});
    std::optional<core::Credentials> as;
    // As root, the whole tree is handed to kNobody before each run, because files a test wrote
    // since the last run belong to root and the program could not change them. lchown changes a
    // link itself and leaves its target alone.
    if (::geteuid() == 0) {
      as = core::Credentials{kNobody, kNobody, {kNobody}};
      for (auto& e : fs::recursive_directory_iterator(tmp_.Path())) (void)::lchown(e.path().c_str(), kNobody, kNobody);
      (void)::chown(tmp_.Path().c_str(), kNobody, kNobody);
    }
    // The HTTPS_PROXY given here plays the proxy of the calling terminal. It must not leak into a
    // read-back: the scripted hosts exit with 9 if they see it.
    return RunProgram(ZANTHERA_BINARY, args, "",
                      std::vector<std::string>{"HOME=" + tmp_.Path(), "SHELL=" + shell, "PATH=" + bin_ + ":" + path,
                                               "LANG=C", "HTTPS_PROXY=http://proxy.corp.example:3128"},
                      as);
  }
  // Parses with exceptions turned off. Output that is not JSON fails the test but does not stop
  // it, and the null returned lets later lookups give null instead of throwing.
  nlohmann::json Data(const ProgramRun& r) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j.is_discarded() ? nlohmann::json() : j["data"];
  }
  // A scripted PowerShell host: reports `profile` and answers the read-back
  // with `value` as HTTPS_PROXY, and says so only when it got the probe's
  // environment without the caller's proxy.
  void Host(const std::string& name, const std::string& profile, const std::string& value) {
    const std::string path = bin_ + "/" + name;
    // The profile path is padded with spaces and the read-back comes after a line of chatter, so
    // the program has to trim the one and pick the bracketed answer out of the other. In sh, &&
    // and || group from the left with equal rank, so exit 9 follows when either test fails.
    WriteAll(path,
             "#!/bin/sh\n"
             "case \"$*\" in\n"
             "  *-NoProfile*) echo '  " +
                 profile +
                 "  '; exit 0 ;;\n"
                 "esac\n"
                 "[ \"$ZANTHERA_SHELL_PROBE\" = 1 ] && [ -z \"$HTTPS_PROXY\" ] || exit 9\n"
                 "echo 'Loading personal profile...'\n"
                 "echo 'ZASHELLPROXY[" +
                 value + "|1]'\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // Must stay the first member: the initialisers below build their paths from it, and members are
  // initialised in the order they are declared.
  testsupport::TempDir tmp_;
  std::string state_ = tmp_ / ".zanthera";
  std::string bin_ = tmp_ / "bin";
  std::string rc_ = tmp_ / ".bashrc";
  std::string marker_ = state_ + "/shell-proxy.enabled";
};

// A refused command must exit with 2 before it touches anything, so every case also checks that
// neither the marker nor .bashrc has appeared.
TEST_F(ShellProxyCommand, UsageErrorsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string shell;
    std::string err;
  } cases[] = {
      {{"shell-proxy", "maybe"}, "/bin/bash", "zanthera: argument must be on or off\n"},
      {{"shell-proxy", "on", "off"}, "/bin/bash", "zanthera: accepts at most 1 arg(s), received 2\n"},
      {{"shell-proxy", "on", "--shell", "fish"},
       "/bin/bash",
       "zanthera: unknown shell fish (supported: zsh, bash, powershell)\n"},
      {{"shell-proxy", "env", "--shell", "tcsh"},
       "/bin/bash",
       "zanthera: unknown shell tcsh (supported: zsh, bash, powershell)\n"},
      {{"shell-proxy", "on"},
       "/usr/bin/fish",
       "zanthera: this machine's login shell (/usr/bin/fish) is not one Zanthera can set up automatically "
       "(`zanthera shell-proxy env` prints the exports; add them to your shell's startup file by hand)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = Run(c.args, c.shell);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_FALSE(fs::exists(rc_));
  }
  EXPECT_EQ(Run({"shell-proxy", "env", "now"}).status, 2);

  // `on` outside System Proxy; `off` works in any mode.
  SetTakeover(v1::TAKEOVER_MODE_TUN);
  auto tun = Run({"shell-proxy", "on"});
  EXPECT_EQ(tun.status, 2);
  EXPECT_EQ(tun.err,
            "zanthera: terminal proxy requires Device traffic to be System Proxy (select System Proxy first; Off keeps "
            "terminal tools direct)\n");
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_FALSE(fs::exists(rc_));
  auto off = Run({"shell-proxy", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(ReadAll(marker_), "off\n");
  // A login shell that cannot be set up is an error for `on` (status 2 in the table above), but
  // the bare command merely reports it: status 0, null targets and the reason in `detail`.
  EXPECT_EQ(Run({"shell-proxy", "--json"}, "/usr/bin/fish").status, 0);
  auto none = Data(Run({"shell-proxy", "--json"}, "/usr/bin/fish"));
  EXPECT_TRUE(none["targets"].is_null());
  EXPECT_EQ(none["network"], "tun");
  EXPECT_EQ(none["detail"], "this machine's login shell (/usr/bin/fish) is not one Zanthera can set up automatically");
}

// A start-up file that sets a proxy of its own after the block: the
// read-back sees it, `on` takes the block out again and says why.
TEST_F(ShellProxyCommand, AForeignProxyAfterTheBlockRollsBack) {
  // The block plus one newline is the layout `on` itself produces, so the program meets a file
  // that is already set up. The export comes later in the file and therefore wins in a new shell.
  WriteAll(rc_, clientshell::Block(clientshell::Kind::kBash, ZANTHERA_BINARY, state_) +
                    "\nexport HTTPS_PROXY=http://proxy.corp.example:3128\n");
  auto r = Run({"shell-proxy", "on"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "zanthera: a new shell does not end up on Zanthera: " + rc_ +
                       ": a new shell gets http://proxy.corp.example:3128 from somewhere else (something in your "
                       "startup files sets HTTP(S)_PROXY after Zanthera's block; Zanthera yields to it rather than "
                       "overwriting a proxy you chose)\n");
  // The rollback takes out exactly the block and its newline. The user's own line survives
  // unchanged, and the marker ends as off, so later runs do not take the terminal proxy for
  // enabled.
  EXPECT_EQ(ReadAll(rc_), "export HTTPS_PROXY=http://proxy.corp.example:3128\n");
  EXPECT_EQ(ReadAll(marker_), "off\n");
}

// Without bash on PATH the target cannot be read back: "unknown", which
// `on` accepts, and no shell is started for it.
TEST_F(ShellProxyCommand, NoShellToReadBack) {
  // SHELL still names bash, so .bashrc remains the target; only the lookup of a bash to run fails,
  // since neither bin_ nor this directory holds one.
  fs::create_directories(tmp_ / "empty");
  auto r = Run({"shell-proxy", "on", "--json"}, "/bin/bash", tmp_ / "empty");
  ASSERT_EQ(r.status, 0) << r.err;
  auto d = Data(r);
  EXPECT_EQ(d["verified"], "unknown");
  EXPECT_EQ(d["targets"][0]["host"], "");
  EXPECT_EQ(d["targets"][0]["verified"], "unknown");
  EXPECT_EQ(d["detail"], rc_ + ": could not read a new shell back");
  EXPECT_TRUE(clientshell::Installed(rc_).value());
  auto text = Run({"shell-proxy"}, "/bin/bash", tmp_ / "empty");
  EXPECT_EQ(text.out, "on\n  " + rc_ +
                          "  set up (bash)\n  bash is not installed here, so a new shell cannot be read back\n"
                          "this terminal started before the change — open a new one, or run:\n"
                          "  eval \"$(zanthera shell-proxy env)\"\n");
  auto off = Run({"shell-proxy", "off"}, "/bin/bash", tmp_ / "empty");
  EXPECT_EQ(off.status, 0) << off.err;
  // .bashrc did not exist before `on` created it, so `off` has to delete it and not leave an empty
  // file behind.
  EXPECT_FALSE(fs::exists(rc_));
}

// Each host has a profile and a verdict of its own. The overall verdict is "on" when both say so;
// with one "on" and one "off" it becomes "unknown", and `on` still exits with 0, unlike the single
// bash target above, where a foreign proxy gives status 5.
TEST_F(ShellProxyCommand, PowerShellHostsMustAgree) {
  struct Case {
    std::string second;  // the second host's answer
    std::string second_state;
    std::string verified;
  } cases[] = {
      {"http://127.0.0.1:9918", "on", "on"},
      {"http://10.9.9.9:8080", "off", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verified);
    Host("pwsh.exe", tmp_ / "ps7/profile.ps1", "http://127.0.0.1:9918");
    Host("powershell.exe", tmp_ / "ps5/profile.ps1", c.second);
    auto r = Run({"shell-proxy", "on", "--shell", "pwsh", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = Data(r);
    EXPECT_EQ(d["verified"], c.verified);
    ASSERT_EQ(d["targets"].size(), 2u);
    EXPECT_EQ(d["targets"][0]["shell"], "powershell");
    EXPECT_EQ(d["targets"][0]["verified"], "on");
    EXPECT_EQ(d["targets"][1]["verified"], c.second_state);
    // Both profiles hold the block even when the hosts disagree, so nothing is rolled back. The
    // second round starts with the block already present, and the exact comparison would fail if
    // it were added twice.
    for (const char* p : {"ps7/profile.ps1", "ps5/profile.ps1"}) {
      EXPECT_EQ(ReadAll(tmp_ / p), clientshell::Block(clientshell::Kind::kPowerShell, ZANTHERA_BINARY, state_) + "\n");
    }
  }
  // A host that cannot name its profile leaves no target at all.
  WriteAll(bin_ + "/powershell.exe", "#!/bin/sh\necho 'C:\\Users\\u\\profile.ps1'\n");
  // pwsh.exe from the loop still reports a usable profile here, yet its target is dropped as well.
  auto r = Run({"shell-proxy", "--shell", "powershell", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto d = Data(r);
  EXPECT_TRUE(d["targets"].is_null());
  EXPECT_EQ(d["detail"],
            "PowerShell did not report a profile path: unusable profile path \"C:\\\\Users\\\\u\\\\profile.ps1\"");
}

// No `shell-proxy` command is run here: switching the network mode must by itself bring both the
// start-up file and the marker into line.
TEST_F(ShellProxyCommand, NetworkSwitchInstallsAndRemoves) {
  auto proxy = Run({"network", "proxy"});
  ASSERT_EQ(proxy.status, 0) << proxy.err;
  EXPECT_TRUE(clientshell::Installed(rc_).value());
  EXPECT_EQ(ReadAll(marker_), "on\n");
  auto off = Run({"network", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(fs::exists(rc_));
  EXPECT_EQ(ReadAll(marker_), "off\n");
  // A start-up file it cannot change is reported, and the switch still holds.
  WriteAll(rc_, std::string(clientshell::kBeginMarker) + "\n");
  // With no end marker, the program cannot tell where its block stops and the user's lines begin,
  // so it reports the file by name and exits with 0.
  auto broken = Run({"network", "proxy"});
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(broken.err, "terminal proxy setup: " + rc_ +
                            " has a Zanthera block whose end marker is missing (restore the line `# <<< zanthera "
                            "shell proxy <<<` after it, or delete the block by hand, then run this again)\n");
}

}  // namespace
}  // namespace zanthera::cmd
