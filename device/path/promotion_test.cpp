/*
 * Drives the promotion life cycle against a configuration with one peer: choosing a candidate,
 * starting, the probation check, rollback and the holds that follow. A test places the peer by
 * writing Rotation, starts a promotion, advances the clock by hand and then reads the transitions
 * and maps that CheckPromotions or StartRelayPromotions left behind. Table cases rebuild the state
 * each round because those maps would carry over, while the clock keeps running, so expected times
 * are taken relative to it.
 */
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "device/path/path_fixture_test.h"
#include "device/path/state.h"

namespace zanthera::clientpath {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using networkpolicy::WGConfig;

// cfg and hs can be changed between the start of a promotion and its check, which is how tests
// stage a configuration refresh or a late handshake.
class PromotionTest : public PathTest {
 public:
  // A configuration holding one peer made of `cands`.
  void Use(const std::vector<Cand>& cands) {
    // The old peer is destroyed, so references from P() or Ref() must be fetched again. State
    // survives, as it is kept under the NodeRef.
    cfg = WGConfig{};
    cfg.Peers.push_back(MakePeer(cands));
  }
  const WGPeer& P() const { return cfg.Peers[0]; }
  const std::string& Ref() const { return cfg.Peers[0].NodeRef; }
  // The stamp is wall time, as CheckPromotions expects; PlaceHandshake turns it into a monotonic
  // point.
  Handshakes HandshakeNow() const { return {{P().PublicKey, clock.Wall()}}; }
  RotateResult Check(const Handshakes& given) { return st.CheckPromotions(cfg, given, At()); }
  RotateResult Check() { return Check(hs); }

  WGConfig cfg;
  Handshakes hs;  // what the device reports at the next check
};

TEST_F(PromotionTest, PreferredClassSkipsUDPAndRelays) {
  // The last flag marks a relay. The relayed stream stands before the quic candidate and is still
  // passed over.
  EXPECT_EQ(preferredClass(MakePeer({{"udp", "u"}, {"stream", "r", "203.0.113.9", 3600, true, true}, {"quic", "q"}})),
            "quic");
  EXPECT_EQ(preferredClass(MakePeer({{"udp", "u"}, {"stream", "s"}, {"quic", "q"}})), "stream");
  EXPECT_EQ(preferredClass(MakePeer({{"udp", "u"}, {"quic", "r", "203.0.113.9", 3600, true, true}})), "");
}

TEST_F(PromotionTest, PreferredReturnCandidate) {
  // Preferred class is quic at 0 and 1; index 2 is the direct stream and index 3 the relay.
  const std::vector<Cand> quic_first = {{"quic", "q1", "203.0.113.1"},
                                        {"quic", "q2", "203.0.113.2"},
                                        {"stream", "s1", "203.0.113.3"},
                                        {"stream", "r1", "203.0.113.4", 3600, true, true}};
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    int current;
    // Runs after the peer is placed, so it can add cool-downs, holds or episodes to it.
    std::function<void(PromotionTest&)> setup;
    int want;
  };
  const std::vector<Case> cases = {
      {"already on the preferred direct QUIC", quic_first, 1, [](PromotionTest&) {}, -1},
      {"on stream: best QUIC", quic_first, 2, [](PromotionTest&) {}, 0},
      {"on stream: the QUIC candidate that is not cooling", quic_first, 2, [](PromotionTest& t) { t.Fail(t.P(), 0); },
       1},
      {"on stream, every QUIC cooling: none", quic_first, 2,
       [](PromotionTest& t) {
         // With both quic candidates cooling the peer stays on its direct stream; the second
         // search for a stream is for relays only.
         t.Fail(t.P(), 0);
         t.Fail(t.P(), 1);
       },
       -1},
      {"on a relay without usable QUIC: best direct stream",
       {{"quic", "q1", "203.0.113.1", 3600, false},
        {"stream", "s1", "203.0.113.3"},
        {"stream", "r1", "203.0.113.4", 3600, true, true}},
       2,
       [](PromotionTest&) {},
       1},
      {"escape hold active", quic_first, 2, [](PromotionTest& t) { t.st.Holds->Escalated(t.Ref()); }, -1},
      {"promotion running", quic_first, 2, [](PromotionTest& t) { t.st.Promotions[t.Ref()] = Promotion{}; }, -1},
      {"silent episode", quic_first, 2, [](PromotionTest& t) { t.st.Silent[t.Ref()] = 1; }, -1},
      {"only UDP and relays: no preferred class",
       {{"udp", "u1", "198.51.100.1"}, {"stream", "r1", "203.0.113.4", 3600, true, true}},
       1,
       [](PromotionTest&) {},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = NewState(policy.EscapeHold, policy.RelayHold);
    Use(c.cands);
    st.Rotation[Ref()] = c.current;
    c.setup(*this);
    EXPECT_EQ(st.PreferredReturnCandidate(&P(), At()).Index, c.want);
  }
  EXPECT_FALSE(st.PreferredReturnCandidate(nullptr, At()).Found());
}

TEST_F(PromotionTest, StartPromotionRecordsTheFallback) {
  Use({{"quic", "q1"}, {"stream", "s1", "203.0.113.3"}});
  st.Rotation[Ref()] = 1;
  // Seeded so that the test can see StartPromotion drop an old verdict.
  st.ShapedVerdicts[Ref()] = ShapedProbeVerdict::kPass;
  // Refusals change nothing.
  for (auto [index, h, s] :
       {std::tuple{0, 20s, 10s}, std::tuple{0, 0s, 45s}, std::tuple{2, 20s, 45s}, std::tuple{-1, 20s, 45s}}) {
    // Refused in turn: a stable window shorter than the handshake window, a zero handshake window,
    // an index one past the end, and a negative one.
    EXPECT_EQ(st.StartPromotion(&P(), index, PromotionKind::kDirect, At(), h, s).Kind, TransitionKind::kNone);
  }
  EXPECT_EQ(st.StartPromotion(nullptr, 0, PromotionKind::kDirect, At(), 20s, 45s).Kind, TransitionKind::kNone);
  EXPECT_TRUE(st.Promotions.empty());
  EXPECT_EQ(st.Rotation.at(Ref()), 1);
  EXPECT_EQ(st.Transitions->RotationsTotal, 0u);

  EXPECT_FALSE(st.CanStartPromotion(&P(), 2));
  EXPECT_TRUE(st.CanStartPromotion(&P(), 0));
  Transition t = st.StartPromotion(&P(), 0, PromotionKind::kDirect, At(), 20s, 45s);
  EXPECT_EQ(t, (Transition{.Kind = TransitionKind::kPromotionStarted,
                           .Promotion = PromotionKind::kDirect,
                           .PeerRef = Ref(),
                           .Endpoint = P().Endpoints[0]}));
  EXPECT_EQ(st.Rotation.at(Ref()), 0);
  EXPECT_FALSE(st.ShapedVerdicts.contains(Ref()));
  EXPECT_EQ(st.Transitions->LastReason, kReasonUDPRecovery);
  const Promotion& pr = st.Promotions.at(Ref());
  // Identities are recorded, not candidate strings, so they can be found again after a refresh.
  EXPECT_EQ(pr.Candidate, "wg_quic:q1");
  EXPECT_EQ(pr.Fallback, "wg_tls:s1");
  EXPECT_EQ(pr.FallbackClass, "stream");
  EXPECT_FALSE(pr.FallbackViaEdge);
  EXPECT_EQ(pr.Started, clock.Mono());
}

TEST_F(PromotionTest, Probation) {
  // q1 is the preferred QUIC path, s1 the stream fallback.
  const std::vector<Cand> quic_then_stream = {{"quic", "q1", "203.0.113.1"}, {"stream", "s1", "203.0.113.3"}};
  // With the stream first, index 0 is a stream candidate and only data can keep it; the handshake
  // is ignored.
  const std::vector<Cand> stream_then_quic = {{"stream", "s1", "203.0.113.3"}, {"quic", "q1", "203.0.113.1"}};
  struct Case {
    const char* name;
    std::vector<Cand> cands;                     // promote from index 1 to index 0
    std::function<void(PromotionTest&)> during;  // 1 s after the start
    // Measured from the start of the promotion, whatever during adds to the clock.
    Duration check_at;
    TransitionKind want;
    // Serves both as the expected Rotation index and as the index of the endpoint in the
    // transition.
    int want_counter;
    bool want_candidate_failed;
    // A rollback that moves the peer makes it 2. In the moved-off case the test writes Rotation
    // itself, the peer is already on the fallback, and the count stays 1.
    uint64_t want_rotations = 1;  // counted so far, the promotion's own included
  };
  const std::vector<Case> cases = {
      {"QUIC, no handshake: rolled back after the handshake window", quic_then_stream, [](PromotionTest&) {}, 20s,
       TransitionKind::kPromotionRolledBack, 1, true, 2},
      {"QUIC, no handshake, inside the window: waits", quic_then_stream, [](PromotionTest&) {}, 19s,
       TransitionKind::kNone, 0, false},
      {"QUIC live without a shaped pass: rolled back at the stable window", quic_then_stream,
       [](PromotionTest& t) { t.hs = t.HandshakeNow(); }, 45s, TransitionKind::kPromotionRolledBack, 1, true, 2},
      {"QUIC live, shaped pass, before the stable window: waits", quic_then_stream,
       [](PromotionTest& t) {
         // Proof and a pass are both there, but 44 s is short of the 45 s window, so neither
         // verdict is reached.
         t.hs = t.HandshakeNow();
         t.st.ShapedVerdicts[t.Ref()] = ShapedProbeVerdict::kPass;
       },
       44s, TransitionKind::kNone, 0, false},
      {"QUIC live with a shaped pass: stable", quic_then_stream,
       [](PromotionTest& t) {
         t.hs = t.HandshakeNow();
         t.st.ShapedVerdicts[t.Ref()] = ShapedProbeVerdict::kPass;
       },
       45s, TransitionKind::kPromotionStable, 0, false},
      {"stream, handshake only: rolled back", stream_then_quic, [](PromotionTest& t) { t.hs = t.HandshakeNow(); }, 20s,
       TransitionKind::kPromotionRolledBack, 1, true, 2},
      {"stream with carried data: stable", stream_then_quic,
       [](PromotionTest& t) {
         // Two reports one second apart, the first count growing from 0 to 4096, so data is seen
         // to move after the start.
         t.st.WitnessCarried(t.Ref(), t.P().Endpoints[0], 0, 0, 4096, t.At());
         t.clock.Advance(1s);
         t.st.WitnessCarried(t.Ref(), t.P().Endpoints[0], 4096, 0, 4096, t.At());
       },
       45s, TransitionKind::kPromotionStable, 0, false},
      {"stream with a data proof: stable", stream_then_quic,
       [](PromotionTest& t) { t.st.DataProbeSucceeded(&t.P(), t.At()); }, 45s, TransitionKind::kPromotionStable, 0,
       false},
      {"moved off by another rule: rolled back at once", quic_then_stream,
       [](PromotionTest& t) { t.st.Rotation[t.Ref()] = 1; }, 2s, TransitionKind::kPromotionRolledBack, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = NewState(policy.EscapeHold, policy.RelayHold);
    hs.clear();
    Use(c.cands);
    st.Rotation[Ref()] = 1;
    st.Silent[Ref()] = 0;
    // Kept because during may advance the clock: the carried-data case is already 2 s in, and the
    // later step adds the 43 s left to 45 s.
    const core::MonoTime started = clock.Mono();
    ASSERT_EQ(st.StartPromotion(&P(), 0, PromotionKind::kDirect, At(), policy.PromotionHandshakeWindow,
                                policy.PromotionStableWindow)
                  .Kind,
              TransitionKind::kPromotionStarted);
    // Evidence must be strictly later than Started, so it cannot be given at the same instant.
    clock.Advance(1s);
    c.during(*this);
    clock.Advance(started + c.check_at - clock.Mono());
    RotateResult r = Check();
    EXPECT_EQ(r.Changed, c.want == TransitionKind::kPromotionRolledBack);
    if (c.want == TransitionKind::kNone) {
      EXPECT_TRUE(r.Transitions.empty());
      EXPECT_TRUE(st.Promotions.contains(Ref()));
    } else {
      ASSERT_EQ(r.Transitions.size(), 1u);
      EXPECT_EQ(r.Transitions[0].Kind, c.want);
      EXPECT_EQ(r.Transitions[0].Promotion, PromotionKind::kDirect);
      EXPECT_EQ(r.Transitions[0].Endpoint, P().Endpoints[c.want_counter]);
      EXPECT_FALSE(st.Promotions.contains(Ref()));
    }
    EXPECT_EQ(st.CurrentIndex(P()), c.want_counter);
    EXPECT_EQ(st.endpointState(P(), 0).Failures, c.want_candidate_failed ? 1 : 0);
    EXPECT_EQ(st.Transitions->RotationsTotal, c.want_rotations);
    // Skips the moved-off case, whose last counted reason is still the promotion itself.
    if (c.want_rotations == 2) {
      EXPECT_EQ(st.Transitions->LastReason, kReasonProbationRollback);
    }
    if (c.want == TransitionKind::kPromotionRolledBack) {
      EXPECT_EQ(st.Anchor.at(Ref()), clock.Mono());
    }
  }
}

TEST_F(PromotionTest, RollbackEscalatesTheEscapeHold) {
  Use({{"quic", "q1", "203.0.113.1"}, {"stream", "s1", "203.0.113.3"}});
  st.Rotation[Ref()] = 1;
  st.StartPromotion(&P(), 0, PromotionKind::kDirect, At(), 20s, 45s);
  clock.Advance(1s);
  hs = HandshakeNow();
  // 1 s plus 44 s reaches the stable window: the handshake proved the path, but no shaped verdict
  // was stored, so the promotion is rolled back.
  clock.Advance(44s);
  RotateResult r = Check();
  ASSERT_EQ(r.Transitions.size(), 1u);
  ASSERT_EQ(r.Transitions[0].Kind, TransitionKind::kPromotionRolledBack);
  st.RegisterPromotionFailure(r.Transitions[0].Promotion, Ref());
  EXPECT_EQ(st.Holds->Until(Ref()), clock.Mono() + 300s);
  EXPECT_FALSE(st.RelayHolds->Holding(Ref()));
  EXPECT_FALSE(st.PreferredReturnCandidate(&P(), At()).Found());
  // A missing part of the state is skipped.
  State bare;
  bare.RegisterPromotionFailure(PromotionKind::kRelay, Ref());
  bare.RegisterPromotionFailure(PromotionKind::kDirect, Ref());
}

TEST_F(PromotionTest, FallbackChoice) {
  struct Case {
    const char* name;
    std::vector<Cand> before;    // index 0 promoted from index 1
    std::vector<Cand> after;     // the configuration at the check
    // Emptying the RouteTicket makes candidateUsable refuse the stream.
    bool strip_fallback_ticket;  // s1 unusable at the check
    TransitionKind want;
    int want_counter;
    bool want_candidate_failed;
  };
  const Cand q1{"quic", "q1", "203.0.113.1"};
  const Cand s1{"stream", "s1", "203.0.113.3"};
  const Cand s2{"stream", "s2", "203.0.113.5"};
  // A relay of the same class, listed before s2 in one case, so the relay flag must be compared to
  // reach index 3.
  const Cand r3{"stream", "r3", "203.0.113.6", 3600, true, true};
  const std::vector<Case> cases = {
      {"candidate vanished: rolled back, nothing failed",
       {q1, s1},
       {s1, {"quic", "q9"}},
       false,
       TransitionKind::kPromotionRolledBack,
       0,
       false},
      {"fallback unusable: best of its class and relay flag",
       {q1, s1, s2},
       {q1, s1, r3, s2},
       true,
       TransitionKind::kPromotionRolledBack,
       3,
       true},
      {"no usable fallback: failed, counter kept",
       {q1, s1},
       {q1, s1, r3},
       true,
       TransitionKind::kPromotionFailed,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = NewState(policy.EscapeHold, policy.RelayHold);
    Use(c.before);
    st.Rotation[Ref()] = 1;
    st.StartPromotion(&P(), 0, PromotionKind::kDirect, At(), 20s, 45s);
    // The refresh happens mid-promotion, so indexes may shift while the recorded identities hold.
    Use(c.after);
    if (c.strip_fallback_ticket) cfg.Peers[0].WGTLSEndpoints.at(P().Endpoints[1]).RouteTicket.clear();
    // No handshake is reported, so the 20 s handshake window runs out here.
    clock.Advance(20s);
    // Taken after the start, so only rotations made by the check can change it.
    const uint64_t counted = st.Transitions->RotationsTotal;
    RotateResult r = Check();
    ASSERT_EQ(r.Transitions.size(), 1u);
    EXPECT_EQ(r.Transitions[0].Kind, c.want);
    EXPECT_EQ(r.Changed, c.want == TransitionKind::kPromotionRolledBack);
    EXPECT_EQ(st.CurrentIndex(P()), c.want_counter);
    EXPECT_EQ(r.Transitions[0].Endpoint, P().Endpoints[c.want_counter]);
    int failures = 0;
    // Summed over all candidates, so in the vanished case a failure charged to any remaining one
    // shows up.
    for (int i = 0; i < static_cast<int>(P().Endpoints.size()); ++i) failures += st.endpointState(P(), i).Failures;
    EXPECT_EQ(failures, c.want_candidate_failed ? 1 : 0);
    if (c.want == TransitionKind::kPromotionFailed) {
      EXPECT_EQ(st.Transitions->RotationsTotal, counted);
    }
    EXPECT_TRUE(st.Promotions.empty());
  }
}

TEST_F(PromotionTest, FallbackFoundByCandidateStringGainsItsIdentity) {
  Use({{"quic", "q1", "203.0.113.1"}, {"udp", "u1", "198.51.100.1"}});
  // With no ids the candidate string itself is recorded, as the next expectation shows.
  cfg.Peers[0].EndpointIdentities.clear();  // ids unknown when the promotion starts
  st.Rotation[Ref()] = 1;
  st.StartPromotion(&P(), 0, PromotionKind::kDirect, At(), 20s, 45s);
  EXPECT_EQ(st.Promotions.at(Ref()).Fallback, P().Endpoints[1]);
  Use({{"quic", "q1", "203.0.113.1"}, {"udp", "u1", "198.51.100.1"}});
  // Keeps the peer recognised as sitting on the candidate, so the check does not roll back and the
  // renewed Fallback can be read.
  st.Promotions.at(Ref()).Candidate = "wg_quic:q1";
  Check();
  EXPECT_EQ(st.Promotions.at(Ref()).Fallback, "wg_udp:u1");
  // A promotion whose peer left the configuration is dropped silently.
  cfg.Peers[0].NodeRef = "other";
  RotateResult r = Check();
  EXPECT_TRUE(r.Transitions.empty());
  EXPECT_TRUE(st.Promotions.empty());
}

TEST_F(PromotionTest, RelayPromotions) {
  struct Case {
    const char* name;
    bool fast;
    Duration first_hold;
  };
  for (const Case& c : {Case{"normal", false, 300s}, Case{"fast", true, 3s}}) {
    SCOPED_TRACE(c.name);
    policy = NewRuntimePolicy(c.fast);
    st = NewState(policy.EscapeHold, policy.RelayHold);
    // r1 is the preferred relay; the peer sits on r2.
    Use({{"udp", "u1", "198.51.100.1"},
         {"stream", "r1", "203.0.113.4", 3600, true, true},
         {"stream", "r2", "203.0.113.5", 3600, true, true}});
    st.Rotation[Ref()] = 2;
    auto pass = [&] {
      return st.StartRelayPromotions(cfg, At(), policy.RelayPromotionHandshakeWindow,
                                     policy.RelayPromotionStableWindow);
    };
    // First pass: the fallback is recorded and held.
    RotateResult r = pass();
    EXPECT_FALSE(r.Changed);
    EXPECT_EQ(st.RelayFallbacks.at(Ref()), P().Endpoints[2]);
    EXPECT_EQ(st.RelayHolds->Until(Ref()), clock.Mono() + c.first_hold);
    // One second short of the hold is refused; exactly at its end the promotion starts.
    clock.Advance(c.first_hold - 1s);
    EXPECT_FALSE(pass().Changed);
    clock.Advance(1s);
    r = pass();
    ASSERT_TRUE(r.Changed);
    ASSERT_EQ(r.Transitions.size(), 1u);
    EXPECT_EQ(r.Transitions[0], (Transition{.Kind = TransitionKind::kPromotionStarted,
                                            .Promotion = PromotionKind::kRelay,
                                            .PeerRef = Ref(),
                                            .Endpoint = P().Endpoints[1]}));
    EXPECT_EQ(st.Transitions->LastReason, kReasonRelayRecovery);
    EXPECT_FALSE(pass().Changed);  // a promotion is running

    // No handshake within the window: back to r2, and the next attempt is
    // held at least 15 s in the fast policy.
    clock.Advance(policy.RelayPromotionHandshakeWindow);
    // The fixture's hs is still empty here, so the relay has given no proof.
    r = Check();
    ASSERT_EQ(r.Transitions.size(), 1u);
    ASSERT_EQ(r.Transitions[0].Kind, TransitionKind::kPromotionRolledBack);
    EXPECT_EQ(st.CurrentIndex(P()), 2);
    // The fallback stays recorded, so the next pass goes to the hold and cool-down checks instead
    // of recording r2 anew.
    EXPECT_EQ(st.RelayFallbacks.at(Ref()), P().Endpoints[2]);
    st.RegisterPromotionFailure(PromotionKind::kRelay, Ref());
    const Duration held = st.RelayHolds->Until(Ref()) - clock.Mono();
    EXPECT_EQ(held, c.fast ? 15s : 600s);
    // r1 failed and cools down for 300 s: no attempt before that either.
    clock.Advance(held);
    // Normal: 600 s have passed, the 300 s cool-down is over and the promotion starts. Fast: after
    // 15 s r1 still cools down and the pass does nothing.
    EXPECT_EQ(pass().Changed, held >= 300s);
    clock.Advance(300s);
    r = pass();
    // The normal round already promoted in the pass before; only the fast one, now 315 s after the
    // failure, starts here.
    if (!c.fast) continue;
    ASSERT_TRUE(r.Changed);
    // This time the relay answers: stable after the stable window.
    clock.Advance(1s);
    // Shadows the fixture's hs. The stamp is 1 s after the start, so it counts as proof when read
    // later.
    const Handshakes hs = HandshakeNow();
    clock.Advance(policy.RelayPromotionStableWindow);
    // A relay promotion needs no shaped verdict, so the handshake and the window are enough.
    r = Check(hs);
    ASSERT_EQ(r.Transitions.size(), 1u);
    EXPECT_EQ(r.Transitions[0].Kind, TransitionKind::kPromotionStable);
    EXPECT_FALSE(r.Changed);
    EXPECT_FALSE(st.RelayFallbacks.contains(Ref()));
    EXPECT_EQ(st.CurrentIndex(P()), 1);
    // On the preferred relay the pass has nothing to do.
    EXPECT_FALSE(pass().Changed);
    // No relay is listed before r1, so the pass clears the record instead of starting a hold.
    EXPECT_FALSE(st.RelayFallbacks.contains(Ref()));
  }
}

// Each case takes a different early exit of StartRelayPromotions.
TEST_F(PromotionTest, RelayPromotionsSkip) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    int current;
    int silent;
  };
  const Cand r1{"stream", "r1", "203.0.113.4", 3600, true, true};
  const Cand r2{"stream", "r2", "203.0.113.5", 3600, true, true};
  const std::vector<Case> cases = {
      {"a single candidate", {r2}, 0, 0},
      {"not on a relay", {r1, {"udp", "u1"}}, 1, 0},
      {"on the first relay", {{"udp", "u1"}, r1, r2}, 1, 0},
      {"silent", {r1, r2}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = NewState(policy.EscapeHold, policy.RelayHold);
    Use(c.cands);
    st.Rotation[Ref()] = c.current;
    st.Silent[Ref()] = c.silent;
    // One pass could only record a fallback; a second one an hour later would show a promotion if
    // the first had done so.
    for (int k = 0; k < 2; ++k) {
      EXPECT_FALSE(st.StartRelayPromotions(cfg, At(), 20s, 45s).Changed);
      clock.Advance(1h);
    }
    EXPECT_TRUE(st.Promotions.empty());
    // The silent case leaves before RelayFallbacks is touched, so nothing is asserted for it.
    if (c.silent == 0) {
      EXPECT_FALSE(st.RelayFallbacks.contains(Ref()));
    }
  }
}

}  // namespace
}  // namespace zanthera::clientpath
