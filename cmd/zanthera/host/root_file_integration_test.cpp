// The root file writer as root: real ownership and modes under a decoy
// directory, injected write and sync failures, and a writer killed at random
// moments.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "core/os_error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Dot files are included, which is how a leftover temporary file shows up.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RootFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests chown to another uid and expect files owned by uid 0, which an ordinary user
    // cannot arrange.
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to own the target directory";
    ::chmod(root_.Path().c_str(), 0755);
  }
  TempDir root_;
};

// Each case spoils one property of a directory that would otherwise pass. The link case points at
// a root-owned 0755 directory, so only the link itself can cause the refusal.
TEST_F(RootFileTest, RefusesTamperableDirectories) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t uid;
    bool symlink;
  } cases[] = {
      {"group writable", 0775, 0, false},
      {"owned by a user", 0755, 1000, false},
      {"other writable", 0757, 0, false},
      {"sticky and world writable", 01777, 0, false},
      {"symbolic link to a good directory", 0755, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string real = root_ / ("real-" + c.name);
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask: under 022, 0757 would become 0755 and the case would test
    // a good directory. chmod sets the exact bits.
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(real.c_str(), c.uid, 0), 0);
    std::string dir = real;
    if (c.symlink) {
      dir = root_ / ("link-" + c.name);
      fs::create_directory_symlink(real, dir);
    }
    auto r = atomicRootFile(dir + "/zanthera-tunnel.service", "unit\n", 0644);
    ASSERT_FALSE(r);
    // The message names the path as the caller gave it, so the link case expects the link's name
    // and not its target's.
    EXPECT_EQ(r.error().Message(), dir + " must be a root-owned directory not writable by group or others");
    // Looking in the real directory also catches a file created through the link, and a temporary
    // file left before the refusal.
    EXPECT_TRUE(Entries(real).empty());
  }
}

TEST_F(RootFileTest, CreatesMissingDirectoriesAndReplaces) {
  const std::string target = root_ / "etc/init.d/zanthera";
  ASSERT_TRUE(atomicRootFile(target, "#!/bin/sh\n", 0755));
  for (const auto& dir : {root_ / "etc", root_ / "etc/init.d"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The 07777 mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // special bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(ReadAll(target), "#!/bin/sh\n");

  // An existing file of another owner and mode is replaced, not rewritten.
  ASSERT_EQ(::chown(target.c_str(), 1000, 1000), 0);
  ASSERT_TRUE(atomicRootFile(target, "new\n", 0600));
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Writing into the existing file would have kept uid 1000, so uid 0 here shows that a new file
  // took its place.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadAll(target), "new\n");
  EXPECT_EQ(Entries(root_ / "etc/init.d"), std::vector<std::string>{"zanthera"});

  // A symbolic link at the target is replaced by the file, never followed.
  const std::string decoy = root_ / "decoy";
  WriteAll(decoy, "decoy");
  fs::remove(target);
  fs::create_symlink(decoy, target);
  ASSERT_TRUE(atomicRootFile(target, "mine\n", 0644));
  // Following the link would have put "mine" into the decoy, so its unchanged content is checked
  // along with the target's.
  EXPECT_EQ(ReadAll(decoy), "decoy");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadAll(target), "mine\n");
}

TEST_F(RootFileTest, FailedWriteOrSyncKeepsTheOldTarget) {
  const std::string target = root_ / "zanthera-tunnel.service";
  // The explicit length counts 9 bytes up to the newline, the zero byte and 16 more. Without it
  // the string would end at the zero byte and the comparison would miss a cut there.
  const std::string old = std::string("old unit\n\0with a zero byte", 26);
  WriteAll(target, old);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  struct Case {
    std::string name;
    bool fail_write;
  } cases[] = {{"write fails", true}, {"sync fails", false}};
  // Swap hands back the previous function, so the real writer is fetched by putting in nullptr and
  // restored on the next line. The lambda below needs it to write actual bytes.
  auto real_write = detail::RootFileWrite.Swap(nullptr);
  detail::RootFileWrite.Swap(real_write);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride write(detail::RootFileWrite,
                               [&](int fd, const std::string& name, std::string_view data) -> core::Result<void> {
                                 if (!c.fail_write) return real_write(fd, name, data);
                                 // Half the content reaches the temporary file first.
                                 (void)real_write(fd, name, data.substr(0, data.size() / 2));
                                 // With 4096 bytes of input, 2048 are in the file when ENOSPC is
                                 // reported, so there is a partial file to clean up.
                                 return core::Fail(core::ErrnoErr(ENOSPC, "write", name));
                               });
    core::ScopedOverride sync(detail::RootFileSync, [&](int, const std::string& name) -> core::Result<void> {
      // Sync succeeds in the write case, so a writer that ignored the write error would go on to
      // replace the target and fail the checks below.
      if (c.fail_write) return core::Ok();
      return core::Fail(core::ErrnoErr(EIO, "sync", name));
    });
    auto r = atomicRootFile(target, std::string(4096, 'n'), 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(core::ErrnoOf(r.error()), c.fail_write ? ENOSPC : EIO);
    EXPECT_EQ(ReadAll(target), old);
    EXPECT_EQ(Entries(root_.Path()), std::vector<std::string>{"zanthera-tunnel.service"});
  }
}

// A writer killed at any moment leaves the old or the complete new target;
// a leftover temporary file is the only trace of the kill.
TEST_F(RootFileTest, KilledWriterLeavesOldOrNew) {
  const std::string target = root_ / "zanthera";
  // Both contents are 65536 bytes of a single repeated letter, so a mixture or a short file equals
  // neither one.
  const std::string old_content(64 << 10, 'o');
  const std::string new_content(64 << 10, 'n');
  ASSERT_TRUE(atomicRootFile(target, old_content, 0755));
  // The fixed seed repeats the same delays in every test run, though where each kill lands still
  // depends on scheduling.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int saw_old = 0, saw_new = 0;
  for (int run = 0; run < 300; ++run) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot return into the test framework; SIGKILL is
      // what ends it. Alternating the contents gives the kill both directions of replacement to
      // interrupt.
      for (;;) {
        (void)atomicRootFile(target, new_content, 0755);
        (void)atomicRootFile(target, old_content, 0755);
      }
    }
    // Delays run from 0 to 20 ms, so the 300 rounds sleep for about 3 seconds on average.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting until the child is gone comes before any read; otherwise it could still replace the
    // target or add a temporary file between the checks. It also reaps the process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string got = ReadAll(target);
    ASSERT_TRUE(got == old_content || got == new_content) << "run " << run << ": " << got.size() << " bytes";
    (got == old_content ? saw_old : saw_new)++;
    for (const auto& name : Entries(root_.Path())) {
      if (name == "zanthera") continue;
      // Only names with the temporary prefix are tolerated. They are removed so that leftovers do
      // not pile up from one round to the next.
      ASSERT_TRUE(name.starts_with(".zanthera-")) << name;
      fs::remove(root_ / name);
    }
  }
  // Both outcomes occurred, so the kills did land at different moments.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

}  // namespace
}  // namespace zanthera::cmd
