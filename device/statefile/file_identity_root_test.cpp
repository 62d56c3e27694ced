// The file identity of one thread, as root, on decoy files in a temporary
// directory; ids 64123/64124 exist only as numbers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "device/statefile/file_identity.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientstatefile {
namespace {

constexpr uid_t kUser = 64123;
constexpr gid_t kGroup = 64124;

bool CanRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Inside the scope this thread creates as the user and cannot read root's
// private file; another thread still can; afterwards root is itself again.
TEST(FileIdentity, OneThreadActsAsTheUser) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to take another identity";
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  const std::string secret = dir / "secret";
  testsupport::WriteAll(secret, "root only\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // A thread that exists before the scope (a new one would inherit the
  // identity of the thread that creates it).
  std::promise<void> go;
  auto other = std::async(std::launch::async, [&, started = go.get_future()]() mutable {
    started.wait();
    return CanRead(secret);
  });
  {
    auto as = FileIdentity::Take(kUser, kGroup, {kGroup});
    ASSERT_TRUE(as) << as.error().Message();
    EXPECT_EQ(as->User(), kUser);
    EXPECT_FALSE(CanRead(secret));
    go.set_value();
    EXPECT_TRUE(other.get());
    const std::string made = dir / "made";
    int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kGroup);
    // root's file capabilities are gone for the scope
    EXPECT_NE(::chown(secret.c_str(), kUser, kGroup), 0);
  }
  EXPECT_TRUE(CanRead(secret));
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(FileIdentity, InvokerFollowsTheSudoVariables) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to take another identity";
  {
    testsupport::ScopedEnv env{{"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}, {"PKEXEC_UID", std::nullopt}};
    auto as = FileIdentity::Invoker();
    ASSERT_TRUE(as);
    EXPECT_EQ(as->User(), std::nullopt);
  }
  testsupport::ScopedEnv env{
      {"SUDO_UID", std::to_string(kUser)}, {"SUDO_GID", std::to_string(kGroup)}, {"PKEXEC_UID", std::nullopt}};
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  auto as = FileIdentity::Invoker();
  ASSERT_TRUE(as) << as.error().Message();
  EXPECT_EQ(as->User(), kUser);
  ASSERT_TRUE(AtomicWrite(dir / "f", "x", 0644));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
}

}  // namespace
}  // namespace zanthera::clientstatefile
