// Management SSH against a real Dropbear. This test process moves into a
// network and mount namespace of its own:
//
//   /etc  ← overlay on the real /etc (init scripts, hotplug, /etc/dropbear
//           with a host key, /etc/openwrt_release); /root, /run ← tmpfs
//   lo up; za0 (veth, peer za0p) 10.77.0.2/24; lan0 (veth) 192.168.77.1/24
//   procd stand-in: the rendered init script sourced by busybox ash with
//     procd_* functions that start the captured command line; ubus answers
//     from the pid it recorded
//   ssh -i <tmp>/id root@10.77.0.2 -p <port>   ← the authorized key

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/openwrt_management_linux.h"
#include "core/os_error.h"
#include "core/process.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::WriteAll;

// The exit status with stdout and stderr together; -1 means the run gave no exit code.
struct Outcome {
  int status = 0;
  std::string out;
};

// Runs a command for at most 30 s. A non-zero exit comes back as an error with a ProcessFailure
// and is turned into a plain status here, so the tests can compare codes.
Outcome Sh(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
  auto r = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv), .env = std::move(env)});
  cancel();
  if (r) return {0, *r};
  const auto* f = r.error().Find<core::ProcessFailure>();
  return f ? Outcome{f->exit_code, f->output} : Outcome{-1, r.error().Message()};
}

// Signal 0 delivers nothing and only asks whether the process exists. The pid > 0 guard is needed
// because kill with pid 0 addresses the caller's own process group and would make "no service"
// look alive.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Stands in for procd and ubus around a real Dropbear. The code under test calls the two
// overridden seams: init_ leads to Action, which changes enabled_ and pid_, and ubus_ leads to
// Listing, which reports the process behind pid_. The tests then look at that state, the files
// under /etc and real ssh logins.
class ManagementDropbear : public ::testing::Test {
 protected:
  // The order is fixed: namespaces first, then private mounts, and only then the changes to /etc,
  // /root, /run and the network, so that none of them reaches the host.
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for namespaces";
    ASSERT_TRUE(fs::exists("/usr/sbin/dropbear")) << "dropbear-bin is installed by scripts/packages.d";
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << core::ErrnoText(errno);
    // A new mount namespace can still share mount events with its parent; making the whole tree
    // private keeps the mounts below out of the host's view.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string ov = tmp_ / "ov";
    fs::create_directories(ov);
    // overlayfs wants its upper and work directories on one filesystem, which this tmpfs provides.
    ASSERT_EQ(::mount("tmpfs", ov.c_str(), "tmpfs", 0, "mode=0755"), 0);
    fs::create_directories(ov + "/upper");
    fs::create_directories(ov + "/work");
    const std::string opts = "lowerdir=/etc,upperdir=" + ov + "/upper,workdir=" + ov + "/work";
    // From here on writes to /etc land in the upper directory, while the real files stay readable
    // underneath and unchanged.
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << core::ErrnoText(errno);
    ASSERT_EQ(::mount("tmpfs", "/root", "tmpfs", 0, "mode=0700"), 0);
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    // A new network namespace has nothing but a loopback that is down. lo must be up because
    // connections to the machine's own addresses run over it, and both ends of a veth pair must be
    // up before the link has a carrier.
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "za0", "type", "veth", "peer", "name", "za0p"},
             {"ip", "link", "set", "za0p", "up"},
             {"ip", "addr", "add", "10.77.0.2/24", "dev", "za0"},
             {"ip", "link", "set", "za0", "up"},
             {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"},
             {"ip", "link", "set", "lan0p", "up"},
             {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
             {"ip", "link", "set", "lan0", "up"},
         }) {
      auto r = Sh(cmd);
      ASSERT_EQ(r.status, 0) << fmt::format("{}", fmt::join(cmd, " ")) << ": " << r.out;
    }
    // The mode is set explicitly because the umask affects what create_directories gives, and the
    // key validation refuses a directory that group or others can write to.
    fs::create_directories("/etc/dropbear");
    ::chmod("/etc/dropbear", 0755);
    auto hk = Sh({"dropbearkey", "-t", "ed25519", "-f", "/etc/dropbear/dropbear_ed25519_host_key"});
    ASSERT_EQ(hk.status, 0) << hk.out;
    // The empty passphrase lets ssh use the key in batch mode, where it cannot prompt.
    auto ck = Sh({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "worker-mgmt", "-f", tmp_ / "id"});
    ASSERT_EQ(ck.status, 0) << ck.out;
    // Kept with its trailing newline: the tests build authorized_keys files by joining this text
    // with other lines.
    pub_ = ReadAll(tmp_ / "id.pub");
    fs::create_directories("/root/.ssh");
    ::chmod("/root/.ssh", 0700);
  }
  void TearDown() override {
    // The service was started in the background by a shell that has since exited, so nothing else
    // would end it after a test that leaves it running.
    if (Alive(pid_)) ::kill(pid_, SIGKILL);
  }

  // The procd stand-in's actions on the installed init script.
  core::Result<std::string> Action(const std::string& action) {
    calls_.push_back(action);
    // The answer lies in the exit status, as with a real init script: an empty success for
    // enabled, a failure with exit code 1 for not enabled.
    if (action == "enabled") {
      if (enabled_) return std::string();
      return core::Fail(core::Err::WithPayload("exit status 1", core::ProcessFailure{.exit_code = 1}));
    }
    if (action == "enable") enabled_ = true;
    if (action == "disable") enabled_ = false;
    if (action == "stop" && Alive(pid_)) {
      ::kill(pid_, SIGTERM);
      // Waits up to 100 times 20 ms, 2 s in all, so that a start that follows does not find the
      // old process still holding its port.
      for (int i = 0; i < 100 && Alive(pid_); ++i) std::this_thread::sleep_for(20ms);
      pid_ = 0;
    }
    // A start while the service is alive does nothing, so there is at most one process to keep
    // track of.
    if (action == "start" && !Alive(pid_)) {
      const std::string pidfile = tmp_ / "started.pid";
      // A leftover file would pass for a new start. Without it, a start_service that launches no
      // command leaves no pid file and pid_ stays as it was.
      fs::remove(pidfile);
      // Of the procd parameters only `command` has an effect: it runs its arguments in the
      // background and records the pid. The loop rotates the list, dropping ZA_DROP on the way:
      // with -s to drop, "a -s b" becomes "-s b a", then "b a", then "a b", so the order of the
      // rest survives. The redirections keep the service from holding the shell's output open.
      const std::string stubs =
          "procd_open_instance() { :; }\n"
          "procd_close_instance() { :; }\n"
          "procd_set_param() {\n"
          "  [ \"$1\" = command ] || return 0\n"
          "  shift\n"
          "  if [ -n \"$ZA_DROP\" ]; then\n"
          "    for a; do shift; [ \"$a\" = \"$ZA_DROP\" ] || set -- \"$@\" \"$a\"; done\n"
          "  fi\n"
          "  \"$@\" </dev/null >/dev/null 2>&1 &\n"
          "  echo $! > " +
          pidfile +
          "\n"
          "}\n"
          ". /etc/init.d/dropbear-zanthera\n"
          "start_service\n";
      std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
      // Passed only when a test asks for it; without the variable the stub leaves the command line
      // as the init script wrote it.
      if (!drop_.empty()) env.push_back("ZA_DROP=" + drop_);
      auto r = Sh({"busybox", "ash", "-c", stubs}, env);
      if (r.status != 0) {
        return core::Fail(
            core::Err::WithPayload("exit status", core::ProcessFailure{.exit_code = r.status, .output = r.out}));
      }
      if (fs::exists(pidfile)) pid_ = std::stoi(ReadAll(pidfile));
    }
    return std::string();
  }
  // Looks at the process anew on each call, so a Dropbear that exited by itself drops out of the
  // listing. The doubled braces are how fmt writes literal ones.
  std::string Listing() const {
    if (!Alive(pid_)) return R"({"dropbear-zanthera":{"instances":{}}})";
    return fmt::format(R"({{"dropbear-zanthera":{{"instances":{{"instance1":{{"running":true,"pid":{}}}}}}}}})", pid_);
  }
  // ssh to the overlay address with the authorized key; extra options first.
  Outcome Ssh(int port, std::vector<std::string> extra, const std::string& command = "echo via-overlay") {
    // Cuts the client off from the machine's own setup: no config file, no stored host keys, and
    // no prompts that could hang the test.
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     tmp_ / "id",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "ConnectTimeout=5",
                                     "-p",
                                     std::to_string(port)};
    // ssh keeps the first value it gets for an option, so extra can add settings but cannot
    // override those above.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"root@10.77.0.2", command});
    return Sh(argv);
  }

  testsupport::TempDir tmp_;
  std::string pub_;
  std::vector<std::string> calls_;
  bool enabled_ = false;
  pid_t pid_ = 0;
  std::string drop_;  // an argument the stand-in leaves out of the command line
  // Declared after the state that the callbacks use through this, so the overrides are destroyed
  // first and cannot reach members that are already gone.
  core::ScopedOverride<core::Result<std::string>(const std::string&, const std::string&)> init_{
      runNamedInit, [this](const std::string& path, const std::string& action) {
        EXPECT_EQ(path, "/etc/init.d/dropbear-zanthera");
        return Action(action);
      }};
  core::ScopedOverride<core::Result<std::string>(const std::string&)> ubus_{
      namedProcdServiceState, [this](const std::string&) { return core::Result<std::string>(Listing()); }};
};

// Follows the service through its whole life: validated keys, install, logins, removal.
TEST_F(ManagementDropbear, KeyOnlyServiceOnTheOverlayAddress) {
  // Options in front of a key may hold commas and spaces inside quotes, so this line is a test for
  // both the validation and Dropbear's own parser.
  WriteAll("/root/.ssh/authorized_keys", "# management keys\n\nno-pty,command=\"echo via-overlay,forced\" " + pub_);
  ::chmod("/root/.ssh/authorized_keys", 0600);
  ASSERT_TRUE(validateOpenWrtAuthorizedKeys());
  auto installed = installOpenWrtManagementSSH(2222);
  ASSERT_TRUE(installed) << installed.error().Message();
  // The installed files must equal the rendered text byte for byte, with the port that was asked
  // for.
  EXPECT_EQ(ReadAll("/etc/init.d/dropbear-zanthera"), openWrtManagementInit(2222));
  EXPECT_EQ(ReadAll("/etc/hotplug.d/iface/95-dropbear-zanthera"), openWrtManagementHotplug());
  EXPECT_TRUE(enabled_);
  ASSERT_TRUE(Alive(pid_));

  auto login = Ssh(2222, {});
  EXPECT_EQ(login.status, 0) << login.out;
  // The forced command of the key's options, quoted comma and all.
  EXPECT_NE(login.out.find("via-overlay,forced\n"), std::string::npos) << login.out;
  // Passwords are not offered at all; the LAN address has no listener.
  auto password = Ssh(2222, {"-v", "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"});
  // Failing alone would not prove much, so the verbose output is searched as well: the server must
  // name publickey as the sole method it accepts.
  EXPECT_NE(password.status, 0);
  EXPECT_NE(password.out.find("Authentications that can continue: publickey\r\n"), std::string::npos) << password.out;
  EXPECT_NE(Sh({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=3", "-p", "2222",
                "root@192.168.77.1", "true"})
                .status,
            0);

  // Removal has to undo what the install did: the process, the enabled state and both files. The
  // administrator's key file is not part of that and must remain.
  ASSERT_TRUE(removeOpenWrtManagementSSH());
  EXPECT_FALSE(Alive(pid_));
  EXPECT_FALSE(enabled_);
  EXPECT_FALSE(fs::exists("/etc/init.d/dropbear-zanthera"));
  EXPECT_FALSE(fs::exists("/etc/hotplug.d/iface/95-dropbear-zanthera"));
  EXPECT_TRUE(fs::exists("/root/.ssh/authorized_keys"));
}

// The same command line without -s: no key-only listener within 5 s, so
// the previous service (port 2200) comes back whole.
TEST_F(ManagementDropbear, AReplacementThatIsNotKeyOnlyRollsBack) {
  WriteAll("/root/.ssh/authorized_keys", pub_);
  ::chmod("/root/.ssh/authorized_keys", 0600);
  ASSERT_TRUE(installOpenWrtManagementSSH(2200));
  // Taken before the second install, so the restored script can be compared with what was really
  // there.
  const std::string old_init = ReadAll("/etc/init.d/dropbear-zanthera");
  const pid_t old_pid = pid_;
  // Takes effect at the next start, so the service on 2200 was started with its full command line
  // and the replacement is the one that falls short.
  drop_ = "-s";
  auto r = installOpenWrtManagementSSH(2222);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "management SSH did not establish one key-only Dropbear listener on za0:2222; previous service restored");
  drop_.clear();
  EXPECT_EQ(ReadAll("/etc/init.d/dropbear-zanthera"), old_init);
  EXPECT_EQ(ReadAll("/etc/hotplug.d/iface/95-dropbear-zanthera"), openWrtManagementHotplug());
  EXPECT_TRUE(enabled_);
  ASSERT_TRUE(Alive(pid_));
  // A new pid shows that the old service was stopped and started again, not simply left running.
  EXPECT_NE(pid_, old_pid);
  // The rollback's start does not wait for the listener; the login does.
  for (int i = 0; i < 100 && !dialTCPProbe("10.77.0.2:2200", 500ms); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Ssh(2200, {}).status, 0);
  EXPECT_NE(Ssh(2222, {}).status, 0);
}

// With za0 bare there is no address to listen on. The install still succeeds and leaves the
// service enabled, with no process running.
TEST_F(ManagementDropbear, WithoutAnOverlayAddressEnableSucceedsWithoutAListener) {
  ASSERT_EQ(Sh({"ip", "addr", "flush", "dev", "za0"}).status, 0);
  auto r = installOpenWrtManagementSSH(2222);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(enabled_);
  EXPECT_FALSE(Alive(pid_));
}

// Each case sets up the two possible key files and compares the validation's exact message. The
// first file decides alone once it exists: a link or a file of comments fails even though the
// second file is valid.
TEST_F(ManagementDropbear, AuthorizedKeyFiles) {
  const std::string first = "/etc/dropbear/authorized_keys", second = "/root/.ssh/authorized_keys";
  struct Case {
    const char* name;
    std::string first, second;  // "" for absent; "->" prefix: a link to that text's file
    mode_t first_dir_mode;
    std::string error;  // "" when valid
  };
  // A comment line before the key, so the valid cases also show that comments are skipped.
  const std::string valid = "# comment\n" + pub_;
  const Case cases[] = {
      {"only the second, one key and comments", "", valid, 0755, ""},
      {"a first file that is a link decides", "->", valid, 0755,
       first + " must be a root-owned regular file, not a symlink, and not writable by group or others"},
      {"a group-writable directory", valid, "", 0775,
       "/etc/dropbear must be a root-owned real directory not writable by group or others"},
      {"comments only", "# one\n\n  # two\n", valid, 0755, first + " contains no authorized key"},
      {"one garbage line among good ones", pub_ + "ssh-ed25519 not-base64!\n" + pub_, "", 0755,
       first + " contains an invalid authorized key"},
      {"a quoted option holding a comma", "from=\"a,b\",no-pty " + pub_, "", 0755, ""},
      {"neither exists", "", "", 0755,
       "no root authorized_keys file exists for key-only management SSH (install the Worker-authorized management "
       "key before enabling this service)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files and the directory mode are set afresh, so a case does not depend on the one
    // before it.
    fs::remove(first);
    fs::remove(second);
    ::chmod("/etc/dropbear", c.first_dir_mode);
    if (c.first == "->") {
      // The link's target holds a valid key, so the refusal can come only from the link itself.
      WriteAll(tmp_ / "linked", valid);
      fs::create_symlink(tmp_ / "linked", first);
    } else if (!c.first.empty()) {
      // Mode 0600 on the file rules out its permissions as the cause of a failure in the cases
      // about content or directory.
      WriteAll(first, c.first);
      ::chmod(first.c_str(), 0600);
    }
    if (!c.second.empty()) {
      WriteAll(second, c.second);
      ::chmod(second.c_str(), 0600);
    }
    auto r = validateOpenWrtAuthorizedKeys();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodePermission);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  ::chmod("/etc/dropbear", 0755);
}

// The command as a router's user runs it (no procd, no ubus here: the
// bare router's answers).
TEST_F(ManagementDropbear, Command) {
  // This file is what makes the program take the machine for OpenWrt; it is removed near the end
  // to test the other answer.
  WriteAll("/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n");
  const std::vector<std::string> base = {"HOME=/root", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  // Starts the program from an empty environment, so an SSH_CONNECTION of the session running the
  // test cannot sway the session check. For an unprivileged run setpriv goes in front of env and
  // drops to id 65534 before the program starts.
  auto run = [&](std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool as_user = false) {
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    if (as_user) argv.insert(argv.begin(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"});
    argv.push_back(ZANTHERA_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return Sh(argv);
  };
  auto status = run({"openwrt", "management-ssh", "status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(status.out, "Zanthera management SSH: enabled=false running=false instances=0 pid=0 port=0\n");

  // Run without root on purpose: status 2 and not 3 shows that the port is checked before the
  // privileges.
  auto zero = run({"openwrt", "management-ssh", "enable", "--port", "0"}, {}, true);
  EXPECT_EQ(zero.status, 2) << zero.out;
  EXPECT_EQ(zero.out, "zanthera: management SSH port must be between 1 and 65535\n");
  // Without --port the default 22 passes the port check, so the same user now gets as far as the
  // root check.
  auto user = run({"openwrt", "management-ssh", "enable"}, {}, true);
  EXPECT_EQ(user.status, 3) << user.out;
  EXPECT_NE(user.out.find("installing Zanthera management SSH needs root"), std::string::npos) << user.out;

  auto same = run({"openwrt", "management-ssh", "enable"}, {"SSH_CONNECTION=10.77.0.1 40022 10.77.0.2 22"});
  EXPECT_EQ(same.status, 2) << same.out;
  EXPECT_NE(same.out.find("refusing to replace management SSH from the same za0 session"), std::string::npos);
  // Over the LAN it goes on, to the missing keys.
  auto lan = run({"openwrt", "management-ssh", "enable"}, {"SSH_CONNECTION=192.168.77.20 40022 192.168.77.1 22"});
  // Getting the missing-key error shows that the session and root checks passed, since they come
  // before the keys.
  EXPECT_EQ(lan.status, 3) << lan.out;
  EXPECT_NE(lan.out.find("no root authorized_keys file exists"), std::string::npos) << lan.out;

  auto args = run({"openwrt", "management-ssh"});
  EXPECT_EQ(args.status, 2) << args.out;
  EXPECT_NE(args.out.find("accepts 1 arg(s), received 0"), std::string::npos) << args.out;
  // Actions are compared exactly, so a capital letter makes an unknown action and does not enable
  // anything.
  auto other = run({"openwrt", "management-ssh", "Enable"});
  EXPECT_EQ(other.status, 2) << other.out;
  EXPECT_EQ(other.out, "zanthera: management-ssh action must be status, enable or disable\n");

  // bootstrap-update: its three required flags, then root only.
  const std::vector<std::string> bootstrap = {"openwrt", "bootstrap-update", "--program",    "/usr/bin/zanthera",
                                              "--state", "/root/.zanthera",  "--backup-dir", "/root/rollback"};
  auto flags = run({"openwrt", "bootstrap-update", "--program", "/usr/bin/zanthera"});
  // The flags are checked before the command body runs; the message names the two that are missing
  // and not the one given.
  EXPECT_EQ(flags.status, 2) << flags.out;
  EXPECT_NE(flags.out.find(R"(required flag(s) "backup-dir", "state" not set)"), std::string::npos) << flags.out;
  auto unprivileged = run(bootstrap, {}, true);
  EXPECT_EQ(unprivileged.status, 3) << unprivileged.out;
  EXPECT_NE(unprivileged.out.find("bootstrapping the OpenWrt service needs root"), std::string::npos)
      << unprivileged.out;

  fs::remove("/etc/openwrt_release");
  // An unknown action gives 6 here and not 2, because the platform check comes before the action
  // is read.
  auto off = run({"openwrt", "management-ssh", "nonsense"});
  EXPECT_EQ(off.status, 6) << off.out;
  EXPECT_EQ(off.out, "zanthera: management-ssh is available only on OpenWrt\n");
  auto elsewhere = run(bootstrap);
  EXPECT_EQ(elsewhere.status, 6) << elsewhere.out;
  EXPECT_EQ(elsewhere.out, "zanthera: OpenWrt bootstrap update is available only on OpenWrt\n");
}

}  // namespace
}  // namespace zanthera::cmd
