/*
 * Fixes the contract of PathTelemetry: no input gives no message, counters pass through unchanged,
 * reasons outside the known range become unspecified, and times are cut to whole seconds.
 */
#include "device/recovery/path_telemetry.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace zanthera::clientrecovery {
namespace {

using zanthera::v1::PathTransitionReason;

TEST(PathTelemetry, NoneGivesNone) { EXPECT_FALSE(PathTelemetry(std::nullopt).has_value()); }

TEST(PathTelemetry, CopiesCountsAndOnlyTheWireReasons) {
  struct Case {
    int reason;
    PathTransitionReason want;
  };
  // Both ends of the accepted range are tested with their neighbours: 0 and 8 must fall back to
  // unspecified while 1 and 7 pass. A negative number and a very large one show that the check
  // bounds both sides, not just one.
  const Case cases[] = {
      {-1, zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED},
      {0, zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED},
      {1, zanthera::v1::PATH_TRANSITION_REASON_HANDSHAKE_STALE},
      {2, zanthera::v1::PATH_TRANSITION_REASON_INBAND_DATA_FAILED},
      {3, zanthera::v1::PATH_TRANSITION_REASON_SHAPED},
      {4, zanthera::v1::PATH_TRANSITION_REASON_UDP_RECOVERY},
      {5, zanthera::v1::PATH_TRANSITION_REASON_PROBATION_ROLLBACK},
      {6, zanthera::v1::PATH_TRANSITION_REASON_RELAY_RECOVERY},
      {7, zanthera::v1::PATH_TRANSITION_REASON_CONFIG_CHANGED},
      // Declared on the wire, but the device does not send them.
      {8, zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED},
      {9, zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED},
      {10, zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED},
      {11, zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED},
      {1000, zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The reconnect count is the largest 64-bit unsigned value, so a narrowing or signed
    // conversion on the way would change it.
    clientpath::TransitionStats stats{.RotationsTotal = 41,
                                      .ReconnectsTotal = 18446744073709551615u,
                                      .LastReason = c.reason,
                                      .LastAt = core::FromUnixSeconds(1'700'000'123)};
    auto got = PathTelemetry(stats);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rotations_total(), 41u);
    EXPECT_EQ(got->reconnects_total(), 18446744073709551615u);
    EXPECT_EQ(got->last_reason(), c.want);
    EXPECT_EQ(got->last_transition_unix(), 1'700'000'123);
  }
}

TEST(PathTelemetry, TransitionTimeInWholeSecondsOrZero) {
  // A default record still produces a message, unlike a missing record; the unset time is then
  // reported as 0.
  clientpath::TransitionStats none;
  auto got = PathTelemetry(none);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rotations_total(), 0u);
  EXPECT_EQ(got->last_reason(), zanthera::v1::PATH_TRANSITION_REASON_UNSPECIFIED);
  EXPECT_EQ(got->last_transition_unix(), 0);

  // 999 ms past the second must not round up to 1'700'000'001.
  clientpath::TransitionStats later{.LastAt = core::FromUnixSeconds(1'700'000'000) + std::chrono::milliseconds(999)};
  EXPECT_EQ(PathTelemetry(later)->last_transition_unix(), 1'700'000'000);
}

}  // namespace
}  // namespace zanthera::clientrecovery
