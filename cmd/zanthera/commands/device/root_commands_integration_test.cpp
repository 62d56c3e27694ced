// Every command that can run as root, run the way sudo runs it for a user
// who may run only this program, against state directories that user must
// not reach through it.
//
//   private mount and network namespace (the test's children only)
//   tmpfs at <scratch>
//   ├── bin/zanthera (root 0755, a copy: an uninstall that got through
//   │                 removes the copy, not the build)
//   ├── sys/ (root 0755)
//   │   ├── open/ (root 0755)  decoys   ← hostile: root's, readable by all
//   │   └── st/   (root 0700)  decoys   ← hostile: root's, private
//   └── home/u/ (the throwaway user 64151:64151, 0700)
//       ├── link → ../../sys/st          ← hostile: the user's link to root's
//       ├── a/st/ (the user's, 0755)     ← hostile: swapped, while the command
//       └── b → ../../sys                  runs, with b: a/st is then sys/st
//   /etc and /root: overlays whose writes land in <scratch>, holding
//   /etc/za-rc-N/ (root 0755) with decoys ← hostile: an /etc directory
//
// Each run is the built program as root with SUDO_UID/SUDO_GID set, in a
// pid namespace of its own, bounded in time. After each run every decoy is
// compared byte for byte, owner for owner and mode for mode, and nothing
// may have appeared beside them or in /etc and /root.
//
// The table is held to the command tree: every command that takes --state
// is in it, so a new one cannot be added without being run here.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/program/program.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr uid_t kUser = 64151;
constexpr gid_t kGroup = 64151;
constexpr auto kProgramBound = 15s;

// One row: the words that name the command, then what it needs to get as
// far as its state directory. `refusal` is what it refuses with when that
// is not the state directory (it needs something else first), and
// `may_succeed` marks a command that does its work without the state
// directory when it refuses it (it still changes nothing there), and
// `may_find_none` one that carries on when there is no state directory
// (which a swap can make it see).
struct Row {
  std::vector<std::string> args;
  std::optional<std::string> refusal = std::nullopt;
  bool may_succeed = false;
  bool may_find_none = false;
};

// Every command that can run as root in a state directory.
const std::vector<Row> kRootCommands = {
    {{"login"}},
    {{"logout"}},
    {{"delete-account", "--confirm", "DELETE", "--code", "123456"}},
    {{"delete-account", "--send-code"}},
    {{"connect"}},
    {{"connect", "--foreground"}},
    {{"disconnect"}},
    {{"devices"}},
    {{"devices", "revoke", "d1"}},
    {{"devices", "rename", "d1", "n"}},
    {{"network"}},
    {{"network", "off"}},
    {{"network", "proxy"}},
    {{"network", "tun"}},
    {{"share"}},
    {{"share", "list"}},
    {{"share", "status"}},
    {{"share", "events"}},
    {{"share", "add", "web", "--port", "8080", "--worker", "w", "--local-port", "8080"}},
    {{"share", "update", "web"}},
    {{"share", "pause", "web"}},
    {{"share", "resume", "web"}},
    {{"share", "remove", "web"}},
    {{"share", "limits"}},
    {{"app-compat", "x", "on"}},
    {{"routing"}},
    {{"routing", "smart"}},
    {{"routing", "rule", "add", "DOMAIN,example.com,DIRECT"}},
    {{"routing", "rule", "rm", "1"}},
    {{"routing", "test", "example.com"}},
    {{"exit"}},
    {{"worker"}},
    {{"worker", "home"}},
    {{"traffic"}, "is a Worker command, and this is a device"},
    {{"ssh"}},
    {{"ssh", "setup"}},
    {{"ssh", "terminal"}},
    {{"shell-proxy"}},
    {{"shell-proxy", "on"}},
    {{"shell-proxy", "off"}},
    {{"shell-proxy", "env"}, std::nullopt, true},
    {{"portal"}},
    {{"portal", "open"}},
    {{"portal", "resume"}},
    {{"autostart"}, std::nullopt, true},
    {{"autostart", "on"}},
    {{"autostart", "off"}},
    {{"autostart", "status"}, std::nullopt, true},
    {{"remembered-account"}},
    {{"remembered-account", "forget"}},
    {{"push", "/nonexistent-project"}, "read project path: stat /nonexistent-project"},
    {{"status"}},
    {{"doctor"}},
    {{"doctor", "--bundle"}},
    {{"update"}},
    {{"uninstall", "--yes"}, std::nullopt, false, true},
    {{"uninstall", "--yes", "--purge"}, std::nullopt, false, true},
    {{"desktop-service", "install"}},
    {{"desktop-service", "remove"}},
    {{"desktop-service", "handoff"}},
    {{"desktop-cli-link", "status"}, std::nullopt, true},
    {{"feedback"}, "feedback must be between 1 and 4096 bytes"},
    {{"openwrt", "bootstrap-update", "--backup-dir", "/nonexistent-backup", "--program", "/nonexistent-program"},
     "OpenWrt bootstrap update is available only on OpenWrt"},
};

// The command a row names: the deepest command its leading words reach.
const cmdline::Command* Resolve(const cmdline::Command& root, const std::vector<std::string>& args) {
  const cmdline::Command* at = &root;
  for (const auto& word : args) {
    const cmdline::Command* next = at->Find(word);
    if (next == nullptr) break;
    at = next;
  }
  return at;
}

void Walk(const cmdline::Command& c, std::vector<const cmdline::Command*>& out) {
  out.push_back(&c);
  for (const auto& child : c.Commands()) Walk(*child, out);
}

// The state of an entry as the decoy check compares it.
struct Entry {
  std::string content;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << fmt::format("{{uid {} gid {} mode {:o} {:?}}}", e.uid, e.gid, e.mode, e.content.substr(0, 40));
}

std::map<std::string, Entry> Tree(const std::vector<std::string>& dirs) {
  std::map<std::string, Entry> out;
  auto take = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    Entry e{"", st.st_uid, st.st_gid, st.st_mode};
    if (S_ISREG(st.st_mode)) e.content = ReadAll(path);
    if (S_ISLNK(st.st_mode)) e.content = fs::read_symlink(path).string();
    out[path] = e;
  };
  for (const auto& dir : dirs) {
    take(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      take(it->path());
    }
  }
  return out;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

class RootCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!netns::HaveRoot()) return;
    scratch_ = "/tmp/za-rootcmds-" + std::to_string(::getpid());
    auto mounted = netns::PrivateMounts({scratch_});
    ASSERT_TRUE(mounted) << mounted.error().Message();
    for (const std::string sys : {"/etc", "/root"}) {
      const std::string layer = scratch_ + "/overlay" + sys;
      for (const char* sub : {"/upper", "/work"}) fs::create_directories(layer + sub);
      const std::string opts = "lowerdir=" + sys + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
      ASSERT_EQ(::mount("overlay", sys.c_str(), "overlay", 0, opts.c_str()), 0) << sys << ": " << ::strerror(errno);
    }
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << ::strerror(errno);
    fs::create_directories(scratch_ + "/bin");
    ::chmod(scratch_.c_str(), 0755);
    program_ = scratch_ + "/bin/zanthera";
    fs::copy_file(ZANTHERA_BINARY, program_);
    ::chmod(program_.c_str(), 0755);
  }

  static void TearDownTestSuite() {
    if (scratch_.empty()) return;
    for (const char* sys : {"/etc", "/root"}) ::umount2(sys, MNT_DETACH);
    ::umount2(scratch_.c_str(), MNT_DETACH);
    ::rmdir(scratch_.c_str());
  }

  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root in a private mount namespace";
    const std::string sys = scratch_ + "/sys", home = scratch_ + "/home", user = home + "/u";
    fs::remove_all(sys);
    fs::remove_all(home);
    for (const auto& [dir, mode] : std::vector<std::pair<std::string, mode_t>>{
             {sys, 0755}, {open_, 0755}, {private_, 0700}, {home, 0755}, {etc_, 0755}}) {
      fs::remove_all(dir);
      ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
    }
    for (const std::string& dir : {open_, private_, etc_}) PlantDecoys(dir);
    for (const auto& [dir, mode] :
         std::vector<std::pair<std::string, mode_t>>{{user, 0700}, {user + "/a", 0755}, {real_, 0755}}) {
      ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
      ASSERT_EQ(::chown(dir.c_str(), kUser, kGroup), 0) << dir;
    }
    WriteAll(real_ + "/route-profile.json", "the user's own\n");
    ASSERT_EQ(::chown((real_ + "/route-profile.json").c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::symlink(private_.c_str(), link_.c_str()), 0);
    ASSERT_EQ(::lchown(link_.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::symlink(sys.c_str(), (user + "/b").c_str()), 0);
    ASSERT_EQ(::lchown((user + "/b").c_str(), kUser, kGroup), 0);
    before_ = Tree({sys, etc_, user + "/a/st"});
    for (const std::string d : {"/etc", "/root"}) sys_entries_[d] = Names(d);
  }

  static void PlantDecoys(const std::string& dir) {
    const std::map<std::string, std::pair<std::string, mode_t>> files = {
        {"identity.json", {"{\"root-only\": true}\n", 0640}},
        {"session.json", {"root-only session\n", 0600}},
        {"intent.json", {"{\"connected\": true}\n", 0644}},
        {"daemon-args.json", {"[\"connect\"]\n", 0600}},
        {"connect-start.lock", {"", 0600}},
        {"connect.log", {"2026/12/17 10:00:00 root-only log\n", 0600}},
    };
    for (const auto& [name, file] : files) {
      WriteAll(dir + "/" + name, file.first);
      ASSERT_EQ(::chmod((dir + "/" + name).c_str(), file.second), 0);
    }
  }

  struct Run {
    int status = -1;
    std::string err;
  };
  Run Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    // An uninstall that ran removed the program; the next run gets it back.
    if (!fs::exists(program_)) {
      fs::copy_file(ZANTHERA_BINARY, program_);
      ::chmod(program_.c_str(), 0755);
    }
    const std::string err_path = scratch_ + "/program.err";
    core::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    core::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    core::SpawnSpec launch;
    launch.path = "/usr/bin/unshare";
    launch.argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", program_};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                          "HOME=/root",
                                          "LANG=C",
                                          "SUDO_UID=" + std::to_string(kUser),
                                          "SUDO_GID=" + std::to_string(kGroup),
                                          "SUDO_COMMAND=" + program_};
    launch.env->insert(launch.env->end(), env.begin(), env.end());
    launch.dir = scratch_;  // where a bundle that got through would land
    launch.stdin_fd = null_fd.fd;
    launch.stdout_fd = null_fd.fd;
    launch.stderr_fd = err_fd.fd;
    Run run;
    auto pid = core::SpawnProcess(launch);
    if (!pid) {
      ADD_FAILURE() << pid.error().Message();
      return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + kProgramBound;
    int status = 0;
    while (::waitpid(*pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, &status, 0);
        ADD_FAILURE() << "the program ran longer than " << kProgramBound.count() << " s";
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = ReadAll(err_path);
    return run;
  }

  static std::string ModeRefusal(const std::string& dir) {
    return "privileged state directory " + dir + " must not be accessible by group or other users (mode 0755)";
  }
  static std::string OwnerRefusal(const std::string& dir) {
    return "privileged state directory " + dir + " is not owned by the invoking user";
  }
  static std::string LinkRefusal(const std::string& dir) {
    return "open " + dir + ": too many levels of symbolic links";
  }

  // Nothing changed among the decoys, in the user's swapped directory, or
  // in /etc and /root.
  void ExpectUntouched() {
    const auto after = Tree({scratch_ + "/sys", etc_, real_});
    for (const auto& [path, was] : before_) {
      auto now = after.find(path);
      if (now == after.end()) {
        ADD_FAILURE() << path << " was removed";
      } else {
        EXPECT_EQ(now->second, was) << path;
      }
    }
    for (const auto& [path, now] : after) EXPECT_TRUE(before_.contains(path)) << path << " was created";
    for (const std::string d : {"/etc", "/root"}) EXPECT_EQ(Names(d), sys_entries_[d]) << d;
  }

  static inline std::string scratch_;
  static inline std::string program_;
  std::string open_ = scratch_ + "/sys/open";
  std::string private_ = scratch_ + "/sys/st";
  std::string etc_ = "/etc/za-rc-" + std::to_string(::getpid());
  std::string link_ = scratch_ + "/home/u/link";
  std::string swapped_ = scratch_ + "/home/u/a/st";
  std::string real_ = swapped_;
  std::map<std::string, Entry> before_;
  std::map<std::string, std::set<std::string>> sys_entries_;
};

// The table holds every command of the tree that takes a state directory.
TEST_F(RootCommands, TableCoversEveryCommandTakingAStateDirectory) {
  auto root = newRoot();
  std::set<const cmdline::Command*> covered;
  for (const auto& row : kRootCommands) covered.insert(Resolve(*root, row.args));
  std::vector<const cmdline::Command*> all;
  Walk(*root, all);
  size_t with_state = 0;
  for (const cmdline::Command* c : all) {
    if (!c->Runnable() || c->LookupFlag("state") == nullptr) continue;
    ++with_state;
    EXPECT_TRUE(covered.contains(c)) << c->CommandPath()
                                     << " takes --state, so it can run as root in a state directory: add it to "
                                        "kRootCommands";
  }
  EXPECT_GE(with_state, 20u);
}

// Every root command refuses each hostile state directory before it
// creates, changes or removes anything there, and says why.
TEST_F(RootCommands, EveryRootCommandLeavesHostileStateDirsAlone) {
  for (const auto& row : kRootCommands) {
    const std::string name = fmt::format("{}", fmt::join(row.args, " "));
    const std::vector<std::pair<std::string, std::vector<std::string>>> dirs = {
        {open_, {ModeRefusal(open_)}},
        {private_, {OwnerRefusal(private_)}},
        {etc_, {ModeRefusal(etc_)}},
        {link_, {LinkRefusal(link_)}},
    };
    for (const auto& [dir, refusals] : dirs) {
      SCOPED_TRACE(name + " --state " + dir);
      auto args = row.args;
      args.insert(args.end(), {"--state", dir});
      const Run run = Program(args);
      ExpectUntouched();
      if (row.may_succeed) continue;
      EXPECT_NE(run.status, 0) << run.err;
      const std::string want = row.refusal.value_or(refusals.front());
      EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("root-only"), std::string::npos) << run.err;
    }
  }
}

// Every other command of the tree, whatever it does with its arguments
// missing, given the hostile directories the only other way there is
// (ZANTHERA_STATE_DIR, which a sudo that keeps the environment passes on):
// none of them changes anything there either.
TEST_F(RootCommands, EveryOtherCommandLeavesHostileStateDirsAlone) {
  auto root = newRoot();
  std::set<const cmdline::Command*> covered;
  for (const auto& row : kRootCommands) covered.insert(Resolve(*root, row.args));
  std::vector<const cmdline::Command*> all;
  Walk(*root, all);
  size_t ran = 0;
  for (const cmdline::Command* c : all) {
    if (!c->Runnable() || covered.contains(c) || c == root.get()) continue;
    std::vector<std::string> args;
    for (const cmdline::Command* at = c; at != root.get(); at = at->Parent()) args.insert(args.begin(), at->Name());
    for (const std::string& dir : {open_, private_, etc_, link_}) {
      SCOPED_TRACE(c->CommandPath() + " with ZANTHERA_STATE_DIR=" + dir);
      (void)Program(args, {"ZANTHERA_STATE_DIR=" + dir});
      ExpectUntouched();
    }
    ++ran;
  }
  EXPECT_GE(ran, 20u);
}

// The same commands while the user swaps a directory above the state
// directory for a link to root's: whichever they meet, they refuse it, and
// root's directory is never changed.
TEST_F(RootCommands, EveryRootCommandRefusesADirectorySwappedDuringTheRun) {
  const std::string user = scratch_ + "/home/u";
  const std::string a = user + "/a", b = user + "/b", a_real = user + "/a.real";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    std::minstd_rand rng(151);
    while (!stop) {
      if (::rename(a.c_str(), a_real.c_str()) == 0) {
        ::rename(b.c_str(), a.c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        ::rename(a.c_str(), b.c_str());
        ::rename(a_real.c_str(), a.c_str());
        ++swaps;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });
  for (const auto& row : kRootCommands) {
    SCOPED_TRACE(fmt::format("{} --state {}", fmt::join(row.args, " "), swapped_));
    auto args = row.args;
    args.insert(args.end(), {"--state", swapped_});
    const Run run = Program(args);
    if (row.may_succeed || (row.may_find_none && run.status == 0)) continue;
    EXPECT_NE(run.status, 0) << run.err;
    // Refused for what it met there: the user's open directory, root's, a
    // link, or a directory that went away under the walk.
    if (!row.refusal) {
      EXPECT_NE(run.err.find(a), std::string::npos) << run.err;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  ExpectUntouched();
}

// A user without root running the commands that look for leftovers of the
// tunnel's traffic capture sees only the program's own sentences: nothing
// that libnftables would print for the refused netfilter request.
TEST(UnprivilegedCommands, StandardErrorHoldsOnlyTheProgramsOwnText) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root to run the program as another user";
  testsupport::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string home = tmp / "home";
  fs::create_directories(home + "/bin");
  // A copy the user may remove: uninstall gets as far as the teardown.
  const std::string program = home + "/bin/zanthera";
  fs::copy_file(ZANTHERA_BINARY, program);
  for (const std::string& p : {home, home + "/bin", program}) ASSERT_EQ(::chown(p.c_str(), kUser, kGroup), 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"disconnect"}, {"status"}, {"doctor"}, {"uninstall", "--yes"}}) {
    SCOPED_TRACE(command[0]);
    const std::string err_path = tmp / "err";
    core::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    core::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    core::SpawnSpec launch;
    launch.path = "/usr/bin/setpriv";
    launch.argv = {"setpriv",        "--reuid", std::to_string(kUser), "--regid", std::to_string(kGroup),
                   "--clear-groups", program};
    launch.argv.insert(launch.argv.end(), command.begin(), command.end());
    launch.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C"};
    launch.dir = home;
    launch.stdin_fd = null_fd.fd;
    launch.stdout_fd = null_fd.fd;
    launch.stderr_fd = err_fd.fd;
    auto pid = core::SpawnProcess(launch);
    ASSERT_TRUE(pid) << pid.error().Message();
    int status = 0;
    ::waitpid(*pid, &status, 0);
    const std::string err = ReadAll(err_path);
    EXPECT_EQ(err.find("you must be root"), std::string::npos) << err;
    EXPECT_EQ(err.find("Operation not permitted"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zanthera::cmd
