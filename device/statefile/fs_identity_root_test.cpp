// Root acting for a user with that user's file-system identity, on decoy
// files: a root-only file stays unreadable through a link the user planted,
// the user's own files are reached, and root's identity comes back after.

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/statefile/file_identity.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientstatefile {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

core::Result<std::string> ReadThrough(const std::string& path) {
  std::ifstream f(path);
  if (!f) return core::Fail(core::ErrnoErr(errno, "open", path));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(AsInvokingUser, ChecksAccessAsTheUser) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to take another file-system identity";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string decoy = dir / "shadow";
  testsupport::WriteAll(decoy, "root-only\n");
  ASSERT_EQ(::chmod(decoy.c_str(), 0600), 0);
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string link = home + "/config";
  ASSERT_EQ(::symlink(decoy.c_str(), link.c_str()), 0);
  ScopedEnv env({{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});

  std::optional<core::Err> through_link;
  bool made_own = false;
  auto r = AsInvokingUser(link, [&]() -> core::Result<void> {
    auto read = ReadThrough(link);
    if (!read) through_link = read.error();
    made_own = ::mkdir((home + "/.ssh").c_str(), 0700) == 0;
    return core::Ok();
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(through_link.has_value()) << "root's rights read the decoy";
  EXPECT_TRUE(core::IsErrno(*through_link, EACCES)) << through_link->Message();
  EXPECT_TRUE(made_own) << "the user's own home was not writable";
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Root again afterwards, and the failure of `fn` comes back as it is.
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
  EXPECT_TRUE(ReadThrough(link));
  auto failed = AsInvokingUser(link, [] { return core::Result<void>(core::Fail("inner")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "inner");
}

}  // namespace
}  // namespace zanthera::clientstatefile
