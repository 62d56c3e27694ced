/*
 * Tests the locks against real peers: flock(1) processes hold or probe the same files, so
 * exclusion is shown between processes and not just within this one. Holder keeps a lock from a
 * background thread, and FlockNonBlocking asks from outside whether a file is free. The fixture
 * gives its tests a temporary directory and skips them where flock(1) is missing. Running as root
 * is imitated by overriding the state directory's hooks, and the tests of the parent check and the
 * foreground conflict need no lock at all.
 */
#include "device/coord/lock.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/process.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientcoord {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The descriptor that opendir itself uses is counted too, so only the difference between two calls
// means anything.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A flock(1) peer that holds `path` while its shell runs `script`; it
// touches `marker` once it has the lock.
class Holder {
 public:
  // After sh -c, the first argument is $0 and the next $1, here the marker and the seconds. The
  // shell starts only once flock has the lock, so the marker's existence proves that the lock is
  // held.
  Holder(const std::string& path, const std::string& marker, const std::string& seconds) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel_ = cancel;
    // The thread stays in the call until the peer ends. It captures copies because callers pass
    // temporaries, which are gone long before that.
    thread_ = std::thread([=, ctx = ctx] {
      (void)core::RunCombinedOutput(
          ctx, core::Command{.argv = {"flock", path, "sh", "-c", "touch \"$0\"; sleep \"$1\"", marker, seconds}});
    });
    // Waiting here lets a test rely on the lock as soon as the constructor returns; Held is false
    // if the marker did not appear in time.
    held_ = testsupport::WaitFor([&] { return std::filesystem::exists(marker); });
  }
  ~Holder() {
    // Cancelling must come before the join, which would otherwise last until the peer's sleep is
    // over, up to 30 s.
    cancel_();
    thread_.join();
  }
  bool Held() const { return held_; }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
  bool held_ = false;
};

// With -n, flock gives up at once with a failing exit status when the file is locked. On success
// the lock is held only while the command true runs, so probing leaves nothing behind.
bool FlockNonBlocking(const std::string& path) {
  return core::RunCombinedOutput(core::Background(), core::Command{.argv = {"flock", "-n", path, "true"}}).has_value();
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core::LookPath("flock").empty()) ZA_SKIP_MISSING() << "flock(1) is not installed";
  }
  TempDir dir_;
};

TEST_F(LockTest, WaitsForAPeerHolder) {
  std::string path = dir_ / "connect-start.lock";
  core::MonoTime start;
  {
    Holder holder(path, dir_ / "held", "1");
    ASSERT_TRUE(holder.Held());
    // Taken after the peer is known to hold the lock, so a little of its one second has already
    // passed. The lower bound of 500 ms leaves room for that delay.
    start = core::MonoNow();
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
    auto release = AcquireTunnelAction(ctx, dir_.Path());
    cancel();
    ASSERT_TRUE(release) << release.error().Message();
    // The peer's hold ended before ours began: it did wait.
    EXPECT_GE(core::MonoNow() - start, 500ms);
    EXPECT_FALSE(FlockNonBlocking(path));
    (*release)();
    EXPECT_TRUE(FlockNonBlocking(path));
  }
}

TEST_F(LockTest, DeadlineEndsTheWaitWithoutLeaks) {
  std::string path = dir_ / "session.lock";
  Holder holder(path, dir_ / "held", "30");
  ASSERT_TRUE(holder.Held());
  // Counted while the holder is already running, so whatever its pipes use is in both counts and a
  // difference points to Acquire.
  int before = OpenDescriptors();
  // At one try every 25 ms, 100 ms gives the wait several rounds before the deadline ends it.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 100ms);
  auto r = Acquire(ctx, path, "session");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded()));
  EXPECT_EQ(domain::Find(r.error()), nullptr);  // the context's own error, not an Error record
  EXPECT_EQ(OpenDescriptors(), before);

  bool ran = false;
  auto [ctx2, cancel2] = core::WithTimeout(core::Background(), 50ms);
  // The directory form of the name leads to the same session.lock that the holder still has, so
  // the function must not run.
  auto w = WithSession(ctx2, dir_.Path(), [&] {
    ran = true;
    return core::Ok();
  });
  cancel2();
  EXPECT_FALSE(w);
  EXPECT_FALSE(ran);
}

TEST_F(LockTest, HeldLockRefusesPeersAndSecondAcquisitions) {
  std::string path = dir_ / "routing-profile.lock";
  auto release = Acquire(core::Background(), path, "routing profile");
  ASSERT_TRUE(release);
  EXPECT_FALSE(FlockNonBlocking(path));
  // A second acquisition in the same process conflicts too.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 60ms);
  EXPECT_FALSE(Acquire(ctx, path, "routing profile"));
  cancel();
  // Moving empties the source, so its destructor cannot unlock what the new owner holds. Of the
  // two calls that follow, the first unlocks and the second finds no descriptor and does nothing.
  Release moved = std::move(*release);
  EXPECT_FALSE(release->Held());
  moved();
  moved();
  EXPECT_TRUE(FlockNonBlocking(path));
  // The file stays, empty.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// The lock passes to a started daemon by agreement, never by descriptor: a
// child started while the lock is held must not keep it after release.
TEST_F(LockTest, ChildrenDoNotInheritTheLock) {
  std::string path = dir_ / "connect-start.lock";
  auto release = AcquireTunnelAction(core::Background(), dir_.Path());
  ASSERT_TRUE(release) << release.error().Message();
  std::string sleep = core::LookPath("sleep");
  ASSERT_FALSE(sleep.empty());
  // The sleep keeps the child alive while its descriptors are listed and the lock is probed; it is
  // killed only at the end.
  auto child = core::SpawnProcess(core::SpawnSpec{.path = sleep, .argv = {sleep, "30"}});
  ASSERT_TRUE(child) << child.error().Message();
  // Were the child to hold a copy, the lock would outlive a starter that
  // ends without unlocking (killed, or exiting early).
  std::string fds = "/proc/" + std::to_string(*child) + "/fd";
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    // Each entry links to the file that the descriptor has open. The overload with an error code
    // turns an entry that vanishes during the listing into a mismatch instead of an exception.
    copies += std::filesystem::read_symlink(e.path(), ec) == path;
  }
  EXPECT_EQ(copies, 0);
  (*release)();
  EXPECT_TRUE(FlockNonBlocking(path));
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

TEST_F(LockTest, CreatesTheStateDirectoryPrivately) {
  std::string state = dir_ / "a/b/.zanthera";
  auto release = AcquireTunnelAction(core::Background(), state);
  ASSERT_TRUE(release) << release.error().Message();
  // None of the three levels existed before, so the private mode has to apply to the created
  // ancestors as well as to the state directory.
  for (const std::string& d : {dir_ / "a", dir_ / "a/b", state}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask drops the file type, leaving just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  struct stat st {};
  ASSERT_EQ(::stat((state + "/connect-start.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Under sudo the directories the first lock creates are made as the
// invoking user, and the lock file is handed to that user, so the later
// state-directory check accepts them.
TEST_F(LockTest, DirectoriesCreatedUnderRootAreTheInvokers) {
  // PKEXEC_UID is unset so that a value from the surrounding session cannot name a different
  // invoking user.
  ScopedEnv env{{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}, {"PKEXEC_UID", std::nullopt}};
  // Makes the code take its root path in an ordinary test run. Changing the owner is therefore
  // only recorded, since an unprivileged process could not give files away.
  core::ScopedOverride<uid_t()> root(clientstatefile::EffectiveUID, [] { return uid_t{0}; });
  std::set<std::string> handed, made_as_user;
  core::ScopedOverride<core::Result<void>(int, const std::string&, uid_t, gid_t)> chown(
      clientstatefile::ChownDescriptor, [&](int, const std::string& name, uid_t uid, gid_t) -> core::Result<void> {
        if (uid == 1000) handed.insert(name);
        return core::Ok();
      });
  core::ScopedOverride<int(int, const std::string&, mode_t, const std::optional<clientstatefile::Owner>&)> mkdir_as(
      clientstatefile::MakeDirectory,
      [&](int parent, const std::string& elem, mode_t mode, const std::optional<clientstatefile::Owner>& as) {
        if (as && as->uid == 1000) made_as_user.insert(elem);
        // The directory is really created, because the next level and the lock file are opened
        // inside it. The hook reports 0 or the errno value.
        return ::mkdirat(parent, elem.c_str(), mode) == 0 ? 0 : errno;
      });
  std::string state = dir_ / "u/.zanthera";
  auto release = AcquireTunnelAction(core::Background(), state);
  ASSERT_TRUE(release) << release.error().Message();
  // The temporary directory already exists and is missing from the set. The two new levels are
  // made as the user, so only the lock file needs to be handed over afterwards.
  EXPECT_EQ(made_as_user, (std::set<std::string>{"u", ".zanthera"}));
  EXPECT_EQ(handed, (std::set<std::string>{state + "/connect-start.lock"}));
}

TEST_F(LockTest, PlatformFailuresAreCodeFive) {
  // A regular file in place of a directory fails for root too, which a test built on permissions
  // would not.
  testsupport::WriteAll(dir_ / "file", "x");
  auto r = Acquire(core::Background(), dir_ / "file/sub/x.lock", "session");
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
  EXPECT_EQ(r.error().Message(), "create state dir: open " + (dir_ / "file/sub") + ": not a directory");

  // Here the state directory is fine and the lock's own name is taken by a directory, which cannot
  // be opened for writing, so the failure comes from the later open step.
  std::filesystem::create_directory(dir_ / "x.lock");
  auto o = Acquire(core::Background(), dir_ / "x.lock", "port publishing");
  ASSERT_FALSE(o);
  EXPECT_EQ(domain::CodeOf(o.error()), 5);
  EXPECT_TRUE(o.error().Message().starts_with("open port publishing lock: ")) << o.error().Message();
}

TEST_F(LockTest, WithSessionReleasesOnEveryWayOut) {
  // The function's own error comes back unchanged, without the code or prefix of a lock failure.
  auto r = WithSession(core::Background(), dir_.Path(), [] { return core::Result<void>(core::Fail("inner")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "inner");
  EXPECT_TRUE(FlockNonBlocking(dir_ / "session.lock"));
  // Here the lock is released by stack unwinding, which destroys the Release inside WithSession.
  EXPECT_THROW((void)WithSession(core::Background(), dir_.Path(),
                                 []() -> core::Result<void> { throw std::runtime_error("abnormal end"); }),
               std::runtime_error);
  EXPECT_TRUE(FlockNonBlocking(dir_ / "session.lock"));
}

TEST(InheritedConnectStart, OnlyTheRealParent) {
  std::string parent = std::to_string(::getppid());
  // The whole value has to be a plain decimal number, so a leading space or a trailing letter
  // spoils even the right id. The last two rows are valid numbers that name the wrong process: a
  // neighbour of the parent's id and the test's own id.
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {parent, true},
      {std::nullopt, false},
      {"0", false},
      {"-" + parent, false},
      {"text", false},
      {"", false},
      {parent + "x", false},
      {" " + parent, false},
      {std::to_string(::getppid() + 1), false},
      {std::to_string(::getpid()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env{{kConnectStartParentEnv, c.value}};
    EXPECT_EQ(InheritedConnectStart(), c.want);
  }
}

TEST(ForegroundDaemonConflict, Table) {
  // Only one of the four combinations is a conflict. The pid plays no part in the decision and
  // merely appears in the message.
  EXPECT_FALSE(ForegroundDaemonConflict(true, false, 812, "sudo zanthera disconnect"));
  EXPECT_FALSE(ForegroundDaemonConflict(false, true, 812, "sudo zanthera disconnect"));
  EXPECT_FALSE(ForegroundDaemonConflict(false, false, 0, "sudo zanthera disconnect"));
  auto e = ForegroundDaemonConflict(true, true, 812, "sudo zanthera disconnect");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 2);
  EXPECT_EQ(e->Msg, "a tunnel daemon is already running (pid 812)");
  EXPECT_EQ(e->Hint, "run `sudo zanthera disconnect` before `connect --foreground`");
}

}  // namespace
}  // namespace zanthera::clientcoord
