// Root in a user's state directory, attacked by that user.
//
//   private mount namespace, tmpfs at <scratch>
//   ├── home/ (root 0755)
//   │   └── u/ (the throwaway user 64123:64123, 0700)
//   │       └── .zanthera/ (the user's, 0700)  ← root works here under SUDO_UID=64123
//   └── decoy/ (root 0700): secret, big (9 MiB sparse), dir/   ← must never change
//
// The test runs as root with SUDO_UID/SUDO_GID naming a user that exists
// only as numbers. Each case plants what such a user can (links, hard links,
// FIFOs, huge sparse files, swapped directories), then runs the program's
// own calls in a child process with a time bound, so a call that would block
// for ever fails the case instead of hanging the test. After every case the
// decoys are compared byte for byte and owner for owner.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/services.h"
#include "packages/clientcoord/lock.h"
#include "packages/clientdaemon/artifacts.h"
#include "packages/clientdaemon/daemon_args.h"
#include "packages/clientdaemon/log_caps.h"
#include "packages/clientdaemon/resident.h"
#include "packages/clientdaemon/start_attempt.h"
#include "packages/clientstate/intent.h"
#include "packages/clientstatefile/state_dir.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/core/os_error.h"
#include "packages/domain/error.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/gtest_main/skip.h"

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
  }

  static void TearDownTestSuite() {
    if (scratch_.empty()) return;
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
  }

  void TearDown() override {
    if (!netns::HaveRoot()) return;
    for (const auto& [name, before] : decoys_) EXPECT_EQ(Take(decoy_ + "/" + name), before) << "decoy " << name;
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(decoy_)) ++entries;
    EXPECT_EQ(entries, decoys_.size()) << "something was created among the decoys";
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

  ScopedEnv env_{{"SUDO_UID", std::to_string(kUser)}, {"SUDO_GID", std::to_string(kGroup)}, {"PKEXEC_UID", std::nullopt}};
  static inline std::string scratch_;
  static inline int round_ = 0;
  std::string root_, home_, user_, state_, decoy_;
  std::map<std::string, Snapshot> decoys_;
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
  EXPECT_EQ(checked.error().Message(), "privileged state directory " + flag +
                                           " must not be accessible by group or other users (mode 0777)");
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

}  // namespace
}  // namespace zanthera::cmd
