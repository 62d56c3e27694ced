// Root in a user's state directory, attacked by that user.
//
//   private mount, network and pid namespace (the test's children only)
//   tmpfs at <scratch>
//   ├── home/ (root 0755)
//   │   └── u/ (the throwaway user 64123:64123, 0700)
//   │       └── .zanthera/ (the user's, 0700)  ← root works here under SUDO_UID=64123
//   └── decoy/ (root 0700): secret, big (9 MiB sparse), dir/   ← must never change
//   /etc and /root: overlays whose writes land in <scratch>, holding
//   /etc/za-atk-N/ (root 0755) and /root/.zanthera/ (root 0700) with root's
//   own state files                                           ← must never change
//
// The program rows run the built program as root with SUDO_UID/SUDO_GID set,
// as sudo starts it, each run bounded in time.
//
// The test runs as root with SUDO_UID/SUDO_GID naming a user that exists
// only as numbers. Each case plants what such a user can (links, hard links,
// FIFOs, huge sparse files, swapped directories), then runs the program's
// own calls in a child process with a time bound, so a call that would block
// for ever fails the case instead of hanging the test. After every case the
// decoys are compared byte for byte and owner for owner.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/disconnect.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/coord/lock.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/log_caps.h"
#include "device/daemon/resident.h"
#include "device/daemon/start_attempt.h"
#include "device/state/intent.h"
#include "device/state/proxy_flow.h"
#include "device/state/snapshot_store.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "platform/netlink/netlink.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clientstatefile::StateDir;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::WriteAll;

constexpr uid_t kUser = 64123;
constexpr gid_t kGroup = 64123;
constexpr auto kBound = 1s;

// The state of a file as the decoy check compares it.
struct Snapshot {
  std::string content;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  off_t size;
  bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << fmt::format("{{uid {} gid {} mode {:o} size {} head {:?}}}", s.uid, s.gid, s.mode, s.size,
                     s.content.substr(0, 40));
}

Snapshot Take(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  Snapshot s{"", st.st_uid, st.st_gid, st.st_mode, st.st_size};
  // The big decoy is sparse; its head stands for its content.
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    s.content.resize(4096);
    in.read(s.content.data(), static_cast<std::streamsize>(s.content.size()));
    s.content.resize(static_cast<size_t>(in.gcount()));
  }
  return s;
}

// Runs `fn` in a child process; true when the child ended within `limit`
// and `fn` returned true. A child still running at the limit is killed.
::testing::AssertionResult ReturnsWithin(const std::function<bool()>& fn, std::chrono::milliseconds limit = kBound) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) ::_exit(fn() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return ::testing::AssertionFailure() << "still running after " << limit.count() << " ms";
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "wrong result";
  return ::testing::AssertionSuccess();
}

class StateDirAttack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!netns::HaveRoot()) return;
    scratch_ = "/tmp/za-attack-" + std::to_string(::getpid());
    auto mounted = netns::PrivateMounts({scratch_});
    ASSERT_TRUE(mounted) << mounted.error().Message();
    // /etc and /root take writes into the scratch tree, so that a decoy
    // there, and whatever a faulty run does to it, stays in this namespace.
    for (const std::string sys : {"/etc", "/root"}) {
      const std::string layer = scratch_ + "/overlay" + sys;
      for (const char* sub : {"/upper", "/work"}) fs::create_directories(layer + sub);
      const std::string opts = "lowerdir=" + sys + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
      ASSERT_EQ(::mount("overlay", sys.c_str(), "overlay", 0, opts.c_str()), 0) << sys << ": " << ::strerror(errno);
    }
    // The program's netlink calls see a network namespace of this test's
    // own. (Its processes get a pid namespace per run: see Program.)
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << ::strerror(errno);
  }

  static void TearDownTestSuite() {
    if (scratch_.empty()) return;
    for (const char* sys : {"/etc", "/root"}) ::umount2(sys, MNT_DETACH);
    ::umount2(scratch_.c_str(), MNT_DETACH);
    ::rmdir(scratch_.c_str());
  }

  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root in a private mount namespace";
    // A fresh tree for every case.
    root_ = scratch_ + "/" + std::to_string(++round_);
    home_ = root_ + "/home";
    user_ = home_ + "/u";
    state_ = user_ + "/.zanthera";
    decoy_ = root_ + "/decoy";
    for (const auto& [dir, mode] : std::map<std::string, mode_t>{{root_, 0755}, {home_, 0755}, {decoy_, 0700}}) {
      ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
    }
    for (const std::string& dir : {user_, state_}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chown(dir.c_str(), kUser, kGroup), 0);
    }
    WriteAll(decoy_ + "/secret", "root's secret\n");
    ::chmod((decoy_ + "/secret").c_str(), 0600);
    int big = ::open((decoy_ + "/big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(big, 0);
    ASSERT_EQ(::write(big, "2026/12/14 10:52:18 root-only log\n", 34), 34);
    ASSERT_EQ(::ftruncate(big, 9 << 20), 0);
    ::close(big);
    ASSERT_EQ(::mkdir((decoy_ + "/dir").c_str(), 0700), 0);
    for (const char* name : {"secret", "big", "dir"}) decoys_[name] = Take(decoy_ + "/" + name);
    // Root's own state in system directories: a user's sudo right to run
    // this program must not let it read, replace, hand over or delete any of it.
    etc_decoy_ = "/etc/za-atk-" + std::to_string(round_);
    for (const auto& [dir, mode] : std::map<std::string, mode_t>{{etc_decoy_, 0755}, {kRootState, 0700}}) {
      fs::remove_all(dir);
      ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
      for (const char* name : {"session.json", "remembered-account.json", "identity.json", "intent.json",
                               "route-profile.json", "daemon-status.json", "session.lock", "connect-start.lock"}) {
        WriteAll(dir + "/" + name, kRootSecret);
        ::chmod((dir + "/" + name).c_str(), 0600);
      }
    }
    for (const std::string sys : {"/etc", "/root"}) sys_entries_[sys] = Entries(sys);
    system_before_ = TakeTree({etc_decoy_, kRootState});
  }

  void TearDown() override {
    if (!netns::HaveRoot()) return;
    for (const auto& [name, before] : decoys_) EXPECT_EQ(Take(decoy_ + "/" + name), before) << "decoy " << name;
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(decoy_)) ++entries;
    EXPECT_EQ(entries, decoys_.size()) << "something was created among the decoys";
    EXPECT_EQ(TakeTree({etc_decoy_, kRootState}), system_before_) << "root's state in /etc or /root changed";
    for (const std::string sys : {"/etc", "/root"}) EXPECT_EQ(Entries(sys), sys_entries_[sys]) << sys;
    securefile::ReleaseAnchors();
  }

  static std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }
  // Every entry below the given directories (one level of subdirectories
  // is enough for what the program could make there), as the decoy check
  // compares it.
  static std::map<std::string, Snapshot> TakeTree(const std::vector<std::string>& dirs) {
    std::map<std::string, Snapshot> out;
    for (const auto& dir : dirs) {
      out[dir] = Take(dir);
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        out[it->path()] = Take(it->path());
      }
    }
    return out;
  }

  // A run of the program as root under sudo for the throwaway user, in a
  // pid namespace (with its own /proc) whose end takes every process the
  // run started with it.
  struct Run {
    int status = -1;  // 128 + signal when one ended it
    std::string err;
  };
  // `kill_after`: SIGKILL at that point of the run instead of waiting for
  // its end (the namespace's first process, the program, dies with the
  // wrapper). Every run ends within kProgramBound.
  Run Program(const std::vector<std::string>& args,
              std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    const std::string err_path = root_ + "/program.err";
    core::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    core::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    core::SpawnSpec spec;
    spec.path = "/usr/bin/unshare";
    spec.argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", ZANTHERA_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "HOME=/root",
                                        "LANG=C",
                                        "SUDO_UID=" + std::to_string(kUser),
                                        "SUDO_GID=" + std::to_string(kGroup),
                                        "SUDO_COMMAND=" + std::string(ZANTHERA_BINARY)};
    spec.stdin_fd = null_fd.fd;
    spec.stdout_fd = null_fd.fd;
    spec.stderr_fd = err_fd.fd;
    Run run;
    auto pid = core::SpawnProcess(spec);
    if (!pid) {
      ADD_FAILURE() << pid.error().Message();
      return run;
    }
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(*pid, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + kProgramBound;
    int status = 0;
    while (::waitpid(*pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-*pid, SIGKILL);
        ::waitpid(*pid, &status, 0);
        ADD_FAILURE() << "the program ran longer than " << kProgramBound.count() << " ms: " << args[0];
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = ReadAll(err_path);
    return run;
  }
  std::vector<std::string> Temporaries(const std::string& dir) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      if (securefile::IsTemporaryName(e.path().filename().string())) out.push_back(e.path());
    }
    return out;
  }

  // What the user plants, owned by the user.
  void Plant(const std::string& path, const std::string& content) {
    WriteAll(path, content);
    ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
  }
  void PlantFIFO(const std::string& name) { ASSERT_EQ(::mkfifo((state_ + "/" + name).c_str(), 0600), 0) << name; }
  void PlantHardLink(const std::string& target, const std::string& name) {
    ASSERT_EQ(::link(target.c_str(), (state_ + "/" + name).c_str()), 0) << name;
  }
  StateDir Dir() { return StateDir::Open(state_).value(); }
  static uid_t Owner(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  static constexpr char kRootState[] = "/root/.zanthera";
  static constexpr char kRootSecret[] = "A-root-only-secret\n";
  static constexpr auto kProgramBound = 10s;

  ScopedEnv env_{
      {"SUDO_UID", std::to_string(kUser)}, {"SUDO_GID", std::to_string(kGroup)}, {"PKEXEC_UID", std::nullopt}};
  static inline std::string scratch_;
  static inline int round_ = 0;
  std::string root_, home_, user_, state_, decoy_, etc_decoy_;
  std::map<std::string, Snapshot> decoys_;
  std::map<std::string, std::set<std::string>> sys_entries_;
  std::map<std::string, Snapshot> system_before_;
};

// The commands a user may run with sudo that work in a state directory.
const std::vector<std::vector<std::string>> kStateCommands = {
    {"connect"}, {"disconnect"}, {"network", "off"}, {"network", "proxy"}, {"logout"}, {"status"},
};
// Those that write there, the daemon's own start (as the boot supervisor
// runs it; without a session it records its start attempt and ends) among them.
const std::vector<std::vector<std::string>> kWritingCommands = {
    {"disconnect"},
    {"network", "off"},
    {"network", "proxy"},
    {"connect", "--foreground"},
};

clientdaemon::ResidentRuntime Runtime(clientdaemon::SupervisedPIDFunc supervised = nullptr) {
  return clientdaemon::NewResidentRuntime(clientdaemon::ProcessRuntime{}, std::move(supervised), "systemd",
                                          kPermissionNote, [](std::string_view) { return core::Ok(); })
      .WithBootLog(bootLogPath);
}

// 1. The directory that is checked is the one that is written: the path is
// cleaned once, and a link anywhere in it is refused rather than followed.
TEST_F(StateDirAttack, CheckedDirectoryIsTheWrittenOne) {
  const std::string good = user_ + "/good", open = user_ + "/ww";
  for (const std::string& d : {good, open}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), kUser, kGroup), 0);
  }
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(good.c_str(), (open + "/x").c_str()), 0);
  const std::string flag = open + "/x/..";  // lexically "ww", through the link "u"
  auto checked = clientstatefile::ValidatePrivilegedDir(flag);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(),
            "privileged state directory " + flag + " must not be accessible by group or other users (mode 0777)");
  auto dir = StateDir::Open(flag);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Path(), open);
  EXPECT_FALSE(dir->Validate());
  // A link as any element is refused outright.
  auto through = StateDir::Open(open + "/x");
  ASSERT_FALSE(through);
  EXPECT_TRUE(core::IsErrno(through.error(), ELOOP));
  EXPECT_FALSE(clientstatefile::ValidatePrivilegedDir(open + "/x"));
}

// 1b. Swapping the state directory, or a directory above it, for a link
// after the check changes nothing: writes, hand-backs and the spawn's
// records land in the opened directory, never in the decoy.
TEST_F(StateDirAttack, SwapAfterTheCheckChangesNothing) {
  auto dir = StateDir::Open(state_);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->Validate());
  fs::rename(user_, home_ + "/u.moved");
  ASSERT_EQ(::symlink((decoy_ + "/dir").c_str(), user_.c_str()), 0);

  ASSERT_TRUE(clientdaemon::SaveArgs(*dir, clientdaemon::BuildDaemonArgs(dir->Path(), {"connect"})));
  ASSERT_TRUE(dir->AtomicWrite("session.json", "{}", 0600));
  ASSERT_TRUE(dir->OpenFile(clientdaemon::kLogFile, O_WRONLY | O_CREAT | O_APPEND, 0600));
  ASSERT_TRUE(startAttemptStore(*dir).Begin(core::WallNow(), clientdaemon::kPhasePreparing));
  dir->ChownSelfToInvoker();
  dir->ChownToInvoker("session.json");
  // Path-based hand-backs after the swap refuse the link in the path.
  clientstatefile::ChownToInvoker({state_, state_ + "/session.json", user_});
  EXPECT_FALSE(clientstatefile::AtomicWrite(state_ + "/identity.json", "{}", 0600));

  const std::string moved = home_ + "/u.moved/.zanthera";
  for (const char* name : {"daemon-args.json", "session.json", "connect.log", "start-attempt.json"}) {
    EXPECT_EQ(Owner(moved + "/" + name), kUser) << name;
  }
  EXPECT_TRUE(fs::is_empty(decoy_ + "/dir"));
}

// 2. FIFOs planted at every file the program reads answer at once with an
// error naming the file, and the callers carry on.
TEST_F(StateDirAttack, PlantedFIFOsNeverBlock) {
  struct Case {
    std::string file;
    std::function<bool(const StateDir&)> call;
  } cases[] = {
      {"intent.json",
       [&](const StateDir& d) {
         clientstate::IntentStore store(d.Path(), clientstatefile::Prepare(d.Join("intent.json")));
         return store.Write(core::WallNow(), clientstate::Intent{.connected = true}).has_value();
       }},
      {"start-attempt.json",
       [](const StateDir& d) {
         auto store = startAttemptStore(d);
         return !store.Read() && store.Advance(core::WallNow(), clientdaemon::kPhasePreparing).has_value();
       }},
      {"wg.pid",
       [](const StateDir& d) {
         auto rt = Runtime();
         return clientdaemon::RecordedPID(d) == 0 && !rt.Presence(core::Background(), d).present &&
                rt.Sweep(core::Background(), d, {}).has_value() && !rt.Starting(core::Background(), d, 1);
       }},
      {"wg.iface", [](const StateDir& d) { return clientdaemon::RecordedInterface(d, "za0") == "za0"; }},
      {"daemon-stop.request",
       [](const StateDir& d) {
         auto pending = clientdaemon::StopRequestPending(d, 812);
         if (pending || pending.error().Message() != "open " + d.Join("daemon-stop.request") + ": not a regular file") {
           return false;
         }
         auto watch = clientdaemon::WatchStopRequests(core::Background(), d, 812, 10ms);
         std::this_thread::sleep_for(50ms);  // a few ticks of the real watcher
         watch->Close();
         return !watch->Requested() && !clientdaemon::ConsumeStopRequest(d, 812);
       }},
      {"internet-exit-refresh.request",
       [](const StateDir& d) { return !clientdaemon::ConsumeExitRefreshRequest(d, 812); }},
      {"daemon-args.json", [](const StateDir& d) { return !clientdaemon::LoadArgs(d).has_value(); }},
      {"daemon-status.json", [](const StateDir& d) { return !liveSnapshot(d); }},
      {"connect.log",
       [](const StateDir& d) {
         clientdaemon::CapDaemonLogs(d, {"connect.log"}, core::WallNow());
         return clientdaemon::LogTailSince(d, "connect.log", 0).empty();
       }},
      {"session.lock",
       [](const StateDir& d) {
         auto lock = clientcoord::WithSession(core::Background(), d, [] { return core::Ok(); });
         return !lock.has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PlantFIFO(c.file);
    EXPECT_TRUE(ReturnsWithin([&] { return c.call(Dir()); }));
    fs::remove(state_ + "/" + c.file);
  }
}

// 2b. A 4 GiB sparse wg.pid is refused from its size; nothing tries to hold
// it in memory.
TEST_F(StateDirAttack, HugeSparseRecordIsRefused) {
  const std::string pid = state_ + "/wg.pid";
  Plant(pid, "");
  ASSERT_EQ(::truncate(pid.c_str(), off_t{4} << 30), 0);
  EXPECT_TRUE(ReturnsWithin([&] {
    auto d = Dir();
    auto read = d.ReadFile("wg.pid");
    return !read && core::IsErrno(read.error(), EFBIG) && clientdaemon::RecordedPID(d) == 0 &&
           !Runtime().Presence(core::Background(), d).present;
  }));
}

// 3 and 4. Logs that are hard links to files elsewhere are never emptied,
// copied into the user's .old file or quoted in a hint.
TEST_F(StateDirAttack, HardLinkedLogsLeakAndLoseNothing) {
  PlantHardLink(decoy_ + "/big", "connect.log");
  PlantHardLink(decoy_ + "/secret", "connect.log.old");
  PlantHardLink(decoy_ + "/secret", "boot.log");
  auto d = Dir();
  // Retention with a clock far ahead would drop every line it could read.
  clientdaemon::RetainDaemonLogs(d, {"connect.log", "boot.log"}, core::WallNow() + 24h * 30);
  clientdaemon::CapDaemonLogs(d, {"connect.log", "boot.log"}, core::WallNow() + 24h * 30);
  EXPECT_EQ(clientdaemon::LogTailSince(d, "boot.log", 0), "");
  EXPECT_FALSE(fs::exists(state_ + "/boot.log.old"));
  auto waited = Runtime().WaitSupervised(core::Background(), d, 50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(domain::Find(waited.error())->Hint, "its log says:\n(the supervised daemon wrote nothing)");
}

// 5. A state directory that the first lock creates under sudo belongs to
// the user, ancestors included, and passes the directory check.
TEST_F(StateDirAttack, DirectoriesCreatedUnderSudoAreTheUsers) {
  const std::string fresh = user_ + "/new/.zanthera";
  auto release = clientcoord::AcquireTunnelAction(core::Background(), fresh);
  ASSERT_TRUE(release) << release.error().Message();
  for (const std::string& p : {user_ + "/new", fresh, fresh + "/connect-start.lock"}) {
    EXPECT_EQ(Owner(p), kUser) << p;
  }
  EXPECT_TRUE(clientstatefile::ValidatePrivilegedDir(fresh));
  // And a link planted where a directory is to be created is not followed.
  ASSERT_EQ(::symlink((decoy_ + "/dir").c_str(), (user_ + "/linked").c_str()), 0);
  EXPECT_FALSE(clientcoord::AcquireTunnelAction(core::Background(), user_ + "/linked/.zanthera"));
}

// 6. The daemon's arguments do not depend on global flags of the command
// that starts it, and they pass the recorded-argument check.
TEST_F(StateDirAttack, DaemonArgumentsAreCanonical) {
  auto with_json = clientdaemon::BuildDaemonArgs(state_, {"--json", "connect", "--state", state_});
  auto plain = clientdaemon::BuildDaemonArgs(state_, {"connect", "--state", state_});
  EXPECT_EQ(with_json, plain);
  EXPECT_TRUE(clientdaemon::ValidateArgs(state_, with_json));
  ASSERT_TRUE(clientdaemon::SaveArgs(Dir(), with_json));
  EXPECT_EQ(clientdaemon::LoadArgs(Dir()).value(), plain);
  EXPECT_EQ(Owner(state_ + "/daemon-args.json"), kUser);
}

// 7. Temporaries of interrupted atomic writes are cleared at the daemon's
// start; fresh ones, other names and other kinds stay.
TEST_F(StateDirAttack, StaleTemporariesAreCleared) {
  const std::string stale = ".intent.json.tmp-0123456789abcdef01234567";
  const std::string fresh = ".session.json.tmp-aaaaaaaaaaaaaaaaaaaaaaaa";
  Plant(state_ + "/" + stale, "half written");
  Plant(state_ + "/" + fresh, "in flight");
  Plant(state_ + "/notes.tmp", "mine");
  const std::string linked = ".x.tmp-bbbbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_EQ(::symlink((decoy_ + "/secret").c_str(), (state_ + "/" + linked).c_str()), 0);
  auto d = Dir();
  clientdaemon::StartupHousekeeping(d, {"connect.log", "boot.log"}, core::WallNow() + 2min);
  EXPECT_FALSE(fs::exists(state_ + "/" + stale));
  EXPECT_FALSE(fs::exists(state_ + "/" + fresh));  // two minutes on, it is stale too
  EXPECT_TRUE(fs::exists(state_ + "/notes.tmp"));
  EXPECT_TRUE(fs::is_symlink(state_ + "/" + linked));
  Plant(state_ + "/" + fresh, "in flight");
  clientdaemon::StartupHousekeeping(d, {}, core::WallNow());
  EXPECT_TRUE(fs::exists(state_ + "/" + fresh));
}

// 8. A supervised wait whose query hangs ends at the wait's own limit. It
// runs on a thread of this process, not in a child: a forked child has no
// timer thread to end the query's deadline.
TEST_F(StateDirAttack, HungQueryCannotStretchAWait) {
  auto rt = Runtime([](const core::Context& ctx) {
    ctx.WaitUntil(std::chrono::steady_clock::now() + 1h);
    return pid_t{0};
  });
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  std::thread([rt, done, dir = Dir()] {
    done->set_value(!rt.WaitSupervised(core::Background(), dir, 300ms).has_value());
  }).detach();  // a wait that hung would be abandoned here, not joined
  ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready) << "the wait outlived its limit";
  EXPECT_TRUE(answer.get());
}

// 9. Root creates a missing state directory only as the invoking user
// would: nothing appears in /etc or /root, whichever command is asked, and
// in the user's own tree the new directories are the user's.
TEST_F(StateDirAttack, RootCreatesOnlyWhatTheUserCould) {
  for (const auto& command : kStateCommands) {
    for (const std::string& target :
         {etc_decoy_ + "/x.service.d", std::string(kRootState) + "/sub/dir", std::string("/etc/za-atk-new.d")}) {
      SCOPED_TRACE(command[0] + " --state " + target);
      auto args = command;
      args.insert(args.end(), {"--state", target});
      auto run = Program(args);
      EXPECT_NE(run.status, 0) << run.err;
      EXPECT_FALSE(fs::exists(target));
    }
  }
  const std::string fresh = user_ + "/new/.zanthera";
  auto run = Program({"disconnect", "--state", fresh});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const std::string& dir : {user_ + "/new", fresh}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_uid, kUser) << dir;
    EXPECT_EQ(st.st_gid, kGroup) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// 10. Every command refuses a state directory that is not the invoking
// user's own private directory before it reads, writes, hands over or
// deletes anything in it, and no error shows what a root-only file holds.
TEST_F(StateDirAttack, RootCommandsRefuseADirectoryNotTheUsers) {
  const std::string open_dir = user_ + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(open_dir.c_str(), kUser, kGroup), 0);
  Plant(open_dir + "/route-profile.json", "A");
  const std::map<std::string, std::string> refusals = {
      {etc_decoy_,
       "privileged state directory " + etc_decoy_ + " must not be accessible by group or other users (mode 0755)"},
      {kRootState, "privileged state directory " + std::string(kRootState) + " is not owned by the invoking user"},
      {open_dir,
       "privileged state directory " + open_dir + " must not be accessible by group or other users (mode 0755)"},
  };
  const auto open_before = TakeTree({open_dir});
  for (const auto& command : kStateCommands) {
    for (const auto& [dir, refusal] : refusals) {
      SCOPED_TRACE(command[0] + " --state " + dir);
      auto args = command;
      args.insert(args.end(), {"--state", dir});
      auto run = Program(args);
      EXPECT_NE(run.status, 0);
      EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("root-only"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("last read"), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(TakeTree({open_dir}), open_before);
}

// 11. Every store works in the claimed directory: after the user swaps a
// directory above it for a link to /etc, the intent, the snapshot (written
// and removed), the flow history and plain records all land in, or leave,
// the directory that was checked.
TEST_F(StateDirAttack, StoresStayInTheClaimedDirectory) {
  const std::string a = user_ + "/a", b = user_ + "/b";
  const std::string name = fs::path(etc_decoy_).filename();
  const std::string state = a + "/" + name;
  for (const std::string& d : {a, state}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), kUser, kGroup), 0);
  }
  ASSERT_EQ(::symlink("/etc", b.c_str()), 0);
  clientstate::Snapshot record;
  record.instance_id = "first";
  record.written_at_unix = core::UnixSeconds(core::WallNow());
  const auto snapshots = clientstate::SnapshotStore(state, 30s);
  ASSERT_TRUE(snapshots.Write(record));

  auto claimed = StateDir::Claim(state, core::WallNow());
  ASSERT_TRUE(claimed) << claimed.error().Message();
  fs::rename(a, user_ + "/a.real");
  fs::rename(b, a);  // `state` now names /etc/za-atk-N

  clientstate::IntentStore intents(state, clientstatefile::Prepare(state + "/intent.json"));
  EXPECT_TRUE(intents.Write(core::WallNow(), clientstate::Intent{.connected = true}));
  EXPECT_TRUE(snapshots.RemoveIfInstance("first"));
  EXPECT_TRUE(
      clientstate::ProxyFlowHistoryStore(state, clientstatefile::Prepare(state + "/proxy-flow-history.json")).Save({}));
  EXPECT_TRUE(clientstatefile::AtomicWrite(state + "/wg.iface", "za0", 0600));
  EXPECT_TRUE(StateDir::Open(state)->Write("wg.pid", "1", 0600));
  const std::string real = user_ + "/a.real/" + name;
  for (const char* file : {"intent.json", "proxy-flow-history.json", "wg.iface", "wg.pid"}) {
    EXPECT_EQ(Owner(real + "/" + file), kUser) << file;
  }
  EXPECT_FALSE(fs::exists(real + "/daemon-status.json"));
}

// 12. A user swapping a directory above the state directory for a link to
// /etc, again and again while root commands run, never gets one of them to
// write, replace or remove anything there.
TEST_F(StateDirAttack, SwapRaceNeverReachesTheDecoy) {
  const std::string a = user_ + "/a", b = user_ + "/b", a_real = user_ + "/a.real";
  const std::string state = a + "/" + fs::path(etc_decoy_).filename().string();
  for (const std::string& d : {a, state}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), kUser, kGroup), 0);
  }
  ASSERT_EQ(::symlink("/etc", b.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    std::minstd_rand rng(812);
    while (!stop) {
      // a → a.real, the link b → a; then back.
      if (::rename(a.c_str(), a_real.c_str()) == 0) {
        ::rename(b.c_str(), a.c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        ::rename(a.c_str(), b.c_str());
        ::rename(a_real.c_str(), a.c_str());
        ++swaps;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    }
  });
  constexpr int kRuns = 300;
  const auto end = std::chrono::steady_clock::now() + 25s;
  int runs = 0, succeeded = 0;
  for (; runs < kRuns && std::chrono::steady_clock::now() < end; ++runs) {
    const auto& command = kWritingCommands[runs % kWritingCommands.size()];
    auto args = command;
    args.insert(args.end(), {"--state", state});
    if (Program(args).status == 0) ++succeeded;
  }
  stop = true;
  swapper.join();
  EXPECT_GE(runs, 100);
  EXPECT_GT(swaps.load(), 0);
  // Some runs got through the check: the race was run, not just refused.
  EXPECT_GT(succeeded, 0);
}

// 13. Root commands and the daemon's start killed at random points leave
// temporaries behind at most until the next command: that one removes every
// stale one, those planted as well as the killed runs' own.
TEST_F(StateDirAttack, KilledCommandsLeaveNoTemporariesBehind) {
  for (const char* name : {".intent.json.tmp-0123456789abcdef01234567", ".session.json.tmp-aaaaaaaaaaaaaaaaaaaaaaaa",
                           ".daemon-status.json.tmp-bbbbbbbbbbbbbbbbbbbbbbbb"}) {
    Plant(state_ + "/" + std::string(name), "half written");
  }
  std::minstd_rand rng(955);
  constexpr int kKills = 200;
  for (int i = 0; i < kKills; ++i) {
    const auto& command = kWritingCommands[i % kWritingCommands.size()];
    auto args = command;
    args.insert(args.end(), {"--state", state_});
    Program(args, std::chrono::microseconds(rng() % 20000));
  }
  // What a killed run left is ten minutes old by the next command.
  const auto old = std::chrono::system_clock::now() - 10min;
  const timespec stamp{std::chrono::system_clock::to_time_t(old), 0};
  const timespec times[2] = {stamp, stamp};
  const auto left = Temporaries(state_);
  EXPECT_GE(left.size(), 3u);
  for (const auto& path : left) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto next = Program({"status", "--state", state_});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Temporaries(state_), std::vector<std::string>{});
}

// `disconnect --device NAME` deletes only the link this program made:
// OpenVPN's tun0 and a virtual machine's tap0 stay, whatever the user names
// or writes into wg.iface. Runs in a network namespace of the child's own.
TEST_F(StateDirAttack, DisconnectLeavesOthersLinks) {
  auto held_tun = [](const char* name, int flags, bool persist) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = static_cast<short>(flags | IFF_NO_PI);
    const bool ok = fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0 && (!persist || ::ioctl(fd, TUNSETPERSIST, 1) == 0);
    if (persist && fd >= 0) ::close(fd);
    return ok;
  };
  auto refused = [](const std::string& state, const char* device, const char* what) {
    auto t = tearDownTunnel(core::Background(), state, device, false);
    if (t) return false;
    const std::string want = std::string("interface ") + device +
                             " exists and is not a WireGuard or TUN device of this program (" + what + ")";
    if (t.error().Message() != want) {
      std::fprintf(stderr, "%s: %s\n", device, t.error().Message().c_str());
      return false;
    }
    return netlink::LinkByName(device).has_value();
  };
  Plant(state_ + "/wg.iface", "za0\n");
  EXPECT_TRUE(ReturnsWithin(
      [&] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        // OpenVPN's TUN (held, not persistent), a virtual machine's TAP and
        // the userspace device's own za0.
        if (!held_tun("tun0", IFF_TUN, false) || !held_tun("tap0", IFF_TAP, true) || !held_tun("za0", IFF_TUN, false)) {
          return false;
        }
        if (!refused(state_, "tun0", "TUN device the tunnel daemon did not record") ||
            !refused(state_, "tap0", "TAP device")) {
          return false;
        }
        // A record the user wrote does not make a persistent link ours.
        if (!held_tun("tun1", IFF_TUN, true)) return false;
        WriteAll(state_ + "/wg.iface", "tun1\n");
        if (!refused(state_, "tun1", "persistent TUN device")) return false;
        WriteAll(state_ + "/wg.iface", "za0\n");
        auto ours = tearDownTunnel(core::Background(), state_, "za0", false);
        return ours.has_value() && !netlink::LinkByName("za0").has_value();
      },
      5s));
}

// A boot registration from a program systemd would refuse to run, or one
// whose directory the user could swap, is refused before the working unit
// or the supervisor is touched.
TEST_F(StateDirAttack, BootRegistrationRefusedBeforeAnythingIsReplaced) {
  const std::string unit = root_ + "/zanthera-tunnel.service";
  const std::string previous = "[Service]\nExecStart=\"/usr/bin/zanthera\"\n";
  WriteAll(unit, previous);
  std::vector<std::vector<std::string>> asked;
  core::ScopedOverride unit_path(SystemdUnitPath, [&] { return unit; });
  core::ScopedOverride ctl(systemctl, [&](const std::vector<std::string>& args) -> core::Result<std::string> {
    asked.push_back(args);
    return std::string();
  });
  // A program in a directory of the user's, and ones in root's directories
  // whose names systemd refuses.
  const std::string users = user_ + "/bin";
  ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), kUser, kGroup), 0);
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {users, users + " must be a root-owned directory not writable by group or others"},
      {root_ + "/a\"b", "its path holds a quote, a backslash or a control character"},
      {root_ + "/a'b", "its path holds a quote, a backslash or a control character"},
      {root_ + "/a\\b", "its path holds a quote, a backslash or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    if (!fs::exists(c.dir)) {
      ASSERT_EQ(::mkdir(c.dir.c_str(), 0755), 0);
    }
    const std::string program = c.dir + "/zanthera";
    WriteAll(program, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    core::ScopedOverride self(selfPath, [&] { return program; });
    auto r = repairBootRegistration(state_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_EQ(ReadAll(unit), previous);
    EXPECT_TRUE(asked.empty()) << asked.size() << " systemctl calls";
    // And a unit rendered for such a program is not installed either.
    if (c.dir != users) {
      auto applied = applySystemdRegistration(systemdUnit(program, {"connect"}), true);
      ASSERT_FALSE(applied);
      EXPECT_EQ(domain::CodeOf(applied.error()), domain::kCodeUser);
      EXPECT_EQ(ReadAll(unit), previous);
      EXPECT_TRUE(asked.empty());
    }
  }
}

// Root looks programs up in its own fixed path only: a systemctl the user
// put first in PATH is never run, the one in root's directories is. The
// program runs in a mount namespace of its own where systemd seems to be
// the running init and root's /usr/local/sbin holds a recording systemctl.
TEST_F(StateDirAttack, RootIgnoresTheInvokersSearchPath) {
  const std::string planted_dir = user_ + "/bin", calls = root_ + "/calls";
  ASSERT_EQ(::mkdir(planted_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(planted_dir.c_str(), kUser, kGroup), 0);
  auto tool = [&](const std::string& path, const std::string& who) {
    WriteAll(path, "#!/bin/sh\necho \"" + who + " $*\" >> " + calls + "\nexit 1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  tool(planted_dir + "/systemctl", "planted");
  ASSERT_EQ(::chown((planted_dir + "/systemctl").c_str(), kUser, kGroup), 0);
  tool(root_ + "/systemctl", "root's");
  const std::string script =
      "mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
      "mount -t tmpfs tmpfs /usr/local/sbin && cp \"$1\" /usr/local/sbin/systemctl && "
      "exec \"$2\" status --state \"$3\"";
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
  auto run = core::RunCombinedOutput(
      ctx, core::Command{.argv = {"/usr/bin/unshare", "--mount", "--net", "/bin/sh", "-c", script, "sh",
                                  root_ + "/systemctl", ZANTHERA_BINARY, state_},
                         .env = std::vector<std::string>{"PATH=" + planted_dir + ":/usr/bin:/bin", "HOME=" + user_,
                                                         "SUDO_UID=" + std::to_string(kUser),
                                                         "SUDO_GID=" + std::to_string(kGroup), "SUDO_USER=u"}});
  cancel();
  EXPECT_TRUE(run) << run.error().Message();
  const std::string recorded = fs::exists(calls) ? ReadAll(calls) : "";
  EXPECT_EQ(recorded.find("planted"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("root's is-active"), std::string::npos) << recorded;
}

}  // namespace
}  // namespace zanthera::cmd
