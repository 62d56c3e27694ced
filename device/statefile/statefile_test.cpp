/*
 * Checks how user ids are parsed from text, which environment variable names the invoking user,
 * and when written files are handed back to that user. The ownership tests need no root: overrides
 * replace EffectiveUID and ChownDescriptor, so a test picks its privilege level and sees or fails
 * each hand-back. These overrides and the environment have to be in place before the first file
 * call, since the calls under test consult them.
 */
#include "device/statefile/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientstatefile {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// The text must be plain decimal digits: a sign, a leading blank or a trailing letter refuses it
// whole. 4294967295 fits a uint32_t but is refused too, because as a uid_t it equals -1, which
// chown takes as "leave the owner unchanged".
TEST(ParseID, Table) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"1000", 1000},
      {"0", 0},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
      {" 7", std::nullopt},
      {"4294967295", std::nullopt},
      {"99999999999", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(detail::ParseID(c.text), c.want);
  }
}

// SUDO_UID wins when it holds a usable non-root id; "0" and "junk" fall through to PKEXEC_UID.
// Root is no invoker, so "0" in PKEXEC_UID alone gives nullopt.
TEST(InvokingUID, SudoThenPkexec) {
  struct Case {
    std::optional<std::string> sudo, pkexec;
    std::optional<uid_t> want;
  } cases[] = {
      {"1000", std::nullopt, 1000},
      {"1000", "2000", 1000},
      {"0", "2000", 2000},
      {std::nullopt, "2000", 2000},
      {"junk", "2000", 2000},
      {std::nullopt, "0", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sudo.value_or("-") + "/" + c.pkexec.value_or("-"));
    ScopedEnv env{{"SUDO_UID", c.sudo}, {"PKEXEC_UID", c.pkexec}};
    EXPECT_EQ(InvokingUID(), c.want);
  }
}

// Not privileged: nothing changes owners and any directory is trusted.
TEST(Unprivileged, ChangesNothing) {
  core::ScopedOverride euid(EffectiveUID, [] { return uid_t{1000}; });
  int chowns = 0;
  core::ScopedOverride chown(ChownDescriptor, [&](int, const std::string&, uid_t, gid_t) -> core::Result<void> {
    ++chowns;
    return core::Ok();
  });
  // A valid invoker is named on purpose: the zero count then comes from the unprivileged uid, not
  // from a missing invoker.
  ScopedEnv env{{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}, {"PKEXEC_UID", std::nullopt}};
  TempDir dir;
  ASSERT_TRUE(AtomicWrite(dir / "a.json", "{}", 0600));
  ASSERT_TRUE(Write(dir / "wg.pid", "42", 0600));
  ASSERT_TRUE(Open(dir / "x.lock", O_RDWR | O_CREAT, 0600));
  ChownToInvoker({dir / "a.json"});
  EXPECT_EQ(chowns, 0);

  ::chmod(dir.Path().c_str(), 0777);
  std::filesystem::create_directory_symlink(dir.Path(), dir / "link");
  EXPECT_TRUE(ValidatePrivilegedDir(dir.Path()));
  EXPECT_TRUE(ValidatePrivilegedDir(dir / "link"));
}

// A hand-back that fails aborts the write and leaves the target alone.
TEST(Prepare, FailureAbortsTheWrite) {
  core::ScopedOverride euid(EffectiveUID, [] { return uid_t{0}; });
  core::ScopedOverride chown(ChownDescriptor, [](int, const std::string& name, uid_t, gid_t) -> core::Result<void> {
    return core::Fail(core::ErrnoErr(EPERM, "chown", name));
  });
  ScopedEnv env{{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}};
  TempDir dir;
  testsupport::WriteAll(dir / "session.json", "old");
  auto r = AtomicWrite(dir / "session.json", "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::IsErrno(r.error(), EPERM));
  EXPECT_EQ(testsupport::ReadAll(dir / "session.json"), "old");
  // The failed write must also clean up: a leftover temporary file would show here as a second
  // name.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(e.path().filename(), "session.json");
  }

  // An existing file is rewritten in place without a hand-back; a file the
  // open creates is handed back, and its failure fails the open.
  ASSERT_TRUE(Write(dir / "session.json", "new", 0600));
  EXPECT_EQ(testsupport::ReadAll(dir / "session.json"), "new");
  EXPECT_FALSE(Write(dir / "wg.pid", "1", 0600));
  EXPECT_FALSE(Open(dir / "session.lock", O_RDWR | O_CREAT, 0600));
}

}  // namespace
}  // namespace zanthera::clientstatefile
