#include "cmd/zanthera/host/ssh_key.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::TempDir;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string KeygenPublic(const std::string& key_file) {
  auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"ssh-keygen", "-y", "-f", key_file}});
  EXPECT_TRUE(out) << out.error().Message();
  return std::string(core::TrimSpace(out.value_or("")));
}

class SSHKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core::LookPath("ssh-keygen").empty()) ZA_SKIP_MISSING() << "ssh-keygen (openssh-client) is not installed";
    auto id = zantheraclient::newIdentity();
    ASSERT_TRUE(id);
    id_ = *id;
  }
  TempDir dir_;
  zantheraclient::Identity id_;
};

TEST_F(SSHKeyTest, SSHKeygenReadsTheExportedKey) {
  auto path = exportSSHKey(id_, dir_.Path());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir_ / "id_ed25519");
  EXPECT_EQ(StatOf(*path).st_mode & 07777, 0600u);
  EXPECT_EQ(KeygenPublic(*path), AuthorizedKey(id_.APIPublic()));
  std::string pem = testsupport::ReadAll(*path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END OPENSSH PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(ParseOpenSSHEd25519(pem), id_.APIPrivate);
}

TEST_F(SSHKeyTest, EqualKeyFileIsLeftUntouched) {
  ASSERT_TRUE(exportSSHKey(id_, dir_.Path()));
  struct stat before = StatOf(dir_ / "id_ed25519");
  std::string text = testsupport::ReadAll(dir_ / "id_ed25519");
  ASSERT_TRUE(exportSSHKey(id_, dir_.Path()));
  struct stat after = StatOf(dir_ / "id_ed25519");
  // Replacement would give a new inode (and new check bytes).
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(testsupport::ReadAll(dir_ / "id_ed25519"), text);
}

TEST_F(SSHKeyTest, OtherContentIsReplaced) {
  std::string path = dir_ / "id_ed25519";
  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"another ssh-keygen key",
       [&] {
         ASSERT_TRUE(core::RunCombinedOutput(
             core::Background(),
             core::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "other", "-f", path}}));
       }},
      {"a passphrase-protected key of the same identity",
       [&] {
         ASSERT_TRUE(exportSSHKey(id_, dir_.Path()));
         ASSERT_TRUE(core::RunCombinedOutput(
             core::Background(), core::Command{.argv = {"ssh-keygen", "-q", "-p", "-N", "secret", "-f", path}}));
       }},
      {"garbage", [&] { testsupport::WriteAll(path, "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n"); }},
      {"empty", [&] { testsupport::WriteAll(path, ""); }},
      {"a symlink elsewhere",
       [&] {
         testsupport::WriteAll(dir_ / "decoy", "decoy");
         std::filesystem::create_symlink(dir_ / "decoy", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.plant();
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(exportSSHKey(id_, dir_.Path()));
    struct stat st = StatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(KeygenPublic(path), AuthorizedKey(id_.APIPublic()));
  }
  EXPECT_EQ(testsupport::ReadAll(dir_ / "decoy"), "decoy");
}

TEST_F(SSHKeyTest, WriteFailureIsNamed) {
  auto r = exportSSHKey(id_, dir_ / "missing/dir");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("write ssh key: ")) << r.error().Message();
}

TEST(SSHKeyParse, RefusesWhatIsNotAPlainEd25519Key) {
  auto id = zantheraclient::newIdentity();
  ASSERT_TRUE(id);
  auto pem = MarshalOpenSSHEd25519(id->APIPrivate);
  ASSERT_TRUE(pem);
  std::string truncated = pem->substr(0, 120) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  for (const std::string& bad : {std::string(""), std::string("ssh-ed25519 AAAA"), truncated}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseOpenSSHEd25519(bad).has_value());
  }
  EXPECT_EQ(ParseOpenSSHEd25519(*pem), id->APIPrivate);
}

}  // namespace
}  // namespace zanthera::cmd
