// Root manages a user's start-up file for that user, and the user has
// planted links and odd files to turn the write against someone else.
//
//   <tmp> (root 0755)
//   ├── home/u/ (the user 64123, 0755)   .bashrc planted per case
//   ├── home/v/other (another user 64125, 0644)          ← decoy
//   └── sys/profile (root 0644)                           ← decoy
//
// Each case runs Ensure and Remove as the program does under sudo: with the
// user's file-system identity and the user as owner. Every decoy must keep
// its bytes, owner and mode, and the call must fail with a clear message.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "device/shell/profile.h"
#include "device/statefile/file_identity.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientshell {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr uid_t kUser = 64123, kOther = 64125;

struct FileState {
  std::string content;
  uid_t uid;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};

FileState Take(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {S_ISREG(st.st_mode) ? ReadAll(path) : "", st.st_uid, st.st_mode};
}

class ProfileAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to act for another user";
    ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0755), 0);
    for (auto [dir, uid] : {std::pair{home_, kUser}, {tmp_ / "home/v", kOther}, {tmp_ / "sys", 0u}}) {
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    Plant(sys_profile_, "# the system's profile\n", 0);
    Plant(other_, "# another user's rc\n", kOther);
    Plant(home_ + "/rootfile", "# root left this here\n", 0);
    for (const auto& p : {sys_profile_, other_, home_ + "/rootfile"}) decoys_[p] = Take(p);
  }
  void TearDown() override {
    for (const auto& [path, before] : decoys_) EXPECT_EQ(Take(path), before) << "decoy " << path;
  }
  static void Plant(const std::string& path, const std::string& content, uid_t uid) {
    WriteAll(path, content);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  // Ensure, or Remove when `remove`, as the program does it for the user.
  core::Result<bool> AsUser(bool remove) {
    auto as = clientstatefile::FileIdentity::Take(kUser, kUser, {kUser});
    if (!as) return core::Fail(as.error());
    Writer write = clientstatefile::AtomicWrite;
    return remove ? Remove(rc_, write, kUser) : Ensure(rc_, Block(Kind::kBash, "/usr/bin/zanthera"), write, kUser);
  }

  testsupport::TempDir tmp_;
  std::string home_ = tmp_ / "home/u";
  std::string rc_ = home_ + "/.bashrc";
  std::string sys_profile_ = tmp_ / "sys/profile";
  std::string other_ = tmp_ / "home/v/other";
  std::map<std::string, FileState> decoys_;
};

TEST_F(ProfileAsRoot, PlantedFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;  // the start of the failure's text
  } cases[] = {
      {"a link to a root-owned file", [&] { fs::create_symlink(sys_profile_, rc_); },
       rc_ + " leads to " + sys_profile_ + ", which is not owned by the invoking user"},
      {"a link to a root-owned file in the user's own directory", [&] { fs::create_symlink(home_ + "/rootfile", rc_); },
       rc_ + " leads to " + home_ + "/rootfile, which is not owned by the invoking user"},
      {"a link to another user's file", [&] { fs::create_symlink(other_, rc_); },
       rc_ + " leads to " + other_ + ", which is not owned by the invoking user"},
      {"a dangling link", [&] { fs::create_symlink(tmp_ / "sys/new", rc_); },
       rc_ + " is a symlink that cannot be followed: no such file or directory"},
      {"a hard link to a root-owned file", [&] { fs::create_hard_link(sys_profile_, rc_); }, rc_ + " has 2 hard links"},
      {"a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(rc_.c_str(), 0644), 0);
         ASSERT_EQ(::chown(rc_.c_str(), kUser, kUser), 0);
       },
       rc_ + " is not a regular file"},
  };
  for (const auto& c : cases) {
    for (bool remove : {false, true}) {
      SCOPED_TRACE(c.name + (remove ? " (remove)" : " (ensure)"));
      fs::remove(rc_);
      c.plant();
      // Remove needs a block to act on: the decoys hold none, so it may only
      // report that, never write.
      auto r = AsUser(remove);
      if (remove && r) {
        EXPECT_FALSE(*r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(domain::CodeOf(r.error()), 5);
        EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
      }
      EXPECT_TRUE(fs::is_symlink(rc_) || fs::exists(rc_));
    }
  }
  // The system's own checks stand behind the refusal: as the user, a
  // write into a root directory fails even without the owner test.
  auto as = clientstatefile::FileIdentity::Take(kUser, kUser, {kUser});
  ASSERT_TRUE(as);
  fs::remove(rc_);
  fs::create_symlink(sys_profile_, rc_);
  auto bare = Ensure(rc_, "B", clientstatefile::AtomicWrite);
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().Message().find("permission denied"), std::string::npos) << bare.error().Message();
}

TEST_F(ProfileAsRoot, TheUsersOwnFileIsManaged) {
  auto made = AsUser(false);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(Take(rc_).uid, kUser);
  EXPECT_EQ(Take(rc_).mode & 0777, 0644u);
  // Through the user's own link to the user's own file: the target changes.
  const std::string target = home_ + "/dotfiles-bashrc";
  fs::rename(rc_, target);
  fs::create_symlink(target, rc_);
  ASSERT_EQ(::lchown(rc_.c_str(), kUser, kUser), 0);
  auto removed = AsUser(true);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ReadAll(target), "");
  EXPECT_EQ(Take(target).uid, kUser);
}

}  // namespace
}  // namespace zanthera::clientshell
