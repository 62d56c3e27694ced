// Root-owned file checks and durable copies as root, on decoy trees under a
// temporary directory.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/openwrt_bootstrap_linux.h"
#include "core/os_error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// Sorted, because directory_iterator gives no fixed order and the tests compare against exact
// lists. An exact list also exposes a leftover temporary file.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so each one works in its own root_ and names such
// as "real" or "bin" can recur.
class BootstrapFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to own the checked files";
    // Sets the mode whatever TempDir chose: BackupDirectory creates directly below root_, and a
    // parent writable by group or others is refused.
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
  }
  // Sets the mode with chmod after the write, so the umask has no say in it. A name may contain a
  // directory, as in "real/zanthera", if Dir made that directory first.
  std::string File(const std::string& name, mode_t mode, uid_t uid, gid_t gid, const std::string& content = "x") {
    const std::string p = root_ / name;
    WriteAll(p, content);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    return p;
  }
  std::string Dir(const std::string& name, mode_t mode, uid_t uid) {
    const std::string p = root_ / name;
    // The umask can strip bits from mkdir's mode, so the wanted mode, for example 0775 or 01777,
    // is set by the chmod that follows. The group is always 0.
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), uid, 0), 0);
    return p;
  }
  TempDir root_;
};

TEST(BootstrapPath, CleanAbsolute) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/usr//bin/./zanthera/", "/usr/bin/zanthera"},
      {"/opt/a/../b", "/opt/b"},
      {"/", "/"},
      {"relative/path", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = cleanAbsoluteBootstrapPath(c.in);
    // An accepted path starts with '/', so an empty want can't be a real result and marks the
    // inputs that must be refused.
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "an absolute path is required");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(BootstrapFilesTest, RegularFileCheck) {
  const std::string good = File("good", 0755, 0, 1000);  // the group is not checked
  const std::string linked_dir = root_ / "linked";
  const std::string real_dir = Dir("real", 0755, 0);
  // A valid root-owned program, so the case that reaches it through linked_dir can fail only
  // because of the linked parent directory.
  File("real/zanthera", 0755, 0, 0);
  fs::create_directory_symlink(real_dir, linked_dir);
  fs::create_symlink(good, root_ / "link-to-good");
  // Owned by root and closed to group and others, so only its type can get it refused.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const std::string symlinked = " must not use a symlinked path";
  // The two writable cases each set one forbidden bit: 0757 has 0002 for others and 0775 has 0020
  // for the group, so both bits are tested separately.
  const std::string not_root = " must be a root-owned regular file not writable by group or others";
  struct Case {
    std::string name, path, suffix;  // suffix empty: passes
  } cases[] = {
      {"root 0755 group 1000", good, ""},
      {"setuid and read bits are not checked", File("suid", 04555, 0, 0), ""},
      {"other writable", File("o+w", 0757, 0, 0), not_root},
      {"group writable", File("g+w", 0775, 0, 0), not_root},
      {"owned by a user", File("user", 0755, 1000, 1000), not_root},
      {"a directory", real_dir, not_root},
      {"a named pipe", root_ / "fifo", not_root},
      {"missing", root_ / "missing", symlinked},
      {"below a symlinked directory", linked_dir + "/zanthera", symlinked},
      {"a symbolic link itself", root_ / "link-to-good", symlinked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateRootOwnedRegularFile(c.path);
    if (c.suffix.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // The message starts with the path as the caller gave it, not with a link's target. A
      // missing file gets the same text as a symlinked one.
      EXPECT_EQ(r.error().Message(), c.path + c.suffix);
    }
  }
}

TEST_F(BootstrapFilesTest, DirectoryCheck) {
  const std::string not_root = " must be a root-owned directory not writable by group or others";
  const std::string real = Dir("real", 0755, 0);
  fs::create_directory_symlink(real, root_ / "link");
  // The 1777 case shows that the sticky bit does not make up for write access by others. The
  // directories are made while this table is initialised.
  struct Case {
    std::string name, path, suffix;
  } cases[] = {
      {"0755", real, ""},
      {"0700", Dir("private", 0700, 0), ""},
      {"1777", Dir("tmp", 01777, 0), not_root},
      {"0775", Dir("group", 0775, 0), not_root},
      {"owned by a user", Dir("user", 0755, 1000), not_root},
      {"a file", File("file", 0755, 0, 0), not_root},
      {"symbolic link", root_ / "link", " must not use a symlinked path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateRootOwnedDirectory(c.path);
    if (c.suffix.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.path + c.suffix);
    }
  }
}

TEST_F(BootstrapFilesTest, BackupDirectory) {
  // Declared before the override, so it outlives the lambda that refers to it.
  std::vector<std::string> synced;
  // Records each directory and reports success, which makes the order of the syncs visible to the
  // test.
  core::ScopedOverride sync(openWrtBootstrapSyncDir, [&](const std::string& dir) -> core::Result<void> {
    synced.push_back(dir);
    return core::Ok();
  });
  const std::string backup = root_ / "backup";
  ASSERT_TRUE(createRootOwnedBackupDirectory(backup));
  // Uses lstat, so a symbolic link to a directory would not pass as the directory itself.
  struct stat st {};
  ASSERT_EQ(::lstat(backup.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  // The new directory is synced first, then the parent that holds its entry. The exact list also
  // rules out further syncs.
  EXPECT_EQ(synced, (std::vector<std::string>{backup, root_.Path()}));

  // A second call is refused although the test has put nothing into the directory.
  auto again = createRootOwnedBackupDirectory(backup);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "backup directory already exists; choose a new empty path: " + backup);

  const std::string open_parent = Dir("shared", 0775, 0);
  auto refused = createRootOwnedBackupDirectory(open_parent + "/backup");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), open_parent + " must be a root-owned directory not writable by group or others");
  // The refusal must leave nothing behind in the parent.
  EXPECT_TRUE(Entries(open_parent).empty());
}

TEST_F(BootstrapFilesTest, DurableCopy) {
  const std::string dest_dir = Dir("bin", 0755, 0);
  // Owner 1000 and mode 0600 differ from what the copy must have, so the checks below show that
  // root ownership and the requested 0755 are used, not the source's attributes.
  const std::string source = File("staged", 0600, 1000, 1000, "abc");
  auto digest = durableCopyFile(source, dest_dir + "/zanthera", 0755);
  ASSERT_TRUE(digest) << digest.error().Message();
  // The success value is a hex digest that depends on the content alone, so it can be compared
  // with a constant.
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct stat st {};
  ASSERT_EQ(::lstat((dest_dir + "/zanthera").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(ReadAll(dest_dir + "/zanthera"), "abc");

  // An empty source is valid: it yields a file of size 0 and a digest, not an error.
  const std::string empty = File("empty", 0600, 0, 0, "");
  digest = durableCopyFile(empty, dest_dir + "/empty", 0640);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_EQ(::lstat((dest_dir + "/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the two destinations remain, so neither copy left a temporary file.
  EXPECT_EQ(Entries(dest_dir), (std::vector<std::string>{"empty", "zanthera"}));
}

TEST_F(BootstrapFilesTest, DurableCopyRefusals) {
  const std::string dest_dir = Dir("bin", 0755, 0);
  const std::string dest = dest_dir + "/zanthera";
  WriteAll(dest, "previous program");
  // Nothing ever writes to this FIFO. A plain blocking open for reading would hang the test
  // instead of returning the expected error.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const std::string open_dir = Dir("open", 0775, 0);
  struct Case {
    std::string name, source, destination, want;
  } cases[] = {
      {"named pipe source", root_ / "fifo", dest, "source is not a regular file"},
      {"directory source", dest_dir, dest, "source is not a regular file"},
      {"missing source", root_ / "missing", dest, "open " + (root_ / "missing") + ": no such file or directory"},
      {"group-writable destination directory", File("ok", 0644, 0, 0), open_dir + "/zanthera",
       open_dir + " must be a root-owned directory not writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = durableCopyFile(c.source, c.destination, 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Checked once after the loop: three cases aim at dest and the last at open_dir, so these lines
  // cover the whole table.
  EXPECT_EQ(ReadAll(dest), "previous program");
  EXPECT_EQ(Entries(dest_dir), std::vector<std::string>{"zanthera"});
  EXPECT_TRUE(Entries(open_dir).empty());
}

// The source changes size after its status was taken: the copy fails and
// the destination keeps its old bytes.
TEST_F(BootstrapFilesTest, DurableCopyOfAChangingSource) {
  const std::string dest_dir = Dir("bin", 0755, 0);
  const std::string dest = dest_dir + "/zanthera";
  WriteAll(dest, "previous program");
  struct Case {
    std::string name;
    off_t new_size;
    std::string want;
  } cases[] = {
      {"grows", 300 << 10, "copy stopped after 200001 of 200000 bytes"},
      {"shrinks", 100000, "copy stopped after 100000 of 200000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = File("staged-" + c.name, 0644, 0, 0, std::string(200000, 's'));
    bool changed = false;
    // Resizes the source at the first read, when the copy has already noted 200000 bytes. Growing
    // to 300 << 10 = 307200 is reported at 200001, since one extra byte proves the change;
    // shrinking is reported when the data ends at 100000.
    core::ScopedOverride read(detail::CopyRead, [&](int fd, void* buf, size_t n) -> ssize_t {
      // Resizes only once; later reads pass straight through to the real call.
      if (!changed) {
        changed = true;
        EXPECT_EQ(::truncate(source.c_str(), c.new_size), 0);
      }
      return ::read(fd, buf, n);
    });
    auto r = durableCopyFile(source, dest, 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(ReadAll(dest), "previous program");
    // The unfinished copy must be gone as well, not just kept from replacing dest.
    EXPECT_EQ(Entries(dest_dir), std::vector<std::string>{"zanthera"});
  }
}

TEST_F(BootstrapFilesTest, DurableCopyReportsAFailedDirectorySync) {
  const std::string dest_dir = Dir("bin", 0755, 0);
  const std::string source = File("staged", 0644, 0, 0, "new program");
  // Fails each directory sync with EIO while the file operations stay real.
  core::ScopedOverride sync(openWrtBootstrapSyncDir, [](const std::string& dir) -> core::Result<void> {
    return core::Fail(core::ErrnoErr(EIO, "sync", dir));
  });
  auto r = durableCopyFile(source, dest_dir + "/zanthera", 0755);
  // An error here does not mean that the destination is unchanged, so a caller must not assume the
  // old program is still there.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sync " + dest_dir + ": input/output error");
  // The rename happened: the complete new file is in place.
  EXPECT_EQ(ReadAll(dest_dir + "/zanthera"), "new program");
}

}  // namespace
}  // namespace zanthera::cmd
