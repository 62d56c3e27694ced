/*
 * Checks that idle times of zero and five seconds become thirty, while six seconds, just past the
 * limit, stays unchanged.
 */
#include "third_party/anytls/session/client.h"

#include <gtest/gtest.h>

namespace zanthera::anytls::session {
namespace {
TEST(PoolSettings, IdleTimesOfFiveSecondsOrLessBecomeThirty) {
  using namespace std::chrono_literals;
  EXPECT_EQ(EffectiveIdleTime(0s), 30s);
  EXPECT_EQ(EffectiveIdleTime(5s), 30s);
  EXPECT_EQ(EffectiveIdleTime(6s), 6s);
}
}  // namespace
}  // namespace zanthera::anytls::session
