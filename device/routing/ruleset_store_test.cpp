/*
 * Runs the store against temporary directories without needing root, passing a recording or
 * counting callback where the real hand-back would go. The callback makes two things visible:
 * which paths an install hands over and, by its number of calls, whether an install ran at all.
 * The remaining cases cover refusal of a linked directory and the error for match tags that have
 * no rule-set data. Each test builds its own directory, and the store gets a path inside it that
 * does not exist until an install or the test itself creates it.
 */
#include "device/routing/ruleset_store.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

using testsupport::TempDir;

TEST(RulesetStore, InstallHandsBackTheDirectoryAndItsFiles) {
  TempDir state, elsewhere;
  std::vector<std::vector<std::string>> calls;
  // Records each call's whole path list and changes no ownership, so the order and number of the
  // paths can be checked.
  RulesetStore store{state / "rulesets", [&](const std::vector<std::string>& p) { calls.push_back(p); }};
  ASSERT_TRUE(store.InstallBundled());
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 15u);  // the directory, 13 rule sets, version.json
  // The directory comes first, then the files; geoip-cn.srs leads them because it sorts before the
  // geosite names.
  EXPECT_EQ(calls[0][0], state / "rulesets");
  EXPECT_EQ(calls[0][1], state / "rulesets/geoip-cn.srs");

  // Links, hard links and subdirectories in it are not handed over.
  testsupport::WriteAll(elsewhere / "secret", "x");
  std::filesystem::create_symlink(elsewhere / "secret", state / "rulesets/link.srs");
  std::filesystem::create_directory(state / "rulesets/sub");
  testsupport::WriteAll(state / "rulesets/own.txt", "x");
  // This gives one inode two names, so own.txt itself now has a link count of two. Neither name
  // may be handed over, which the .txt check below covers for both.
  std::filesystem::create_hard_link(state / "rulesets/own.txt", state / "rulesets/hard.txt");
  ASSERT_TRUE(store.InstallBundled());
  ASSERT_EQ(calls.size(), 2u);
  // Still 15 although four entries were added: the list holds the same number of paths as after
  // the first install.
  EXPECT_EQ(calls[1].size(), 15u);
  for (const auto& p : calls[1]) {
    EXPECT_EQ(p.find("link.srs"), std::string::npos);
    EXPECT_EQ(p.find("sub"), std::string::npos);
    EXPECT_EQ(p.find(".txt"), std::string::npos);
  }

  // A null callback is allowed; the install then succeeds without handing anything over.
  RulesetStore quiet{state / "rulesets", nullptr};
  EXPECT_TRUE(quiet.InstallBundled());
}

// Between the two installs one thing in the directory changes; the second
// install must run and leave the built-in bytes in place again.
TEST(RulesetStore, InstallOnChangeRunsOnlyWhenTheDirectoryChanged) {
  struct Case {
    const char* what;
    // Null stands for the case without a change, the one in which the second install must be
    // skipped.
    void (*change)(const std::string& dir);
  };
  const Case cases[] = {
      {"nothing", nullptr},
      {"a file rewritten in place",
       [](const std::string& d) { testsupport::WriteAll(d + "/geoip-cn.srs", "not a rule set"); }},
      {"a file removed", [](const std::string& d) { std::filesystem::remove(d + "/geoip-cn.srs"); }},
      {"the record removed", [](const std::string& d) { std::filesystem::remove(d + "/version.json"); }},
      {"the record rewritten", [](const std::string& d) { testsupport::WriteAll(d + "/version.json", "{}"); }},
      {"a file made unreadable",
       [](const std::string& d) {
         // Leaves the bytes alone and sets the mode to 0200, so a change of permissions by itself
         // must trigger an install.
         std::filesystem::permissions(d + "/geoip-cn.srs", std::filesystem::perms::owner_write);
       }},
      {"another file added", [](const std::string& d) { testsupport::WriteAll(d + "/own.srs", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir state;
    const std::string dir = state / "rulesets";
    int handed = 0;
    RulesetStore store{dir, [&](const std::vector<std::string>&) { ++handed; }};
    // On a path that does not exist yet, the on-change variant installs and hands over once.
    ASSERT_TRUE(store.InstallBundledOnChange());
    ASSERT_EQ(handed, 1);
    const std::string bundled = testsupport::ReadAll(dir + "/geoip-cn.srs");
    const std::string record = testsupport::ReadAll(dir + "/version.json");
    if (c.change != nullptr) c.change(dir);
    ASSERT_TRUE(store.InstallBundledOnChange());
    // The counter tells whether the install ran: it stays at 1 when nothing changed and reaches 2
    // after any of the changes.
    EXPECT_EQ(handed, c.change == nullptr ? 1 : 2);
    EXPECT_TRUE(std::filesystem::exists(dir + "/geoip-cn.srs"));
    // The permission case is checked only for the file's existence, because reading it back would
    // depend on the mode it has after the install.
    if (c.change != nullptr && std::string(c.what) != "a file made unreadable") {
      EXPECT_EQ(testsupport::ReadAll(dir + "/geoip-cn.srs"), bundled);
      EXPECT_EQ(testsupport::ReadAll(dir + "/version.json"), record);
    }
    // A fresh directory under the same name is installed again.
    std::filesystem::remove_all(dir);
    // The same store object is used on purpose: what it knows of the earlier directory must not
    // make it skip the new one.
    ASSERT_TRUE(store.InstallBundledOnChange());
    EXPECT_EQ(testsupport::ReadAll(dir + "/geoip-cn.srs"), bundled);
  }
}

TEST(RulesetStore, LinkedDirectoryIsRefusedAndNothingHandedOver) {
  TempDir state, elsewhere;
  std::filesystem::create_symlink(elsewhere.Path(), state / "rulesets");
  // Must stay at zero: a refused install returns its error without calling the hand-back.
  int calls = 0;
  RulesetStore store{state / "rulesets", [&](const std::vector<std::string>&) { ++calls; }};
  auto r = store.InstallBundled();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "networkpolicy: refusing symlinked ruleset directory " + state / "rulesets");
  v1::RouteMatch m;
  m.add_geosites("cn");
  auto missing = store.RequireMatchTags(m);
  ASSERT_FALSE(missing);
  // Finding the text at position 0 makes this a prefix check; what follows the opening bracket is
  // not pinned.
  EXPECT_EQ(missing.error().Message().rfind("this install has no rule-set data for: geosite-cn (", 0), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
}

TEST(RulesetStore, RequireMatchTags) {
  const std::string hint =
      "the bundled snapshot covers common tags (`geosite-cn`, `geosite-apple`, …); the long tail arrives with the "
      "ruleset download channel (plan §7.6 ④) — until then express it as a DOMAIN-SUFFIX rule";
  // Expected tags are sorted and free of duplicates: geosites zz, aa, zz give "geosite-aa,
  // geosite-zz", and geoip names come before geosite names. The "../geoip-cn" row must be reported
  // as missing and not resolve as a path to the existing geoip-cn data.
  struct Case {
    std::vector<std::string> geosites, geoips;
    std::string missing;  // "": none
  } cases[] = {
      {{"cn", "netflix"}, {"us"}, "geoip-us, geosite-netflix"},
      {{"cn", "openai"}, {"cn"}, ""},
      {{"zz", "aa", "zz"}, {}, "geosite-aa, geosite-zz"},
      {{"../geoip-cn"}, {}, "geosite-../geoip-cn"},
      {{}, {}, ""},
  };
  TempDir state;
  // No install is called here, yet cn and openai are accepted, so the check does not depend on an
  // earlier InstallBundled.
  RulesetStore store{state / "rulesets", nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    v1::RouteMatch m;
    for (const auto& t : c.geosites) m.add_geosites(t);
    for (const auto& t : c.geoips) m.add_geoips(t);
    auto r = store.RequireMatchTags(m);
    if (c.missing.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not asked of
      // a successful result.
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    // Takes the structured error out of the result, so code, message and hint are compared
    // separately.
    const domain::Error* e = domain::Find(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, domain::kCodeIncompatible);
    EXPECT_EQ(e->Msg, "this install has no rule-set data for: " + c.missing);
    EXPECT_EQ(e->Hint, hint);
  }
}

}  // namespace
}  // namespace zanthera::clientrouting
