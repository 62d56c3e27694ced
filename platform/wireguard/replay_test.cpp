#include "platform/wireguard/replay.h"

#include <gtest/gtest.h>

namespace zanthera::platform::wireguard {
namespace {

TEST(ReplayFilter, Table) {
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  constexpr uint64_t kLimit = 1'000'000;
  ReplayFilter f;
  struct Step {
    uint64_t counter;
    bool want;
  } steps[] = {
      {0, true},
      {1, true},
      {1, false},  // duplicate
      {9, true},
      {8, true},
      {7, true},
      {7, false},
      {W, true},
      {W + 1, true},
      {0, false},  // fell out of the window
      {1, false},  // inside the window again (W+1 - 1 == W), and seen
      {2, true},
      {2, false},
      {W + 2, true},
      {1, false},  // now 1 is beyond the window (W+2 - 1 > W)
      {3 * W, true},
      {2 * W, true},
      {2 * W - 1, false},
      {kLimit - 1, true},
      {kLimit, false},
      {kLimit + 5, false},  // at or over the limit
      {kLimit - 2, true},
      {kLimit - 1 - W, true},
      {kLimit - 2 - W, false},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << i++ << " counter " << s.counter);
    EXPECT_EQ(f.ValidateCounter(s.counter, kLimit), s.want);
  }
}

TEST(ReplayFilter, LargeJumpClearsTheRing) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 200; ++c) ASSERT_TRUE(f.ValidateCounter(c, UINT64_MAX));
  const uint64_t far = 1'000'000'000;
  EXPECT_TRUE(f.ValidateCounter(far, UINT64_MAX));
  // Counters just below the new head are new, although their ring slots
  // held bits from before the jump.
  for (uint64_t c = far - 100; c < far; ++c) EXPECT_TRUE(f.ValidateCounter(c, UINT64_MAX)) << c;
  for (uint64_t c = far - 100; c <= far; ++c) EXPECT_FALSE(f.ValidateCounter(c, UINT64_MAX)) << c;
}

TEST(ReplayFilter, ResetForgets) {
  ReplayFilter f;
  EXPECT_TRUE(f.ValidateCounter(5, 100));
  EXPECT_FALSE(f.ValidateCounter(5, 100));
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(5, 100));
}

}  // namespace
}  // namespace zanthera::platform::wireguard
