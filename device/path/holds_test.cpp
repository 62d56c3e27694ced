/*
 * Pins down the timing of Holds and EndpointMemory, the differences between the normal and fast
 * runtime policies, and what a network change clears from the path state. Time is moved by hand on
 * a FakeClock, so hold lengths are compared exactly and boundaries can be hit to the second. Many
 * expected numbers follow from the escape policy checked in the RuntimePolicy test: 300 s doubling
 * up to 3600 s, with 7200 s of quiet.
 */
#include "device/path/holds.h"

#include <vector>

#include <gtest/gtest.h>

#include "device/path/state.h"

namespace zanthera::clientpath {
namespace {

using namespace std::chrono_literals;

TEST(Holds, EscalationRunsDoubleToMaxAndRestartAfterQuiet) {
  core::FakeClock clock;
  Holds holds(NewRuntimePolicy(false).EscapeHold);
  struct Step {
    Duration wait_before;
    Duration want_hold;
  };
  // Each wait is counted from the previous escalation, not from the end of its hold. The fifth
  // step would be 4800 s and is capped at 3600 s.
  const std::vector<Step> steps = {
      {0s, 300s},    {10s, 600s},  {10s, 1200s},  {10s, 2400s},
      {10s, 3600s},  {10s, 3600s}, {7201s, 300s},  // a new run after more than two quiet hours
      {7200s, 600s},                               // exactly two hours is still the same run
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i].wait_before);
    holds.Escalated("a");
    // Escalated and this line read the same unmoved clock, so the difference is exactly the hold.
    EXPECT_EQ(holds.Until("a") - clock.Mono(), steps[i].want_hold);
  }
}

TEST(Holds, FastRelayFailureFloor) {
  core::FakeClock clock;
  Holds holds(NewRuntimePolicy(true).RelayHold);
  // 3 s, 6 s, 12 s, 15 s, each raised to the 15 s floor.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    holds.Failed("relay");
    EXPECT_EQ(holds.Until("relay") - clock.Mono(), 15s);
    // 20 s outlasts the hold but is far below the 600 s reset, so the run goes on: the fourth hold
    // would be 24 s and is capped at 15 s.
    clock.Advance(20s);
  }
  // Escalated alone keeps no floor: a fresh key holds 3 s.
  holds.Escalated("other");
  EXPECT_EQ(holds.Until("other") - clock.Mono(), 3s);
}

TEST(Holds, HoldingEndsByMonotonicTimeAndClearFreesAll) {
  core::FakeClock clock;
  Holds holds(NewRuntimePolicy(false).EscapeHold);
  EXPECT_FALSE(holds.Holding("never"));
  holds.Escalated("a");
  holds.Escalated("b");
  clock.Advance(299s);
  EXPECT_TRUE(holds.Holding("a"));
  // The clock now equals the hold's end. Holding needs a time strictly before it, so the key is
  // free.
  clock.Advance(1s);
  EXPECT_FALSE(holds.Holding("a"));
  // The second escalation within the run. Clear must also drop the count, otherwise the one after
  // it would hold 1200 s instead of 300 s.
  holds.Escalated("a");
  holds.Clear();
  EXPECT_FALSE(holds.Holding("a"));
  EXPECT_FALSE(holds.Holding("b"));
  holds.Escalated("a");  // the run starts again after Clear
  EXPECT_EQ(holds.Until("a") - clock.Mono(), 300s);
}

TEST(Holds, ReplaceableClock) {
  core::MonoTime t = core::MonoTime{} + 1000s;
  // The lambda captures t by reference, so the later change of t moves this clock.
  Holds holds(NewRuntimePolicy(false).EscapeHold, [&] { return t; });
  holds.Escalated("a");
  EXPECT_EQ(holds.Until("a"), t + 300s);
  t += 300s;
  EXPECT_FALSE(holds.Holding("a"));
}

TEST(EndpointMemory, FailedBacksOffAndRestartsAfterQuiet) {
  core::FakeClock clock;
  EndpointMemory mem(NewRuntimePolicy(false).EscapeHold);
  mem.UseLine("wifi");
  struct Step {
    Duration wait_before;
    int want_failures;
    Duration want_hold;
  };
  // Failures with no time between them still count, even though the earlier hold is running.
  // Exactly 7200 s after a hold's end the run continues with failure 7; one second more restarts
  // it at 1.
  const std::vector<Step> steps = {
      {0s, 1, 300s},
      {0s, 2, 600s},
      {0s, 3, 1200s},
      {0s, 4, 2400s},
      {0s, 5, 3600s},
      {0s, 6, 3600s},
      // Quiet time counts from the end of the previous hold (now + 3600 s).
      {3600s + 7200s, 7, 3600s},
      {3600s + 7201s, 1, 300s},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i].wait_before);
    EndpointState s = mem.Failed("n", "wg_quic:e1", clock.Mono());
    EXPECT_EQ(s.Failures, steps[i].want_failures);
    EXPECT_EQ(s.RetryAfter - clock.Mono(), steps[i].want_hold);
    EXPECT_EQ(s.LastProvenAt, core::MonoTime{});
    EXPECT_EQ(mem.Lookup("n", "wg_quic:e1"), s);
  }
}

// Proofs at 0 s and 60 s form one stretch dated 0 s. The failure at 60 s breaks it, so the proof
// at 120 s gets its own time.
TEST(EndpointMemory, ProvenKeepsFirstProofOfAGoodStretch) {
  core::FakeClock clock;
  EndpointMemory mem(NewRuntimePolicy(false).EscapeHold);
  const core::MonoTime t0 = clock.Mono();
  EXPECT_EQ(mem.Proven("n", "id", t0).LastProvenAt, t0);
  clock.Advance(60s);
  EXPECT_EQ(mem.Proven("n", "id", clock.Mono()).LastProvenAt, t0);  // kept
  EndpointState failed = mem.Failed("n", "id", clock.Mono());
  EXPECT_EQ(failed.LastProvenAt, t0);  // a failure keeps the proof
  clock.Advance(60s);
  EndpointState again = mem.Proven("n", "id", clock.Mono());
  EXPECT_EQ(again, (EndpointState{.LastProvenAt = clock.Mono(), .Failures = 0, .RetryAfter = {}}));
}

TEST(EndpointMemory, EmptyKeysStoreNothing) {
  EndpointMemory mem(NewRuntimePolicy(false).EscapeHold);
  // Not the zero time point, since that stands for "never" and would make a stored proof look like
  // an empty state.
  const core::MonoTime t = core::MonoTime{} + 5s;
  EXPECT_EQ(mem.Failed("", "id", t), EndpointState{});
  EXPECT_EQ(mem.Proven("n", "", t), EndpointState{});
  // Looks up the same keys as the two calls above, so a state stored under an empty name would
  // show here.
  EXPECT_EQ(mem.Lookup("", "id"), EndpointState{});
  EXPECT_EQ(mem.Lookup("n", ""), EndpointState{});
}

TEST(EndpointMemory, NinthLineEvictsLeastRecentlyUsed) {
  EndpointMemory mem(NewRuntimePolicy(false).EscapeHold);
  const core::MonoTime t = core::MonoTime{} + 5s;
  for (int i = 1; i <= 8; ++i) {
    mem.UseLine("line" + std::to_string(i));
    mem.Failed("n", "id", t);
  }
  // The order is now 1, 3 to 8, 2. Adding line9 therefore evicts line1 and leaves line3 at the
  // front.
  mem.UseLine("line2");  // line2 becomes most recent; line1 is now the oldest
  mem.UseLine("");       // keeps line2
  EXPECT_EQ(mem.Line(), "line2");
  mem.UseLine("line9");
  ASSERT_EQ(mem.Order().size(), 8u);
  EXPECT_EQ(mem.Order().front(), "line3");
  EXPECT_EQ(mem.Order().back(), "line9");
  // Coming back as a new line, line1 evicts line3 in turn; line2 was used recently enough to
  // survive.
  mem.UseLine("line1");  // gone: nothing learned there survives
  EXPECT_EQ(mem.Lookup("n", "id"), EndpointState{});
  mem.UseLine("line2");
  EXPECT_EQ(mem.Lookup("n", "id").Failures, 1);
}

TEST(RuntimePolicy, FastDiffersOnlyInItsWords) {
  const RuntimePolicy normal = NewRuntimePolicy(false);
  RuntimePolicy fast = NewRuntimePolicy(true);
  EXPECT_EQ(normal.SilenceThreshold, 45s);
  EXPECT_EQ(normal.RecoveredSilenceThreshold, 150s);
  EXPECT_EQ(fast.ReconcileInterval, 1s);
  EXPECT_EQ(fast.RelayHold, (HoldPolicy{3s, 15s, 600s, 15s}));
  // EscapeHold is not among the values copied below, so the final equality proves that the normal
  // policy has these same numbers.
  EXPECT_EQ(fast.EscapeHold, (HoldPolicy{300s, 3600s, 7200s, 0s}));
  // Copying words 0-3, 9, 10 and 15-18 of the normal policy into the fast one
  // makes them equal: nothing else differs.
  fast.ReconcileInterval = normal.ReconcileInterval;
  fast.BusyInterval = normal.BusyInterval;
  fast.SilenceThreshold = normal.SilenceThreshold;
  fast.RecoveredSilenceThreshold = normal.RecoveredSilenceThreshold;
  fast.RelayPromotionHandshakeWindow = normal.RelayPromotionHandshakeWindow;
  fast.RelayPromotionStableWindow = normal.RelayPromotionStableWindow;
  // Checked just before the last copy, to show that RelayHold by itself still makes the two
  // differ.
  EXPECT_NE(fast, normal);
  fast.RelayHold = normal.RelayHold;
  EXPECT_EQ(fast, normal);
}

// Fills the state with traces of a path in trouble, then changes the network. What describes the
// old trouble must go, while the rotation, selection, in-band mark and totals stay.
TEST(State, ResetForNetworkChangeEndsEpisodesKeepsSelection) {
  core::FakeClock clock;
  const RuntimePolicy p = NewRuntimePolicy(false);
  State st = NewState(p.EscapeHold, p.RelayHold);
  st.Endpoints->UseLine("home");
  st.Endpoints->Failed("a", "id", clock.Mono());
  st.Rotation["a"] = 2;
  st.Selected["a"] = "wg_quic:x";
  st.Inband["a"] = true;
  st.Transitions->RotationsTotal = 4;
  st.Anchor["old"] = clock.Mono();
  st.Silent["a"] = 3;
  st.ProbeFailures["a"] = 1;
  st.ShapedFailures["a"] = 2;
  st.ClassAttempts["a"] = {"quic", 1};
  st.Promotions["a"] = Promotion{};
  st.RelayFallbacks["a"] = "x";
  st.Holds->Escalated("a");
  st.RelayHolds->Escalated("a");
  // The test keeps its own pointer to the window, so it can still inspect it after the reset.
  auto w = std::make_shared<ThroughputWindow>(ThroughputContract{20s, 1, 90s});
  (void)w->Observe(clock.Mono(), 1, 1, "c", "i", 0, true);
  st.Throughput["a"] = w;
  st.ThroughputMoves["a"] = 1;
  st.StreamRefreshes["a"] = StreamRefresh{};
  st.WitnessCarried("a", "c", 1, 1, 4096, Now::Read());
  st.DataRotatedAt["a"] = clock.Mono();
  EXPECT_TRUE(st.HasPendingPathFailure());

  // Ten seconds tell the new anchors from the old one, and are too short for the 300 s escape hold
  // to end by itself.
  clock.Advance(10s);
  st.ResetForNetworkChange("office", {"a", "b"}, Now::Read());
  // The whole map is compared: "old" must be gone, and each listed peer is anchored at the time of
  // the change.
  EXPECT_EQ(st.Anchor, (std::map<std::string, core::MonoTime>{{"a", clock.Mono()}, {"b", clock.Mono()}}));
  EXPECT_TRUE(st.Silent.empty() && st.ProbeFailures.empty() && st.ShapedFailures.empty() && st.ClassAttempts.empty() &&
              st.Promotions.empty() && st.RelayFallbacks.empty() && st.ThroughputMoves.empty() &&
              st.StreamRefreshes.empty() && st.Carried.empty() && st.DataRotatedAt.empty());
  EXPECT_FALSE(st.Holds->Holding("a"));
  EXPECT_FALSE(st.RelayHolds->Holding("a"));
  EXPECT_FALSE(w->Open());
  EXPECT_EQ(w->Contract().MaxGap, 90s);
  EXPECT_FALSE(st.HasPendingPathFailure());
  EXPECT_TRUE(st.PendingApply);
  EXPECT_EQ(st.Rotation.at("a"), 2);
  EXPECT_EQ(st.Selected.at("a"), "wg_quic:x");
  EXPECT_TRUE(st.Inband.at("a"));
  EXPECT_EQ(st.Transitions->RotationsTotal, 4u);
  // The reset made "office" the current line, where nothing has been learned about this endpoint.
  EXPECT_EQ(st.Endpoints->Lookup("a", "id"), EndpointState{});  // another line
  st.Endpoints->UseLine("home");
  EXPECT_EQ(st.Endpoints->Lookup("a", "id").Failures, 1);  // learned there, kept
}

TEST(State, PartialStateSkipsMissingParts) {
  State st;  // no holds, memory or statistics
  st.CountRotation(kReasonShaped, Now::Read());
  st.ResetForNetworkChange("x", {"a"}, Now::Read());
  // The pointer passed is null here and has to be accepted.
  Reconnected(st.Transitions.get());
  EXPECT_TRUE(st.PendingApply);
  TransitionStats stats;
  Reconnected(&stats);
  EXPECT_EQ(stats.ReconnectsTotal, 1u);
}

}  // namespace
}  // namespace zanthera::clientpath
