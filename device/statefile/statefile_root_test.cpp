// Hand-back and directory checks as root, on decoy files in temporary
// directories chowned to unprivileged ids (65534 = nobody, 65533/65532
// unused ids); no system file is touched.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientstatefile {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to change file owners";
  }
};

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

gid_t NobodyGroup() {
  struct passwd* pw = ::getpwuid(65534);
  return pw ? pw->pw_gid : 65534;
}

using Env = std::optional<std::string>;

TEST_F(RootTest, HandBackFollowsTheInvokingUser) {
  const Owner nobody{65534, NobodyGroup()};
  struct Case {
    std::string name;
    Env sudo_uid, sudo_gid, pkexec_uid;
    std::optional<Owner> parent_owner;  // nothing: root-owned parent
    Owner want;
  } cases[] = {
      {"sudo", "65534", "65534", std::nullopt, std::nullopt, {65534, 65534}},
      {"sudo wins over pkexec and the directory", "65534", "65534", "65533", Owner{65533, 65532}, {65534, 65534}},
      {"sudo uid 0 falls to the directory", "0", "0", std::nullopt, Owner{65533, 65532}, {65533, 65532}},
      {"sudo without gid falls to the directory",
       "65534",
       std::nullopt,
       std::nullopt,
       Owner{65533, 65532},
       {65533, 65532}},
      {"pkexec with its passwd group", std::nullopt, std::nullopt, "65534", std::nullopt, nobody},
      {"pkexec wins over a foreign directory", std::nullopt, std::nullopt, "65534", Owner{65533, 65532}, nobody},
      {"only the directory owner", std::nullopt, std::nullopt, std::nullopt, Owner{65533, 65532}, {65533, 65532}},
      {"nobody at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"SUDO_UID", c.sudo_uid}, {"SUDO_GID", c.sudo_gid}, {"PKEXEC_UID", c.pkexec_uid}};
    TempDir dir;
    if (c.parent_owner) {
      ASSERT_EQ(::chown(dir.Path().c_str(), c.parent_owner->uid, c.parent_owner->gid), 0);
    }

    ASSERT_TRUE(AtomicWrite(dir / "session.json", "{}", 0600));
    ASSERT_TRUE(Write(dir / "wg.pid", "42", 0600));
    auto lock = Open(dir / "session.lock", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(lock);
    ::close(::open((dir / "other").c_str(), O_CREAT | O_WRONLY, 0600));
    ChownToInvoker({dir / "other"});
    for (const char* name : {"session.json", "wg.pid", "session.lock", "other"}) {
      SCOPED_TRACE(name);
      auto st = Lstat(dir / name);
      EXPECT_EQ(st.st_uid, c.want.uid);
      EXPECT_EQ(st.st_gid, c.want.gid);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// Open hands back only a file it creates: one that already existed keeps
// its owner (it may be anything root finds there).
TEST_F(RootTest, OpenHandsBackOnlyWhatItCreates) {
  ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"PKEXEC_UID", std::nullopt}};
  TempDir dir;
  ::close(::open((dir / "connect.log").c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(Open(dir / "connect.log", O_WRONLY | O_CREAT | O_APPEND, 0600));
  EXPECT_EQ(Lstat(dir / "connect.log").st_uid, 0u);
  ASSERT_TRUE(Open(dir / "boot.log", O_WRONLY | O_CREAT | O_APPEND, 0600));
  EXPECT_EQ(Lstat(dir / "boot.log").st_uid, 65534u);
}

TEST_F(RootTest, ValidatePrivilegedDir) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    bool symlink;
    Env sudo_uid, pkexec_uid;
    std::string want;  // "%s" stands for the path checked; empty: passes
  } cases[] = {
      {"private and the invoker's", 0700, 65534, false, "65534", std::nullopt, ""},
      {"pkexec invoker's own", 0700, 65534, false, std::nullopt, "65534", ""},
      {"no invoker named", 0700, 65533, false, std::nullopt, std::nullopt, ""},
      {"symlink before mode", 0777, 65534, true, "65534", std::nullopt,
       "privileged state directory %s must be a real directory, not a symlink"},
      {"mode 0750", 0750, 65534, false, "65534", std::nullopt,
       "privileged state directory %s must not be accessible by group or other users (mode 0750)"},
      {"mode 0701", 0701, 65534, false, "65534", std::nullopt,
       "privileged state directory %s must not be accessible by group or other users (mode 0701)"},
      {"foreign owner under sudo", 0700, 65533, false, "65534", std::nullopt,
       "privileged state directory %s is not owned by the invoking user"},
      {"foreign owner under pkexec", 0700, 65533, false, std::nullopt, "65534",
       "privileged state directory %s is not owned by the invoking user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"SUDO_UID", c.sudo_uid}, {"SUDO_GID", c.sudo_uid}, {"PKEXEC_UID", c.pkexec_uid}};
    TempDir tmp;
    std::string state = tmp / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(state.c_str(), c.owner, c.owner), 0);
    std::string checked = state;
    if (c.symlink) {
      checked = tmp / "link";
      std::filesystem::create_directory_symlink(state, checked);
    }
    auto r = ValidatePrivilegedDir(checked);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      std::string want = c.want;
      want.replace(want.find("%s"), 2, checked);
      EXPECT_EQ(r.error().Message(), want);
    }
  }

  // A trailing slash must not make lstat look through a link; a plain file
  // is no directory either.
  {
    ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"PKEXEC_UID", std::nullopt}};
    TempDir tmp;
    std::string state = tmp / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    std::filesystem::create_directory_symlink(state, tmp / "link");
    testsupport::WriteAll(tmp / "file", "");
    ::chmod((tmp / "file").c_str(), 0600);
    for (const std::string& checked : {tmp / "link/", tmp / "link//", tmp / "file"}) {
      SCOPED_TRACE(checked);
      auto r = ValidatePrivilegedDir(checked);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "privileged state directory " + checked + " must be a real directory, not a symlink");
    }
    EXPECT_TRUE(ValidatePrivilegedDir(state + "/"));
  }

  TempDir tmp;
  auto missing = ValidatePrivilegedDir(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "inspect privileged state directory: open " + (tmp / "missing") + ": no such file or directory");
  EXPECT_TRUE(core::IsErrno(missing.error(), ENOENT));
}

// ChownToInvoker changes a link, not its target; leaves a hard-linked file
// alone; hands back directories.
TEST_F(RootTest, ChownToInvokerStaysInTheUsersTree) {
  ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"PKEXEC_UID", std::nullopt}};
  TempDir decoys;  // stands for files of root's elsewhere
  TempDir user;
  testsupport::WriteAll(decoys / "secret", "root's");
  ASSERT_EQ(::symlink((decoys / "secret").c_str(), (user / "link").c_str()), 0);
  ASSERT_EQ(::link((decoys / "secret").c_str(), (user / "hard").c_str()), 0);
  ASSERT_EQ(::mkdir((user / "rules").c_str(), 0700), 0);
  testsupport::WriteAll(user / "identity.json", "{}");

  ChownToInvoker(
      {user / "link", user / "hard", user / "rules", user / "identity.json", user / "missing", user.Path() + "/"});

  EXPECT_EQ(Lstat(user / "link").st_uid, 65534u);
  EXPECT_EQ(Lstat(decoys / "secret").st_uid, 0u);
  EXPECT_EQ(Lstat(user / "rules").st_uid, 65534u);
  EXPECT_EQ(Lstat(user / "identity.json").st_uid, 65534u);
  EXPECT_EQ(Lstat(user.Path()).st_uid, 65534u);
}

// Writers refuse to go through a planted link or hard link as root.
TEST_F(RootTest, WritersRefusePlantedLinks) {
  ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"PKEXEC_UID", std::nullopt}};
  TempDir decoys;
  TempDir user;
  testsupport::WriteAll(decoys / "secret", "root's");
  ASSERT_EQ(::symlink((decoys / "secret").c_str(), (user / "wg.pid").c_str()), 0);
  ASSERT_EQ(::link((decoys / "secret").c_str(), (user / "session.lock").c_str()), 0);
  EXPECT_FALSE(Write(user / "wg.pid", "1", 0600));
  EXPECT_FALSE(Open(user / "session.lock", O_RDWR | O_CREAT, 0600));
  EXPECT_EQ(testsupport::ReadAll(decoys / "secret"), "root's");
  EXPECT_EQ(Lstat(decoys / "secret").st_uid, 0u);
  // An atomic replace swaps the link itself for a file of the user's.
  ASSERT_TRUE(AtomicWrite(user / "wg.pid", "1", 0600));
  EXPECT_TRUE(S_ISREG(Lstat(user / "wg.pid").st_mode));
  EXPECT_EQ(testsupport::ReadAll(decoys / "secret"), "root's");
}

}  // namespace
}  // namespace zanthera::clientstatefile
