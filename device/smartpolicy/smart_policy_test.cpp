/*
 * Exercises the policy cache through real files in temporary directories, with the clock passed in
 * as plain seconds so that no test waits. The Save tests cover which descriptors are accepted, the
 * exact bytes and modes on disk, and when a repeated call rewrites the file. The Load tests write
 * the file by hand or leave it out, then check both the error and the strategy a caller ends up
 * with.
 */
#include "device/smartpolicy/smart_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/os_error.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientsmartpolicy {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

// The defaults make a valid region, reason and refresh time, so a case spells out just the
// arguments it is about.
v1::SmartPolicyDescriptor Descriptor(std::string id, uint64_t revision, v1::SmartPolicyStrategy strategy,
                                     std::string region = "CN",
                                     v1::SmartPolicySelectionReason reason = v1::SMART_POLICY_SELECTION_REASON_COHORT,
                                     int64_t refresh_after = 2'000) {
  v1::SmartPolicyDescriptor d;
  d.set_policy_id(id);
  d.set_revision(revision);
  d.set_strategy(strategy);
  d.set_access_region(region);
  d.set_selection_reason(reason);
  d.set_refresh_after_unix(refresh_after);
  return d;
}

constexpr auto kCN = v1::SMART_POLICY_STRATEGY_CN_SPLIT;
constexpr auto kStandard = v1::SMART_POLICY_STRATEGY_STANDARD;

// Each refused case breaks one rule of a row that would otherwise pass, except the last, whose id
// and strategy are both unknown. That one also shows the id being quoted with escapes and the
// strategy falling back to its number.
TEST(SmartPolicySave, AcceptsOnlyKnownPolicies) {
  struct Case {
    std::string name;
    v1::SmartPolicyDescriptor d;
    std::string error;  // empty: accepted
  } cases[] = {
      {"cn", Descriptor("smart-cn-v1", 3, kCN), ""},
      {"standard", Descriptor("smart-standard-v1", 2, kStandard, "US"), ""},
      {"unknown region", Descriptor("smart-cn-v1", 3, kCN, "unknown"), ""},
      {"every reason", Descriptor("smart-cn-v1", 3, kCN, "DE", v1::SMART_POLICY_SELECTION_REASON_FALLBACK), ""},
      {"old revision", Descriptor("smart-cn-v1", 2, kCN),
       "unsupported Smart policy \"smart-cn-v1\" revision 2 strategy SMART_POLICY_STRATEGY_CN_SPLIT"},
      {"wrong strategy", Descriptor("smart-cn-v1", 3, kStandard),
       "unsupported Smart policy \"smart-cn-v1\" revision 3 strategy SMART_POLICY_STRATEGY_STANDARD"},
      {"lower-case region", Descriptor("smart-cn-v1", 3, kCN, "cn"),
       "unsupported Smart policy \"smart-cn-v1\" revision 3 strategy SMART_POLICY_STRATEGY_CN_SPLIT"},
      {"three letters", Descriptor("smart-cn-v1", 3, kCN, "CHN"),
       "unsupported Smart policy \"smart-cn-v1\" revision 3 strategy SMART_POLICY_STRATEGY_CN_SPLIT"},
      {"empty region", Descriptor("smart-cn-v1", 3, kCN, ""),
       "unsupported Smart policy \"smart-cn-v1\" revision 3 strategy SMART_POLICY_STRATEGY_CN_SPLIT"},
      {"reason unspecified",
       Descriptor("smart-standard-v1", 2, kStandard, "US", v1::SMART_POLICY_SELECTION_REASON_UNSPECIFIED),
       "unsupported Smart policy \"smart-standard-v1\" revision 2 strategy SMART_POLICY_STRATEGY_STANDARD"},
      {"unknown policy", Descriptor("smart-\"x\"", 1, v1::SmartPolicyStrategy(9)),
       "unsupported Smart policy \"smart-\\\"x\\\"\" revision 1 strategy 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case: a file left by an accepted case would break the ENOENT check
    // of a refused one.
    TempDir dir;
    auto r = Save(dir.Path(), &c.d, core::FromUnixSeconds(1'000));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // Reading back runs the record through Load's own validation, so this also proves that Save
      // writes nothing Load would refuse.
      auto s = Load(dir.Path());
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->PolicyID, c.d.policy_id());
      EXPECT_EQ(s->AccessRegion, c.d.access_region());
      EXPECT_EQ(s->StrategyEnum(), c.d.strategy());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // A refusal must come before the write, so there is still no file to read.
      EXPECT_TRUE(core::IsErrno(Load(dir.Path()).error(), ENOENT));
    }
  }
}

// Pins the file format byte for byte, so a change in key order, indentation or the final newline
// fails here.
TEST(SmartPolicySave, RecordLayoutAndMode) {
  TempDir tmp;
  // This subdirectory does not exist yet, so Save has to create it and the 0700 below is the mode
  // it chose.
  const std::string dir = tmp / "state";
  auto d = Descriptor("smart-standard-v1", 2, kStandard, "US", v1::SMART_POLICY_SELECTION_REASON_OBSERVED, 1'700);
  ASSERT_TRUE(Save(dir, &d, core::FromUnixSeconds(1'234)));
  EXPECT_EQ(ReadAll(dir + "/smart-policy.json"),
            "{\n  \"policy_id\": \"smart-standard-v1\",\n  \"revision\": 2,\n  \"access_region\": \"US\",\n"
            "  \"strategy\": \"standard\",\n  \"selection_reason\": \"observed\",\n"
            "  \"refresh_after_unix\": 1700,\n  \"updated_unix\": 1234\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/smart-policy.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A null descriptor is a success, not an error.
  EXPECT_TRUE(Save(dir, nullptr, core::FromUnixSeconds(1'234)));
}

// The steps share one directory and build on each other: each Save is compared with the record the
// previous steps left, so their order and times matter.
TEST(SmartPolicySave, WritesOnlyWhenSomethingChangedOrTheRefreshTimePassed) {
  TempDir dir;
  // UpdatedUnix takes the time of the Save that wrote the file, so it tells a rewrite from a
  // skipped one. The -1 equals none of the expected times.
  auto updated = [&] {
    auto s = Load(dir.Path());
    EXPECT_TRUE(s);
    return s ? s->UpdatedUnix : -1;
  };
  auto cohort = Descriptor("smart-cn-v1", 3, kCN, "CN", v1::SMART_POLICY_SELECTION_REASON_COHORT, 2'000);
  ASSERT_TRUE(Save(dir.Path(), &cohort, core::FromUnixSeconds(1'000)));
  ASSERT_TRUE(Save(dir.Path(), &cohort, core::FromUnixSeconds(1'500)));
  EXPECT_EQ(updated(), 1'000);  // before the refresh time: not written again

  // Differs from the cached record in the refresh time alone, so the clock decides: 2000 is no
  // longer before the cached 2000.
  auto later = Descriptor("smart-cn-v1", 3, kCN, "CN", v1::SMART_POLICY_SELECTION_REASON_COHORT, 5'000);
  ASSERT_TRUE(Save(dir.Path(), &later, core::FromUnixSeconds(2'000)));
  EXPECT_EQ(updated(), 2'000);  // at the refresh time: rewritten
  EXPECT_EQ(Load(dir.Path())->RefreshAfterUnix, 5'000);

  // At 2100 the cached refresh time is 5000, so the clock alone would skip the write and the
  // reason must cause it.
  auto observed = Descriptor("smart-cn-v1", 3, kCN, "CN", v1::SMART_POLICY_SELECTION_REASON_OBSERVED, 5'000);
  ASSERT_TRUE(Save(dir.Path(), &observed, core::FromUnixSeconds(2'100)));
  EXPECT_EQ(updated(), 2'100);  // the reason changed
  EXPECT_EQ(Load(dir.Path())->SelectionReason, "observed");

  // The region is the one change here, again well before 5000.
  auto region = Descriptor("smart-cn-v1", 3, kCN, "HK", v1::SMART_POLICY_SELECTION_REASON_OBSERVED, 5'000);
  ASSERT_TRUE(Save(dir.Path(), &region, core::FromUnixSeconds(2'200)));
  EXPECT_EQ(updated(), 2'200);
}

// A damaged or edited cache must give an error from Load, and a caller passing null after that
// error must get CN_SPLIT.
TEST(SmartPolicyLoad, EditedCachesFallBack) {
  const std::string good =
      R"({"policy_id":"smart-standard-v1","revision":2,"access_region":"US","strategy":"standard",)"
      R"("selection_reason":"pinned","refresh_after_unix":1,"updated_unix":1})";
  // An empty error on a refused case means that just the start of the message is checked, since
  // the rest is the JSON parser's own text. The strategy column is what the caller ends up with.
  struct Case {
    std::string name, text, error;
    v1::SmartPolicyStrategy strategy;
  } cases[] = {
      {"valid standard", good, "", kStandard},
      {"cn policy claiming standard",
       R"({"policy_id":"smart-cn-v1","revision":3,"access_region":"CN","strategy":"standard","selection_reason":"pinned"})",
       "Smart policy cache is unsupported", kCN},
      {"unknown reason",
       R"({"policy_id":"smart-cn-v1","revision":3,"access_region":"CN","strategy":"cn_split","selection_reason":"guess"})",
       "Smart policy cache is unsupported", kCN},
      {"not json", "{", "", kCN},
      {"wrong type", R"({"policy_id":"smart-cn-v1","revision":"3"})",
       "Smart policy cache is malformed: cannot decode revision", kCN},
      {"array", "[]", "Smart policy cache is malformed: not a JSON object", kCN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::WriteAll(dir / "smart-policy.json", c.text);
    auto s = Load(dir.Path());
    if (c.name == "valid standard") {
      ASSERT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      if (c.error.empty()) {
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(s.error().Message().rfind("Smart policy cache is malformed: invalid json", 0), 0u)
            << s.error().Message();
      } else {
        EXPECT_EQ(s.error().Message(), c.error);
      }
    }
    // Uses the calling pattern of the header: the state when there is one, null otherwise.
    EXPECT_EQ(StrategyEnum(s ? &*s : nullptr), c.strategy);
  }
}

TEST(SmartPolicyLoad, MissingFileIsTheReadError) {
  TempDir dir;
  auto s = Load(dir.Path());
  ASSERT_FALSE(s);
  // The errno must survive Load, so that a caller can tell a device with no cache yet from one
  // with a bad cache.
  EXPECT_TRUE(core::IsErrno(s.error(), ENOENT));
  EXPECT_EQ(StrategyEnum(nullptr), kCN);
}

}  // namespace
}  // namespace zanthera::clientsmartpolicy
