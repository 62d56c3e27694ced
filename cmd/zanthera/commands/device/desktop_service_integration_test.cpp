// The desktop app's boot service as root runs it: the configuration's
// checks (and `connect --foreground --desktop-service` refusing on each
// defect), `desktop-service install` as a transaction over the helper
// program, the configuration and the unit, and `remove`. The files live
// under a root-owned temporary root; systemctl is the scripted stand-in
// first on PATH; the units written are checked by the real
// `systemd-analyze verify`.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/boot_machine_test.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/desktop_service_linux.h"
#include "cmd/zanthera/host/scripted_systemctl_test.h"
#include "cmd/zanthera/host/services.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
using testutil::RunInProcess;

// Gives each test a root-owned machine in a temporary directory: a logged-in state directory, a
// desktop executable, a standalone CLI and scripted systemctl answers. Tests lay out the helper,
// configuration and unit with Put or Installed, run the command in this process with Run, then
// compare the files. Two overrides stand in for the bundled helper's bytes and for the path of the
// running program.
class DesktopServiceTest : public ::testing::Test, protected testutil::BootMachine {
 protected:
  void SetUp() override {
    // The ownership checks compare real file owners, and some cases chown files, so an ordinary
    // user cannot run these tests.
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for root-owned files";
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
    fs::create_directories(state_);
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    // The content hardly matters here, but the file must exist: install refuses with status 3 when
    // it is gone, as the not-logged-in case shows.
    WriteAll(state_ + "/session.json", "{}");
    WriteAll(source_, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(source_.c_str(), 0755), 0);
    WriteAll(cli_, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(cli_.c_str(), 0755), 0);
  }

  std::string Helper() const { return desktopServiceHelperPath(); }
  std::string Config() const { return desktopServiceConfigPath(); }
  // This is the exact text install must write, so tests compare whole units instead of searching
  // for single lines.
  std::string HelperUnit() const { return systemdUnit(Helper(), {"connect", "--foreground", "--desktop-service"}); }
  // The key order matters to the tests: they compare this text byte for byte with the written
  // file, and they make defects by replacing the first match of a value.
  std::string ValidConfig() const {
    return fmt::format(
        R"({{"schema":"zanthera.desktop-service/v1","state_dir":"{}","program":"{}","source_program":"{}"}})", state_,
        Helper(), source_);
  }
  // The mode is set with chmod after the write, since the umask would otherwise decide it. A
  // failing ASSERT here returns from this helper only; the calling test goes on.
  void Put(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The service as installed: helper, configuration and the unit starting it.
  void Installed() {
    Put(Helper(), "helper-v1", 0755);
    Put(Config(), ValidConfig(), 0600);
    Put(unit_, HelperUnit(), 0644);
  }
  // Returns nullopt for an absent file, which keeps it distinct from an empty one in
  // before-and-after comparisons. The check does not follow links, so a dangling link still counts
  // as present.
  std::optional<std::string> Read(const std::string& path) {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    return ReadAll(path);
  }
  // Callers pass only the subcommand and its flags. For example, {"remove", "--force"} runs as
  // desktop-service remove --force --state followed by the fixture's state directory.
  testutil::InProcessRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), "desktop-service");
    args.insert(args.end(), {"--state", state_});
    return RunInProcess(args);
  }

  // The file name matters as well as the path: install accepts this one and refuses cli_, although
  // both are executable scripts.
  std::string source_ = home_ / "Zanthera-1.2.AppImage";
  std::string cli_ = root_ / "zanthera-cli";
  // Installed() writes helper-v1 while install writes these bytes, so a test can tell a replaced
  // helper from one left alone or put back.
  core::ScopedOverride<core::Result<std::string>()> bytes_{detail::BundledProgramBytes,
                                                           []() -> core::Result<std::string> { return "helper-v2"; }};
  // The test binary is not the installed helper, so without this the configuration would be
  // refused as belonging to a different program.
  core::ScopedOverride<std::string()> self_{selfPath, [this] { return Helper(); }};
};

// Every defect must have the same effect in three places: the configuration does not own the slot,
// the boot state does not report it as desktop-owned, and the state directory lookup fails with
// status 5. The FIFO case also guards against a hang, since a plain blocking open for reading
// waits until a writer appears.
TEST_F(DesktopServiceTest, ConfigurationDefectsCountAsAbsent) {
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    std::string defect;  // "" for a valid configuration
    std::vector<std::pair<std::string, std::string>> env = {};
  } cases[] = {
      {"valid", [&] { Put(Config(), ValidConfig(), 0600); }, ""},
      {"mode 0644", [&] { Put(Config(), ValidConfig(), 0644); }, Config() + " must be a root-only regular file"},
      {"a symbolic link",
       [&] {
         // The link's target is a valid configuration with the right owner and mode, so the link
         // itself is the only defect.
         Put(root_ / "elsewhere.json", ValidConfig(), 0600);
         fs::create_symlink(root_ / "elsewhere.json", Config());
       },
       Config() + " must be a root-only regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(Config().c_str(), 0600), 0); },
       Config() + " must be a root-only regular file"},
      {"owned by user 1000",
       [&] {
         // The mode is the accepted 0600, so the refusal can only come from the owner.
         Put(Config(), ValidConfig(), 0600);
         ASSERT_EQ(::chown(Config().c_str(), 1000, 1000), 0);
       },
       Config() + " must be owned by root"},
      {"another schema",
       [&] {
         std::string text = ValidConfig();
         // The schema is the first value in the text, so the first "/v1" found is its version even
         // if a temporary path contains the same characters.
         text.replace(text.find("/v1"), 3, "/v2");
         Put(Config(), text, 0600);
       },
       "invalid Desktop service configuration"},
      {"another program",
       [&] {
         std::string text = ValidConfig();
         // The program value comes before source_program, so the replacement changes the program
         // alone and leaves valid JSON behind.
         text.replace(text.find(Helper()), Helper().size(), cli_);
         Put(Config(), text, 0600);
       },
       "invalid Desktop service configuration"},
      {"a relative state_dir",
       [&] {
         std::string text = ValidConfig();
         text.replace(text.find(state_), state_.size(), "home/.zanthera");
         Put(Config(), text, 0600);
       },
       "invalid Desktop service configuration"},
      {"a key that is not text",
       [&] {
         // The number 7 keeps the document well-formed JSON, so the refusal has to come from
         // checking the value's type and not from the parser.
         Put(Config(),
             fmt::format(
                 R"({{"schema":"zanthera.desktop-service/v1","state_dir":"{}","program":"{}","source_program":7}})",
                 state_, Helper()),
             0600);
       },
       "invalid Desktop service configuration"},
      {"a state_dir not owned by the sudo user",
       [&] { Put(Config(), ValidConfig(), 0600); },
       "privileged state directory " + state_ + " is not owned by the invoking user",
       {{"SUDO_UID", "1000"}}},
      {"a state_dir not owned by the pkexec user",
       [&] { Put(Config(), ValidConfig(), 0600); },
       "privileged state directory " + state_ + " is not owned by the invoking user",
       {{"PKEXEC_UID", "1000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    fs::remove(root_ / "elsewhere.json");
    // The link and FIFO cases create the configuration path directly, without Put, so its
    // directory has to exist already.
    fs::create_directories(root_ / "etc/zanthera");
    // The unit is the right one in every case, which leaves the configuration as the only thing
    // that can change the outcome.
    Put(unit_, HelperUnit(), 0644);
    c.lay_out();
    // Declared inside the loop so the variable is restored before the next case. With SUDO_UID set
    // to 1000, the root-owned state directory no longer matches the invoking user.
    std::optional<testsupport::ScopedProcessEnv> env;
    if (!c.env.empty())
      env.emplace(
          std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{c.env[0].first, c.env[0].second}});

    EXPECT_EQ(desktopServiceConfigOwnsSlot(), c.defect.empty());
    EXPECT_EQ(bootRegistrationState().desktopOwned, c.defect.empty());
    auto dir = configuredDesktopServiceStateDir();
    if (c.defect.empty()) {
      ASSERT_TRUE(dir) << dir.error().Message();
      EXPECT_EQ(*dir, state_);
      // The valid case must stop here: going on would run connect in the foreground with a
      // configuration it accepts.
      continue;
    }
    ASSERT_FALSE(dir);
    EXPECT_EQ(domain::CodeOf(dir.error()), 5);
    EXPECT_EQ(domain::Find(dir.error())->Msg, c.defect);
    // The command has to report the same defect as the lookup, so a broken configuration ends
    // connect with a message the user can act on.
    auto run = RunInProcess({"connect", "--foreground", "--desktop-service"});
    EXPECT_EQ(run.status, 5);
    EXPECT_NE(run.err.find(c.defect), std::string::npos) << run.err;
  }
}

// Checks two refusals that a valid configuration does not lift. A different running program gives
// status 5, and a missing root gives status 3.
TEST_F(DesktopServiceTest, StateDirectoryOfConnectNeedsRootAndTheConfiguredProgram) {
  Put(Config(), ValidConfig(), 0600);
  {
    // This override ends with the block, so the check further down runs with the matching program
    // again and fails on the user id alone.
    core::ScopedOverride<std::string()> other(selfPath, [this] { return cli_; });
    auto dir = configuredDesktopServiceStateDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(domain::CodeOf(dir.error()), 5);
    EXPECT_EQ(domain::Find(dir.error())->Msg, "the Desktop service configuration belongs to a different program");
  }
  // Only the user id the code sees changes. The process stays root, so file access still works and
  // the refusal comes from the check itself.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  auto dir = configuredDesktopServiceStateDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(domain::CodeOf(dir.error()), 3);
  EXPECT_EQ(domain::Find(dir.error())->Msg, "the Desktop system service must run as root");
}

TEST_F(DesktopServiceTest, InstallWritesHelperConfigurationAndUnit) {
  // The doubled slash is deliberate: the configuration is compared with text holding the
  // single-slash path, so the test fails if the path is stored as typed.
  auto run = Run({"install", "--source-program", home_.Path() + "//Zanthera-1.2.AppImage"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "installed: Zanthera Desktop now owns the Linux boot service\n");
  EXPECT_EQ(ReadAll(Helper()), "helper-v2");
  EXPECT_EQ(ReadAll(Config()), ValidConfig());  // compact, the source cleaned
  struct stat st {};
  ASSERT_EQ(::stat(Helper().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so equality with
  // 0755 also shows that none of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(unit_), HelperUnit());
  // Checking the last call fixes the order: no other systemctl call may follow the one that
  // enables and starts the service.
  EXPECT_EQ(systemctl_.Calls().back(), "enable --now zanthera-tunnel.service");
  EXPECT_TRUE(desktopServiceConfigOwnsSlot());
  // Hosts without systemd-analyze skip only this check; the comparison of the unit's text above
  // still applies.
  if (!core::LookPath("systemd-analyze").empty()) {
    auto verify = core::RunCommand(core::Background(), core::Command{.argv = {"systemd-analyze", "verify", unit_}});
    EXPECT_TRUE(verify) << verify.error().Message();
  }
}

// Runs four combinations, two points of failure with and without an earlier service. After each,
// the three files must equal their earlier content, or still be absent if they were absent.
TEST_F(DesktopServiceTest, FailedInstallLeavesTheFilesAsTheyWere) {
  enum Failing { kConfigWrite, kUnitApply };
  for (Failing failing : {kConfigWrite, kUnitApply}) {
    // Without a service, undoing means deleting what was written; with one, it means putting
    // helper-v1, the old configuration and the old unit back.
    for (bool had_service : {false, true}) {
      SCOPED_TRACE(fmt::format("failing {} previous service {}", static_cast<int>(failing), had_service));
      fs::remove_all(root_ / "etc");
      fs::remove_all(root_ / "opt");
      if (had_service) Installed();
      const auto helper_before = Read(Helper());
      const auto config_before = Read(Config());
      const auto unit_before = Read(unit_);
      // The override exists only for the configuration failure and goes away at the end of each
      // round, so the unit failure runs with the real writer.
      std::optional<core::ScopedOverride<core::Result<void>(int, const std::string&, std::string_view)>> write;
      if (failing == kConfigWrite) {
        write.emplace(detail::RootFileWrite,
                      [](int fd, const std::string& name, std::string_view data) -> core::Result<void> {
                        // The match is on part of the path because the real name starts with the
                        // temporary root. Writes elsewhere succeed, so a file already replaced by
                        // then has to be restored.
                        if (name.find("/etc/zanthera/") != std::string::npos) {
                          return core::Fail(core::ErrnoErr(ENOSPC, "write", name));
                        }
                        return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())
                                   ? core::Result<void>()
                                   : core::Fail(core::ErrnoErr(errno, "write", name));
                      });
      } else {
        // Here every file write succeeds and the service manager refuses, so the undo has to cover
        // the helper, the configuration and the unit.
        systemctl_.Answers({{"enable --now zanthera-tunnel.service", {1, "Unit is masked"}}});
      }
      auto run = Run({"install", "--source-program", source_});
      EXPECT_EQ(run.status, 5);
      // Each failure has its own message, which proves the run stopped at the intended step and
      // not at an earlier one.
      EXPECT_NE(run.err.find(failing == kConfigWrite ? "write Desktop service configuration: write "
                                                     : "enable the boot service: Unit is masked"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(Read(Helper()), helper_before);
      EXPECT_EQ(Read(Config()), config_before);
      EXPECT_EQ(Read(unit_), unit_before);
      // The scripted failure would otherwise remain in place for the next round.
      systemctl_.Answers({});
    }
  }
}

// Without --force, install must recognise another program's unit and leave everything alone; with
// it, the same command takes the slot over.
TEST_F(DesktopServiceTest, InstallOverAStandaloneRegistration) {
  // The unit starts cli_ and not the helper, which is what makes the registration a standalone
  // one.
  Put(unit_, systemdUnit(cli_, {"connect", "--foreground", "--state", "/root/.zanthera"}), 0644);
  const std::string cli_unit = ReadAll(unit_);
  (void)systemctl_.Calls();
  auto run = Run({"install", "--source-program", source_});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("the boot registration belongs to a standalone CLI; Desktop left it unchanged"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadAll(unit_), cli_unit);
  EXPECT_FALSE(fs::exists(Helper()));
  EXPECT_FALSE(fs::exists(Config()));
  // A refusal may ask systemctl questions but must not change anything, so only show and is-active
  // calls are accepted.
  for (const auto& call : systemctl_.Calls()) {
    EXPECT_TRUE(call.starts_with("show ") || call.starts_with("is-active")) << call;
  }

  // The refused run left the machine unchanged, so this one starts from the same state and differs
  // only by the flag.
  run = Run({"install", "--force", "--source-program", source_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadAll(unit_), HelperUnit());
  EXPECT_TRUE(fs::exists(Config()));
}

// Each refusal must come before the first write. The cases share one machine without cleaning up,
// which works because each must leave the helper, configuration and unit absent.
TEST_F(DesktopServiceTest, InstallRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> lay_out;
    int status;
    std::string err;
  } cases[] = {
      {"not root", {"--source-program", source_}, nullptr, 3, "installing the Desktop boot service needs root"},
      {"not logged in",
       {"--source-program", source_},
       [&] { fs::remove(state_ + "/session.json"); },
       3,
       "this device is not logged in, so a boot tunnel could never come up"},
      {"an unmanaged unit file",
       {"--source-program", source_},
       [&] {
         // The scripted answer names a unit file outside the path this program manages, so the
         // refusal depends on what systemctl reports even though unit_ does not exist.
         systemctl_.Answers({{"show zanthera-tunnel.service --property=FragmentPath --value",
                              {0, "/usr/lib/systemd/system/zanthera-tunnel.service"}}});
       },
       5,
       "the existing systemd service comes from an unmanaged unit file: "
       "/usr/lib/systemd/system/zanthera-tunnel.service"},
      {"a source of another name",
       {"--source-program", cli_},
       nullptr,
       5,
       "the Desktop service must be installed by Zanthera Desktop or its AppImage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the login that the not-logged-in case deletes. This reset and the next one must run
    // before lay_out, which may change either again.
    WriteAll(state_ + "/session.json", "{}");
    systemctl_.Answers({});
    if (c.lay_out) c.lay_out();
    std::optional<core::ScopedOverride<uid_t()>> uid;
    // Two cases expect status 3, so the name decides. The not-logged-in case has to stay root, or
    // it would stop at the root check and never reach the session check.
    if (c.status == 3 && c.name == "not root") uid.emplace(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
    std::vector<std::string> args = {"install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Helper()));
    EXPECT_FALSE(fs::exists(Config()));
    EXPECT_FALSE(fs::exists(unit_));
  }
}

// The steps build on one another: each starts from the files the one before left, so their order
// cannot be changed freely.
TEST_F(DesktopServiceTest, Remove) {
  // The desktop service's own registration goes with its files.
  Installed();
  auto run = Run({"remove"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "removed: the Desktop tunnel no longer starts at boot\n");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_FALSE(fs::exists(Helper()));
  EXPECT_FALSE(fs::exists(Config()));

  // Another install's registration stays without --force, files and all.
  Put(unit_, systemdUnit(cli_, {"connect", "--foreground"}), 0644);
  // A valid desktop configuration next to another program's unit must not count as ownership; the
  // unit decides as well.
  Put(Config(), ValidConfig(), 0600);
  run = Run({"remove"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("the boot registration is not owned by Zanthera Desktop"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(unit_));
  EXPECT_TRUE(fs::exists(Config()));

  // With --force it goes, and the stale desktop files with it.
  run = Run({"remove", "--force"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_FALSE(fs::exists(Config()));

  // Nothing registered: the files alone.
  Put(Helper(), "helper-v1", 0755);
  // With no unit there is no other owner to protect, so leftover files go without --force.
  run = Run({"remove"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(Helper()));

  // This override lasts to the end of the test, so the check without root has to come last.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  run = Run({"remove"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("removing the Desktop boot service needs root"), std::string::npos) << run.err;
}

// install and remove wait for a tunnel action in progress (connect taking
// the boot slot over) instead of changing the registration under it.
TEST_F(DesktopServiceTest, InstallAndRemoveWaitForTheTunnelActionLock) {
  // Install and remove run in turn against a lock held by a separate process. Each must succeed
  // after waiting, not fail because the lock is busy.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "--source-program", source_}, std::vector<std::string>{"remove"}}) {
    SCOPED_TRACE(args[0]);
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "opt");
    // Remove needs a unit to delete and install needs none present; either way the unit differs
    // afterwards, which the last check relies on.
    if (args[0] == "remove") Installed();
    const auto unit_before = Read(unit_);
    // Another process holds the lock; the command must not act until it ends.
    core::SpawnSpec spec;
    spec.path = "/usr/bin/flock";
    // The flock tool creates the file if needed and keeps it locked while sleep runs, about one
    // second here.
    spec.argv = {"flock", state_ + "/connect-start.lock", "sleep", "1"};
    auto holder = core::SpawnProcess(spec);
    ASSERT_TRUE(holder);
    // Polls for at most 100 times 10 ms, one second. The file can appear just before the lock is
    // taken, hence the further 100 ms pause.
    for (int i = 0; i < 100 && !fs::exists(state_ + "/connect-start.lock"); ++i) ::usleep(10000);
    ::usleep(100000);
    const auto started = std::chrono::steady_clock::now();
    auto run = Run(args);
    const auto waited = std::chrono::steady_clock::now() - started;
    ::waitpid(*holder, nullptr, 0);
    ASSERT_EQ(run.status, 0) << run.err;
    // After the pause roughly 900 ms of the holder's second remain. Asking for 500 ms leaves room
    // for slow process starts while still showing that the command waited.
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_NE(Read(unit_), unit_before);
  }
}

}  // namespace
}  // namespace zanthera::cmd

namespace zanthera::cmd {
namespace {

// Mistakes on the command line give status 2 before any handler runs, while a source path that is
// not absolute passes parsing and is refused with status 5.
TEST_F(DesktopServiceTest, ArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"install", "extra", "--source-program", "/x/Z.AppImage"}, 2, "unknown command \"extra\""},
      {{"install"}, 5, "the Desktop source program must be an absolute path"},
      {{"install", "--source-program", "Z.AppImage"}, 5, "the Desktop source program must be an absolute path"},
      {{"remove", "now"}, 2, "unknown command \"now\""},
      {{"handoff", "now"}, 2, "unknown command \"now\""},
      {{"remove", "--purge"}, 2, "unknown flag: --purge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // Whatever the mistake, nothing may have been installed by the time the command returns.
    EXPECT_FALSE(fs::exists(Helper()));
    EXPECT_FALSE(fs::exists(unit_));
  }
  // Hidden from the device help.
  EXPECT_EQ(RunInProcess({"--help"}).out.find("desktop-service"), std::string::npos);
}

// Without root the handoff only asks whether a retry as root could work:
// it neither waits for nor takes the tunnel-action lock, so a tunnel action
// in progress does not hold the desktop shell up.
TEST_F(DesktopServiceTest, UnprivilegedHandoffDoesNotWaitForTheLock) {
  core::SpawnSpec spec;
  spec.path = "/usr/bin/flock";
  spec.argv = {"flock", state_ + "/connect-start.lock", "sleep", "30"};
  // The sleep inherits the locked descriptor, so killing flock alone would leave the lock held.
  // With a group of their own, one signal to the negative pid ends both.
  spec.group = core::SpawnSpec::Group::kNewProcessGroup;  // the sleep goes with it
  auto holder = core::SpawnProcess(spec);
  ASSERT_TRUE(holder);
  for (int i = 0; i < 100 && !fs::exists(state_ + "/connect-start.lock"); ++i) ::usleep(10000);
  // The process is still root; only the user id seen by the handler changes, which sends it down
  // the branch that takes no lock.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  const auto started = std::chrono::steady_clock::now();
  auto run = Run({"handoff"});
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(-*holder, SIGKILL);
  ::waitpid(*holder, nullptr, 0);
  // The exact status is left open because a failing preflight returns its own error in place of
  // the missing-root one. Neither is success.
  EXPECT_NE(run.status, 0);
  // Far below the holder's 30 s, whatever the preflight itself takes.
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zanthera::cmd
