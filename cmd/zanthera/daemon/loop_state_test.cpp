/*
 * Checks the plain records of the loop state without any real component: when a published route
 * confirms a desired one, which snapshot keys a route fills, how failures are counted, and what a
 * new state starts with. The route tests share one complete normal record and change or clear
 * parts of it.
 */
#include "cmd/zanthera/daemon/loop_state.h"

#include <string>

#include <gtest/gtest.h>

namespace zanthera::cmd {
namespace {

appliedRoutePolicy Normal() {
  return {.state = kRouteNormal,
          .profileRevision = "0123456789abcdef0123456789abcdef",
          .runtimeRevision = std::string(64, 'a'),
          .policyID = "smart-cn-v1",
          .policyRevision = 3,
          .strategy = "cn_split",
          .applied = core::WallTime{} + std::chrono::seconds(1700000000)};
}

TEST(AppliedRoutePolicy, ConfirmsOnlyANormalRecordOfTheSameIdentity) {
  appliedRoutePolicy desired = Normal();
  // Gives `desired` the form of a wanted route, with no state and no time. The confirming cases
  // thereby also show that neither is compared.
  desired.state.clear();
  desired.applied = {};
  struct Case {
    std::string name;
    // A plain function pointer will do as long as the lambdas capture nothing; a capturing one
    // would not convert.
    void (*change)(appliedRoutePolicy&);
    bool confirms;
  } cases[] = {
      {"same identity", [](appliedRoutePolicy&) {}, true},
      {"fail closed", [](appliedRoutePolicy& p) { p.state = kRouteFailClosed; }, false},
      {"unavailable", [](appliedRoutePolicy& p) { p.state = kRouteUnavailable; }, false},
      {"other profile", [](appliedRoutePolicy& p) { p.profileRevision[0] = '1'; }, false},
      {"other runtime", [](appliedRoutePolicy& p) { p.runtimeRevision[63] = 'b'; }, false},
      {"other policy", [](appliedRoutePolicy& p) { p.policyID = "smart-standard-v1"; }, false},
      {"other revision", [](appliedRoutePolicy& p) { p.policyRevision = 2; }, false},
      {"other strategy", [](appliedRoutePolicy& p) { p.strategy = "standard"; }, false},
      {"other applied time", [](appliedRoutePolicy& p) { p.applied = {}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a change made by one case cannot reach the next and at most one
    // field differs from the normal record.
    appliedRoutePolicy published = Normal();
    c.change(published);
    EXPECT_EQ(published.Confirms(desired), c.confirms);
  }
}

TEST(AppliedRoutePolicy, PublishFillsTheRouteKeys) {
  clientstate::Snapshot s;
  Normal().publish(s);
  auto j = clientstate::EncodeSnapshot(s);
  EXPECT_EQ(j.at("route_engine_state"), "normal");
  EXPECT_EQ(j.at("route_profile_revision"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j.at("route_runtime_revision"), std::string(64, 'a'));
  EXPECT_EQ(j.at("route_smart_policy_id"), "smart-cn-v1");
  EXPECT_EQ(j.at("route_smart_policy_revision"), 3);
  EXPECT_EQ(j.at("route_smart_policy_strategy"), "cn_split");
  EXPECT_EQ(j.at("route_applied_unix"), 1700000000);

  // An unavailable record with a zero time leaves the optional keys out.
  clientstate::Snapshot u;
  // publish still copies the empty strings and the 0 made from the zero time; it is the encoding
  // that leaves those keys out.
  appliedRoutePolicy{.state = kRouteUnavailable}.publish(u);
  auto ju = clientstate::EncodeSnapshot(u);
  EXPECT_EQ(ju.at("route_engine_state"), "unavailable");
  EXPECT_FALSE(ju.contains("route_applied_unix"));
  EXPECT_FALSE(ju.contains("route_profile_revision"));
}

TEST(RefreshHealth, SuccessReturnsTheFailuresBefore) {
  refreshHealth h;
  const auto t1 = core::WallTime{} + std::chrono::seconds(10);
  const auto t2 = core::WallTime{} + std::chrono::seconds(20);
  h.recordFailure(t1);
  h.recordFailure(t2);
  EXPECT_EQ(h.failures, 2);
  EXPECT_EQ(h.lastFailure, t2);
  // The count is read before it is cleared, so two failures give 2 and a second success straight
  // after gives 0. The time of the last failure is not reset by a success.
  EXPECT_EQ(h.recordSuccess(t2), 2);
  EXPECT_EQ(h.failures, 0);
  EXPECT_EQ(h.lastSuccess, t2);
  EXPECT_EQ(h.recordSuccess(t2), 0);
}

TEST(DeviceLoopState, StartsUnavailableAndConnecting) {
  deviceLoopState st;
  EXPECT_EQ(st.appliedRoute.state, kRouteUnavailable);
  EXPECT_EQ(st.tracker.State(), "connecting");
  EXPECT_EQ(st.tracker.Reason(), "starting");
  EXPECT_EQ(st.portalGuard.State(), "online");
  // The closing digits 789 show that the start time keeps full nanoseconds; a coarser clock type
  // would lose them.
  EXPECT_EQ(InstanceID(core::WallTime{} + std::chrono::nanoseconds(1700000000123456789LL), 4242),
            "1700000000123456789-4242");
  EXPECT_EQ(unixOrZero(core::WallTime{}), 0);
}

}  // namespace
}  // namespace zanthera::cmd
