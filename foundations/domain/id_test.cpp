/*
 * Checks parsing failures word for word, known ULID values, and that fresh identifiers survive a
 * round trip. A death test covers the unknown kind, and the last test holds the control plane's
 * two hand-written lists together.
 */
#include "foundations/domain/id.h"

#include <set>

#include <gtest/gtest.h>

namespace zanthera::domain {
namespace {

TEST(ID, ParseTable) {
  const std::string valid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Case {
    std::string id;
    // "diag" is itself a known kind and fails only for want of an underscore.
    std::string err;  // empty: parses
  } cases[] = {
      {"diag", "domain: id \"diag\" is missing its kind prefix"},
      {"usr_" + valid, "domain: id \"usr_01ARZ3NDEKTSV4RRFFQ69G5FAV\" has unknown kind \"usr\""},
      {"dev_", "domain: id \"dev_\" has an invalid ulid: ulid: bad data size when unmarshaling"},
      {"dev_81ARZ3NDEKTSV4RRFFQ69G5FAV",
       "domain: id \"dev_81ARZ3NDEKTSV4RRFFQ69G5FAV\" has an invalid ulid: ulid: overflow when unmarshaling"},
      {"dev_01ARZ3NDEKTSV4RRFFQ69G5FA",
       "domain: id \"dev_01ARZ3NDEKTSV4RRFFQ69G5FA\" has an invalid ulid: ulid: bad data size when unmarshaling"},
      {"dev_" + valid, ""},
      {"dev_7ZZZZZZZZZZZZZZZZZZZZZZZZZ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = ParseID(c.id);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->kind, "dev");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ID, PublishedULIDExamples) {
  // 26 characters hold 130 bits, the top two of them zero, so the first ten carry exactly the 48
  // bits of time. The other 16 hold the randomness, which is zero here and is not compared.
  ULID u = ULID::Make(1469918176385, {});
  EXPECT_EQ(u.String().substr(0, 10), "01ARYZ6S41");
  auto parsed = ParseID("dev_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ulid.Time(), 1469922850259u);
  EXPECT_EQ(parsed->ulid.String(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // The largest value round-trips.
  EXPECT_EQ(ULID::Parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")->String(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST(ID, NewIDRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID("op");
    // Two characters of kind, the underscore and 26 of ULID make 29.
    ASSERT_EQ(id.size(), 29u);
    ASSERT_EQ(id.substr(0, 3), "op_");
    auto parsed = ParseID(id);
    ASSERT_TRUE(parsed.has_value()) << id;
    EXPECT_EQ(parsed->kind, "op");
    EXPECT_EQ("op_" + parsed->ulid.String(), id);
    seen.insert(id);
  }
  // Many of these identifiers may share one millisecond, so their being distinct rests on the
  // random bits.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IDDeathTest, NewIDWithUnknownKindStops) {
  // The call aborts, so it runs in a child process, whose stderr is matched against this text.
  EXPECT_DEATH(NewID("usr"), "domain: NewID called with unknown kind usr");
}

}  // namespace
}  // namespace zanthera::domain

#include "foundations/domain/control_plane.h"

namespace zanthera::domain {
namespace {

// The host list is derived by hand; keep it the hosts of the URLs.
TEST(ControlPlane, APIHostsAreTheHostsOfTheBuiltinURLs) {
  for (size_t i = 0; i < kBuiltinControlPlaneURLs.size(); ++i) {
    std::string_view url = kBuiltinControlPlaneURLs[i];
    ASSERT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(url.substr(8), kControlPlaneAPIHosts[i]);
    EXPECT_FALSE(url.ends_with("/"));
  }
}

}  // namespace
}  // namespace zanthera::domain
