/*
 * Checks the outage rule against a table of carrier lists and the JSON form of a carrier against
 * exact text. Times are offsets from one fixed instant that is also passed in as the current time,
 * so results do not depend on the clock.
 */
#include "device/state/carrier_outage.h"

#include <gtest/gtest.h>

namespace zanthera::clientstate {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// last_attempt is an absolute time, but stalled_ago is an age in seconds: 30 becomes kNow - 30,
// and a negative value becomes 0, which means the carrier has not stopped. The error text is
// filled in only when there are failures.
CarrierDial Dial(std::string route, int64_t failures, int64_t last_attempt, int64_t stalled_ago,
                 bool connected = false) {
  return CarrierDial{.route = std::move(route),
                     .carrier = "wg_tls",
                     .connected = connected,
                     .failures = failures,
                     .last_error = failures > 0 ? "dial tcp: connection refused" : "",
                     .last_attempt_unix = last_attempt,
                     .not_carrying_since_unix = stalled_ago >= 0 ? kNow - stalled_ago : 0};
}

// The cases sit on both sides of each limit. One failure among two carriers is not enough by
// itself, so the stall time decides: 30 s gives no outage, 130 s does. With two stalled carriers
// the more recent stop counts, so 130 s and 119 s give none, although one is past 120 s.
TEST(CarrierOutage, Rule) {
  struct Case {
    std::string name;
    std::vector<CarrierDial> carriers;
    int failed;
    bool outage;
    std::string evidence;  // route of the evidence; "" without an outage
  } cases[] = {
      {"empty list", {}, 0, false, ""},
      {"one carrier with one failure", {Dial("a", 1, kNow - 5, 5)}, 1, true, "a"},
      {"one carrier without failures, stalled 30 s", {Dial("a", 0, 0, 30)}, 0, false, ""},
      {"two carriers, one failing, stopped 30 s ago", {Dial("a", 2, kNow - 3, 30), Dial("b", 0, 0, -1)}, 1, false, ""},
      {"two carriers, one failing, stopped 130 s ago",
       {Dial("a", 0, 0, -1), Dial("b", 2, kNow - 3, 130)},
       1,
       true,
       "b"},
      {"two stalled 130 s and 121 s ago", {Dial("a", 0, 0, 130), Dial("b", 0, 0, 121)}, 0, true, "b"},
      {"two stalled 130 s and 119 s ago", {Dial("a", 0, 0, 130), Dial("b", 0, 0, 119)}, 0, false, ""},
      {"stalled exactly 120 s ago", {Dial("a", 0, 0, 120), Dial("b", 0, 0, -1)}, 0, true, "a"},
      {"equal stall times: the first wins", {Dial("a", 0, 0, 200), Dial("b", 0, 0, 200)}, 0, true, "a"},
      {"two failing: latest attempt", {Dial("a", 1, kNow - 2, 10), Dial("b", 4, kNow - 9, 10)}, 2, true, "a"},
      {"two failing, equal attempts: the later wins",
       {Dial("a", 1, kNow - 2, 10), Dial("b", 1, kNow - 2, 10)},
       2,
       true,
       "b"},
      {"a connected carrier means no outage",
       {Dial("a", 3, kNow - 2, 300), Dial("b", 0, 0, -1, true), Dial("c", 3, kNow - 1, 300)},
       0,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = CarrierOutage(c.carriers, core::FromUnixSeconds(kNow));
    EXPECT_EQ(v.failed, c.failed);
    EXPECT_EQ(v.outage, c.outage);
    EXPECT_EQ(v.evidence.route, c.evidence);
    if (!c.outage) {
      // The whole record is compared, because an empty route alone would not show that other
      // fields had leaked into the evidence.
      EXPECT_EQ(v.evidence, CarrierDial{});
    }
  }
}

TEST(CarrierDial, JSONKeysAndRoundTrip) {
  // Connected and failures are written even at their defaults, while the error text and both times
  // disappear.
  CarrierDial zero{.route = "edge-1/stls", .carrier = "wg_tls"};
  EXPECT_EQ(core::EncodeJSONCompact(EncodeCarrierDial(zero)),
            R"({"route":"edge-1/stls","carrier":"wg_tls","connected":false,"failures":0})");
  // With these arguments the two times are kNow - 1 = 1699999999 and kNow - 40 = 1699999960.
  CarrierDial full = Dial("r", 2, kNow - 1, 40);
  EXPECT_EQ(core::EncodeJSONCompact(EncodeCarrierDial(full)),
            R"({"route":"r","carrier":"wg_tls","connected":false,"failures":2,)"
            R"("last_error":"dial tcp: connection refused","last_attempt_unix":1699999999,)"
            R"("not_carrying_since_unix":1699999960})");
  auto back = DecodeCarrierDial(EncodeCarrierDial(full));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);
  // A number given as a string must be refused, not converted.
  EXPECT_FALSE(DecodeCarrierDial(core::ordered_json::parse(R"({"failures":"2"})")));
}

}  // namespace
}  // namespace zanthera::clientstate
