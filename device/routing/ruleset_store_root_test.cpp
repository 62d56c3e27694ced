// The rule-set hand-back as root on behalf of SUDO_UID 65534, with the
// real chown-to-invoker, against a decoy directory owned by root; no system
// file is touched.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "device/routing/ruleset_store.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Reads ownership with lstat, so a symlink reports its own owner and not that of its target. A
// failed call is recorded as a test failure and returns the zeroed struct, whose uid 0 would
// otherwise pass for root.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class RulesetStoreRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to hand files to another user";
  }
};

TEST_F(RulesetStoreRootTest, HandBackReachesOnlyOurOwnFiles) {
  ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
  TempDir state, decoy;
  // The temporary directory was made by root, so it first goes to uid 65534; the store then works
  // as root inside a directory another user owns.
  ASSERT_EQ(::chown(state.Path().c_str(), 65534, 65534), 0);
  RulesetStore store{state / "rulesets", clientstatefile::ChownToInvoker};
  ASSERT_TRUE(store.InstallBundled());
  // A root-owned file linked in by name and by hard link stays root's.
  testsupport::WriteAll(decoy / "root-file", "root's own");
  std::filesystem::create_symlink(decoy / "root-file", state / "rulesets/planted.srs");
  std::filesystem::create_hard_link(decoy / "root-file", state / "rulesets/hard.srs");
  // The second install runs over the planted entries. A hard link shares its inode's owner, so a
  // chown through either name would show as 65534 on the decoy file.
  ASSERT_TRUE(store.InstallBundled());
  EXPECT_EQ(Lstat(decoy / "root-file").st_uid, 0u);
  EXPECT_EQ(Lstat(state / "rulesets").st_uid, 65534u);
  EXPECT_EQ(Lstat(state / "rulesets/geosite-cn.srs").st_uid, 65534u);
  EXPECT_EQ(Lstat(state / "rulesets/version.json").st_uid, 65534u);
}

TEST_F(RulesetStoreRootTest, LinkToARootDirectoryLeavesItUnchanged) {
  ScopedEnv env{{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
  TempDir state, decoy;
  ASSERT_EQ(::chown(state.Path().c_str(), 65534, 65534), 0);
  testsupport::WriteAll(decoy / "geosite-cn.srs", "root's own");
  std::filesystem::create_symlink(decoy.Path(), state / "rulesets");
  RulesetStore store{state / "rulesets", clientstatefile::ChownToInvoker};
  EXPECT_FALSE(store.InstallBundled());
  v1::RouteMatch m;
  m.add_geosites("cn");
  // The decoy holds a file of exactly the name wanted for this tag, so a missing tag shows that
  // nothing is read through the link.
  EXPECT_FALSE(store.RequireMatchTags(m));
  EXPECT_EQ(Lstat(decoy.Path()).st_uid, 0u);
  EXPECT_EQ(Lstat(decoy / "geosite-cn.srs").st_uid, 0u);
  EXPECT_EQ(testsupport::ReadAll(decoy / "geosite-cn.srs"), "root's own");
  // One entry is the planted file itself; a version.json or rule set written through the link
  // would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(decoy.Path()), {}), 1);
}

}  // namespace
}  // namespace zanthera::clientrouting
