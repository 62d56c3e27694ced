/*
 * Pins down the decisions of the device update as tables of inputs and results: whether a version
 * is installed, how the program is started again, and which release key counts. The functions
 * under test are called directly, with no install or network set up here. A refusal is checked by
 * its code and, for versions, by its exact text too.
 */
#include "cmd/zanthera/commands/device_update.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "packages/core/base64.h"
#include "packages/domain/error.h"

namespace zanthera::cmd {
namespace {

TEST(DecideUpdateVersion, NewerInstallsEqualDoesNothingOlderNeedsConsent) {
  struct Case {
    const char* published;
    const char* current;
    bool allow;
    std::optional<bool> want;  // none: refused with code 2
  };
  // Version parts compare as numbers: 1.10.0 is newer than 1.9.9, though as text it would sort
  // first. An equal version gives false, not a refusal, with or without consent.
  const Case cases[] = {
      {"1.2.4", "1.2.3", false, true}, {"1.10.0", "1.9.9", false, true},        {"1.2.3", "1.2.3", false, false},
      {"1.2.3", "1.2.3", true, false}, {"1.2.2", "1.2.3", false, std::nullopt}, {"1.2.2", "1.2.3", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} over {}{}", c.published, c.current, c.allow ? " allowed" : ""));
    auto r = decideUpdateVersion(c.published, c.current, c.allow);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(domain::CodeOf(r.error()), 2);
    // The versions are spelled out because a single row is refused; a second refused row would
    // need its own text.
    EXPECT_EQ(domain::Find(r.error())->Msg, "the published version (1.2.2) is older than this one (1.2.3)");
    EXPECT_EQ(domain::Find(r.error())->Hint,
              "this is normal right after a release is rolled back; pass --allow-downgrade to install it anyway");
  }
}

TEST(ChooseRestart, FollowsWhatWasStoppedThenTheIntent) {
  struct Case {
    bool supervised_stopped, swept, wants, installed, boot_ours;
    restartKind want;
  };
  // The rows fix the precedence: a stopped supervised process wins over a swept one, and a swept
  // one over the intent. With nothing stopped, wanting a start gives supervised only if it is
  // installed and the boot slot is ours, else direct.
  const Case cases[] = {
      {true, false, false, true, true, restartKind::supervised},
      {true, true, true, true, true, restartKind::supervised},
      {false, true, false, false, true, restartKind::direct},
      {false, true, true, true, true, restartKind::direct},
      {false, false, true, true, true, restartKind::supervised},
      {false, false, true, true, false, restartKind::direct},  // the boot slot is another install's
      {false, false, true, false, true, restartKind::direct},
      {false, false, false, true, true, restartKind::none},  // disconnected, or paused until later
      {false, false, false, false, false, restartKind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} {}", c.supervised_stopped, c.swept, c.wants, c.installed, c.boot_ours));
    EXPECT_EQ(chooseRestart(c.supervised_stopped, c.swept, c.wants, c.installed, c.boot_ours), c.want);
  }
}

TEST(ReleasePublicKey, TheFlagOverridesTheBuiltInKey) {
  EXPECT_TRUE(releasePublicKey("").has_value());
  const std::string other = core::Base64Encode(std::string(32, '\x01'));
  auto given = releasePublicKey(other);
  ASSERT_TRUE(given.has_value());
  // Each of the 32 encoded bytes is 1, so this shows that the key was decoded from base64, not
  // taken as text.
  EXPECT_EQ((*given)[0], 1);
  EXPECT_NE(*given, *releasePublicKey(""));
  auto bad = releasePublicKey("not a key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(domain::CodeOf(bad.error()), 5);
  EXPECT_EQ(updateArtifactName(), "zanthera-linux-amd64");
  EXPECT_EQ(defaultReleaseBaseURLs().size(), 4u);
}

}  // namespace
}  // namespace zanthera::cmd
