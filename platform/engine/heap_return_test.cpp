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

TEST(HeapReturn, TrimsWhenABurstOfFlowsHasMostlyEndedAndWhenItsLastEnded) {
  constexpr size_t kPeak = HeapReturn::kMinPeak;
  struct Case {
    size_t open, close;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {kPeak - 1, kPeak - 1, {}},              // too few flows to be worth it
      {kPeak, kPeak / 2, {}},                  // half still open
      {kPeak, kPeak - 1, {kPeak * 3 / 4}},     // at a quarter of the peak
      {kPeak, kPeak, {kPeak * 3 / 4, kPeak}},  // and when the last one ended
      // At a quarter, again when the quarter left (itself kPeak) fell to a
      // quarter, and when the 64 left then ended.
      {4 * kPeak, 4 * kPeak, {3 * kPeak, 3 * kPeak + kPeak * 3 / 4, 4 * kPeak}},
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
  EXPECT_EQ(TrimsAt(h, kPeak, kPeak).size(), 2u);
  // A small burst after it is not worth a trim, not even at its end.
  EXPECT_EQ(TrimsAt(h, kPeak / 2, kPeak / 2).size(), 0u);
  // Flows that open on top of the ones left count from there.
  EXPECT_EQ(TrimsAt(h, kPeak, kPeak / 2).size(), 0u);
  EXPECT_EQ(TrimsAt(h, 2 * kPeak, 2 * kPeak).size(), 1u);
  EXPECT_EQ(TrimsAt(h, 0, kPeak / 2), std::vector<size_t>{kPeak / 2});
  // A close with nothing open (a miscount elsewhere) never wraps around.
  EXPECT_FALSE(h.Ended());
}

}  // namespace
}  // namespace zanthera::engine
