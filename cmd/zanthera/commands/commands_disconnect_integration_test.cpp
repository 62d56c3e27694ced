// `disconnect` with a real TUN interface of a name unique to the test (held
// open by the test as the userspace device holds its own, and recorded in
// wg.iface as the daemon records it) and the
// desktop proxy in the real gsettings on the dconf backend, in a private
// D-Bus session the test starts, as a desktop user would run it (the
// effective user id is made to read as 1000; the interface is still deleted
// with the process's real rights).
//
//   host: TUN zd<pid> (the --device)       dbus-daemon --session (private)
//   state directory: wg.pid -> stand-in daemon | snapshot -> a survivor

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/commands_disconnect.h"
#include "cmd/zanthera/commands/commands_disconnect_fixture_test.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/core/process.h"
#include "packages/core/unique_fd.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::Result<std::string> Sh(std::vector<std::string> argv,
                             std::optional<std::vector<std::string>> env = std::nullopt) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv), .env = std::move(env)});
  cancel();
  return out;
}

class DisconnectOnHost : public testutil::DisconnectMachine {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root to create and delete an interface";
    testutil::DisconnectMachine::SetUp();
    tun_ = core::UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(tun_.valid()) << std::strerror(errno);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, device_.data(), device_.size());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(tun_.fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    testsupport::WriteAll(state_ + "/wg.iface", device_ + "\n");
  }
  void TearDown() override {
    tun_.Close();  // the link goes with it
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    testutil::DisconnectMachine::TearDown();
  }
  bool LinkExists() { return Sh({"ip", "link", "show", device_}).has_value(); }

  std::string device_ = "zd" + std::to_string(::getpid() % 100000);
  core::UniqueFd tun_;
  pid_t bus_pid_ = 0;
};

TEST_F(DisconnectOnHost, RemovesTheInterfaceAndReleasesTheDesktopProxy) {
  for (const char* tool : {"gsettings", "dbus-daemon"}) {
    if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << tool << " is not installed";
  }
  if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml") ||
      !fs::exists("/usr/share/dbus-1/services/ca.desrt.dconf.service")) {
    ZA_SKIP_MISSING() << "the GNOME proxy schemas or the dconf backend are not installed";
  }
  testsupport::TempDir session;
  const std::string bus = session / "bus";
  fs::create_directories(session / "rt");
  auto out = Sh({"dbus-daemon", "--session", "--address=unix:path=" + bus, "--fork", "--print-pid=1"},
                std::vector<std::string>{"HOME=" + session.Path(), "XDG_CONFIG_HOME=" + (session / "config"),
                                         "XDG_RUNTIME_DIR=" + (session / "rt"), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(out) << out.error().Message();
  std::from_chars(out->data(), out->data() + out->size(), bus_pid_);
  testsupport::ScopedProcessEnv desktop{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus},
                                        {"HOME", session.Path()},
                                        {"XDG_CONFIG_HOME", session / "config"},
                                        {"XDG_RUNTIME_DIR", session / "rt"},
                                        {"GSETTINGS_BACKEND", "dconf"}};
  core::ScopedOverride<uid_t()> uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });

  // What the daemon's system-proxy capture left in place.
  auto captured = syncSystemProxy(state_, 9918);
  ASSERT_FALSE(captured.err) << captured.err->Message();
  ASSERT_TRUE(*systemProxyPointsAt(state_, 9918));
  daemon_.Start();
  ASSERT_TRUE(Alive(daemon_.pid()));

  auto r = RunDisconnect({"--device", device_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "disconnected: tunnel daemon stopped\n"
            "released the system proxy setting (GNOME/system-proxy 127.0.0.1:9918)\n");
  EXPECT_FALSE(LinkExists()) << "ip link show " << device_ << " still succeeds";
  EXPECT_FALSE(Alive(daemon_.pid()));
  auto pointing = systemProxyPointsAt(state_, 9918);
  ASSERT_TRUE(pointing);
  EXPECT_FALSE(*pointing);
  auto mode = desktopGSettings(state_, {"get", "org.gnome.system.proxy", "mode"});
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "none");
}

TEST_F(DisconnectOnHost, SurvivorKeepsTheInterface) {
  core::ScopedOverride<core::Result<bool>(const std::string&, int)> no_proxy(
      systemProxyPointsAt, [](const std::string&, int) -> core::Result<bool> { return false; });
  const pid_t pid = StartScript(kNeverStops);
  ASSERT_GT(pid, 0);
  WriteSnapshot(pid, "1-" + std::to_string(pid));
  auto r = RunDisconnect({"--device", device_});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(LinkExists()) << "the interface was removed while a daemon still runs";
}

}  // namespace
}  // namespace zanthera::cmd
