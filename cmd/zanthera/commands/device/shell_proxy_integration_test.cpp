// `shell-proxy` against a listener on the engine's fixed port, in a network
// namespace of the test's own, and as root under sudo for a user of a user
// database of the test's own.
//
//   [ namespace za<pid>n<k> ]  lo: 127.0.0.1:9918 ← python3 listener (or none: stopped)
//     zanthera shell-proxy ... / bash -i -c ...   (ip netns exec, env -i)
//
//   sudo case: this test process in a private mount namespace
//     /etc/passwd, /etc/group ← bind mounts of scratch files naming zasp
//     (64131, home <tmp>/home/zasp, shell /bin/bash); the decoy <tmp>/sys/profile (root)

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/route_profile.h"
#include "core/process.h"
#include "device/shell/environment.h"
#include "device/shell/profile.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr char kListener[] =
    "import socket\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', 9918))\n"
    "s.listen(64)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    c.close()\n";

struct Outcome {
  int status = 0;
  std::string out;
};

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ShellProxyInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0755), 0);
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    state_ = home_ + "/.zanthera";
  }
  void SaveTakeover(const std::string& state, v1::TakeoverMode mode) {
    v1::RoutingProfile p;
    p.set_mode(v1::ROUTING_MODE_REGION_SMART);
    p.set_takeover(mode);
    ASSERT_TRUE(routeProfileStore(state).Save(p));
  }
  // Runs `argv` in the namespace with exactly `env`; standard output only
  // unless `with_stderr`.
  Outcome In(std::vector<std::string> argv, std::vector<std::string> env, bool with_stderr = true) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns_->Name(), "env", "-i"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = full, .stdout_only = !with_stderr});
    if (r) return {0, *r};
    const auto* f = r.error().Find<core::ProcessFailure>();
    return f ? Outcome{f->exit_code, f->output} : Outcome{-1, r.error().Message()};
  }
  std::vector<std::string> UserEnv() const {
    return {"HOME=" + home_, "SHELL=/bin/bash", "PATH=/usr/bin:/bin", "LANG=C"};
  }
  Outcome Program(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), ZANTHERA_BINARY);
    return In(args, std::move(env));
  }
  void StartEngine() {
    auto p = ns_->Start({"python3", "-c", kListener}, tmp_ / "listener.log");
    ASSERT_TRUE(p) << p.error().Message();
    engine_ = std::move(*p);
    for (int i = 0; i < 200; ++i) {
      if (In({"python3", "-c", "import socket; socket.create_connection(('127.0.0.1', 9918), 1)"}, {}).status == 0) {
        return;
      }
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "the listener did not come up: " << engine_->Output();
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<netns::Namespace> ns_;
  std::unique_ptr<netns::Process> engine_;
  std::string home_, state_;
};

TEST_F(ShellProxyInNamespace, EnvFollowsTheEngine) {
  SaveTakeover(state_, v1::TAKEOVER_MODE_SYSTEM_PROXY);
  auto env = UserEnv();
  const std::vector<std::string> args = {"shell-proxy", "env", "--shell", "bash", "--state", state_};
  const std::string stopped = "# zanthera is not running, so this terminal is not proxied\n";
  EXPECT_EQ(Program(args, env).out, stopped);
  auto managed = env;
  managed.insert(managed.end(), {"HTTPS_PROXY=http://127.0.0.1:9918", "ZANTHERA_SHELL_PROXY_URL=http://127.0.0.1:9918",
                                 "ZANTHERA_SHELL_PROXY_VARS=HTTPS_PROXY"});
  EXPECT_EQ(
      Program(args, managed).out,
      "unset HTTPS_PROXY\nunset ZANTHERA_SHELL_PROXY_URL\nunset ZANTHERA_SHELL_PROXY_VARS\n" + std::string(stopped));

  // No marker file: enabled as soon as the engine listens.
  StartEngine();
  auto exports = clientshell::Exports("127.0.0.1:9918", {9918, 7890}, [](std::string_view) { return std::string(); });
  EXPECT_EQ(Program(args, env).out, clientshell::Render(clientshell::Kind::kBash, exports.assignments, ""));
  auto probe = env;
  probe.push_back("ZANTHERA_SHELL_PROBE=1");
  EXPECT_EQ(Program(args, probe).out.rfind("export ZANTHERA_SHELL_PROBE_OK='1'\nexport HTTP_PROXY=", 0), 0u);
  // The marker says off, or Device traffic is not System Proxy: released.
  WriteAll(state_ + "/shell-proxy.enabled", "off\n");
  EXPECT_EQ(Program(args, managed).out,
            "unset HTTPS_PROXY\nunset ZANTHERA_SHELL_PROXY_URL\nunset ZANTHERA_SHELL_PROXY_VARS\n"
            "# terminal proxy is off; Device traffic must be System Proxy\n");
}

TEST_F(ShellProxyInNamespace, OnReadsANewShellBack) {
  SaveTakeover(state_, v1::TAKEOVER_MODE_SYSTEM_PROXY);
  const std::vector<std::string> on = {"shell-proxy", "on", "--state", state_};
  // Stopped: the block runs and exports nothing yet.
  auto pending = Program(on, UserEnv());
  ASSERT_EQ(pending.status, 0) << pending.out;
  EXPECT_EQ(pending.out.rfind("on (waiting for Zanthera to run)\n  " + home_ +
                                  "/.bashrc  set up (bash)\n"
                                  "  set up; terminals will use 127.0.0.1:9918 once Zanthera is running\n",
                              0),
            0u)
      << pending.out;
  StartEngine();
  auto running = Program({"shell-proxy", "on", "--json", "--state", state_}, UserEnv());
  ASSERT_EQ(running.status, 0) << running.out;
  EXPECT_NE(running.out.find("\"verified\": \"on\""), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("\"detail\": \"terminals opened from now on use 127.0.0.1:9918\""), std::string::npos);
  auto shell = In({"bash", "-i", "-c", "echo $HTTPS_PROXY"}, UserEnv(), false);
  EXPECT_EQ(shell.out, "http://127.0.0.1:9918\n");

  // The network switch: TUN takes the block out, System Proxy puts it back.
  EXPECT_EQ(Program({"network", "tun", "--state", state_}, UserEnv()).status, 0);
  EXPECT_FALSE(fs::exists(home_ + "/.bashrc"));
  EXPECT_EQ(Program({"network", "proxy", "--state", state_}, UserEnv()).status, 0);
  EXPECT_TRUE(clientshell::Installed(home_ + "/.bashrc").value());
}

// Root under sudo for zasp: the login shell is zasp's (root's SHELL says
// fish), start-up files are written as zasp and must be zasp's, and the
// read-back runs as zasp in zasp's home.
TEST_F(ShellProxyInNamespace, UnderSudoForAUser) {
  ASSERT_TRUE(netns::PrivateMounts({}));
  const std::string user_home = tmp_ / "home/zasp";
  fs::create_directories(user_home);
  ASSERT_EQ(::chown(user_home.c_str(), 64131, 64131), 0);
  WriteAll(tmp_ / "passwd",
           "root:x:0:0:root:/root:/bin/bash\n"
           "zasp:x:64131:64131::" +
               user_home + ":/bin/bash\n");
  WriteAll(tmp_ / "group", "root:x:0:\nzasp:x:64131:\nzaspx:x:64132:zasp\n");
  ASSERT_EQ(::mount((tmp_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount((tmp_ / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    ~Unmount() {
      ::umount("/etc/group");
      ::umount("/etc/passwd");
    }
  } unmount;
  const std::vector<std::string> sudo = {"HOME=/root",    "SHELL=/usr/bin/fish", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "LANG=C",        "SUDO_USER=zasp",      "SUDO_UID=64131",
                                         "SUDO_GID=64131"};
  StartEngine();
  const std::string rc = user_home + "/.bashrc", state = user_home + "/.zanthera";
  // A line (before the block, which goes to the end) that leaves a foreign
  // proxy behind in any shell but one of zasp's, with zasp's groups and home.
  WriteAll(rc, "[ \"$(id -u):$(id -G)\" = '64131:64131 64132' ] && [ \"$HOME\" = '" + user_home +
                   "' ] || export HTTPS_PROXY=http://wrong-identity.example:1\n");
  ASSERT_EQ(::chown(rc.c_str(), 64131, 64131), 0);
  auto network = Program({"network", "proxy"}, sudo);
  ASSERT_EQ(network.status, 0) << network.out;
  auto on = Program({"shell-proxy", "on", "--json"}, sudo);
  ASSERT_EQ(on.status, 0) << on.out;
  EXPECT_NE(on.out.find("\"verified\": \"on\""), std::string::npos) << on.out;
  for (const auto& p : {rc, state, state + "/shell-proxy.enabled", state + "/route-profile.json"}) {
    EXPECT_EQ(OwnerOf(p), 64131u) << p;
  }
  EXPECT_FALSE(fs::exists("/root/.zanthera/shell-proxy.enabled") &&
               OwnerOf("/root/.zanthera/shell-proxy.enabled") == 64131u);

  // A write of the start-up file killed half-way left its temporary beside
  // it: the next run removes it once it is stale, and only the start-up
  // file's own (a fresh one may be another run's, in flight).
  const std::string stale = user_home + "/..bashrc.tmp-0123456789abcdef01234567";
  const std::string fresh = user_home + "/..bashrc.tmp-aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string other = user_home + "/.other.tmp-bbbbbbbbbbbbbbbbbbbbbbbb";
  const timespec old_stamp{::time(nullptr) - 600, 0};
  const timespec stamps[2] = {old_stamp, old_stamp};
  for (const auto& p : {stale, fresh, other}) {
    WriteAll(p, "half written\n");
    ASSERT_EQ(::chown(p.c_str(), 64131, 64131), 0);
    if (p != fresh) {
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), stamps, 0), 0);
    }
  }
  for (const char* turn : {"off", "on"}) {
    auto again = Program({"shell-proxy", turn}, sudo);
    ASSERT_EQ(again.status, 0) << again.out;
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));

  // zasp points the start-up file at a file of root's: refused, untouched.
  const std::string decoy = tmp_ / "sys/profile";
  fs::create_directories(tmp_ / "sys");
  WriteAll(decoy, "# root's profile\n");
  ASSERT_EQ(::chmod(decoy.c_str(), 0644), 0);
  fs::remove(rc);
  fs::create_symlink(decoy, rc);
  ASSERT_EQ(::lchown(rc.c_str(), 64131, 64131), 0);
  auto refused = Program({"shell-proxy", "on"}, sudo);
  EXPECT_EQ(refused.status, 5) << refused.out;
  EXPECT_NE(refused.out.find(rc + " leads to " + decoy + ", which is not owned by the invoking user"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(ReadAll(decoy), "# root's profile\n");
  EXPECT_EQ(OwnerOf(decoy), 0u);
}

}  // namespace
}  // namespace zanthera::cmd
