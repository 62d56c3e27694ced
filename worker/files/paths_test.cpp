/*
 * Tests the path rules, the ids and tokens, and the confined opens against real files in temporary
 * directories. The confined tests run twice over the same tree, once through openat2 and once with
 * that call replaced by one that reports ENOSYS, so both ways of opening must refuse the same
 * paths. Version and hash results are checked against files prepared by touch and truncate and
 * against sha256sum.
 */
#include "worker/files/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "worker/files/ids.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

using wftest::RunProgram;

TEST(Clean, RefusesWhatCouldLeaveHomeOrReachTheStore) {
  // An empty want can stand for a refusal because clean turns "" into "." and so has no empty
  // result. Names close to the reserved ones, such as ".zanthera2" and "a/.za-upload", must still
  // pass.
  struct Case {
    std::string in;
    std::string want;  // "" = refused
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a", "a"},
      {"a/b.txt", "a/b.txt"},
      {"Äpfel/ü", "Äpfel/ü"},
      {".bashrc", ".bashrc"},
      {"a/.za-upload", "a/.za-upload"},
      {".zanthera2", ".zanthera2"},
      {"/a", ""},
      {"a/", ""},
      {"/", ""},
      {"a//b", ""},
      {"a/./b", ""},
      {"./a", ""},
      {"a/..", ""},
      {"../a", ""},
      {"a\\b", ""},
      {std::string("a\0b", 3), ""},
      {"c:x", ""},
      {".zanthera", ""},
      {"x/.zanthera/files", ""},
      {".za-upload-", ""},
      {"d/.za-upload-0123", ""},
      {"bad\xff", ""},
      {"\xc3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = clean(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(InvalidRequest()));
      EXPECT_EQ(got.error().Message(), "invalid file request");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Ids, ValidIDAndRandomID) {
  const std::string id = randomID();
  // Two hex characters for each of the 24 bytes.
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randomID(), id);
  // The refused cases are one character short, one too long, one with a character outside hex, and
  // empty. Upper and mixed case pass, although randomID writes lower case.
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {id, true},
      {id.substr(0, 47), false},
      {id + "a", false},
      {std::string(48, 'A'), true},
      {std::string(46, 'f') + "Ef", true},
      {std::string(47, 'f') + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validID(c.in), c.want);
  }
}

TEST(Ids, VersionFromTouchAndTruncate) {
  testsupport::TempDir dir;
  const std::string f = dir / "f";
  ASSERT_EQ(RunProgram({"touch", f}), "");
  ASSERT_EQ(RunProgram({"truncate", "-s", "1234", f}), "");
  // The time must be set last, since truncate changes the modification time. The 6 ns at the end
  // show that nanoseconds reach the token.
  ASSERT_EQ(RunProgram({"touch", "-d", "2024-01-02 03:04:05.000000006 UTC", f}), "");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // 1704164645 s and 6 ns make the first part; the size 1234 is 4d2 in hex.
  EXPECT_EQ(version(st), "17a668b730013206-4d2");
  // One second before the epoch is -1000000000 ns, and 1000000000 is 3b9aca00 in hex.
  st.st_mtim.tv_sec = -1;
  st.st_mtim.tv_nsec = 0;
  st.st_size = 0;
  EXPECT_EQ(version(st), "-3b9aca00-0");
}

TEST(Ids, TokenHashIsSha256sumOfTheText) {
  const std::string token = randomID();
  std::string out = RunProgram({"sha256sum"}, token);
  ASSERT_GE(out.size(), 64u) << out;
  // sha256sum prints the digest first and a file name after it, so only the first 64 characters
  // count.
  EXPECT_EQ(tokenHash(token), out.substr(0, 64));
}

// The confined opens, once with openat2 and once as on a kernel without it.
class ConfinedTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // OpenNoLinks takes -ENOSYS as a kernel without the call and goes on to the walk.
      no_openat2_.emplace(detail::OpenAt2, [](int, const char*, uint64_t, uint64_t, uint64_t) { return -ENOSYS; });
    }
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "home/d/e");
    fs::create_directories(dir_ / "outside");
    testsupport::WriteAll(dir_ / "home/d/e/f.txt", "inside");
    testsupport::WriteAll(dir_ / "outside/s.txt", "secret");
    // The link target is relative to the link's own directory, so elink leads to d/e and stays
    // inside home. It must be refused all the same.
    fs::create_directory_symlink("e", dir_ / "home/d/elink");
    fs::create_directory_symlink("../outside", dir_ / "home/out");
    fs::create_symlink("e/f.txt", dir_ / "home/d/flink");
    // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "home/d/fifo").c_str(), 0600), 0);
    home_ = core::UniqueFd(::open((dir_ / "home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(home_.valid());
  }
  // Members are destroyed in reverse order, so home_ closes before the directory object goes away.
  testsupport::TempDir dir_;
  core::UniqueFd home_;
  std::optional<core::ScopedOverride<int(int, const char*, uint64_t, uint64_t, uint64_t)>> no_openat2_;
};

// checked and safeOpen differ on the FIFO: checked refuses it by kind, while safeOpen opens it
// without waiting and leaves the kind to its caller.
TEST_P(ConfinedTest, NoLinkNoSpecialFileAnywhere) {
  struct Case {
    std::string path;
    bool checked_ok;
    bool open_ok;
    int open_errno;  // when the open fails
  } cases[] = {
      {"d/e/f.txt", true, true, 0},
      {"d/e", true, true, 0},
      {".", true, true, 0},
      {"d/elink/f.txt", false, false, ELOOP},  // a link as a directory element
      {"d/flink", false, false, ELOOP},        // a link as the last element
      {"out/s.txt", false, false, ELOOP},      // a link out of Home
      {"d/fifo", false, true, 0},              // never waits on a FIFO
      {"d/missing", false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto ch = checked(home_.fd, c.path);
    EXPECT_EQ(static_cast<bool>(ch), c.checked_ok);
    // Picks out the elink and flink cases, where the refusal must be InvalidRequest and not a
    // system error.
    if (!ch && c.path.find("link") != std::string::npos) {
      EXPECT_TRUE(ch.error().Is(InvalidRequest()));
    }
    if (!ch && c.path == "d/missing") {
      EXPECT_TRUE(core::IsErrno(ch.error(), ENOENT));
    }
    auto f = safeOpen(home_.fd, c.path);
    EXPECT_EQ(static_cast<bool>(f), c.open_ok);
    if (!f && c.open_errno != 0) {
      // The walk opens a linked directory element with O_DIRECTORY|O_NOFOLLOW,
      // which the kernel refuses as "not a directory".
      const bool walked_link = GetParam() && c.open_errno == ELOOP && core::IsErrno(f.error(), ENOTDIR);
      // For "d/elink/f.txt" openat2 gives ELOOP and the walk ENOTDIR; for "d/flink" both give
      // ELOOP.
      EXPECT_TRUE(core::IsErrno(f.error(), c.open_errno) || walked_link) << f.error().Message();
    }
  }
  // A file made beneath Home by an exclusive create, with mode 0600.
  auto made = safeOpenFlags(home_.fd, "d/new", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(made) << made.error().Message();
  // A usual umask clears only group and other bits, so 0600 arrives unchanged.
  EXPECT_EQ(wftest::ModeOf(dir_ / "home/d/new"), 0600);
  EXPECT_FALSE(safeOpenFlags(home_.fd, "d/elink/new", O_WRONLY | O_CREAT | O_EXCL));
  // Following elink would have created the file here, so its absence shows that the failed open
  // left nothing behind.
  EXPECT_FALSE(wftest::Exists(dir_ / "home/d/e/new"));
}

TEST(OpenatNoSymlinks, RefusesPathsThatAreNotClean) {
  for (const char* p : {"", "/etc/passwd", "a//b", "a/./b", "a/", "../x", "a/../b"}) {
    SCOPED_TRACE(p);
    // The path check comes before the first open, so the answer is the same whether or not these
    // files exist.
    EXPECT_EQ(openatNoSymlinks(AT_FDCWD, p, O_RDONLY, 0), -EINVAL);
  }
}

// The parameter says that openat2 is missing, so true names the fallback run.
INSTANTIATE_TEST_SUITE_P(Openat2, ConfinedTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Openat2"; });

}  // namespace
}  // namespace zanthera::workerfiles
