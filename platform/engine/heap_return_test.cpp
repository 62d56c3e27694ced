#include "platform/engine/heap_return.h"

#include <cstddef>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zanthera::engine {
namespace {

// Opens `open` flows, then closes `close` of them; the closes that asked
// for a trim, counted from 1.
std::vector<size_t> TrimsAt(HeapReturn& h, size_t open, size_t close) {
  for (size_t i = 0; i < open; ++i) h.Started();
  std::vector<size_t> at;
  for (size_t i = 1; i <= close; ++i) {
    if (h.Ended()) at.push_back(i);
  }
  return at;
}

TEST(HeapReturn, TrimsOnceWhenABurstOfFlowsHasMostlyEnded) {
  constexpr size_t kPeak = HeapReturn::kMinPeak;
  struct Case {
    size_t open, close;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {kPeak - 1, kPeak - 1, {}},       // too few flows to be worth it
      {kPeak, kPeak / 2, {}},           // half still open
      {kPeak, kPeak, {kPeak * 3 / 4}},  // once, at a quarter of the peak
      // At a quarter, and again when the quarter left (itself kPeak) fell
      // to a quarter; the 64 left then are too few.
      {4 * kPeak, 4 * kPeak, {3 * kPeak, 3 * kPeak + kPeak * 3 / 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} open, {} closed", c.open, c.close));
    HeapReturn h;
    EXPECT_EQ(TrimsAt(h, c.open, c.close), c.want);
  }
}

TEST(HeapReturn, EachLargeBurstTrimsAgain) {
  constexpr size_t kPeak = HeapReturn::kMinPeak;
  HeapReturn h;
  EXPECT_EQ(TrimsAt(h, kPeak, kPeak).size(), 1u);
  // Flows that open on top of the ones left count from there.
  EXPECT_EQ(TrimsAt(h, kPeak / 2, kPeak / 2).size(), 0u);
  EXPECT_EQ(TrimsAt(h, 2 * kPeak, 2 * kPeak).size(), 1u);
  // A close with nothing open (a miscount elsewhere) never wraps around.
  EXPECT_FALSE(h.Ended());
}

}  // namespace
}  // namespace zanthera::engine
