// Installation as root on behalf of an invoking user (SUDO_UID 65534), in
// temporary directories with decoy files; no system file is touched.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "device/networkpolicy/ruleset_install.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::networkpolicy {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

class RulesetRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing a file's owner to another uid needs privilege, so the chown in the tests would fail
    // for an ordinary user.
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to install on behalf of another user";
  }
};

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(RulesetRootTest, FilesBelongToTheInvokingUser) {
  ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
  TempDir state;
  // The temporary directory was made by root; it is handed over so that it looks like a state
  // directory the invoking user already owns.
  ASSERT_EQ(::chown(state.Path().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(InstallBundledRulesets(state / "rulesets"));
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(state / "rulesets")) {
    SCOPED_TRACE(e.path().string());
    auto st = Lstat(e.path());
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ++n;
  }
  // Thirteen built-in files plus version.json, so the loop has checked the record's ownership as
  // well.
  EXPECT_EQ(n, 14);
  EXPECT_EQ(Lstat(state / "rulesets").st_uid, 65534u);
}

TEST_F(RulesetRootTest, LinkToARootDirectoryLeavesItUnchanged) {
  ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
  TempDir state, decoy;
  ASSERT_EQ(::chown(state.Path().c_str(), 65534, 65534), 0);
  // The decoy carries the name of a built-in file with other content, so an installer that
  // followed the link would replace it and hand it to uid 65534.
  testsupport::WriteAll(decoy / "geosite-cn.srs", "root's own");
  std::filesystem::create_symlink(decoy.Path(), state / "rulesets");

  auto r = InstallBundledRulesets(state / "rulesets");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "networkpolicy: refusing symlinked ruleset directory " + state / "rulesets");
  EXPECT_EQ(testsupport::ReadAll(decoy / "geosite-cn.srs"), "root's own");
  EXPECT_EQ(Lstat(decoy / "geosite-cn.srs").st_uid, 0u);
  EXPECT_EQ(Lstat(decoy.Path()).st_uid, 0u);
  // One entry left means that neither the record nor another rule set was written through the
  // link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(decoy.Path()), {}), 1);
}

}  // namespace
}  // namespace zanthera::networkpolicy
