// The managed SSH files byte for byte, the target's validation, and the
// Include line added to and removed from a user's SSH configuration.

#include "device/ssh/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// As an atomic writer does: a new file renamed over the path, so a link
// given as the path is replaced, never followed.
core::Result<void> RenameWrite(const std::string& path, std::string_view data, mode_t mode) {
  WriteAll(path + ".new", std::string(data));
  ::chmod((path + ".new").c_str(), mode);
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) return core::Fail("rename");
  return core::Ok();
}

// A ~/.ssh/config that is a link into the user's dotfiles: the Include goes
// into the file it leads to and the link stays; removal restores that file
// byte for byte. A link that leads anywhere else is refused and left as it
// was, with whatever it leads to.
TEST(Include, ALinkIsWrittenThroughOrRefused) {
  const std::string inc = "/s/ssh_config";
  TempDir dir;
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/.ssh").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/dotfiles").c_str(), 0700), 0);
  const std::string cfg = home + "/.ssh/config";
  const std::string dotfile = home + "/dotfiles/ssh_config";
  WriteAll(dotfile, "Host a\n\tUser b\n");
  ASSERT_EQ(::symlink("../dotfiles/ssh_config", cfg.c_str()), 0);
  auto link_of = [&] {
    char buf[4096];
    const ssize_t n = ::readlink(cfg.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  };

  auto added = EnsureInclude(cfg, inc, RenameWrite);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(link_of(), "../dotfiles/ssh_config");
  EXPECT_EQ(ReadAll(dotfile), std::string(kIncludeMarker) + "\nInclude /s/ssh_config\n\nHost a\n\tUser b\n");
  auto again = EnsureInclude(cfg, inc, RenameWrite);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto removed = RemoveInclude(cfg, inc, RenameWrite);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(link_of(), "../dotfiles/ssh_config");
  EXPECT_EQ(ReadAll(dotfile), "Host a\n\tUser b\n");

  struct Case {
    const char* name;
    std::string target;  // what the link names
    const char* why;
  };
  std::vector<Case> cases = {
      {"dangling", home + "/dotfiles/missing", "that cannot be followed: no such file or directory"},
      {"a directory", home + "/dotfiles", "which is not a regular file"},
  };
  if (::geteuid() == 0) {
    // Readable, but another user's.
    WriteAll(home + "/dotfiles/theirs", "Host t\n");
    ASSERT_EQ(::chown((home + "/dotfiles/theirs").c_str(), 65534, 65534), 0);
    cases.push_back({"another user's file", home + "/dotfiles/theirs", "which is not owned by the invoking user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(cfg.c_str()), 0);
    ASSERT_EQ(::symlink(c.target.c_str(), cfg.c_str()), 0);
    for (bool ensure : {true, false}) {
      auto r = ensure ? EnsureInclude(cfg, inc, RenameWrite) : RemoveInclude(cfg, inc, RenameWrite);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodePlatform);
      EXPECT_EQ(r.error().Message().rfind(cfg + " is a symbolic link ", 0), 0u) << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
      EXPECT_EQ(link_of(), c.target);
    }
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(ReadAll(home + "/dotfiles/theirs"), "Host t\n");
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/dotfiles/missing"));
}

}  // namespace
}  // namespace zanthera::clientssh
