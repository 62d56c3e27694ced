/*
 * Checks two outputs of the doctor bundle: the path chosen for the desktop shell's log and the
 * plain-text network summary. The path cases run under a pinned environment, so the result depends
 * on the state directory and the variables a case sets. The summary tests write files into the
 * fixture's state directory, replace the system link lister, then capture the whole report in one
 * string and search it. One covers a readable host, the other a broken profile together with a
 * failed interface listing.
 */
#include "cmd/zanthera/commands/device/doctor_bundle.h"

#include <net/if.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor_fixture_test.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "device/reach/links.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

// A state directory whose last component is exactly `.zanthera` supplies the home itself, so
// /home/user/.zanthera gives /home/user even though HOME says otherwise. The other two directories
// tried here fall back to HOME.
TEST(DesktopShellLogPath, FollowsTheStateDirectorysHome) {
  struct Case {
    const char* name;
    std::string state;
    std::optional<std::string> xdg;
    std::string home;
    std::string want;
  };
  const Case cases[] = {
      {"the default state directory names the home", "/home/user/.zanthera", std::nullopt, "/home/root-ish",
       "/home/user/.local/share/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"with a trailing slash", "/home/user/.zanthera/", std::nullopt, "/elsewhere",
       "/home/user/.local/share/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"XDG_DATA_HOME wins", "/home/user/.zanthera", "/data/u", "/elsewhere",
       "/data/u/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"an empty XDG_DATA_HOME is no setting", "/home/user/.zanthera", "", "/elsewhere",
       "/home/user/.local/share/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"another state directory: the invoking user's home", "/srv/zanthera-state", std::nullopt, "/home/other",
       "/home/other/.local/share/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"a directory merely ending in the name", "/srv/my.zanthera", std::nullopt, "/home/other",
       "/home/other/.local/share/com.zanthera.desktop/logs/zanthera-shell.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sudo and pkexec variables are cleared so that the account running the test cannot
    // redirect the home lookup. LOCALAPPDATA is set to show that it does not leak into the
    // expected paths.
    testsupport::ScopedEnv env({{"XDG_DATA_HOME", c.xdg},
                                {"HOME", c.home},
                                {"SUDO_USER", std::nullopt},
                                {"SUDO_UID", std::nullopt},
                                {"PKEXEC_UID", std::nullopt},
                                {"LOCALAPPDATA", "C:\\ignored"}});
    EXPECT_EQ(desktopShellLogPath(c.state), c.want);
  }
}

class NetworkSummary : public testutil::DoctorTest {
 protected:
  std::string Summary() {
    std::string text;
    bundleNetworkSummary(core::StringOutput(&text), dir());
    return text;
  }
};

TEST_F(NetworkSummary, ReadsTheSettingsFilesAndInterfaces) {
  SaveProfile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_TUN);
  testsupport::WriteAll(dir() + "/wg.iface", "za0\n");
  // The leading spaces and the newline matter: the summary is expected to print the content
  // trimmed, after its label.
  testsupport::WriteAll(std::string(dir()) + "/" + kSavedSystemProxyFile, "  {\"mode\": \"manual\"}\n");
  // The registered program path does not exist, which is what turns the boot supervisor line into
  // BROKEN.
  Register("/nonexistent/zanthera");
  // Both spellings of each proxy variable are pinned, since one inherited from the test machine
  // would add a line to the report.
  testsupport::ScopedEnv env({{"HTTP_PROXY", "http://127.0.0.1:3128"},
                              {"https_proxy", ""},
                              {"NO_PROXY", "localhost"},
                              {"http_proxy", std::nullopt},
                              {"HTTPS_PROXY", std::nullopt},
                              {"ALL_PROXY", std::nullopt},
                              {"all_proxy", std::nullopt},
                              {"no_proxy", std::nullopt}});
  core::ScopedOverride links(clientreach::SystemLinks, []() -> core::Result<std::vector<clientreach::Link>> {
    clientreach::Link lo{.index = 1, .name = "lo", .flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING, .mtu = 65536};
    lo.addresses = {*core::IPPrefix::Parse("127.0.0.1/8"), *core::IPPrefix::Parse("::1/128")};
    clientreach::Link eth{.index = 2, .name = "eth0", .flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST, .mtu = 1500};
    eth.addresses = {*core::IPPrefix::Parse("203.0.113.7/24"), *core::IPPrefix::Parse("192.168.1.20/24"),
                     *core::IPPrefix::Parse("100.64.0.2/10"), *core::IPPrefix::Parse("2001:db8::5/64")};
    clientreach::Link down{.index = 3, .name = "dummy9", .flags = 0, .mtu = 0};
    return std::vector<clientreach::Link>{lo, eth, down};
  });

  const std::string text = Summary();
  EXPECT_TRUE(text.starts_with("network  tun\nrouting  ")) << text;
  EXPECT_NE(text.find("boot supervisor  systemd: installed, active=false, program=/nonexistent/zanthera (BROKEN — "
                      "the program it runs is not on disk)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tunnel interface (wg.iface): za0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("displaced system proxy (system-proxy-previous.json): {\"mode\": \"manual\"}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("route-profile.json: {"), std::string::npos) << text;
  // Set and not empty, in the fixed order.
  EXPECT_NE(text.find("env HTTP_PROXY=http://127.0.0.1:3128\nenv NO_PROXY=localhost\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("https_proxy"), std::string::npos) << text;
  // Names, MTUs and flags are padded into columns, so a link with no addresses still ends in
  // spaces. A link with no flags prints 0.
  EXPECT_NE(text.find("interfaces:\n"
                      "  lo           mtu 65536 up|loopback|running          127.0.0.1/8 ::1/128\n"
                      "  eth0         mtu 1500  up|broadcast|multicast       203.0.**.7/24 192.168.1.20/24 "
                      "100.64.0.2/10 2001:db8::**/64\n"
                      "  dummy9       mtu 0     0                            \n"),
            std::string::npos)
      << text;
}

TEST_F(NetworkSummary, SaysWhatItCannotRead) {
  testsupport::WriteAll(dir() + "/route-profile.json", "{not json");
  core::ScopedOverride links(clientreach::SystemLinks, []() -> core::Result<std::vector<clientreach::Link>> {
    return core::Fail("getifaddrs: operation not permitted");
  });
  // Neither failure ends the report: the unreadable profile takes the opening line, the supervisor
  // line still follows, and the interface error closes it.
  const std::string text = Summary();
  EXPECT_TRUE(text.starts_with("routing profile unreadable: ")) << text;
  EXPECT_NE(text.find("boot supervisor  not installed\n"), std::string::npos) << text;
  // No wg.iface file was written, so its line is left out instead of being shown empty.
  EXPECT_EQ(text.find("wg.iface"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("interfaces unavailable: getifaddrs: operation not permitted\n")) << text;
}

}  // namespace
}  // namespace zanthera::cmd
