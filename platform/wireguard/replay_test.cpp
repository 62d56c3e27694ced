#include "platform/wireguard/replay.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wireguard/constants.h"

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

// A sender that seals a peer's flows in parallel lanes puts counters out of
// order by up to what it has in flight: every counter within the window of
// the highest one seen is taken once, in whatever order, and each replay of
// it refused; one just past the window is refused.
TEST(ReplayFilter, AcceptsCountersSpreadAcrossTheWindowAndRefusesTheirReplays) {
  static_assert(ReplayFilter::kWindowSize >= 8192);
  for (const uint64_t spread : {uint64_t{1}, uint64_t{64}, uint64_t{4096}, uint64_t{8192}, ReplayFilter::kWindowSize}) {
    SCOPED_TRACE(testing::Message() << "spread " << spread);
    ReplayFilter f;
    // Counters in blocks of `spread`, each block delivered back to front,
    // one lane late: the oldest of a block comes after the newest.
    constexpr uint64_t kBlocks = 6;
    std::vector<uint64_t> order;
    for (uint64_t b = 0; b < kBlocks; ++b)
      for (uint64_t c = (b + 1) * spread; c-- > b * spread;) order.push_back(c + 1000);
    std::mt19937 rng(static_cast<uint32_t>(spread));
    std::vector<uint64_t> replays;
    size_t refused = 0;
    for (uint64_t c : order) {
      if (!f.ValidateCounter(c, kRejectAfterMessages)) ++refused;
      if (rng() % 4 == 0) replays.push_back(c);
    }
    EXPECT_EQ(refused, 0u);
    for (uint64_t c : replays) EXPECT_FALSE(f.ValidateCounter(c, kRejectAfterMessages)) << c;
    const uint64_t highest = kBlocks * spread - 1 + 1000;
    if (highest > ReplayFilter::kWindowSize) {
      EXPECT_FALSE(f.ValidateCounter(highest - ReplayFilter::kWindowSize - 1, kRejectAfterMessages));
    }
  }
}

}  // namespace
}  // namespace zanthera::platform::wireguard
