/*
 * Exercises how a peer's transport candidate is ranked, replaced after failure and carried over to
 * a new configuration. Most tests build a peer with MakePeer, shape its record with Prove, Fail
 * and clock advances, then call State and compare indices or whole transitions. Rotation, Anchor,
 * Silent and ClassAttempts are keyed by NodeRef and outlive a single call, so the order of calls
 * inside a test matters. Table tests replace the state for each row to keep rows apart, while time
 * keeps running. The reconcile test uses its own local State and needs no clock.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/path/path_fixture_test.h"
#include "device/path/state.h"

namespace zanthera::clientpath {
namespace {

using namespace std::chrono_literals;
using networkpolicy::WGPeer;
using namespace testsupport;

// Each row puts one ranking rule in the deciding position: proof time, failure count, avoided
// host, earliest retry or latest expiry. The loop replaces the state but does not rewind the
// clock, so setups rely on relative advances and not on absolute times.
TEST_F(PathTest, RankingOrder) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    // Takes the fixture and peer as arguments because the peer is built later, inside the loop.
    std::function<void(PathTest&, const WGPeer&)> setup;
    // Index where the visit begins; it decides between candidates that rank equal.
    int start;
    bool allow_cooling;
    // A host to disfavour, not to exclude: it breaks a tie against the first candidate, but when
    // the whole pool sits on that host the visiting order decides again, so start 2 gives index 2.
    std::string avoid;
    // Expected index, with -1 for no selection.
    int want;
  };
  auto udp3 =
      std::vector<Cand>{{"udp", "a", "198.51.100.1"}, {"udp", "b", "198.51.100.2"}, {"udp", "c", "198.51.100.3"}};
  // The fourth value of a candidate is its expiry as an offset in seconds. In the expired row the
  // offsets are -10, -5 and -20, so index 1 expired last and is chosen although cooling is not
  // allowed. The fifth value, when false, leaves out the password and makes a QUIC candidate
  // unusable.
  const std::vector<Case> cases = {
      {"later proof beats earlier, proof beats fresh", udp3,
       [](PathTest& t, const WGPeer& p) {
         t.Prove(p, 1);  // B an hour ago
         // Together with the 60 s below this puts b's proof 3600 s back and c's 60 s back at the
         // time of selection.
         t.clock.Advance(3540s);
         t.Prove(p, 2);  // C a minute ago
         t.clock.Advance(60s);
       },
       0, false, "", 2},
      {"same proof instant: first visited", udp3,
       [](PathTest& t, const WGPeer& p) {
         // No time passes between the two proofs, so they tie and the visit from index 0 meets b
         // before c.
         t.Prove(p, 1);
         t.Prove(p, 2);
       },
       0, false, "", 1},
      {"proven then failed, no longer cooling, beats fresh", udp3,
       [](PathTest& t, const WGPeer& p) {
         t.Prove(p, 2);
         t.Fail(p, 2);
         // One failure cools for 300 s, so 301 s is just past it. The older proof then counts
         // again and lifts c above the untouched candidates.
         t.clock.Advance(301s);
       },
       0, false, "", 2},
      {"fewer failures win", udp3,
       [](PathTest& t, const WGPeer& p) {
         t.Fail(p, 0, 3);
         t.Fail(p, 1, 1);
         t.Fail(p, 2, 3);
         // Long enough to end every cool-off, so that the failure counts of 3, 1 and 3 decide and
         // not readiness.
         t.clock.Advance(4h);
       },
       0, false, "", 1},
      {"avoided host loses a tie", udp3, [](PathTest&, const WGPeer&) {}, 0, false, "198.51.100.1", 1},
      {"all on the avoided host: first after start",
       {{"udp", "a", "198.51.100.1"}, {"udp", "b", "198.51.100.1"}, {"udp", "c", "198.51.100.1"}},
       [](PathTest&, const WGPeer&) {},
       2,
       false,
       "198.51.100.1",
       2},
      {"only cooling, cooling not allowed: none", udp3,
       [](PathTest& t, const WGPeer& p) {
         t.Fail(p, 0);
         t.Fail(p, 1);
         t.Fail(p, 2);
       },
       0, false, "", -1},
      {"only cooling, allowed: earliest retry", udp3,
       [](PathTest& t, const WGPeer& p) {
         // Measured from this moment the retries fall due at 600 s for a, 300 s for b and 301 s
         // for c, so b is the earliest.
         t.Fail(p, 0, 2);  // 600 s
         t.Fail(p, 1);     // 300 s, but later
         t.clock.Advance(1s);
         t.Fail(p, 2);  // 300 s from one second later
       },
       0, true, "", 1},
      {"expired credentials: latest expiry even without cooling",
       {{"quic", "q1", "203.0.113.1", -10}, {"quic", "q2", "203.0.113.2", -5}, {"stream", "s1", "203.0.113.3", -20}},
       [](PathTest&, const WGPeer&) {},
       0,
       false,
       "",
       1},
      {"QUIC without Salamander password never chosen",
       {{"quic", "q1", "203.0.113.1", 3600, false}, {"udp", "u1", "198.51.100.1"}},
       [](PathTest& t, const WGPeer& p) {
         // Proving and then failing u1 leaves it cooling while q1 is untouched. Choosing u1 shows
         // that a missing password rules a candidate out altogether and does not merely lower its
         // rank.
         t.Prove(p, 1);
         t.Fail(p, 1);
       },
       0,
       true,
       "",
       1},
      {"QUIC without Salamander password, alone: none",
       {{"quic", "q1", "203.0.113.1", 3600, false}},
       [](PathTest&, const WGPeer&) {},
       0,
       true,
       "",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state drops the proofs and failures of the previous row, which would otherwise change
    // the ranking.
    st = NewState(policy.EscapeHold, policy.RelayHold);
    WGPeer p = MakePeer(c.cands);
    c.setup(*this, p);
    Selection s = st.selectCandidateWithCooling(&p, At(), c.start, nullptr, c.allow_cooling, c.avoid);
    EXPECT_EQ(s.Index, c.want);
    // Guards the index below: a want of -1 must not be used on Endpoints.
    if (c.want >= 0) {
      EXPECT_EQ(s.Candidate, p.Endpoints[c.want]);
    }
  }
  // A null peer gives an empty selection even with cooling allowed.
  EXPECT_FALSE(st.selectCandidateWithCooling(nullptr, At(), 0, nullptr, true, "").Found());
}

// Covers the helpers that the ranking rests on: host extraction, expiry lookup and the freshness
// test.
TEST(Candidates, HostExpiryAndFreshness) {
  const WGPeer p = MakePeer({{"quic", "q1", "2001:db8::1", 10}, {"udp", "u1", "198.51.100.1"}, {"stream", "s1"}});
  // The IPv6 host comes back without brackets or port.
  EXPECT_EQ(candidateHost(p.Endpoints[0]), "2001:db8::1");
  EXPECT_EQ(candidateHost(p.Endpoints[1]), "198.51.100.1");
  EXPECT_EQ(candidateHost(p.Endpoints[2]), "203.0.113.1");
  // Text without a port yields an empty host and no error.
  EXPECT_EQ(candidateHost("no-port"), "");
  EXPECT_EQ(candidateExpiry(p, p.Endpoints[0]), kStartUnix + 10);
  // UDP candidates carry no credentials that expire, which is reported as 0.
  EXPECT_EQ(candidateExpiry(p, p.Endpoints[1]), 0);
  // Holds the monotonic part fixed and varies the wall time alone, since expiry is compared with
  // wall time.
  const auto at = [](int64_t unix_s) { return Now{core::MonoTime{} + 1s, core::FromUnixSeconds(unix_s)}; };
  EXPECT_TRUE(candidateFresh(p, p.Endpoints[0], at(kStartUnix + 9)));
  // The expiry second itself is already too late: with an expiry of start + 10, start + 9 is fresh
  // and start + 10 is not.
  EXPECT_FALSE(candidateFresh(p, p.Endpoints[0], at(kStartUnix + 10)));
  EXPECT_TRUE(candidateFresh(p, p.Endpoints[1], at(kStartUnix + 1'000'000)));
  // The offset cancels the start time, giving an expiry of 0. For a stream candidate that is not
  // fresh even at wall time 0, whereas a UDP candidate with expiry 0 is.
  WGPeer no_expiry = MakePeer({{"stream", "s1", "203.0.113.1", -kStartUnix}});
  EXPECT_FALSE(candidateFresh(no_expiry, no_expiry.Endpoints[0], at(0)));
}

// Follows a chain of failures, each one starting from the candidate the previous selection
// returned, and checks both the landing index and whether the move counts as an escalation.
TEST_F(PathTest, ClassPolicyEscalation) {
  struct Case {
    const char* name;
    bool allow_stream;
    bool prove_first;
    // Entry k belongs to the failure numbered k + 1; want_escalated runs in parallel and must have
    // the same length.
    std::vector<int> want_after_each_failure;
    std::vector<bool> want_escalated;
  };
  // q1, q2 on different hosts, s1 a stream candidate, u1 UDP.
  const std::vector<Cand> cands = {{"quic", "q1", "203.0.113.1"},
                                   {"quic", "q2", "203.0.113.2"},
                                   {"stream", "s1", "203.0.113.3"},
                                   {"udp", "u1", "198.51.100.1"}};
  const std::vector<Case> cases = {
      {"two never-proven QUIC failures escalate to stream", true, false, {1, 2}, {false, true}},
      // The second failure goes to the best non-stream candidate of any
      // class: u1 is ready, q1 cooling.
      {"without stream: best other candidate", false, false, {1, 3}, {false, false}},
      // A proven QUIC candidate never exhausts the class.
      {"proven QUIC keeps the class", true, true, {1, 0}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = NewState(policy.EscapeHold, policy.RelayHold);
    const WGPeer p = MakePeer(cands);
    if (c.prove_first) {
      // Both QUIC candidates need a proof, because the chain fails each of them in turn.
      Prove(p, 0);
      Prove(p, 1);
    }
    int at = 0;
    for (size_t k = 0; k < c.want_after_each_failure.size(); ++k) {
      SCOPED_TRACE(k);
      // The failure is recorded before the selection, so the candidate being left is already
      // cooling when the others are ranked.
      st.failEndpoint(p, at, At());
      if (c.prove_first) clock.Advance(601s);  // let the other QUIC candidate cool off
      FailureSelection s = st.selectAfterFailure(&p, at, At(), c.allow_stream, policy.ClassAttemptLimit);
      EXPECT_EQ(s.Index, c.want_after_each_failure[k]);
      EXPECT_EQ(s.Escalated, c.want_escalated[k]);
      // With the first row this goes from q1 to q2 to s1: indices 0, 1, 2.
      at = s.Index;
    }
  }
}

// Covers the last resorts: a cooling candidate when nothing is ready, the same candidate when
// nothing else is usable, and no selection for a bad index.
TEST_F(PathTest, ClassPolicyFallsBackToCoolingAndStaysWhenNothingElse) {
  const WGPeer p = MakePeer({{"quic", "q1", "203.0.113.1"}, {"quic", "q2", "203.0.113.2"}});
  // One attempt is already on record, so the single call below brings the count to the limit of 2
  // and exhausts the class.
  st.ClassAttempts[p.NodeRef] = {"quic", 1};
  Fail(p, 1);  // q2 cooling
  Fail(p, 0);
  FailureSelection s = st.selectAfterFailure(&p, 0, At(), false, 2);
  EXPECT_EQ(s.Index, 1);  // exhausted class, no stream: cooling candidate of any class
  EXPECT_FALSE(s.Escalated);
  // The sole candidate lacks its password, so it cannot be selected by ranking; index 0 is
  // returned because the peer has nowhere else to go.
  const WGPeer sole = MakePeer({{"quic", "q1", "203.0.113.1", 3600, false}});
  s = st.selectAfterFailure(&sole, 0, At(), true, 2);
  EXPECT_EQ(s.Index, 0);  // nothing usable: the peer stays
  // Index 5 lies outside a pool of two, which gives -1 and no out-of-range access.
  EXPECT_EQ(st.selectAfterFailure(&p, 5, At(), true, 2).Index, -1);
}

// A failed stream candidate is followed by another ready one of its class, and by QUIC once both
// are cooling.
TEST_F(PathTest, StreamFailureMovesToStreamThenQuic) {
  const WGPeer p = MakePeer({{"stream", "s1", "203.0.113.1"}, {"stream", "s2", "203.0.113.2"}, {"quic", "q1"}});
  Fail(p, 0);
  EXPECT_EQ(st.selectAfterFailure(&p, 0, At(), true, 2).Index, 1);
  // The clock has not moved, so s1 is still cooling as well and the untouched QUIC candidate at
  // index 2 is the ready one.
  Fail(p, 1);
  EXPECT_EQ(st.selectAfterFailure(&p, 1, At(), true, 2).Index, 2);
  EXPECT_EQ(st.ClassAttempts.at(p.NodeRef).Count, 2);  // the limit does not apply to stream
}

// Runs one peer through its whole cycle: still alive, rotated, pool gone round, recovered. Silence
// is allowed for 150 s after signs of life, but for 45 s after a move that brought none.
TEST_F(PathTest, RotateStaleSilenceAndRecovery) {
  networkpolicy::WGConfig cfg;
  cfg.Peers.push_back(MakePeer({{"udp", "a", "198.51.100.1"}, {"udp", "b", "198.51.100.2"}}));
  // The reference points into the vector, so no peer may be added to cfg after this line.
  const WGPeer& p = cfg.Peers[0];
  st.Anchor[p.NodeRef] = clock.Mono();
  clock.Advance(600s);
  // Reads the time on each call, so every rotation sees the clock advances made before it.
  auto rotate = [&](const Handshakes& hs) {
    return st.RotateStale(cfg, hs, At(), policy.SilenceThreshold, policy.RecoveredSilenceThreshold, true,
                          policy.ClassAttemptLimit);
  };
  // Handshake 100 s ago, anchor 10 minutes ago: 150 s allowed after life.
  RotateResult r = rotate({{p.PublicKey, clock.Wall() - 100s}});
  EXPECT_FALSE(r.Changed);
  EXPECT_TRUE(r.Transitions.empty());
  // 160 s exceeds the 150 s allowance. The reported duration is counted from the handshake, not
  // from the anchor 600 s back.
  r = rotate({{p.PublicKey, clock.Wall() - 160s}});
  ASSERT_TRUE(r.Changed);
  ASSERT_EQ(r.Transitions.size(), 1u);
  EXPECT_EQ(r.Transitions[0], (Transition{.Kind = TransitionKind::kRotated,
                                          .PeerRef = p.NodeRef,
                                          .Endpoint = p.Endpoints[1],
                                          .Count = 1,
                                          .PoolSize = 2,
                                          .Duration = 160s}));
  // Rotation holds an index into Endpoints, here that of b.
  EXPECT_EQ(st.Rotation.at(p.NodeRef), 1);
  EXPECT_EQ(st.Transitions->RotationsTotal, 1u);
  EXPECT_EQ(st.Transitions->LastReason, kReasonHandshakeStale);
  // Silent again 45 s after the move: the pool has gone round.
  clock.Advance(45s);
  // This is the same handshake, 160 + 45 = 205 s old. It predates the move, so the 45 s limit
  // applies, and the second silent move equals the pool size of 2.
  r = rotate({{p.PublicKey, clock.Wall() - 205s}});
  ASSERT_EQ(r.Transitions.size(), 1u);
  EXPECT_EQ(r.Transitions[0].Kind, TransitionKind::kPoolSilent);
  EXPECT_EQ(r.Transitions[0].Count, 2);
  // Life after two silent rotations.
  clock.Advance(5s);
  // A handshake 1 s old is newer than the move made 5 s ago, so it proves the current candidate.
  r = rotate({{p.PublicKey, clock.Wall() - 1s}});
  // Recovery is reported as a transition but leaves the endpoint alone, so there is nothing to
  // apply.
  EXPECT_FALSE(r.Changed);
  ASSERT_EQ(r.Transitions.size(), 1u);
  EXPECT_EQ(r.Transitions[0].Kind, TransitionKind::kRecovered);
  EXPECT_EQ(r.Transitions[0].Count, 2);
  // Recovery sets the silent count to 0 but removes the class attempts entry altogether.
  EXPECT_EQ(st.Silent.at(p.NodeRef), 0);
  EXPECT_FALSE(st.ClassAttempts.contains(p.NodeRef));
}

// Drives a peer that never shakes hands through a number of silent rounds and checks the kind of
// the last transition.
TEST_F(PathTest, RotateStaleKinds) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    int rotations;
    TransitionKind want_last;
    // Expected RotationsTotal. Reapplying a sole candidate reports a change but is not counted,
    // since the peer has not moved.
    int want_counted;
  };
  const std::vector<Case> cases = {
      {"sole candidate reapplied", {{"udp", "a"}}, 1, TransitionKind::kSoleEndpointReapplied, 0},
      {"three UDP, third silent move",
       {{"udp", "a", "198.51.100.1"}, {"udp", "b", "198.51.100.2"}, {"udp", "c", "198.51.100.3"}},
       3,
       TransitionKind::kPoolSilent,
       3},
      {"QUIC to stream escalates",
       {{"quic", "q1", "203.0.113.1"}, {"quic", "q2", "203.0.113.2"}, {"stream", "s1", "203.0.113.3"}},
       2,
       TransitionKind::kEscalatedToStream,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = NewState(policy.EscapeHold, policy.RelayHold);
    networkpolicy::WGConfig cfg;
    cfg.Peers.push_back(MakePeer(c.cands));
    st.Anchor[cfg.Peers[0].NodeRef] = clock.Mono();
    RotateResult r;
    for (int k = 0; k < c.rotations; ++k) {
      // Exactly the silence limit, so each round is due; the comparison includes the limit.
      clock.Advance(45s);
      r = st.RotateStale(cfg, {}, At(), 45s, 150s, true, 2);
      EXPECT_TRUE(r.Changed);
    }
    ASSERT_EQ(r.Transitions.size(), 1u);
    EXPECT_EQ(r.Transitions[0].Kind, c.want_last);
    // Counts the silent rounds in a row, including those of a sole candidate that are left out of
    // RotationsTotal.
    EXPECT_EQ(r.Transitions[0].Count, c.rotations);
    EXPECT_EQ(r.Transitions[0].Duration, 45s);
    EXPECT_EQ(st.Transitions->RotationsTotal, static_cast<uint64_t>(c.want_counted));
    // Of these kinds, escalation to stream is the one that places a hold on the peer.
    EXPECT_EQ(st.Holds->Holding(cfg.Peers[0].NodeRef), c.want_last == TransitionKind::kEscalatedToStream);
  }
}

// Silence has to be measured on the monotonic clock, so that setting the wall clock neither hides
// nor causes a stale peer.
TEST_F(PathTest, RotateStaleIgnoresWallStep) {
  networkpolicy::WGConfig cfg;
  cfg.Peers.push_back(MakePeer({{"udp", "a", "198.51.100.1"}, {"udp", "b", "198.51.100.2"}}));
  const WGPeer& p = cfg.Peers[0];
  st.Anchor[p.NodeRef] = clock.Mono();
  clock.Advance(10s);
  const Handshakes hs = {{p.PublicKey, clock.Wall()}};  // the device's stamp never changes after this
  // This call also ties the stamp to the monotonic clock before the wall time steps; the copies
  // below inherit that placement.
  EXPECT_FALSE(st.RotateStale(cfg, hs, At(), 45s, 150s, true, 2).Changed);
  struct Case {
    Duration after;
    Duration wall_step;
    bool want_rotated;
  };
  // 150 s after the handshake the peer is due, whatever the wall clock did.
  for (const Case& c : {Case{149s, -1h, false}, Case{150s, -1h, true}}) {
    SCOPED_TRACE(c.after.count());
    // A copy per row keeps a rotation in one row from affecting the next.
    State copy = st;
    // By wall time the handshake would lie 3450 s in the future in the second row (150 - 3600),
    // yet the peer must rotate at exactly 150 s.
    const Now now{clock.Mono() + c.after, clock.Wall() + c.after + c.wall_step};
    RotateResult r = copy.RotateStale(cfg, hs, now, 45s, 150s, true, 2);
    EXPECT_EQ(r.Changed, c.want_rotated);
    if (c.want_rotated) {
      ASSERT_EQ(r.Transitions.size(), 1u);
      EXPECT_EQ(r.Transitions[0].Duration, 150s);
    }
  }
  // A stamp first read after a forward step is placed by its age, never ahead of now.
  State fresh = NewState(policy.EscapeHold, policy.RelayHold);
  EXPECT_EQ(fresh.PlaceHandshake("k", clock.Wall() + 1h, At()), clock.Mono());
}

// Without handshakes, growing traffic figures must extend the allowed silence from 45 s to 150 s.
TEST_F(PathTest, CarriedDataCountsAsLife) {
  networkpolicy::WGConfig cfg;
  cfg.Peers.push_back(MakePeer({{"udp", "a", "198.51.100.1"}, {"udp", "b", "198.51.100.2"}}));
  const WGPeer& p = cfg.Peers[0];
  st.Anchor[p.NodeRef] = clock.Mono();
  // Gives the starting figures with which the second reading, 40 s later, is compared.
  st.WitnessCarried(p.NodeRef, p.Endpoints[0], 0, 0, 4096, At());
  clock.Advance(40s);
  st.WitnessCarried(p.NodeRef, p.Endpoints[0], 4096, 0, 4096, At());
  clock.Advance(100s);  // 140 s since the anchor, 100 s since data moved
  // Silent for 140 s by the anchor, the peer would be due at 45 s; counted from the data it is at
  // 100 s of 150 s.
  EXPECT_FALSE(st.RotateStale(cfg, {}, At(), 45s, 150s, true, 2).Changed);
}

// A successful probe completes a promotion once; a failed one moves the peer at once, without
// waiting for silence.
TEST_F(PathTest, DataProbeSuccessAndFailure) {
  const WGPeer p = MakePeer({{"quic", "q1", "203.0.113.1"}, {"stream", "s1", "203.0.113.3"}});
  st.ProbeFailures[p.NodeRef] = 2;
  // An open promotion without proof is what makes the first success below return true.
  st.Promotions[p.NodeRef] = Promotion{.Started = clock.Mono() - 1s, .Candidate = "wg_quic:q1"};
  EXPECT_TRUE(st.DataProbeSucceeded(&p, At()));
  EXPECT_EQ(st.Promotions.at(p.NodeRef).DataProvenAt, clock.Mono());
  EXPECT_EQ(st.endpointState(p, 0).LastProvenAt, clock.Mono());
  // The promotion already has its proof, so a repeated success reports nothing new.
  EXPECT_FALSE(st.DataProbeSucceeded(&p, At()));
  EXPECT_FALSE(st.DataProbeSucceeded(nullptr, At()));

  // Limit 1: the failed QUIC class is exhausted at once.
  st = NewState(policy.EscapeHold, policy.RelayHold);
  // The new state has also dropped q1's proof, which would have kept the QUIC class from being
  // exhausted.
  Transition t = st.RotateDataFailure(p.NodeRef, &p, At(), true, 1);
  EXPECT_EQ(
      t,
      (Transition{
          .Kind = TransitionKind::kEscalatedToStream, .PeerRef = p.NodeRef, .Endpoint = p.Endpoints[1], .Count = 1}));
  EXPECT_TRUE(st.Holds->Holding(p.NodeRef));
  EXPECT_EQ(st.DataRotatedAt.at(p.NodeRef), clock.Mono());
  EXPECT_EQ(st.Transitions->LastReason, kReasonInbandDataFailed);
  // A peer that is no longer present still yields a transition with its reference and count, but
  // without an endpoint.
  t = st.RotateDataFailure("gone", nullptr, At(), true, 1);
  EXPECT_EQ(t, (Transition{.Kind = TransitionKind::kRotated, .PeerRef = "gone", .Count = 1}));
}

// Checks that shaped probe failures act when three come in a row, first within the class and then
// towards stream.
TEST_F(PathTest, ShapedProbes) {
  const WGPeer p = MakePeer({{"quic", "q1", "203.0.113.1"}, {"quic", "q2", "203.0.113.2"}, {"stream", "s1"}});
  using V = ShapedProbeVerdict;
  EXPECT_EQ(st.ShapedProbeCandidate(&p), p.Endpoints[0]);
  // Two failures, a pass, then three failures: acts on the third in a row.
  for (V v : {V::kFail, V::kFail, V::kPass, V::kFail, V::kFail}) {
    auto [changed, t] = st.RecordShapedProbe(&p, v, At(), 3, false);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(t.has_value());
  }
  auto [changed, t] = st.RecordShapedProbe(&p, V::kFail, At(), 3, false);
  EXPECT_TRUE(changed);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, TransitionKind::kSameClassMove);
  EXPECT_EQ(t->Endpoint, p.Endpoints[1]);
  // The move starts the count again, so the new candidate gets three failures of its own.
  EXPECT_EQ(st.ShapedFailures.at(p.NodeRef), 0);
  // With stream allowed the next limit moves to the stream candidate.
  for (int k = 0; k < 2; ++k) (void)st.RecordShapedProbe(&p, V::kFail, At(), 3, true);
  std::tie(changed, t) = st.RecordShapedProbe(&p, V::kFail, At(), 3, true);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, TransitionKind::kShapedToStream);
  EXPECT_EQ(st.Rotation.at(p.NodeRef), 2);
  EXPECT_TRUE(st.Holds->Holding(p.NodeRef));
  // Set to a nonzero value to show that merely asking for a probe candidate clears the count when
  // the peer is on stream.
  st.ShapedFailures[p.NodeRef] = 2;
  EXPECT_FALSE(st.ShapedProbeCandidate(&p).has_value());  // stream is never probed by size
  EXPECT_EQ(st.ShapedFailures.at(p.NodeRef), 0);
  // Puts the peer back on q1, so that the silence set below is the reason for the refusal.
  st.Rotation[p.NodeRef] = 0;
  st.Silent[p.NodeRef] = 1;
  EXPECT_FALSE(st.ShapedProbeCandidate(&p).has_value());  // no size probing while silent
  // A UDP peer without stream has nowhere to go.
  const WGPeer u = MakePeer({{"udp", "a"}}, "node-u");
  // The separate node reference gives this peer its own failure count, starting from zero.
  for (int k = 0; k < 2; ++k) (void)st.RecordShapedProbe(&u, V::kFail, At(), 3, false);
  std::tie(changed, t) = st.RecordShapedProbe(&u, V::kFail, At(), 3, false);
  // The limit is reached and reported, yet nothing changes because the pool has no other
  // candidate.
  EXPECT_FALSE(changed);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, TransitionKind::kNoAction);
}

}  // namespace
}  // namespace zanthera::clientpath

namespace zanthera::clientpath {
namespace {

// Rotation is a bare index and loses its meaning when the list changes, so the selection is
// carried by identity, then by class, and otherwise dropped.
TEST(Reconcile, CarriesTheSelectionAcrossConfigurations) {
  using networkpolicy::WGConfig;
  const WGPeer before = MakePeer({{"udp", "a", "198.51.100.1"}, {"quic", "q1"}, {"quic", "q2", "203.0.113.2"}});
  struct Case {
    const char* name;
    // When false, a null previous configuration is passed and the stored identity is looked up
    // instead.
    bool have_prev;
    std::vector<Cand> next;
    std::string selected;  // stored identity, for peers not applied yet
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"reordered: same identity at its new index",
       true,
       {{"quic", "q2", "203.0.113.2"}, {"quic", "q1"}, {"udp", "a", "198.51.100.1"}},
       "",
       0},
      {"identity gone: first of the same class",
       true,
       {{"udp", "z", "198.51.100.9"}, {"quic", "q9"}, {"quic", "q8"}},
       "",
       1},
      {"no candidate of the class: no entry", true, {{"udp", "z", "198.51.100.9"}}, "", std::nullopt},
      {"at start: stored identity resumes", false, {{"udp", "a", "198.51.100.1"}, {"quic", "q1"}}, "wg_quic:q1", 1},
      {"at start: unknown identity", false, {{"udp", "a", "198.51.100.1"}}, "wg_quic:nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st;
    // In the rows at start this index has no configuration to refer to; the row with an unknown
    // identity shows that it does not leak into the result.
    st.Rotation[before.NodeRef] = 2;  // on q2
    if (!c.selected.empty()) st.Selected[before.NodeRef] = c.selected;
    WGConfig prev, next;
    prev.Peers.push_back(before);
    next.Peers.push_back(MakePeer(c.next));
    auto got = st.ReconciledRotation(c.have_prev ? &prev : nullptr, &next);
    if (c.want) {
      ASSERT_TRUE(got.contains(before.NodeRef));
      EXPECT_EQ(got.at(before.NodeRef), *c.want);
    } else {
      EXPECT_FALSE(got.contains(before.NodeRef));
    }
  }
  State st;
  EXPECT_TRUE(st.ReconciledRotation(nullptr, nullptr).empty());
  st.Anchor["x"] = core::MonoTime{} + 1s;
  // A reset clears the anchors and asks for an apply even when the configuration is null.
  st.ResetForConfig(nullptr, "line", Now::Read());
  EXPECT_TRUE(st.Anchor.empty());
  EXPECT_TRUE(st.PendingApply);
}

}  // namespace
}  // namespace zanthera::clientpath
