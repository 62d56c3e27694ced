/*
 * Checks the boot-service calls from plain text up to child processes: the decoder and the
 * argument builder as pure functions, then the whole change and the status read against shell
 * scripts. The TunnelAtBootRun fixture supplies a scripted sidecar and a PATH that finds a
 * scripted pkexec first, so the tests need no privileges. Each of its tests writes the script it
 * needs before the call it checks, because that call starts the children.
 */
#include "apps/desktop/tunnel_at_boot.h"

#include <gtest/gtest.h>

#include "apps/desktop/testing/sidecar_dir_test.h"
#include "testing/support/scoped_env.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::SidecarDir;
using testsupport::WriteScript;
using zanthera::testsupport::ReadAll;

TEST(TunnelAtBoot, Decode) {
  // A row fills either `error` or `record`; the loop picks its branch by whether `error` is empty.
  struct Case {
    const char* name;
    std::string output;
    std::string error;  // empty: decodes to `record`
    std::string record;
  };
  // The first row also carries `pid` and `broken`, which are missing from its expected record:
  // members the decoder does not know are dropped, not refused.
  const Case cases[] = {
      {"what the command line prints",
       R"({"schema":"zanthera.cli.autostart/v1","data":{"supported":true,"installed":true,"active":false,"supervisor":"systemd","state":"inactive","pid":9,"registration":"/etc/systemd/system/zanthera-tunnel.service","broken":true,"program":"/opt/zanthera/desktop/zanthera","owned":true}})",
       "",
       R"({"supported":true,"installed":true,"active":false,"supervisor":"systemd","requires_approval":false,"state":"inactive","registration":"/etc/systemd/system/zanthera-tunnel.service","owned":true,"program":"/opt/zanthera/desktop/zanthera","owned_by":null,"legacy":false})"},
      {"missing members", R"({"data":{"supported":false}})", "",
       R"({"supported":false,"installed":false,"active":false,"supervisor":"","requires_approval":false,"state":"","registration":"","owned":false,"program":null,"owned_by":null,"legacy":false})"},
      {"installed a string", R"({"data":{"supported":true,"installed":"yes"}})",
       "cannot decode the Linux boot-service status: member `installed` is not a boolean", ""},
      {"program a number", R"({"data":{"supported":true,"program":1}})",
       "cannot decode the Linux boot-service status: member `program` is not a string", ""},
      {"an error envelope",
       R"({"schema":"zanthera.cli.error/v1","contract_version":"0.4","data":{"code":3,"message":"boot registration needs systemd"}})",
       "boot registration needs systemd", ""},
      {"data without supported", R"({"data":{"installed":true}})", "the CLI returned no boot-service status", ""},
      {"no data", R"({"schema":"zanthera.cli.autostart/v1"})", "the CLI returned no boot-service status", ""},
      {"not JSON", "oops", "cannot read the Linux boot-service status: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode_tunnel_status(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      // Compared as a prefix because the "not JSON" row lists just the fixed start of the message;
      // what follows the colon is left open.
      EXPECT_TRUE(s.error().Message().starts_with(c.error)) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // Comparing the dumped text pins the member order and the nulls of unset optionals as well as
    // the values.
    EXPECT_EQ(tunnel_at_boot_json(*s).dump(), c.record);
  }
}

TEST(TunnelAtBoot, PrivilegedCommandLines) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(tunnel_at_boot_args(true, false, "/opt/Z.AppImage", "/s"),
            (Args{"desktop-service", "install", "--source-program", "/opt/Z.AppImage", "--state", "/s"}));
  EXPECT_EQ(tunnel_at_boot_args(true, true, "/opt/Z.AppImage", "/s"),
            (Args{"desktop-service", "install", "--source-program", "/opt/Z.AppImage", "--force", "--state", "/s"}));
  // Removal is called with an empty program and must leave out --source-program altogether, not
  // pass an empty value.
  EXPECT_EQ(tunnel_at_boot_args(false, false, "", "/s"), (Args{"desktop-service", "remove", "--state", "/s"}));
  EXPECT_EQ(tunnel_at_boot_args(false, true, "", "/s"),
            (Args{"desktop-service", "remove", "--force", "--state", "/s"}));
}

class TunnelAtBootRun : public ::testing::Test {
 protected:
  // The autostart branch prints a good record and then exits 1, so a passing enable test shows
  // that the printed data counts even when the exit status is not zero.
  void SetUp() override {
    dir_.Sidecar(R"(case "$1" in
status) printf '{"data":{"state_dir":"/home/u/.zanthera"}}' ;;
autostart) printf '{"data":{"supported":true,"installed":true,"active":true}}'; exit 1 ;;
esac)");
  }
  SidecarDir dir_;
  // Declared after dir_ because its initializer uses that directory; swapping the two would read
  // dir_ before it is constructed.
  zanthera::testsupport::ScopedProcessEnv path_{{"PATH", (dir_ / "pbin") + ":/usr/bin:/bin"}};
  zanthera::testsupport::ScopedEnv env_{{"APPDIR", std::nullopt}, {"APPIMAGE", std::nullopt}};
};

TEST_F(TunnelAtBootRun, EnablingRunsTheInstallAndReadsTheStatusBack) {
  WriteScript(dir_ / "pbin/pkexec", "printf '%s\\n' \"$@\" > '" + (dir_ / "args") + "'; echo installed");
  auto s = set_tunnel_at_boot(true, false, nullptr);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->active);
  // The script stored one argument per line. The --state value is the state_dir that the sidecar's
  // `status` branch printed, so this also shows that the directory is asked for and passed on.
  EXPECT_EQ(ReadAll(dir_ / "args"), dir_.SidecarPath() + "\ndesktop-service\ninstall\n--source-program\n" + dir_.Bin() +
                                        "/zanthera-desktop\n--state\n/home/u/.zanthera\n");
}

TEST_F(TunnelAtBootRun, AFailureGivesWhatWasPrintedOrItsOwnText) {
  WriteScript(dir_ / "pbin/pkexec", "echo 'another install owns the boot slot' >&2; exit 1");
  auto s = set_tunnel_at_boot(false, true, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "another install owns the boot slot");
  // With nothing printed there is no text to hand on, so the fixed sentence is expected instead.
  WriteScript(dir_ / "pbin/pkexec", "exit 126");
  s = set_tunnel_at_boot(false, false, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the Linux boot service could not be changed");
}

TEST_F(TunnelAtBootRun, AStatusChildThatHangsIsKilled) {
  // `exec` makes the sleep take the shell's place, so the process that gets killed is the sleeper
  // itself and no grandchild is left holding the output open.
  dir_.Sidecar("exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto s = linux_tunnel_status(200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot read the Linux boot service: timed out");
  // The bound sits well above the 200 ms limit and far below the 30 s sleep, so a slow machine
  // passes but waiting for the child does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace zanthera::desktop
