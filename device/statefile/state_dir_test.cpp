#include "device/statefile/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/statefile/statefile.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientstatefile {
namespace {

using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// Privilege without root: the effective uid reads 0 and every hand-back is
// recorded instead of made.
class PretendRoot {
 public:
  PretendRoot()
      : euid_(EffectiveUID, [] { return uid_t{0}; }),
        chown_(ChownDescriptor, [this](int fd, const std::string& name, uid_t uid, gid_t gid) -> core::Result<void> {
          struct stat st {};
          ::fstat(fd, &st);
          handed[name] = {uid, gid};
          inodes.push_back(st.st_ino);
          return core::Ok();
        }) {}
  std::map<std::string, Owner> handed;
  std::vector<ino_t> inodes;

 private:
  core::ScopedOverride<uid_t()> euid_;
  core::ScopedOverride<core::Result<void>(int, const std::string&, uid_t, gid_t)> chown_;
};

TEST(StateDir, NamesAreSingleElements) {
  TempDir tmp;
  auto dir = StateDir::Open(tmp.Path());
  ASSERT_TRUE(dir);
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", "/etc", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto w = dir->AtomicWrite(name, "x", 0600);
    ASSERT_FALSE(w);
    EXPECT_TRUE(core::IsErrno(w.error(), EINVAL)) << w.error().Message();
    EXPECT_FALSE(dir->ReadFile(name));
    EXPECT_FALSE(dir->Unlink(name));
    EXPECT_FALSE(dir->OpenDir(name));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
  auto closed = StateDir().ReadFile("x");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(core::IsErrno(closed.error(), EBADF));
}

TEST(StateDir, PathIsCleanedOnceAndLinksRefusedUnderRoot) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "good").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "other").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp / "good").c_str(), (tmp / "x").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "other").c_str(), (tmp / "link").c_str()), 0);
  {
    // "other/x/.." is "other" lexically, whatever x points to.
    auto d = StateDir::Open(tmp.Path() + "//other/x/../");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Path(), tmp / "other");
    EXPECT_EQ(d->Join("wg.pid"), tmp / "other/wg.pid");
  }
  {
    // Unprivileged, the user's own links are followed.
    core::ScopedOverride<uid_t()> user(EffectiveUID, [] { return uid_t{1000}; });
    EXPECT_TRUE(StateDir::Open(tmp / "link"));
  }
  PretendRoot root;
  for (const std::string& path : {tmp / "link", tmp / "link/", tmp / "x/sub"}) {
    SCOPED_TRACE(path);
    auto d = StateDir::Open(path);
    ASSERT_FALSE(d);
    EXPECT_TRUE(core::IsErrno(d.error(), ELOOP)) << d.error().Message();
  }
  EXPECT_TRUE(StateDir::Open(tmp / "good"));
}

// Once open, swapping the directory (or an element above it) for a link
// changes nothing: every operation still lands in the opened directory.
TEST(StateDir, OperationsStayInTheOpenedDirectory) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "decoy").c_str(), 0700), 0);
  auto dir = StateDir::Open(tmp / "state");
  ASSERT_TRUE(dir);
  std::filesystem::rename(tmp / "state", tmp / "moved");
  ASSERT_EQ(::symlink((tmp / "decoy").c_str(), (tmp / "state").c_str()), 0);

  ASSERT_TRUE(dir->AtomicWrite("daemon-args.json", "[]", 0600));
  ASSERT_TRUE(dir->Write("wg.pid", "42", 0600));
  ASSERT_TRUE(dir->OpenFile("connect.log", O_WRONLY | O_CREAT | O_APPEND, 0600));
  ASSERT_TRUE(dir->MakeDir("rules", 0700));
  ASSERT_TRUE(dir->Rename("wg.pid", "wg.pid.old"));
  EXPECT_EQ(dir->ReadFile("wg.pid.old").value(), "42");
  ASSERT_TRUE(dir->Unlink("wg.pid.old"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "decoy"));
  EXPECT_EQ(ReadAll(tmp / "moved/daemon-args.json"), "[]");
  EXPECT_TRUE(std::filesystem::exists(tmp / "moved/connect.log"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "moved/rules"));
}

TEST(StateDir, ReadsRefuseWhatCouldHoldOrLeak) {
  TempDir tmp;
  auto dir = StateDir::Open(tmp.Path());
  ASSERT_TRUE(dir);
  ASSERT_EQ(::mkfifo((tmp / "wg.pid").c_str(), 0600), 0);
  WriteAll(tmp / "secret", "root's");
  ASSERT_EQ(::link((tmp / "secret").c_str(), (tmp / "boot.log").c_str()), 0);
  WriteAll(tmp / "big", std::string(70000, 'x'));
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"wg.pid", "open " + (tmp / "wg.pid") + ": not a regular file"},
      {"boot.log", "open " + (tmp / "boot.log") + ": file has 2 hard links"},
      {"big", "read " + (tmp / "big") + ": file is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dir->ReadFile(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(dir->ReadFile("big", 70000).value().size(), 70000u);
  EXPECT_FALSE(dir->Write("wg.pid", "1", 0600));
  EXPECT_FALSE(dir->Write("boot.log", "1", 0600));
  EXPECT_EQ(ReadAll(tmp / "secret"), "root's");
}

TEST(StateDir, CreateMakesDirectoriesAsTheInvoker) {
  ScopedEnv env{{"SUDO_UID", "1000"}, {"SUDO_GID", "1001"}, {"PKEXEC_UID", std::nullopt}};
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "home").c_str(), 0755), 0);
  PretendRoot root;
  // The identity each directory is made with, the making itself real.
  std::map<std::string, std::optional<Owner>> made_as;
  core::ScopedOverride<int(int, const std::string&, mode_t, const std::optional<Owner>&)> mkdir_as(
      MakeDirectory, [&](int parent, const std::string& elem, mode_t mode, const std::optional<Owner>& as) {
        made_as[elem] = as;
        return ::mkdirat(parent, elem.c_str(), mode) == 0 ? 0 : errno;
      });
  auto dir = StateDir::Create(tmp / "home/u/.zanthera");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(dir->Path(), tmp / "home/u/.zanthera");
  const Owner user{1000, 1001};
  EXPECT_EQ(made_as, (std::map<std::string, std::optional<Owner>>{{"u", user}, {".zanthera", user}}));
  // Made as the user, nothing needs handing over afterwards.
  EXPECT_TRUE(root.handed.empty());
  for (const char* made : {"home/u", "home/u/.zanthera"}) {
    EXPECT_EQ(std::filesystem::status(tmp / made).permissions(), std::filesystem::perms::owner_all) << made;
  }
  // Files created in it go to the same user; an existing directory is
  // walked and left as it is.
  made_as.clear();
  ASSERT_TRUE(dir->AtomicWrite("session.json", "{}", 0600));
  ASSERT_TRUE(StateDir::Create(tmp / "home/u/.zanthera"));
  EXPECT_TRUE(made_as.empty());
  ASSERT_EQ(root.handed.size(), 1u);
  EXPECT_EQ(root.handed.begin()->second, user);

  // Under root the walk refuses a link and creates nothing behind it.
  ASSERT_EQ(::symlink((tmp / "home").c_str(), (tmp / "lnk").c_str()), 0);
  auto linked = StateDir::Create(tmp / "lnk/v/.zanthera");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(core::IsErrno(linked.error(), ELOOP)) << linked.error().Message();
  EXPECT_FALSE(std::filesystem::exists(tmp / "home/v"));

  // A creation that fails part-way leaves nothing it made behind.
  core::ScopedOverride<int(int, const std::string&, mode_t, const std::optional<Owner>&)> refuse_last(
      MakeDirectory, [&](int parent, const std::string& elem, mode_t mode, const std::optional<Owner>&) {
        if (elem == "c") return EACCES;
        return ::mkdirat(parent, elem.c_str(), mode) == 0 ? 0 : errno;
      });
  auto partial = StateDir::Create(tmp / "home/a/b/c");
  ASSERT_FALSE(partial);
  EXPECT_TRUE(core::IsErrno(partial.error(), EACCES)) << partial.error().Message();
  EXPECT_FALSE(std::filesystem::exists(tmp / "home/a"));
}

// A claim under root that fails its check leaves nothing it made; one that
// passes anchors the directory and clears stale temporaries.
TEST(StateDir, ClaimKeepsNothingOfAFailedCheck) {
  ScopedEnv env{{"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}, {"PKEXEC_UID", std::nullopt}};
  TempDir tmp;
  PretendRoot root;
  {
    // Directories that come out open to others (as under a careless umask).
    core::ScopedOverride<int(int, const std::string&, mode_t, const std::optional<Owner>&)> open_dirs(
        MakeDirectory, [](int parent, const std::string& elem, mode_t, const std::optional<Owner>&) {
          if (::mkdirat(parent, elem.c_str(), 0755) != 0) return errno;
          return ::fchmodat(parent, elem.c_str(), 0755, 0) == 0 ? 0 : errno;
        });
    auto claimed = StateDir::Claim(tmp / "a/b", core::WallNow());
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().Message(), "privileged state directory " + (tmp / "a/b") +
                                             " must not be accessible by group or other users (mode 0755)");
    EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
  }
  auto claimed = StateDir::Claim(tmp / "a/b", core::WallNow());
  ASSERT_TRUE(claimed) << claimed.error().Message();
  std::filesystem::rename(tmp / "a", tmp / "a.real");
  std::filesystem::create_directories(tmp / "a/b");
  ASSERT_TRUE(StateDir::Open(tmp / "a/b")->AtomicWrite("x.json", "{}", 0600));
  EXPECT_EQ(ReadAll(tmp / "a.real/b/x.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(tmp / "a/b/x.json"));
  securefile::ReleaseAnchors();
}

// Existing files keep their owner; only what root creates is handed over.
TEST(StateDir, OnlyCreatedFilesAreHandedBack) {
  ScopedEnv env{{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}, {"PKEXEC_UID", std::nullopt}};
  TempDir tmp;
  for (const char* name : {"session.lock", "wg.pid"}) WriteAll(tmp / name, "");
  PretendRoot root;
  auto dir = StateDir::Open(tmp.Path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->OpenFile("session.lock", O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(dir->Write("wg.pid", "1", 0600));
  EXPECT_TRUE(root.handed.empty());
  ASSERT_TRUE(dir->OpenFile("tunnel.lock", O_RDWR | O_CREAT, 0600));
  EXPECT_EQ(root.handed, (std::map<std::string, Owner>{{tmp / "tunnel.lock", Owner{1000, 1000}}}));
}

TEST(StateDir, HandBackFollowsTheInvokerOfTheDirectory) {
  TempDir tmp;
  {
    ScopedEnv env{{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}, {"PKEXEC_UID", std::nullopt}};
    PretendRoot root;
    auto dir = StateDir::Open(tmp.Path());
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->Invoker(), (Owner{1000, 1000}));
    ASSERT_TRUE(dir->Write("wg.pid", "1", 0600));
    auto lock = dir->OpenFile("session.lock", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(lock);
    WriteAll(tmp / "identity.json", "{}");
    dir->ChownToInvoker("identity.json");
    EXPECT_EQ(root.handed.size(), 3u);
    EXPECT_EQ(root.handed[tmp / "identity.json"], (Owner{1000, 1000}));
  }
  {
    // No invoking user named: the directory's owner, unless that is root
    // (then nothing is handed back).
    ScopedEnv env{{"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}, {"PKEXEC_UID", std::nullopt}};
    struct stat st {};
    ASSERT_EQ(::stat(tmp.Path().c_str(), &st), 0);
    const auto want = st.st_uid == 0 ? std::nullopt : std::optional<Owner>(Owner{st.st_uid, st.st_gid});
    PretendRoot root;
    auto dir = StateDir::Open(tmp.Path());
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->Invoker(), want);
    ASSERT_TRUE(dir->AtomicWrite("x.json", "{}", 0600));
    EXPECT_EQ(root.handed.size(), want ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zanthera::clientstatefile
