#include "foundations/securefile/remove_tree.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/os_error.h"

namespace zanthera::securefile {
namespace {

namespace fs = std::filesystem;

void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of the test's own, removed with what is left in it.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/za-rmtree-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A tree to remove beside a decoy outside it that links inside point at.
struct Tree {
  TempDir tmp;
  std::string root = tmp / "state";
  std::string decoy = tmp / "decoy";

  Tree() {
    fs::create_directories(root + "/rules/cache");
    fs::create_directories(decoy + "/keep");
    WriteAll(decoy + "/keep/secret", "decoy\n");
    WriteAll(decoy + "/file", "decoy file\n");
    WriteAll(root + "/identity.json", "{}");
    WriteAll(root + "/rules/cache/a.srs", "x");
    WriteAll(root + "/rules/version.json", "{}");
  }
  void ExpectDecoyWhole() const {
    EXPECT_EQ(ReadAll(decoy + "/keep/secret"), "decoy\n");
    EXPECT_EQ(ReadAll(decoy + "/file"), "decoy file\n");
  }
};

TEST(RemoveTree, RemovesLinksNeverWhatTheyName) {
  Tree t;
  fs::create_directory_symlink(t.decoy, t.root + "/to-dir");
  fs::create_symlink(t.decoy + "/file", t.root + "/rules/to-file");
  fs::create_directory_symlink(t.decoy + "/keep", t.root + "/rules/cache/deep");
  ASSERT_EQ(::mkfifo((t.root + "/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(RemoveTree(t.root).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root)));
  t.ExpectDecoyWhole();
}

TEST(RemoveTree, ADirectorySwappedForALinkBeforeDescentLeavesTheTargetAlone) {
  Tree t;
  int swaps = 0;
  core::ScopedOverride swap(detail::BeforeDescend, [&](int dir_fd, const std::string& base) {
    if (base != "rules") return;
    // What a user racing the removal does: the directory just listed moves
    // away and a link to the decoy takes its name.
    ASSERT_EQ(::renameat(dir_fd, "rules", dir_fd, "moved"), 0);
    ASSERT_EQ(::symlinkat(t.decoy.c_str(), dir_fd, "rules"), 0);
    ++swaps;
  });
  ASSERT_TRUE(RemoveTree(t.root).has_value());
  EXPECT_EQ(swaps, 1);
  t.ExpectDecoyWhole();
  // The directory moved aside during the walk goes in a later pass.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root)));
}

TEST(RemoveTree, PathsThatAreNotDirectories) {
  struct Case {
    const char* name;
    void (*make)(const Tree&, const std::string& path);
  };
  const Case cases[] = {
      {"missing", [](const Tree&, const std::string&) {}},
      {"file", [](const Tree&, const std::string& p) { WriteAll(p, "x"); }},
      {"link to a directory", [](const Tree& t, const std::string& p) { fs::create_directory_symlink(t.decoy, p); }},
      {"dangling link", [](const Tree& t, const std::string& p) { fs::create_symlink(t.tmp / "nowhere", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const std::string path = t.tmp / "target";
    c.make(t, path);
    ASSERT_TRUE(RemoveTree(path).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    t.ExpectDecoyWhole();
  }
  Tree t;
  EXPECT_TRUE(RemoveTree(t.tmp / "no-parent/state").has_value());
}

// A failure names the entry and stops there: a directory the user may not
// change, or (as root, who may change any) another file system mounted in
// the tree, which the removal never enters.
TEST(RemoveTree, FailuresNameTheEntryAndKeepWhatIsLeft) {
  Tree t;
  const std::string cache = t.root + "/rules/cache";
  std::string want;
  int want_errno = 0;
  if (::geteuid() == 0) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", 0, "mode=0755"), 0);
    WriteAll(cache + "/a.srs", "x");
    want = "open " + cache + ": invalid cross-device link";
    want_errno = EXDEV;
  } else {
    ASSERT_EQ(::chmod(cache.c_str(), 0500), 0);
    want = "unlinkat " + cache + "/a.srs: permission denied";
    want_errno = EACCES;
  }
  auto r = RemoveTree(t.root);
  if (::geteuid() == 0) {
    ::umount(cache.c_str());
  } else {
    ::chmod(cache.c_str(), 0700);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), want_errno));
  EXPECT_EQ(r.error().Message(), want);
  EXPECT_TRUE(fs::exists(cache));
}

TEST(RemoveTree, RefusesATreeDeeperThanTheBound) {
  Tree t;
  std::string deep = t.root;
  for (int i = 0; i < 257; ++i) deep += "/d";
  fs::create_directories(deep);
  auto r = RemoveTree(t.root);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), ELOOP));
  std::string shallow = t.root;
  for (int i = 0; i < 200; ++i) shallow += "/d";
  EXPECT_TRUE(fs::exists(shallow));
}

}  // namespace
}  // namespace zanthera::securefile
