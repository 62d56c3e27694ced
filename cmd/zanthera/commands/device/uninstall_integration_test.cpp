// `uninstall` as a user runs it: a copy of the program in a directory of the
// test's own (so removing the executable removes only the copy), in a
// network namespace and a private mount namespace of the test's own.
//
//   [ this test process: private mounts ]
//     /etc/systemd/system, /usr/local/bin ← empty tmpfs (no boot unit, no
//       other install unless a case plants one)
//     /etc/passwd, /etc/group ← scratch files naming zaun (64141, home
//       <tmp>/home/zaun, shell /bin/bash) for the sudo case
//   [ namespace za<pid>n<k> ]  lo: 127.0.0.1:9918 ← python3 listener (sudo case)
//     <tmp>/bin/zanthera uninstall ...  (ip netns exec, env -i; setpriv for users; tmux for the prompt)

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/route_profile.h"
#include "core/process.h"
#include "device/shell/profile.h"
#include "device/ssh/store.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/tmux.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr uid_t kUser = 64141;

struct Outcome {
  int status = 0;
  std::string out;
};

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for namespaces";
    ASSERT_TRUE(netns::PrivateMounts({"/etc/systemd/system", "/usr/local/bin"}));
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0755), 0);
    device_ = "zu" + std::to_string(::getpid());
  }

  // A fresh copy of the program in `dir` (created 0755).
  std::string Install(const std::string& dir) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    const std::string exe = dir + "/zanthera";
    fs::copy_file(ZANTHERA_BINARY, exe, fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    return exe;
  }
  // A state directory with a few records, owned by `uid`.
  std::string State(const std::string& dir, uid_t uid = 0) {
    fs::create_directories(dir);
    WriteAll(dir + "/identity.json", "{}\n");
    WriteAll(dir + "/route-profile.json", "{}\n");
    for (const auto& e : fs::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), uid, uid);
    ::chown(dir.c_str(), uid, uid);
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  // `argv` in the namespace with exactly `env`, optionally as `as_uid`.
  Outcome In(std::vector<std::string> argv, std::vector<std::string> env, int as_uid = -1) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns_->Name()};
    if (as_uid >= 0) {
      const std::string id = std::to_string(as_uid);
      full.insert(full.end(), {"setpriv", "--reuid", id, "--regid", id, "--clear-groups"});
    }
    full.insert(full.end(), {"env", "-i"});
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = full});
    if (r) return {0, *r};
    const auto* f = r.error().Find<core::ProcessFailure>();
    return f ? Outcome{f->exit_code, f->output} : Outcome{-1, r.error().Message()};
  }
  std::vector<std::string> Env(const std::string& home) const {
    return {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C"};
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<netns::Namespace> ns_;
  std::string device_;
};

TEST_F(Uninstall, WithoutATerminalOrYesNothingHappens) {
  const std::string exe = Install(tmp_ / "bin");
  const std::string state = State(tmp_ / "state");
  auto r = In({exe, "uninstall", "--purge", "--device", device_, "--state", state}, Env(tmp_ / "home"));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out,
            "zanthera: uninstalling was not confirmed (re-run with --yes to confirm: This stops the tunnel, "
            "releases the system proxy, and leaves the boot registration alone. Your login, keys and network "
            "preferences are deleted with it. " +
                exe + " is removed too.)\n");
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(state + "/identity.json"));
}

TEST_F(Uninstall, YesRemovesTheStandaloneProgramAndKeepsTheState) {
  const std::string exe = Install(tmp_ / "bin");
  const std::string state = State(tmp_ / "state");
  auto r = In({exe, "uninstall", "--yes", "--device", device_, "--state", state}, Env(tmp_ / "home"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kept " + state +
                       " — your login, keys and preferences, ready for a reinstall (`sudo zanthera uninstall "
                       "--purge` removes them)\nremoved " +
                       exe + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(state + "/identity.json"));
}

TEST_F(Uninstall, AManagedInstallKeepsItsProgram) {
  const std::string exe = Install(tmp_ / "app");
  const std::string state = State(tmp_ / "state");
  auto env = Env(tmp_ / "home");
  env.push_back("ZANTHERA_MANAGED_BY=desktop-app");
  auto r = In({exe, "uninstall", "--yes", "--device", device_, "--state", state}, env);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("this zanthera is part of desktop-app, which owns the files on disk\n"
                      "remove the app itself with `sudo apt remove zanthera`, or by deleting the AppImage\n"))
      << r.out;
  EXPECT_TRUE(fs::exists(exe));
}

TEST_F(Uninstall, PurgeIsRefusedBeforeAnythingStopsWhenAnotherInstallShares) {
  WriteAll("/usr/local/bin/zanthera-desktop", "#!/bin/sh\n");
  const std::string exe = Install(tmp_ / "bin");
  const std::string state = State(tmp_ / "state");
  auto r = In({exe, "uninstall", "--purge", "--yes", "--device", device_, "--state", state}, Env(tmp_ / "home"));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, "zanthera: cannot delete " + state +
                       ": it is shared with another Zanthera install (/usr/local/bin/zanthera-desktop) (that install "
                       "would lose its login and device identity too — remove it first, or run `sudo zanthera "
                       "uninstall` without --purge)\n");
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(state + "/identity.json"));
}

// Without a state directory, uninstall (with or without --purge, as the
// user or as root under sudo) creates none, and says it found none instead
// of keeping or removing a login it never had.
TEST_F(Uninstall, WithoutAStateDirectoryCreatesNoneAndSaysSo) {
  struct Case {
    const char* name;
    bool purge;
    bool sudo;
  } cases[] = {
      {"user", false, false},
      {"user, --purge", true, false},
      {"root under sudo", false, true},
      {"root under sudo, --purge", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp_ / ("nostate" + std::to_string(n++));
    const std::string home = base + "/home";
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    ::chown(home.c_str(), kUser, kUser);
    const std::string exe = Install(base + "/bin");
    ::chown((base + "/bin").c_str(), kUser, kUser);
    ::chown(exe.c_str(), kUser, kUser);
    std::vector<std::string> argv = {exe, "uninstall", "--yes", "--device", device_};
    if (c.purge) argv.push_back("--purge");
    auto env = Env(home);
    if (c.sudo) env.insert(env.end(), {"SUDO_UID=" + std::to_string(kUser), "SUDO_GID=" + std::to_string(kUser)});
    auto r = In(argv, env, c.sudo ? -1 : static_cast<int>(kUser));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string state = home + "/.zanthera";
    EXPECT_FALSE(fs::exists(state));
    EXPECT_NE(r.out.find("found no state directory at " + state + ": no login, keys or preferences to " +
                         (c.purge ? "remove" : "keep") + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("kept " + state), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("removed " + state), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("removed " + exe + "\n")) << r.out;
  }
}

// Who needs root: root never; a user for a program in a directory the user
// cannot write, or while a boot registration is installed.
TEST_F(Uninstall, PrivilegeRule) {
  struct Case {
    const char* name;
    bool user_dir;  // the program lies in a directory the user owns
    bool boot_unit;
    int status;
  };
  const Case cases[] = {
      {"user, own directory", true, false, 0},
      {"user, root's directory", false, false, 3},
      {"user, own directory, boot unit installed", true, true, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp_ / ("case" + std::to_string(n++));
    const std::string home = base + "/home";
    fs::create_directories(home);
    ::chown(home.c_str(), kUser, kUser);
    const std::string exe = Install(base + "/bin");
    if (c.user_dir) {
      ::chown((base + "/bin").c_str(), kUser, kUser);
      ::chown(exe.c_str(), kUser, kUser);
    }
    if (c.boot_unit) {
      WriteAll("/etc/systemd/system/zanthera-tunnel.service",
               "[Service]\nExecStart=/opt/other/zanthera connect --foreground\n");
    } else {
      fs::remove("/etc/systemd/system/zanthera-tunnel.service");
    }
    const std::string state = State(home + "/.zanthera", kUser);
    auto r = In({exe, "uninstall", "--yes", "--device", device_}, Env(home), kUser);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 3) {
      EXPECT_EQ(r.out, "zanthera: uninstalling needs root (re-run as `sudo zanthera uninstall`)\n");
      EXPECT_TRUE(fs::exists(exe));
    } else {
      EXPECT_TRUE(r.out.ends_with("removed " + exe + "\n")) << r.out;
      EXPECT_FALSE(fs::exists(exe));
    }
  }
  fs::remove("/etc/systemd/system/zanthera-tunnel.service");
}

// The prompt on a real terminal: the promise, the question, one answer.
TEST_F(Uninstall, PromptAnswers) {
  if (!testsupport::TmuxServer::Available()) ZA_SKIP_MISSING() << "tmux is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // typed literally, then Enter; empty: end of input
    bool accepted;
    bool program_gone_first;  // the program is deleted while the prompt waits
  };
  const Case cases[] = {
      {"capitals", {"YES"}, true, false},           {"blanks around y", {"  y  "}, true, true},
      {"yes please", {"yes please"}, false, false}, {"empty line", {""}, false, false},
      {"end of input", {}, false, false},
  };
  testsupport::TmuxServer tmux(tmp_ / "tmux.sock");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp_ / ("p" + std::to_string(n));
    const std::string session = "u" + std::to_string(n++);
    const std::string exe = Install(base + "/bin");
    const std::string state = State(base + "/state");
    const std::string rc = base + "/rc";
    const std::string script = "ip netns exec " + ns_->Name() + " env -i HOME=" + base + " PATH=/usr/bin:/bin " + exe +
                               " uninstall --device " + device_ + " --state " + state + "; echo $? > " + rc +
                               "; sleep 60";
    ASSERT_TRUE(tmux.Start(session, script, 200, 30));
    ASSERT_TRUE(tmux.PaneShows(session, "Uninstall Zanthera from this machine? [y/N]")) << tmux.Pane(session);
    EXPECT_NE(tmux.Pane(session).find("This stops the tunnel, releases the system proxy, and leaves the boot "
                                      "registration alone. " +
                                      exe + " is removed too."),
              std::string::npos)
        << tmux.Pane(session);
    if (c.program_gone_first) fs::remove(exe);
    if (c.keys.empty()) {
      ASSERT_TRUE(tmux.Keys(session, {"C-d"}));
    } else {
      ASSERT_TRUE(tmux.Type(session, c.keys[0]));
      ASSERT_TRUE(tmux.Keys(session, {"Enter"}));
    }
    ASSERT_TRUE(testsupport::TmuxServer::Until([&] { return fs::exists(rc) && fs::file_size(rc) > 0; }, 30s))
        << tmux.Pane(session);
    const std::string pane = tmux.Pane(session);
    if (c.accepted) {
      EXPECT_EQ(ReadAll(rc), "0\n") << pane;
      EXPECT_FALSE(fs::exists(exe));
      EXPECT_NE(pane.find("kept " + state), std::string::npos) << pane;
      // A program already gone says nothing about removing it.
      EXPECT_EQ(pane.find("removed " + exe) == std::string::npos, c.program_gone_first) << pane;
    } else {
      EXPECT_EQ(ReadAll(rc), "2\n") << pane;
      EXPECT_NE(pane.find("zanthera: nothing was removed"), std::string::npos) << pane;
      EXPECT_TRUE(fs::exists(exe));
    }
    EXPECT_TRUE(fs::exists(state + "/identity.json"));
  }
}

// Root under sudo for zaun after `shell-proxy on` and `ssh setup`: the
// purge takes the managed block and the Include out of zaun's files (new
// shells and ssh read them back clean), removes the state directory without
// following the link zaun left in it, and removes the program.
TEST_F(Uninstall, PurgeUnderSudoUndoesTheUsersFiles) {
  const std::string home = tmp_ / "home/zaun", state = home + "/.zanthera";
  fs::create_directories(home + "/.ssh");
  ::chown(home.c_str(), kUser, kUser);
  ::chown((home + "/.ssh").c_str(), kUser, kUser);
  WriteAll(tmp_ / "passwd", "root:x:0:0:root:/root:/bin/bash\nzaun:x:64141:64141::" + home + ":/bin/bash\n");
  WriteAll(tmp_ / "group", "root:x:0:\nzaun:x:64141:\n");
  ASSERT_EQ(::mount((tmp_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount((tmp_ / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    ~Unmount() {
      ::umount("/etc/group");
      ::umount("/etc/passwd");
    }
  } unmount;
  const std::vector<std::string> sudo = {"HOME=/root",    "SHELL=/bin/bash", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "LANG=C",        "SUDO_USER=zaun",  "SUDO_UID=64141",
                                         "SUDO_GID=64141"};
  auto engine = ns_->Start({"/usr/bin/python3", "-c",
                            "import socket\ns = socket.socket()\n"
                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('127.0.0.1', 9918))\ns.listen(64)\n"
                            "while True:\n    c, _ = s.accept()\n    c.close()\n"},
                           tmp_ / "listener.log");
  ASSERT_TRUE(engine) << engine.error().Message();
  ASSERT_TRUE(testsupport::TmuxServer::Until([&] {
    return In({"/usr/bin/python3", "-c", "import socket; socket.create_connection(('127.0.0.1', 9918), 1)"}, {})
               .status == 0;
  }));

  ASSERT_EQ(In({ZANTHERA_BINARY, "network", "proxy"}, sudo).status, 0);
  auto on = In({ZANTHERA_BINARY, "shell-proxy", "on"}, sudo);
  ASSERT_EQ(on.status, 0) << on.out;
  // What `ssh setup` leaves: the managed configuration and the Include.
  const std::string user_config = home + "/.ssh/config";
  WriteAll(user_config, "Host other\n  User bob\n");
  WriteAll(state + "/ssh_config", "Host zanthera\n  HostName 10.64.0.9\n");
  ASSERT_TRUE(clientssh::EnsureInclude(user_config, state + "/ssh_config", clientstatefile::AtomicWrite));
  for (const auto& p : {user_config, state + "/ssh_config"}) ::chown(p.c_str(), kUser, kUser);
  // A link zaun leaves in the state directory, to a tree of root's.
  fs::create_directories(tmp_ / "decoy/keep");
  WriteAll(tmp_ / "decoy/keep/root-only", "root\n");
  fs::create_directory_symlink(tmp_ / "decoy", state + "/rules");
  ::lchown((state + "/rules").c_str(), kUser, kUser);

  auto proxies = [&] {
    // A shell without a terminal complains about job control on stderr.
    return In({"sh", "-c", "bash -ic 'env | grep -i _proxy' 2>/dev/null"},
              {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C"}, kUser);
  };
  auto ssh_host = [&] {
    auto r = In({"ssh", "-G", "-F", user_config, "zanthera"}, {"HOME=" + home, "PATH=/usr/bin:/bin"}, kUser);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("hostname ")) return line.substr(9);
    }
    return std::string();
  };
  ASSERT_NE(proxies().out.find("HTTPS_PROXY=http://127.0.0.1:9918"), std::string::npos) << proxies().out;
  ASSERT_EQ(ssh_host(), "10.64.0.9");

  const std::string exe = Install(tmp_ / "bin");
  auto r = In({exe, "uninstall", "--purge", "--yes", "--device", device_}, sudo);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(
      r.out.find("removed the Zanthera Include from " + user_config + "\nremoved the Zanthera block from " + home +
                 "/.bashrc\nremoved " + state + " (login, keys and network preferences)\nremoved " + exe + "\n"),
      std::string::npos)
      << r.out;

  EXPECT_EQ(proxies().out, "");
  EXPECT_EQ(ssh_host(), "zanthera");
  EXPECT_EQ(ReadAll(user_config), "Host other\n  User bob\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
  EXPECT_EQ(ReadAll(tmp_ / "decoy/keep/root-only"), "root\n");
  EXPECT_FALSE(fs::exists(exe));
}

}  // namespace
}  // namespace zanthera::cmd
