/*
 * Checks how a routing profile is loaded, saved and changed in route-profile.json under a state
 * directory. Store builds a ProfileStore that locks through clientcoord::Acquire, and CachePolicy
 * plants a smart policy whose region steers the takeover of a profile that stores none. The load
 * tests cover defaults, older modes and unreadable files. The save test pins the exact text and
 * permissions, and the mutate tests show that a refused change leaves the file as it was and that
 * two processes lose no rule.
 */
#include "device/routing/profile_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "device/routing/rule_syntax.h"
#include "device/smartpolicy/smart_policy.h"
#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// Prepare and Written stay unset, so tests that need those hooks add them afterwards. Acquire has
// to be set because Mutate refuses to run without it.
ProfileStore Store(const std::string& dir) {
  ProfileStore s;
  s.Dir = dir;
  s.Acquire = [](const core::Context& ctx, const std::string& path, std::string_view purpose) {
    return clientcoord::Acquire(ctx, path, purpose);
  };
  return s;
}

// Returns void because ASSERT_TRUE needs a void function. A failed save ends only this helper, and
// the calling test goes on with the failure recorded.
void CachePolicy(const std::string& dir, const std::string& region) {
  v1::SmartPolicyDescriptor d;
  d.set_policy_id("smart-cn-v1");
  d.set_revision(3);
  d.set_strategy(v1::SMART_POLICY_STRATEGY_CN_SPLIT);
  d.set_access_region(region);
  d.set_selection_reason(v1::SMART_POLICY_SELECTION_REASON_COHORT);
  ASSERT_TRUE(clientsmartpolicy::Save(dir, &d, core::FromUnixSeconds(1)));
}

TEST(ProfileStoreLoad, DefaultsAndLegacyModes) {
  // The legacy mode name must load as REGION_SMART with its takeover kept and all three rules
  // dropped, while the global row below keeps its one rule.
  const std::string three_rules_tun = R"({"mode":"ROUTING_MODE_SMART","takeover":"TAKEOVER_MODE_TUN","userRules":[)"
                                      R"({"match":{"domains":["a.com"]},"action":"ROUTE_ACTION_DIRECT"},)"
                                      R"({"match":{"domains":["b.com"]},"action":"ROUTE_ACTION_DIRECT"},)"
                                      R"({"match":{"domains":["c.com"]},"action":"ROUTE_ACTION_DIRECT"}]})";
  // A profile without a takeover gets SYSTEM_PROXY when a usable CN policy is cached and OFF
  // otherwise. A stored takeover wins over the cache: the mode 1 row stores 2 and loads as OFF
  // although CN is cached.
  struct Case {
    std::string name;
    std::string cache;   // "": none; "CN"/"US": a cached policy; "bad": a malformed cache; "unsupported"
    std::string stored;  // "": no file
    v1::RoutingMode mode;
    v1::TakeoverMode takeover;
    int rules;
  } cases[] = {
      {"no file, no cache", "", "", v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF, 0},
      {"no file, CN cache", "CN", "", v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_SYSTEM_PROXY, 0},
      {"no file, US cache", "US", "", v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF, 0},
      {"no file, malformed cache", "bad", "", v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF, 0},
      {"no file, unsupported cache", "unsupported", "", v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF, 0},
      {"mode 2 with TUN and rules", "", three_rules_tun, v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_TUN, 0},
      {"mode 2 without takeover, CN cache", "CN", R"({"mode":2})", v1::ROUTING_MODE_REGION_SMART,
       v1::TAKEOVER_MODE_SYSTEM_PROXY, 0},
      {"mode 1 with rules, CN cache", "CN",
       R"({"mode":"ROUTING_MODE_WORKSPACE_ONLY","takeover":2,"userRules":[{"match":{"domains":["a.com"]},"action":1}]})",
       v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF, 0},
      {"global without takeover, CN cache", "CN",
       R"({"mode":"ROUTING_MODE_GLOBAL","userRules":[{"match":{"domains":["a.com"]},"action":1}]})",
       v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_SYSTEM_PROXY, 1},
      {"unknown fields are ignored", "",
       R"({"mode":"ROUTING_MODE_DIRECT","takeover":"TAKEOVER_MODE_TUN","enabledPacks":["x"],"future":{"a":1}})",
       v1::ROUTING_MODE_DIRECT, v1::TAKEOVER_MODE_TUN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps the cache and profile of one row from reaching the next.
    TempDir dir;
    if (c.cache == "CN" || c.cache == "US") CachePolicy(dir.Path(), c.cache);
    // Truncated JSON in the cache must not fail the load; the row expects plain defaults.
    if (c.cache == "bad") WriteAll(dir / "smart-policy.json", "{");
    if (c.cache == "unsupported") {
      // The id, revision and region match what CachePolicy writes for CN, and only the strategy
      // and reason are spelled differently. Going by the region alone would give SYSTEM_PROXY, but
      // the row expects OFF.
      WriteAll(
          dir / "smart-policy.json",
          R"({"policy_id":"smart-cn-v1","revision":3,"access_region":"CN","strategy":"standard","selection_reason":"cohort"})");
    }
    if (!c.stored.empty()) WriteAll(dir / "route-profile.json", c.stored);
    auto p = Store(dir.Path()).Load();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->mode(), c.mode);
    EXPECT_EQ((*p)->takeover(), c.takeover);
    EXPECT_EQ((*p)->user_rules_size(), c.rules);
  }
}

// Bad content is a user error, while a failed read is a platform error.
TEST(ProfileStoreLoad, UnreadableFiles) {
  TempDir dir;
  WriteAll(dir / "route-profile.json", "{\"mode\": ");
  auto p = Store(dir.Path()).Load();
  ASSERT_FALSE(p);
  EXPECT_EQ(domain::CodeOf(p.error()), domain::kCodeUser);
  const domain::Error* e = domain::Find(p.error());
  ASSERT_NE(e, nullptr);
  // rfind with position 0 tests for a prefix, so the parser's own detail after it may vary.
  EXPECT_EQ(e->Msg.rfind("route profile is malformed: invalid json", 0), 0u) << e->Msg;
  // The / binds tighter than +, so the path is joined first and then appended to the hint.
  EXPECT_EQ(e->Hint, "fix or delete " + dir / "route-profile.json");

  // Valid JSON with an unknown enum name is refused, unlike the unknown fields that the load table
  // accepts.
  WriteAll(dir / "route-profile.json", R"({"mode": "ROUTING_MODE_NOPE"})");
  p = Store(dir.Path()).Load();
  ASSERT_FALSE(p);
  EXPECT_EQ(domain::CodeOf(p.error()), domain::kCodeUser);

  std::filesystem::remove(dir / "route-profile.json");
  // A directory under the file's name makes the read fail even for root, which permission bits
  // would not stop.
  std::filesystem::create_directory(dir / "route-profile.json");
  p = Store(dir.Path()).Load();
  ASSERT_FALSE(p);
  EXPECT_EQ(domain::CodeOf(p.error()), domain::kCodePlatform);
  EXPECT_EQ(p.error().Message().rfind("read route profile: ", 0), 0u) << p.error().Message();
}

TEST(ProfileStoreSave, WritesTheSparseIndentedMappingPrivately) {
  TempDir tmp;
  // The subdirectory does not exist yet, so Save has to create it, and its mode is checked below.
  const std::string dir = tmp / "state";
  ProfileStore store = Store(dir);
  int prepared = 0;
  std::string written;
  store.Prepare = [&](securefile::File&) -> core::Result<void> {
    ++prepared;
    return core::Ok();
  };
  store.Written = [&](const std::string& path) { written = path; };

  v1::RoutingProfile p;
  p.set_mode(v1::ROUTING_MODE_REGION_SMART);
  p.set_takeover(v1::TAKEOVER_MODE_TUN);
  *p.add_user_rules() = *ParseRule("DST-PORT,443", "block");
  ASSERT_TRUE(store.Save(p));
  // The whole text is compared, so field order, two-space indent, the final newline and the
  // absence of unset fields are all part of the stored format.
  EXPECT_EQ(ReadAll(dir + "/route-profile.json"), R"({
  "mode": "ROUTING_MODE_REGION_SMART",
  "userRules": [
    {
      "match": {
        "ports": [
          443
        ]
      },
      "action": "ROUTE_ACTION_BLOCK"
    }
  ],
  "takeover": "TAKEOVER_MODE_TUN"
}
)");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/route-profile.json").c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(written, dir + "/route-profile.json");

  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->SerializeAsString(), p.SerializeAsString());

  // A default profile has no mode. The count staying at 1 below shows that validation refuses it
  // before Prepare runs.
  v1::RoutingProfile invalid;
  auto r = store.Save(invalid);
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser);
  EXPECT_EQ(r.error().Message(), "networkpolicy: routing mode is unspecified");
  EXPECT_EQ(prepared, 1);
}

TEST(ProfileStoreMutate, FailedChangesLeaveTheFileAlone) {
  TempDir dir;
  ProfileStore store = Store(dir.Path());
  // No file exists yet, so this Mutate must also create it; the text it leaves is the baseline for
  // the refusals below.
  ASSERT_TRUE(store.Mutate(core::Background(), [](v1::RoutingProfile& p) -> core::Result<void> {
    *p.add_user_rules() = *ParseRule("example.com", "direct");
    return core::Ok();
  }));
  const std::string before = ReadAll(dir / "route-profile.json");
  ASSERT_FALSE(before.empty());

  // The callback clears the rules before it fails, so an unchanged file proves that its edits are
  // not written once it returns an error.
  auto refused = store.Mutate(core::Background(), [](v1::RoutingProfile& p) -> core::Result<void> {
    p.clear_user_rules();
    return core::Fail("changed my mind");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "changed my mind");
  // Here the callback succeeds, and it is the check of the resulting profile that refuses the
  // change.
  auto invalid = store.Mutate(core::Background(), [](v1::RoutingProfile& p) -> core::Result<void> {
    p.set_mode(v1::ROUTING_MODE_UNSPECIFIED);
    return core::Ok();
  });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(domain::CodeOf(invalid.error()), domain::kCodeUser);
  EXPECT_EQ(ReadAll(dir / "route-profile.json"), before);

  // The copy shares the directory but has no lock function, so Mutate must fail even though the
  // callback would change nothing.
  ProfileStore unlocked = store;
  unlocked.Acquire = nullptr;
  auto r = unlocked.Mutate(core::Background(), [](v1::RoutingProfile&) { return core::Ok(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "routing profile lock is not configured");
  EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodePlatform);
  EXPECT_EQ(ReadAll(dir / "route-profile.json"), before);
}

// Each Mutate reads, changes and rewrites the whole file. Without a lock around all three steps,
// both processes could read the same rules and the later write would drop the other's addition.
TEST(ProfileStoreMutate, TwoProcessesKeepEveryRule) {
  TempDir dir;
  constexpr int kPerProcess = 15;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ProfileStore store = Store(dir.Path());
      for (int i = 0; i < kPerProcess; ++i) {
        auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(20));
        auto r = store.Mutate(ctx, [&](v1::RoutingProfile& p) -> core::Result<void> {
          // Names such as p0-3.test are unique across both children, so a lost rule cannot hide
          // behind an equal one.
          ZA_ASSIGN_OR_RETURN(auto rule,
                              ParseRule("p" + std::to_string(child) + "-" + std::to_string(i) + ".test", "direct"));
          *p.add_user_rules() = rule;
          return core::Ok();
        });
        // _exit skips destructors and exit handlers, so the child leaves the shared TempDir
        // object's cleanup to the parent. Status 1 is how the parent learns of the failure.
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
    children[child] = pid;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto p = Store(dir.Path()).Load();
  ASSERT_TRUE(p);
  std::set<std::string> names;
  for (const auto& r : (*p)->user_rules()) names.insert(r.match().domain_suffixes(0));
  // 30 distinct names show that none was lost, and a total of 30 shows that none was added twice.
  EXPECT_EQ(names.size(), 2u * kPerProcess);
  EXPECT_EQ((*p)->user_rules_size(), 2 * kPerProcess);
}

}  // namespace
}  // namespace zanthera::clientrouting
