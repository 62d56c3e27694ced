// The managed SSH files byte for byte, the target's validation, and the
// Include line added to and removed from a user's SSH configuration.

#include "device/ssh/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientssh {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

core::Result<void> PlainWrite(const std::string& path, std::string_view data, mode_t mode) {
  WriteAll(path, std::string(data));
  ::chmod(path.c_str(), mode);
  return core::Ok();
}

Target Sample(const std::string& dir) {
  return Target{"wkr_01HZX", "10.64.0.2", dir + "/id_ed25519", std::string(32, '\x07')};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Store, WritesTheThreeFilesByteForByte) {
  TempDir dir;
  const std::string state = dir / "state dir";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const Store store = NewStore(state, PlainWrite);
  const Target t = Sample(state);
  ASSERT_TRUE(store.Write(t));
  const std::string key_b64 = core::Base64Encode(Ed25519Wire(t.HostPublicKey));
  EXPECT_EQ(key_b64, "AAAAC3NzaC1lZDI1NTE5AAAAIAcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH");
  EXPECT_EQ(ReadAll(store.KnownHostsPath()), "wkr_01HZX ssh-ed25519 " + key_b64 + "\n");
  EXPECT_EQ(ReadAll(store.ConfigPath()),
            "# Managed by `zanthera ssh setup`; refreshed by `zanthera connect`. Do not edit.\n"
            "Host zanthera wkr_01HZX\n"
            "\tHostName 10.64.0.2\n"
            "\tUser zanthera\n"
            "\tIdentityFile \"" +
                state +
                "/id_ed25519\"\n"
                "\tIdentitiesOnly yes\n"
                "\tHostKeyAlias wkr_01HZX\n"
                "\tUserKnownHostsFile \"" +
                state +
                "/ssh_known_hosts\"\n"
                "\tStrictHostKeyChecking yes\n");
  EXPECT_EQ(ReadAll(store.TargetPath()), "{\"worker_id\":\"wkr_01HZX\",\"ip\":\"10.64.0.2\",\"key_path\":\"" + state +
                                             "/id_ed25519\",\"host_public_key\":\"" +
                                             core::Base64Encode(t.HostPublicKey) + "\"}\n");
  EXPECT_EQ(core::Base64Encode(t.HostPublicKey).size(), 44u);
  for (const auto& p : {store.KnownHostsPath(), store.ConfigPath(), store.TargetPath()}) EXPECT_EQ(Mode(p), 0600u) << p;
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, t);
  EXPECT_EQ(IncludeLine(store.ConfigPath()), "Include \"" + state + "/ssh_config\"");
  EXPECT_EQ(IncludeLine("/home/ann/.zanthera/ssh_config"), "Include /home/ann/.zanthera/ssh_config");
}

TEST(Store, RefusesIncompleteTargets) {
  TempDir dir;
  const Store store = NewStore(dir.Path(), PlainWrite);
  struct Case {
    const char* name;
    Target t;
    domain::Code code;
    const char* msg;
  } cases[] = {
      {"slash in the id", {"wkr/1", "10.64.0.2", "/k", std::string(32, 'k')}, 5, "Worker SSH target is incomplete"},
      {"blank in the id", {"wkr 1", "10.64.0.2", "/k", std::string(32, 'k')}, 5, "Worker SSH target is incomplete"},
      {"address", {"wkr_1", "10.64.0", "/k", std::string(32, 'k')}, 5, "Worker SSH target is incomplete"},
      {"key path", {"wkr_1", "fd00::2", "", std::string(32, 'k')}, 5, "Worker SSH target is incomplete"},
      {"no host key", {"wkr_1", "fd00::2", "/k", ""}, 2, "Worker SSH identity is not ready yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store.Write(c.t);
    ASSERT_FALSE(r);
    EXPECT_EQ(domain::CodeOf(r.error()), c.code);
    ASSERT_NE(domain::Find(r.error()), nullptr);
    EXPECT_EQ(domain::Find(r.error())->Msg, c.msg);
  }
  EXPECT_EQ(domain::Find(store.Write(cases[4].t).error())->Hint,
            "wait a few seconds for the Worker heartbeat, then run `zanthera ssh setup` again");
  auto no_writer = NewStore(dir.Path(), nullptr).Write(Sample(dir.Path()));
  ASSERT_FALSE(no_writer);
  EXPECT_EQ(domain::Find(no_writer.error())->Msg, "managed SSH store has no atomic writer");

  // A stored key of 31 bytes does not load.
  Target short_key = Sample(dir.Path());
  short_key.HostPublicKey.resize(31);
  WriteAll(store.TargetPath(), EncodeTarget(short_key) + "\n");
  auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(domain::Find(loaded.error())->Msg, "managed SSH target is incomplete");
  WriteAll(store.TargetPath(), "{not json");
  loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(domain::CodeOf(loaded.error()), 5);
  EXPECT_TRUE(loaded.error().Message().starts_with("read managed SSH target: ")) << loaded.error().Message();
}

TEST(Include, EnsureAndRemove) {
  const std::string inc = "/s/ssh_config";
  const std::string M = std::string(kIncludeMarker) + "\n";
  const std::string I = "Include /s/ssh_config\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    bool added;
    std::string after_ensure;
    bool removed;
    std::string after_remove;  // of the file after EnsureInclude
  } cases[] = {
      {"missing file", std::nullopt, true, M + I, true, ""},
      {"content kept byte for byte", "Host a\n\tUser b\n", true, M + I + "\nHost a\n\tUser b\n", true,
       "Host a\n\tUser b\n"},
      {"no final newline", "Host a", true, M + I + "\nHost a", true, "Host a"},
      {"indented include counts", "Host a\n   Include /s/ssh_config  \n", false, "Host a\n   Include /s/ssh_config  \n",
       true, "Host a\n"},
      {"lone include", "Include /s/ssh_config\nHost a\n", false, "Include /s/ssh_config\nHost a\n", true, "Host a\n"},
      {"lone marker is kept", M + "Host a\n", true, M + I + "\n" + M + "Host a\n", true, M + "Host a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cfg = dir / "home/.ssh/config";
    if (c.before) {
      ASSERT_EQ(::mkdir((dir / "home").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((dir / "home/.ssh").c_str(), 0755), 0);
      WriteAll(cfg, *c.before);
    }
    auto added = EnsureInclude(cfg, inc, PlainWrite);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(*added, c.added);
    EXPECT_EQ(ReadAll(cfg), c.after_ensure);
    if (!c.before) {
      EXPECT_EQ(Mode(dir / "home/.ssh"), 0700u);
    }
    auto again = EnsureInclude(cfg, inc, PlainWrite);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto removed = RemoveInclude(cfg, inc, PlainWrite);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(ReadAll(cfg), c.after_remove);
    removed = RemoveInclude(cfg, inc, PlainWrite);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
  }
  TempDir dir;
  auto none = RemoveInclude(dir / "absent", inc, PlainWrite);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(EnsureInclude(dir / "config", inc, nullptr));
}

}  // namespace
}  // namespace zanthera::clientssh
