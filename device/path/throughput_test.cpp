/*
 * Checks the measuring window, the carried-data mark, the dial ladder and the verdicts with
 * hand-worked numbers, then drives State through slow and passing verdicts. The first tests pass
 * in made-up time points starting at 1000 s, since zero means "never". The Refresh tests share a
 * fixture whose fake clock moves only when advanced, so back-offs and cooldowns can be checked to
 * the second. Within each of those tests the steps build on the state left by earlier ones, so
 * their order matters.
 */
#include "device/path/throughput.h"

#include <gtest/gtest.h>

#include "device/path/state.h"

namespace zanthera::clientpath {
namespace {

using namespace std::chrono_literals;
using networkpolicy::WGPeer;

constexpr uint64_t kMiB = 1 << 20;
// Windows of at least 20 s, 1 MiB for an uplink observation, and at most 90 s between samples.
const ThroughputContract kContract{20s, kMiB, 90s};

TEST(ThroughputWindow, CompletesAndRestarts) {
  const core::MonoTime t0 = core::MonoTime{} + 1000s;
  struct Sample {
    Duration at;
    uint64_t rx, tx;
    uint64_t gen;
    bool demand;
    size_t want_observations;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  };
  // In the restart cases the offending sample becomes the new base, so the last one is only 15 s
  // into its window, short of 20 s. In the demand case the window ends at 30 s with nothing to
  // show, but that sample opens a new one with demand, which completes at 60 s.
  const std::vector<Case> cases = {
      {"15 s samples complete at 30 s", {{0s, 0, 0, 1, true, 0}, {15s, 1, 0, 1, true, 0}, {30s, 2, 0, 1, true, 1}}},
      {"a 100 s gap restarts", {{0s, 0, 0, 1, true, 0}, {100s, 1, 0, 1, true, 0}, {115s, 2, 0, 1, true, 0}}},
      {"backward counters restart", {{0s, 10, 0, 1, true, 0}, {15s, 5, 0, 1, true, 0}, {30s, 6, 0, 1, true, 0}}},
      {"a new generation restarts", {{0s, 0, 0, 1, true, 0}, {15s, 1, 0, 2, true, 0}, {30s, 2, 0, 2, true, 0}}},
      {"one sample without demand drops the window",
       {{0s, 0, 0, 1, true, 0}, {15s, 1, 0, 1, false, 0}, {30s, 2, 0, 1, true, 0}, {60s, 3, 0, 1, true, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThroughputWindow w(kContract);
    for (size_t i = 0; i < c.samples.size(); ++i) {
      SCOPED_TRACE(i);
      const Sample& s = c.samples[i];
      EXPECT_EQ(w.Observe(t0 + s.at, s.rx, s.tx, "cand", "id", s.gen, s.demand).size(), s.want_observations);
    }
  }
  // A zero time is dropped before it can open a window.
  ThroughputWindow w(kContract);
  EXPECT_TRUE(w.Observe(core::MonoTime{}, 1, 1, "c", "i", 0, true).empty());
  EXPECT_FALSE(w.Open());
}

TEST(ThroughputWindow, RatesAndUplinkMinimum) {
  const core::MonoTime t0 = core::MonoTime{} + 1000s;
  // Counters start at 100 rather than 0 so that the byte counts below show the base being
  // subtracted.
  ThroughputWindow w(kContract);
  (void)w.Observe(t0, 100, 100, "cand", "id", 3, true);
  (void)w.Observe(t0 + 15s, 100 + kMiB, 100, "cand", "id", 3, true);
  // 3 MiB over 30 s is 104857.6 bytes per second, truncated to 104857. The half MiB sent is under
  // MinBytes, so no uplink observation appears.
  auto obs = w.Observe(t0 + 30s, 100 + 3 * kMiB, 100 + kMiB / 2, "cand", "id", 3, true);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Dir, Direction::kDownlink);
  EXPECT_EQ(obs[0].Rate, 104857u);
  EXPECT_EQ(obs[0].Bytes, 3 * kMiB);
  EXPECT_EQ(obs[0].Window, 30s);
  EXPECT_EQ(obs[0].SessionGeneration, 3u);
  EXPECT_EQ(obs[0].Started, t0);
  // The next window starts from that sample; a full MiB up gives an uplink observation too.
  obs = w.Observe(t0 + 50s, 100 + 3 * kMiB, 100 + kMiB / 2 + kMiB, "cand", "id", 3, true);
  // This window runs from 30 s to 50 s, exactly MinWindow. Nothing was received, yet the downlink
  // observation still comes first, with rate zero; the uplink grew by exactly 1 MiB, which meets
  // the minimum.
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[1].Dir, Direction::kUplink);
  EXPECT_EQ(obs[1].Rate, kMiB / 20);
  EXPECT_EQ(DirectionString(obs[1].Dir), "uplink");
  EXPECT_EQ(DirectionString(static_cast<Direction>(9)), "unknown");
}

TEST(CarriedData, ThresholdAndReseed) {
  const core::MonoTime t0 = core::MonoTime{} + 1000s;
  CarriedData d;
  d.Observe("a", 0, 0, 4096, t0);
  // One byte short of the threshold, and it isn't carried over to the next sample.
  d.Observe("a", 4095, 0, 4096, t0 + 1s);
  EXPECT_EQ(d.MovedAt(), core::MonoTime{});
  // 4000 received plus 96 sent is 4096, which meets the threshold exactly.
  d.Observe("a", 4095 + 4000, 96, 4096, t0 + 2s);
  EXPECT_EQ(d.MovedAt(), t0 + 2s);
  // A large counter on another candidate is a new base, not growth, and the earlier mark is
  // cleared.
  d.Observe("b", 1 << 30, 0, 4096, t0 + 3s);
  EXPECT_EQ(d.MovedAt(), core::MonoTime{});
}

TEST(EgressBudget, Ladder) {
  EgressBudget b;
  EXPECT_EQ(b.Current(), 2s);
  // Twice 1.5 s is more than the 2 s rung.
  EXPECT_TRUE(b.Observe(1500ms, true, false));
  EXPECT_EQ(b.Current(), 4s);
  // Twice 1 s fits the lower 2 s rung, so each dial counts towards stepping down; the twentieth
  // does it.
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(b.Observe(1s, true, false)) << i;
  EXPECT_TRUE(b.Observe(1s, true, false));
  EXPECT_EQ(b.Current(), 2s);
  EXPECT_FALSE(b.Observe(0s, false, false));  // failed without carried data: stays
  EXPECT_TRUE(b.Observe(0s, false, true));
  EXPECT_EQ(b.Current(), 4s);
  // Twice 10 s exceeds every rung, so the ladder climbs from 4 s to 8 s to 15 s and then stays at
  // the top.
  for (int i = 0; i < 5; ++i) (void)b.Observe(10s, true, false);
  EXPECT_EQ(b.Current(), 15s);
  EXPECT_EQ(b.LastObserved(), 10s);
}

TEST(Judge, ExpectationsAndVerdicts) {
  const core::MonoTime now = core::MonoTime{} + 1000s;
  Expectations none;
  const Expectation def = none.For("quic", true, now);
  ThroughputObservation down{
      .Dir = Direction::kDownlink, .Rate = 100000, .EndpointIdentity = "id", .SessionGeneration = 4};
  EXPECT_EQ(JudgeThroughput("quic", now, down, def).Verdict, ThroughputVerdict::kSlow);
  // Exactly the floor, which passes.
  down.Rate = 125000;
  EXPECT_EQ(JudgeThroughput("quic", now, down, def).Verdict, ThroughputVerdict::kPass);
  ThroughputObservation up = down;
  up.Dir = Direction::kUplink;
  // An uplink without an entry gets a zero expectation, so there is nothing to judge by.
  EXPECT_EQ(JudgeThroughput("quic", now, up, none.For("quic", false, now)).Verdict, ThroughputVerdict::kNotJudged);
  EXPECT_EQ(JudgeThroughput("stream", now, down, def).Verdict, ThroughputVerdict::kNotJudged);
  struct Case {
    const char* name;
    Expectation e;
  };
  Expectation old = def, unsure = def, zero = def;
  // One hour past the default TTL of 8760 h.
  old.IssuedAt = now - 8761h;
  unsure.Confidence = 1;
  zero.Floor = 0;
  for (const auto& c : {Case{"expired", old}, Case{"confidence 1", unsure}, Case{"floor 0", zero}}) {
    EXPECT_FALSE(c.e.Actionable(now)) << c.name;
  }
  // The last instant of the TTL still counts.
  EXPECT_TRUE(DefaultExpectation("quic", now).Actionable(now + 8760h));
}

// Builds a peer from pairs of class and identity. Any class other than "quic" goes into the TLS
// map, and the counter gives each candidate its own host.
WGPeer Peer(const std::vector<std::pair<std::string, std::string>>& cands) {
  WGPeer p;
  p.NodeRef = "w";
  int n = 0;
  for (const auto& [cls, id] : cands) {
    const std::string host = "203.0.113." + std::to_string(++n) + ":443";
    const std::string cand = (cls == "quic" ? "quic://bg/" : "tls://bg/") + id + "/" + host;
    if (cls == "quic") {
      p.WGQUICEndpoints[cand] = {.Server = host,
                                 .ServerName = "s",
                                 .RouteTicket = "t",
                                 .CarrierPassword = "p",
                                 .SalamanderPassword = "x",
                                 .ExpiresUnix = 4'000'000'000};
    } else {
      p.WGTLSEndpoints[cand] = {
          .Server = host, .ServerName = "s", .RouteTicket = "t", .CarrierPassword = "p", .ExpiresUnix = 4'000'000'000};
    }
    // Both lists grow together, so the same index describes the same candidate in each.
    p.Endpoints.push_back(cand);
    p.EndpointIdentities.push_back(id);
  }
  return p;
}

class Refresh : public ::testing::Test {
 protected:
  Now At() const { return Now{clock.Mono(), clock.Wall()}; }
  // Feeds one verdict with an empty identity at the current fake time. The first result tells
  // whether the verdict led to a move or a start, the second which transition was recorded, if
  // any.
  std::pair<bool, std::optional<Transition>> Verdict(const WGPeer& p, ThroughputVerdict v, uint64_t gen) {
    return st.RecordThroughputEvidence(&p, ThroughputEvidence{v, "", gen}, 2, Expectation{}, At());
  }
  core::FakeClock clock;
  RuntimePolicy policy = NewRuntimePolicy(false);
  // Must stay declared after policy, since members are initialised in declaration order and this
  // one reads policy.
  State st = NewState(policy.EscapeHold, policy.RelayHold);
};

TEST_F(Refresh, SameClassMovesThenNoAction) {
  const WGPeer p = Peer({{"quic", "q1"}, {"quic", "q2"}, {"quic", "q3"}});
  // Three candidates allow two moves; the third slow verdict finds no other candidate to move to
  // and leaves the rotation at 2.
  std::vector<std::pair<TransitionKind, int>> got;
  for (int i = 0; i < 3; ++i) {
    auto [moved, t] = Verdict(p, ThroughputVerdict::kSlow, 0);
    ASSERT_TRUE(t.has_value());
    got.emplace_back(t->Kind, t->Count);
    EXPECT_EQ(moved, i < 2);
  }
  EXPECT_EQ(got, (std::vector<std::pair<TransitionKind, int>>{{TransitionKind::kSameClassMove, 1},
                                                              {TransitionKind::kSameClassMove, 2},
                                                              {TransitionKind::kNoAction, 0}}));
  EXPECT_EQ(st.Rotation.at("w"), 2);
  EXPECT_EQ(st.Transitions->LastReason, kReasonShaped);
  // Two candidates: the second verdict finds the first cooling.
  st = NewState(policy.EscapeHold, policy.RelayHold);
  const WGPeer two = Peer({{"quic", "q1"}, {"quic", "q2"}});
  EXPECT_EQ(Verdict(two, ThroughputVerdict::kSlow, 0).second->Kind, TransitionKind::kSameClassMove);
  EXPECT_EQ(Verdict(two, ThroughputVerdict::kSlow, 0).second->Kind, TransitionKind::kNoAction);
}

TEST_F(Refresh, StreamRebuildMachine) {
  const WGPeer p = Peer({{"stream", "s1"}});
  using K = TransitionKind;
  const auto S = ThroughputVerdict::kSlow;
  // Gives kNone with -1 when the verdict produced no transition, so that silence can be compared
  // like any other outcome.
  auto kind = [&](uint64_t gen) {
    auto [started, t] = Verdict(p, S, gen);
    return t ? std::pair{t->Kind, t->Count} : std::pair{K::kNone, -1};
  };
  // Plays the part of the rebuilt session's report by writing its generation into the record. The
  // record must already exist, because at() throws otherwise.
  auto report = [&](uint64_t gen) { st.StreamRefreshes.at("w").SessionGeneration = gen; };
  // One slow verdict is not enough; the second in a row starts the first rebuild.
  EXPECT_EQ(kind(6), std::pair(K::kNoAction, 1));
  EXPECT_EQ(kind(6), std::pair(K::kStreamRefreshStarted, 1));
  EXPECT_EQ(kind(6), std::pair(K::kNone, -1));  // not reported yet
  report(7);
  EXPECT_EQ(kind(6), std::pair(K::kNone, -1));  // evidence of the old session
  const std::vector<Duration> backoffs = {300s, 600s, 1200s};
  // Each turn judges the newly reported session slow, which fails the attempt and doubles the
  // back-off. A verdict inside the back-off is held; once it has run out, the next verdict starts
  // another attempt. The last turn starts none, as three attempts are used up.
  for (size_t i = 0; i < backoffs.size(); ++i) {
    SCOPED_TRACE(i);
    const uint64_t g = 7 + i;
    EXPECT_EQ(kind(g), std::pair(K::kStreamRefreshFailed, static_cast<int>(i + 1)));
    EXPECT_EQ(st.StreamRefreshes.at("w").RetryAfter - clock.Mono(), backoffs[i]);
    EXPECT_EQ(kind(g), std::pair(K::kStreamRefreshHeld, static_cast<int>(i + 1)));
    clock.Advance(backoffs[i]);
    if (i + 1 < backoffs.size()) {
      EXPECT_EQ(kind(g), std::pair(K::kStreamRefreshStarted, static_cast<int>(i + 2)));
      report(g + 1);
    }
  }
  EXPECT_EQ(kind(9), std::pair(K::kStreamRefreshExhausted, 3));
  // The back-offs have taken 300 + 600 + 1200 = 2100 s since the first start, so this brings the
  // window to one second short of two hours.
  clock.Advance(2h - 2100s - 1s);
  EXPECT_EQ(kind(9), std::pair(K::kStreamRefreshExhausted, 3));
  clock.Advance(1s);  // the attempt window is two hours old
  EXPECT_EQ(kind(9), std::pair(K::kStreamRefreshStarted, 1));
  // The rebuild itself fails.
  auto failed = st.RecordStreamRefreshFailure("w", At());
  // The attempt started just above is still pending, so the failure is recorded against it.
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Kind, K::kStreamRefreshFailed);
  EXPECT_FALSE(st.RecordStreamRefreshFailure("w", At()).has_value());  // no longer pending
}

TEST_F(Refresh, PassOnRebuiltSessionSucceeds) {
  const WGPeer p = Peer({{"stream", "s1"}});
  (void)Verdict(p, ThroughputVerdict::kSlow, 6);
  (void)Verdict(p, ThroughputVerdict::kSlow, 6);
  st.StreamRefreshes.at("w").SessionGeneration = 7;
  // The pass comes from generation 7, the one reported for the rebuilt session, so it settles the
  // pending attempt as a success.
  auto t = st.RecordThroughputEvidence(&p, ThroughputEvidence{ThroughputVerdict::kPass, "s1", 7}, 2, {}, At());
  ASSERT_TRUE(t.second.has_value());
  EXPECT_EQ(t.second->Kind, TransitionKind::kStreamRefreshSucceeded);
  EXPECT_EQ(t.second->Count, 1);
  EXPECT_EQ(st.StreamRefreshes.at("w").CooldownUntil - clock.Mono(), 3600s);
  // The pass ended the run of slow verdicts, so the first slow one takes no action again. The
  // second would start a rebuild but meets the cooldown.
  EXPECT_EQ(Verdict(p, ThroughputVerdict::kSlow, 7).second->Kind, TransitionKind::kNoAction);
  EXPECT_EQ(Verdict(p, ThroughputVerdict::kSlow, 7).second->Kind, TransitionKind::kStreamRefreshHeld);
  clock.Advance(3600s);
  // With the cooldown over, a single further slow verdict is enough, since the run already stood
  // at two or more.
  EXPECT_EQ(Verdict(p, ThroughputVerdict::kSlow, 7).second->Kind, TransitionKind::kStreamRefreshStarted);
  // Evidence about a candidate the peer has left is ignored.
  auto other = st.RecordThroughputEvidence(&p, ThroughputEvidence{ThroughputVerdict::kSlow, "gone", 7}, 2, {}, At());
  EXPECT_FALSE(other.second.has_value());
}

}  // namespace
}  // namespace zanthera::clientpath
