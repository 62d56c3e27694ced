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
//
// And, in a namespace of its own, what a daemon killed in TUN mode leaves
// (the redirect table, our rules and routes) beside another program's
// table, rules and routes:
//
//   capture ns: veth0 192.168.247.1 ── veth1 192.168.247.2 :8080 (socat)

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/disconnect.h"
#include "cmd/zanthera/commands/device/disconnect_fixture_test.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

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

// This directory has no daemon, and the interface is the recorded one of
// this program's daemon of another state directory: nothing to disconnect
// here, that daemon named, and its interface left to it.
TEST_F(DisconnectOnHost, AnotherDirectorysDaemonKeepsItsInterface) {
  core::ScopedOverride<core::Result<bool>(const std::string&, int)> no_proxy(
      systemProxyPointsAt, [](const std::string&, int) -> core::Result<bool> { return false; });
  testsupport::TempDir other;
  testsupport::WriteAll(other / "wg.iface", device_ + "\n");
  std::filesystem::remove(state_ + "/wg.iface");
  core::SpawnSpec launch;
  launch.path = clientdaemon::SelfExecutable().value();
  launch.argv = {launch.path, "connect", "--foreground", "--state", other.Path()};
  auto pid = core::SpawnProcess(launch);
  ASSERT_TRUE(pid) << pid.error().Message();
  started_.push_back(*pid);
  ASSERT_TRUE(testsupport::WaitFor([&] { return clientdaemon::ProcessRuntime{}.IsDaemonProcess(*pid); }));
  testsupport::WriteAll(other / "wg.pid", std::to_string(*pid) + "\n");

  auto r = RunDisconnect({"--device", device_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("nothing to disconnect for {}: no tunnel daemon was running\n"
                               "{} belongs to the tunnel daemon of {} (pid {}); `sudo zanthera disconnect --state {}` "
                               "stops that one\n",
                               state_, device_, other.Path(), *pid, other.Path()));
  EXPECT_TRUE(Alive(*pid));
  EXPECT_TRUE(LinkExists()) << "another directory's interface was removed";
}

// Runs `body` on a thread inside `ns`, so the in-process program acts there.
template <typename F>
void InNamespace(const netns::Namespace& ns, F body) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) << std::strerror(errno);
    ::close(fd);
    body();
  });
  t.join();
}

// What a daemon killed in TUN mode leaves in ns, and another program's
// entries, some at our priorities or in our table but not of our protocol.
void LeaveCaptureResidue(netns::Namespace& ns) {
  const std::string nft_ours =
      "add table inet zanthera_redirect\n"
      "add chain inet zanthera_redirect output { type nat hook output priority -100; }\n"
      "add rule inet zanthera_redirect output ip daddr 127.0.0.0/8 return\n"
      "add rule inet zanthera_redirect output meta l4proto tcp redirect to :7890\n";
  const std::vector<std::vector<std::string>> setup = {
      {"nft", nft_ours},
      {"nft", "add table inet other_fw\nadd chain inet other_fw out { type filter hook output priority 0; }\n"},
      {"ip", "route", "add", "default", "dev", "veth0", "table", "2022", "proto", "211"},
      {"ip", "route", "add", "10.77.0.0/16", "dev", "veth0", "table", "2022", "proto", "static"},
      {"ip", "rule", "add", "priority", "9000", "lookup", "2022", "protocol", "211"},
      {"ip", "rule", "add", "priority", "9003", "to", "10.77.0.0/16", "lookup", "2022", "protocol", "99"},
      {"ip", "rule", "add", "priority", "9500", "to", "10.78.0.0/16", "lookup", "main", "protocol", "211"},
  };
  for (const auto& argv : setup) {
    // An nft entry is a ruleset, fed to `nft -f -`.
    const std::vector<std::string> run =
        argv[0] == "nft" ? std::vector<std::string>{"sh", "-c", "printf '%b' \"$1\" | nft -f -", "sh", argv[1]} : argv;
    auto r = ns.Run(run, 10s);
    ASSERT_TRUE(r) << fmt::format("{}: {}", fmt::join(run, " "), r.error().Message());
  }
}

// Clears CAP_NET_ADMIN from the calling thread's effective set while it
// lives (capabilities are per thread): netlink and nftables changes are
// refused, while reading them is not.
class WithoutNetAdmin {
 public:
  WithoutNetAdmin() {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    ok_ = ok_ && ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~WithoutNetAdmin() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutNetAdmin(const WithoutNetAdmin&) = delete;
  WithoutNetAdmin& operator=(const WithoutNetAdmin&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST_F(DisconnectOnHost, RemovesOnlyOurLeftoverCaptureAndTCPWorksAgain) {
  for (const char* tool : {"nft", "socat"}) {
    if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << tool << " is not installed";
  }
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto peer = netns::Namespace::Create();
  ASSERT_TRUE(peer) << peer.error().Message();
  ASSERT_TRUE(netns::ConnectVeth(**ns, "192.168.247.1/24", **peer, "192.168.247.2/24"));
  auto server = (*peer)->Start({"socat", "TCP-LISTEN:8080,reuseaddr,fork", "SYSTEM:echo served"},
                               (fs::path(state_) / "socat.log").string());
  ASSERT_TRUE(server) << server.error().Message();
  const std::vector<std::string> fetch = {"socat", "-T2", "STDIO", "TCP:192.168.247.2:8080,connect-timeout=2"};
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    auto r = (*ns)->Run(fetch, 5s);
    up = r && r->find("served") != std::string::npos;
    if (!up) ::usleep(100'000);
  }
  ASSERT_TRUE(up) << "the peer's server answers before the leftovers";

  ASSERT_NO_FATAL_FAILURE(LeaveCaptureResidue(**ns));
  auto refused = (*ns)->Run(fetch, 5s);
  ASSERT_FALSE(refused && refused->find("served") != std::string::npos) << "the leftovers capture TCP";

  testutil::InProcessRun status, gone;
  InNamespace(**ns, [&] {
    status = testutil::RunInProcess({"status", "--local", "--state", state_});
    gone = RunDisconnect({"--device", device_});
  });
  EXPECT_NE(status.out.find("Traffic capture left by a stopped tunnel daemon is still in place"), std::string::npos)
      << status.out << status.err;
  EXPECT_NE(status.out.find("nftables table inet zanthera_redirect"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("ip rule 9000 (proto 211)"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("9003"), std::string::npos) << "a foreign rule is no leftover of ours\n" << status.out;

  ASSERT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_EQ(gone.out,
            "nothing to disconnect: no tunnel daemon was running\n"
            "removed leftover traffic capture: nftables table inet zanthera_redirect\n"
            "removed leftover traffic capture: ip rule 9000 (proto 211)\n"
            "removed leftover traffic capture: route 0.0.0.0/0 in table 2022 (proto 211)\n");

  auto fetched = (*ns)->Run(fetch, 5s);
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_NE(fetched->find("served"), std::string::npos) << "TCP works again";

  auto tables = (*ns)->Run({"nft", "list", "tables"});
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->find("zanthera_redirect"), std::string::npos) << *tables;
  EXPECT_NE(tables->find("other_fw"), std::string::npos) << *tables;
  auto rules = (*ns)->Run({"ip", "rule", "show"});
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->find("9000:"), std::string::npos) << *rules;
  EXPECT_NE(rules->find("9003:"), std::string::npos) << *rules;
  EXPECT_NE(rules->find("9500:"), std::string::npos) << *rules;
  auto routes = (*ns)->Run({"ip", "route", "show", "table", "2022"});
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->find("default"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("10.77.0.0/16"), std::string::npos) << *routes;
}

// Leftovers that cannot be removed fail the disconnect: the tunnel is down,
// but outbound TCP stays refused.
TEST_F(DisconnectOnHost, LeftoverCaptureThatCannotBeRemovedFailsTheDisconnect) {
  if (core::LookPath("nft").empty()) ZA_SKIP_MISSING() << "nft is not installed";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto peer = netns::Namespace::Create();
  ASSERT_TRUE(peer) << peer.error().Message();
  ASSERT_TRUE(netns::ConnectVeth(**ns, "192.168.247.1/24", **peer, "192.168.247.2/24"));
  ASSERT_NO_FATAL_FAILURE(LeaveCaptureResidue(**ns));

  testutil::InProcessRun gone;
  InNamespace(**ns, [&] {
    WithoutNetAdmin refused;
    ASSERT_TRUE(refused.ok()) << std::strerror(errno);
    gone = RunDisconnect({"--device", device_});
  });
  EXPECT_EQ(gone.status, domain::kCodePlatform) << gone.out << gone.err;
  EXPECT_EQ(gone.out, "nothing to disconnect: no tunnel daemon was running\n");
  EXPECT_NE(gone.err.find("could not remove leftover traffic capture: "), std::string::npos) << gone.err;
  auto tables = (*ns)->Run({"nft", "list", "tables"});
  ASSERT_TRUE(tables);
  EXPECT_NE(tables->find("zanthera_redirect"), std::string::npos) << "nothing was removed\n" << *tables;
}

}  // namespace
}  // namespace zanthera::cmd
