/*
 * Checks the echo packet's layout, the receiver's counting and the verdict without any network.
 * Packets are built and handed straight to the receiver with chosen arrival times, so silences of
 * seconds cost no waiting. Each receiver must be told what was sent before it is given echoes, or
 * it would ignore them.
 */
#include "device/tunnel/diagnostic/enhanced_echo.h"

#include <gtest/gtest.h>

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;

TEST(EnhancedProfiles, OnlyTheCatalogueEntriesThisClientCarries) {
  EXPECT_EQ(SupportedEnhancedDiagnosticProfileIDs(),
            (std::vector<std::string>{"stls-go-v1", "hy2-h3-v1", "hy2-salamander-v1", "anytls-v2"}));
}

TEST(EnhancedPacket, LayoutOfSequenceFlowAndFiller) {
  core::FakeClock clock;
  const auto start = core::MonoNow();
  clock.Advance(3ns);
  const auto p = makeEnhancedDiagnosticPacket(64, 5, 5 % 4, start);
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "ZADIAG01");
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 16), (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 1}));
  // The elapsed time fills bytes 16 to 23 big-endian, so 3 ns shows up in the last of them.
  EXPECT_EQ(p[23], 3);
  for (size_t i = 24; i < 64; ++i) EXPECT_EQ(p[i], 5 + i) << i;  // 29 … 68
}

// Every packet echoed `copies` times, `sent` sent, one every 10 ms.
enhancedCounts Echo(enhancedReceiver& rx, uint32_t sent, int copies, uint32_t flows) {
  const auto start = core::MonoNow();
  for (uint32_t n = 0; n < sent; ++n) {
    auto p = makeEnhancedDiagnosticPacket(64, n, n % flows, start);
    // Marking n + 1 makes sequence n acceptable; with n alone the echo would be dropped as not yet
    // sent.
    rx.MarkSent(n + 1);
    for (int i = 0; i < copies; ++i) rx.Add(p, start + n * 10ms);
  }
  return rx.Snapshot();
}

TEST(EnhancedReceiver, CountsDistinctDuplicatesAndFlows) {
  enhancedReceiver rx(100, 5);
  auto c = Echo(rx, 10, 2, 5);
  EXPECT_EQ(c.received, 10u);
  EXPECT_EQ(c.duplicates, 10u);
  EXPECT_EQ(c.flowsSeen, 5);
  // Both copies of a packet carry the same arrival time, and the gap is taken between first
  // copies, 10 ms apart.
  EXPECT_EQ(c.longestGap, 10ms);
}

TEST(EnhancedReceiver, ForgedPacketsCountForNothing) {
  enhancedReceiver rx(10, 4);
  const auto start = core::MonoNow();
  rx.MarkSent(3);
  for (uint32_t seq : {0u, 1u, 2u}) rx.Add(makeEnhancedDiagnosticPacket(64, seq, seq % 4, start), start);
  // Never sent, beyond the schedule, a flow outside the plan, not ours, too short.
  rx.Add(makeEnhancedDiagnosticPacket(64, 3, 3, start), start);
  rx.Add(makeEnhancedDiagnosticPacket(64, 0xffffffff, 3, start), start);
  // Sequence 1 was already received, but the flow check comes before the duplicate check, so this
  // adds no duplicate either.
  rx.Add(makeEnhancedDiagnosticPacket(64, 1, 7, start), start);
  auto junk = makeEnhancedDiagnosticPacket(64, 2, 2, start);
  junk[0] = 'X';
  rx.Add(junk, start);
  const auto whole = makeEnhancedDiagnosticPacket(64, 2, 2, start);
  // One byte short of the 24-byte header.
  rx.Add(std::span(whole).first(23), start);
  rx.MarkSent(100);  // beyond the capacity
  // Sequence 50 is now below the sent mark of 100, so only the capacity of 10 keeps it out.
  rx.Add(makeEnhancedDiagnosticPacket(64, 50, 2, start), start);
  auto c = rx.Snapshot();
  EXPECT_EQ(c.received, 3u);
  EXPECT_EQ(c.duplicates, 0u);
  // Sequences 0, 1 and 2 used flows 0, 1 and 2; the forged flow 7 set no bit.
  EXPECT_EQ(c.flowsSeen, 3);
  EnhancedDiagnosticResult r;
  finishEnhancedResult(rx, 3, start, r);
  EXPECT_LE(r.delivery_pct, 100);
  EXPECT_EQ(r.status, "passed");
}

TEST(FinishEnhancedResult, Verdicts) {
  struct Case {
    std::string name;
    uint32_t sent, received;
    std::chrono::milliseconds gapAt;  // a silence after the first echo
    std::string stage, status, wantStage;
  };
  // The rows sit on both sides of each limit: 990 of 1000 is exactly 99 % and passes, 989 gives
  // 98.9 %; a gap of exactly 2 s passes too.
  const std::vector<Case> cases = {
      {"990 of 1000", 1000, 990, 0ms, "", "passed", ""},
      {"989 of 1000", 1000, 989, 0ms, "", "degraded", ""},
      {"a 2.5 s silence", 10, 10, 2500ms, "", "degraded", ""},
      {"a 2 s silence", 10, 10, 2000ms, "", "passed", ""},
      {"nothing back", 10, 0, 0ms, "", "failed", "no_echo"},
      {"cancelled keeps counters", 10, 5, 0ms, "cancelled", "failed", "cancelled"},
  };
  for (const Case& tc : cases) {
    core::FakeClock clock;
    enhancedReceiver rx(tc.sent, 1);
    const auto start = core::MonoNow();
    rx.MarkSent(tc.sent);
    for (uint32_t n = 0; n < tc.received; ++n) {
      // The first echo arrives at start, the second gapAt later and the rest 1 ms apart, so a
      // nonzero gapAt is the longest gap. Treating n == 0 separately also keeps the unsigned n - 1
      // from wrapping.
      rx.Add(makeEnhancedDiagnosticPacket(64, n, 0, start), n == 0 ? start : start + tc.gapAt + (n - 1) * 1ms);
    }
    EnhancedDiagnosticResult r;
    r.failure_stage = tc.stage;
    finishEnhancedResult(rx, tc.sent, start, r);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.failure_stage, tc.wantStage) << tc.name;
    EXPECT_EQ(r.received, tc.received) << tc.name;
    EXPECT_EQ(r.sent, tc.sent) << tc.name;
    EXPECT_DOUBLE_EQ(r.delivery_pct, 100.0 * tc.received / tc.sent) << tc.name;
  }
  enhancedReceiver rx(1, 1);
  EnhancedDiagnosticResult none;
  // With nothing sent the percentage is set to 0 instead of dividing by zero, and the run still
  // ends as no_echo.
  finishEnhancedResult(rx, 0, core::MonoNow(), none);
  EXPECT_EQ(none.delivery_pct, 0);
  EXPECT_EQ(none.failure_stage, "no_echo");
}

}  // namespace
}  // namespace zanthera::zantheraclient
