/*
 * Runs the daemon's path step against a scripted device on a fake clock and checks what the passes
 * apply, queue and log. A test sets up one peer, scripts its byte counters and handshake time,
 * runs passes, then reads the path state, the recorded configurations and the captured log.
 * Throughput is judged between two passes, so a window needs a starting pass, an advance of the
 * clock with more received bytes, and a closing pass, all under a fresh write-bound pace report.
 * The stream tests add a second slow window, which is what makes the pass ask for a session
 * rebuild.
 */
#include "cmd/zanthera/daemon/path_state.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/format.h"
#include "device/path/path_fixture_test.h"
#include "device/tunnel/applier/applier_test_log.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using clientpath::testsupport::Cand;
using clientpath::testsupport::MakePeer;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;
using zantheraclient::LogCapture;

// Keys as the device prints them (hex) and as the configuration carries
// them (standard base64): 32 bytes of 0x00 and of 0x01.
constexpr char kKeyA[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr char kHexA[] = "0000000000000000000000000000000000000000000000000000000000000000";

// An applier whose device shows scripted counters and handshakes, records
// every configuration it is given and refreshes stream sessions as told.
class TickApplier : public zantheraclient::Applier,
                    public zantheraclient::userspaceTunnel,
                    public zantheraclient::StreamSessionRefresher,
                    public zantheraclient::StreamSessionReporter {
 public:
  // Records the configuration before deciding the outcome, so a refused apply is in `applied` as
  // well: the list counts attempts, not successes.
  core::Result<void> Apply(const WGConfig& cfg) override {
    applied.push_back(cfg);
    if (fail_applies > 0) {
      --fail_applies;
      return core::Fail("device refused the configuration");
    }
    return core::Ok();
  }
  // Answers in the key=value form of the userspace WireGuard interface, where a handshake time of
  // 0 means there has been none. The byte counts are running totals, so a test adds to them to
  // simulate traffic.
  core::Result<std::string> UserspaceIPC() override {
    std::string hs = handshake_unix ? std::to_string(*handshake_unix) : "0";
    return fmt::format("public_key={}\nlast_handshake_time_sec={}\nrx_bytes={}\ntx_bytes={}\nerrno=0\n", kHexA, hs, rx,
                       tx);
  }
  zantheraclient::StreamSessionRefresh RefreshStreamSession(const core::Context& ctx,
                                                            std::string_view endpoint) override {
    ++refreshes;
    return refresh(ctx, std::string(endpoint));
  }
  // Gives the same answer for whatever endpoint is asked. The value 1 matches the old generation
  // that the successful rebuild 1 -> 2 reports.
  std::optional<uint64_t> StreamSessionGeneration(std::string_view) override { return generation; }

  // The first peer's endpoint in the newest attempt. It needs at least one recorded apply, so the
  // tests assert the size of `applied` before they call it.
  std::string Last() const { return applied.back().Peers.at(0).Endpoint; }

  std::vector<WGConfig> applied;
  int fail_applies = 0;
  std::optional<int64_t> handshake_unix;
  uint64_t rx = 0, tx = 0;
  uint64_t generation = 1;
  int refreshes = 0;
  // Must be set before a pass that can ask for a rebuild, because calling an empty std::function
  // throws.
  std::function<zantheraclient::StreamSessionRefresh(const core::Context&, const std::string&)> refresh;
};

// Holds one path state, one scripted applier and a one-peer configuration under a fake clock, so
// time passes only where a test advances it.
class TickTest : public ::testing::Test {
 public:
  // The peer gets the key that UserspaceIPC reports, which ties the scripted counters to it.
  // Taking it by value lets a caller pass cfg.Peers[0] itself: the copy is made before the list is
  // replaced.
  void Use(WGPeer p) {
    p.PublicKey = kKeyA;
    cfg.Peers = {std::move(p)};
  }
  // Moves the last handshake to the present, so the dead-path step sees a live peer and leaves the
  // candidate to the step under test.
  void Fresh() { applier.handshake_unix = core::UnixSeconds(clock.Wall()); }
  void Tick(const WGConfig* c) {
    // The document and the identity are absent and no Worker data is claimed, so the peer's
    // counters and handshake alone drive the pass.
    ps.tick(
        &applier, nullptr, c, nullptr, false, [this] { ++failures; }, [this] { ++promotions; });
  }
  void Tick() { Tick(&cfg); }
  // A write-bound pace report stamped `offset` from now.
  void Pace(std::chrono::seconds offset = 0s) {
    v1::DownlinkPaceReport r;
    r.set_write_bound(true);
    r.set_observed_unix(core::UnixSeconds(clock.Wall()) + offset.count());
    ps.observePace(&r);
  }
  // Two passes 20.9 s apart, with `bytes` received in between: one window.
  void SlowWindow(uint64_t bytes = 100'000) {
    // The first pass takes the starting counters and the second measures against them. The
    // handshake is renewed before both, so that its age gives no reason to rotate. With the
    // default bytes the rate is 100000 / 20.9 s, about 4784 B/s.
    Fresh();
    Tick();
    clock.Advance(20900ms);
    applier.rx += bytes;
    Fresh();
    Tick();
  }
  bool Logged(std::string_view needle) const {
    for (const auto& l : log.Lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  core::FakeClock clock{core::FromUnixSeconds(clientpath::testsupport::kStartUnix)};
  LogCapture log;
  pathState ps = newPathState();
  TickApplier applier;
  WGConfig cfg;
  int failures = 0;
  int promotions = 0;
};

// Follows one rotation through a refused apply, a pass that cannot retry, and the retry that
// succeeds.
TEST_F(TickTest, FailedApplyIsRetriedNextPassThenTheFlagClears) {
  Use(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}}));
  // Starts the peer's silence at this moment. With no handshake reported, the 46 s advance is what
  // makes the path count as dead.
  ps->Anchor["node-a"] = clock.Mono();
  clock.Advance(46s);  // silent past the threshold, never a handshake
  applier.fail_applies = 1;
  Tick();
  // One attempt, already on the second candidate: the rotation is kept although the device refused
  // it, and PendingApply remembers that the device is behind.
  ASSERT_EQ(applier.applied.size(), 1u);
  EXPECT_EQ(applier.Last(), "192.0.2.2:51820");
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(ps->PendingApply);
  EXPECT_TRUE(Logged("apply after rotation: device refused the configuration"));

  // Without a configuration nothing is applied and the flag stays.
  Tick(nullptr);
  EXPECT_EQ(applier.applied.size(), 1u);
  EXPECT_TRUE(ps->PendingApply);

  clock.Advance(3s);
  Tick();
  ASSERT_EQ(applier.applied.size(), 2u);
  // Still the second candidate. The retry applies the current rotation again and does not move on,
  // which with two candidates would lead back to 192.0.2.1.
  EXPECT_EQ(applier.Last(), "192.0.2.2:51820");
  EXPECT_FALSE(ps->PendingApply);

  // With the flag clear a further pass has nothing to apply, so the count stays at 2.
  clock.Advance(3s);
  Tick();
  EXPECT_EQ(applier.applied.size(), 2u);
}

TEST_F(TickTest, RetryThatFailsKeepsTheFlag) {
  Use(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}}));
  // Sets by hand what an earlier failed apply leaves behind: candidate 1 chosen and its apply
  // still owed.
  ps->PendingApply = true;
  ps->Rotation["node-a"] = 1;
  applier.fail_applies = 1;
  // A fresh handshake keeps dead-path rotation out of this pass, so the single recorded attempt is
  // the retry.
  Fresh();
  Tick();
  ASSERT_EQ(applier.applied.size(), 1u);
  EXPECT_TRUE(ps->PendingApply);
  EXPECT_TRUE(log.Has("retry pending path apply: device refused the configuration"));
}

TEST_F(TickTest, ThroughputMoveAppliesOnTheNextPass) {
  Use(MakePeer({{"quic", "q1", "192.0.2.1"}, {"quic", "q2", "192.0.2.2"}}));
  // Without a write-bound report the window would not be observed, and nothing would be judged.
  Pace();
  SlowWindow();
  // Judged and moved within the class, but nothing applied in this pass.
  EXPECT_EQ(ps->Rotation["node-a"], 1);
  EXPECT_TRUE(applier.applied.empty());
  EXPECT_TRUE(ps->PendingApply);
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(log.Has("level=info event=path.throughput_rotated node-a carries 4784 B/s where 125000 is expected"));
  // The log shows 20.9 s rounded to 21 s, while the queued message below cuts it to 20. The rate
  // uses the exact length: 100000 / 20.9 = 4784.7, cut to 4784.
  EXPECT_TRUE(log.Has("peer node-a: downlink window 21s carried 100000 bytes at 4784 B/s on quic://"));

  clock.Advance(3s);
  Fresh();
  Tick();
  // The move made by the previous pass reaches the device through the retry step that opens this
  // one.
  ASSERT_EQ(applier.applied.size(), 1u);
  EXPECT_EQ(applier.Last(), "quic://bm9kZQ/q2/192.0.2.2:443");
  EXPECT_FALSE(ps->PendingApply);

  // The observation went to the queue as the control plane reads it.
  auto q = ps.takeThroughput();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].downlink());
  EXPECT_EQ(q[0].window_seconds(), 20);  // 20.9 s, fraction dropped
  EXPECT_EQ(q[0].bytes(), 100'000u);
  EXPECT_EQ(q[0].rate_bytes_per_second(), 4784u);
  EXPECT_EQ(q[0].transport(), v1::TRANSPORT_WG_QUIC);
  // The window closed 20.9 s after the start, and the stamp drops the fraction as well.
  EXPECT_EQ(q[0].ended_unix(), clientpath::testsupport::kStartUnix + 20);
  // Taking the queue empties it, so an observation is handed out once.
  EXPECT_TRUE(ps.takeThroughput().empty());
}

TEST_F(TickTest, UDPObservationsAreJudgedButNotQueued) {
  Use(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}}));
  Pace();
  SlowWindow();
  // The rotation proves that the window was judged, so the empty queue below comes from the
  // transport and not from a missing observation.
  EXPECT_EQ(ps->Rotation["node-a"], 1);
  EXPECT_TRUE(log.Has("level=info event=path.throughput_rotated node-a"));
  EXPECT_TRUE(ps.takeThroughput().empty());
}

// Shows that a window counts only under a report that is write-bound and close to the present. The
// queue serves as the probe, hence a QUIC peer: UDP observations would never be queued.
TEST_F(TickTest, PaceDecidesWhetherWindowsCount) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> pace;  // none: no report
    bool write_bound;
    bool observed;
  };
  const std::vector<Case> cases = {
      {"fresh write-bound report", 0s, true, true}, {"no report", std::nullopt, true, false},
      {"not write-bound", 0s, false, false},        {"too old by the second sample", -60s, true, false},
      {"stamped far ahead", 100s, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New path state and applier for each case, so no earlier report, counter or queued message
    // carries over. The clock runs on, which is why stamps are computed from its current time.
    ps = newPathState();
    applier = TickApplier{};
    Use(MakePeer({{"quic", "q1", "192.0.2.1"}}));
    if (c.pace) {
      v1::DownlinkPaceReport r;
      r.set_write_bound(c.write_bound);
      r.set_observed_unix(core::UnixSeconds(clock.Wall()) + c.pace->count());
      ps.observePace(&r);
    }
    // The window closes 20.9 s after the report is made. The -60 s stamp is then about 81 s old,
    // and the +100 s stamp still lies about 79 s ahead; neither window counts.
    SlowWindow();
    EXPECT_EQ(ps.takeThroughput().size(), c.observed ? 1u : 0u);
  }
}

TEST(PathStatePace, UnsetStampsAreIgnored) {
  pathState ps = newPathState();
  v1::DownlinkPaceReport r;
  r.set_write_bound(true);
  r.set_observed_unix(1'700'000'000);
  ps.observePace(&r);
  ASSERT_EQ(ps.pace.ObservedAt, core::FromUnixSeconds(1'700'000'000));
  // Zero and a negative stamp are both refused whole. The report carries the opposite write-bound
  // value, so a partial update would show in either field.
  for (int64_t stamp : {0, -5}) {
    SCOPED_TRACE(stamp);
    v1::DownlinkPaceReport z;
    z.set_write_bound(false);
    z.set_observed_unix(stamp);
    ps.observePace(&z);
    EXPECT_TRUE(ps.pace.WriteBound);
    EXPECT_EQ(ps.pace.ObservedAt, core::FromUnixSeconds(1'700'000'000));
  }
  ps.observePace(nullptr);
  EXPECT_TRUE(ps.pace.WriteBound);
}

TEST(PathStateQueue, KeepsTheNewest32) {
  pathState ps = newPathState();
  // Bytes 0 to 32 number the 33 observations. The last push drops number 0, which leaves 1 at the
  // front and 32 at the back.
  for (uint64_t i = 0; i < 33; ++i) {
    clientpath::ThroughputObservation o;
    o.Bytes = i;
    o.Window = 20s;
    ps.recordThroughput(v1::TRANSPORT_WG_TLS, o);
  }
  auto q = ps.takeThroughput();
  ASSERT_EQ(q.size(), 32u);
  EXPECT_EQ(q.front().bytes(), 1u);
  EXPECT_EQ(q.back().bytes(), 32u);
  EXPECT_EQ(q.front().transport(), v1::TRANSPORT_WG_TLS);
  EXPECT_TRUE(ps.takeThroughput().empty());
}

TEST(PathStateTransport, ByCandidateClass) {
  const WGPeer p = MakePeer({{"udp", "u"}, {"quic", "q"}, {"stream", "s"}});
  EXPECT_EQ(endpointTransport(&p, p.Endpoints[0]), v1::TRANSPORT_UNSPECIFIED);
  EXPECT_EQ(endpointTransport(&p, p.Endpoints[1]), v1::TRANSPORT_WG_QUIC);
  EXPECT_EQ(endpointTransport(&p, p.Endpoints[2]), v1::TRANSPORT_WG_TLS);
  // A null peer gives the unspecified transport even for a candidate that is QUIC for a real peer.
  EXPECT_EQ(endpointTransport(nullptr, p.Endpoints[1]), v1::TRANSPORT_UNSPECIFIED);
}

// A stream peer on its only candidate, slow for two windows: the second
// asks the applier to rebuild the carrier session.
class StreamRefreshTest : public TickTest {
 public:
  // With a single candidate there is nowhere to move, so sustained low throughput leads to a
  // rebuild of the session.
  StreamRefreshTest() {
    WGPeer p = MakePeer({{"stream", "s1", "192.0.2.9"}});
    cand = p.Endpoints[0];
    // Both credentials contain the word SECRET, which ExpectNoSecretLogged searches for in the
    // captured lines.
    p.WGTLSEndpoints[cand].RouteTicket = "ticket-SECRET-4f1c";
    p.WGTLSEndpoints[cand].CarrierPassword = "password-SECRET-9a2e";
    Use(p);
    Pace();
  }
  // Three passes in all: start, end of the first window, end of the second 41.8 s after the start.
  // The one pace report from the constructor still counts then.
  void TwoSlowWindows() {
    SlowWindow();
    clock.Advance(20900ms);
    applier.rx += 100'000;
    Fresh();
    Tick();
  }
  // A failed rebuild is counted, leaves no rebuild pending and sets a later retry time, so the
  // next pass cannot ask again at once.
  void ExpectFailedAttempt() {
    const auto& r = ps->StreamRefreshes.at("node-a");
    EXPECT_FALSE(r.Pending);
    EXPECT_EQ(r.Attempts, 1);
    EXPECT_GT(r.RetryAfter, clock.Mono());  // under back-off
  }
  void ExpectNoSecretLogged() {
    for (const auto& l : log.Lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }
  std::string cand;
};

// A rebuild must raise the generation. A report of 1 -> 1 names the right endpoint but shows no
// new session, so it is handled as a failure.
TEST_F(StreamRefreshTest, EqualGenerationsAreAnInvalidTransition) {
  applier.refresh = [](const core::Context&, const std::string& e) {
    return zantheraclient::StreamSessionRefresh{.transition = {e, 1, 1}};
  };
  TwoSlowWindows();
  ASSERT_EQ(applier.refreshes, 1);
  ExpectFailedAttempt();
  EXPECT_TRUE(
      log.Has(fmt::format("level=warn event=path.stream_refresh_failed node-a kept {} after stream session "
                          "refresh attempt 1 failed: invalid stream session transition for {}: 1 -> 1 on {}",
                          cand, core::Quote(cand), core::Quote(cand))));
  // A stream rebuild happens in place: the configuration is not applied and no apply is left
  // owing.
  EXPECT_TRUE(applier.applied.empty());
  EXPECT_FALSE(ps->PendingApply);
  ExpectNoSecretLogged();
}

TEST_F(StreamRefreshTest, OtherEndpointOrUnsupportedFails) {
  struct Case {
    const char* name;
    bool supported;
    zantheraclient::StreamSessionTransition transition;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other endpoint", true, {"tls://bm9kZQ/s2/192.0.2.8:443", 1, 2}, "invalid stream session transition for"},
      {"generation went down", true, {"", 3, 2}, "invalid stream session transition for"},
      {"refresher error", true, {}, "carrier redial failed"},
      {"unsupported", false, {}, "the active applier does not support stream session refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ps = newPathState();
    Use(cfg.Peers[0]);
    Pace();
    applier.refreshes = 0;
    applier.refresh = [&](const core::Context&, const std::string& e) {
      zantheraclient::StreamSessionRefresh r{.transition = c.transition};
      // An empty endpoint in a case stands for the one that was asked for, so the 3 -> 2 case can
      // fail on its generations alone.
      if (r.transition.Endpoint.empty()) r.transition.Endpoint = e;
      if (c.error == "carrier redial failed") r.error = core::Err(c.error);
      return r;
    };
    if (!c.supported) {
      // A plain applier: no refresh capability at all.
      struct Plain : zantheraclient::Applier, zantheraclient::userspaceTunnel {
        TickApplier* inner;
        core::Result<void> Apply(const WGConfig& c) override { return inner->Apply(c); }
        core::Result<std::string> UserspaceIPC() override { return inner->UserspaceIPC(); }
      } plain;
      // Forwards to the scripted applier, so the counters and attempts stay the same and only the
      // refresh ability is gone.
      plain.inner = &applier;
      Fresh();
      // The three passes are written out because Tick and TwoSlowWindows pass the full applier,
      // which can refresh.
      ps.tick(&plain, nullptr, &cfg, nullptr, false, {}, {});
      clock.Advance(20900ms);
      applier.rx += 100'000;
      Fresh();
      ps.tick(&plain, nullptr, &cfg, nullptr, false, {}, {});
      clock.Advance(20900ms);
      applier.rx += 100'000;
      Fresh();
      ps.tick(&plain, nullptr, &cfg, nullptr, false, {}, {});
    } else {
      TwoSlowWindows();
      EXPECT_EQ(applier.refreshes, 1);
    }
    ExpectFailedAttempt();
    EXPECT_TRUE(Logged(c.error));
  }
}

TEST_F(StreamRefreshTest, SuccessRecordsTheNewGeneration) {
  applier.refresh = [](const core::Context&, const std::string& e) {
    return zantheraclient::StreamSessionRefresh{.transition = {e, 1, 2}};
  };
  TwoSlowWindows();
  ASSERT_EQ(applier.refreshes, 1);
  const auto& r = ps->StreamRefreshes.at("node-a");
  // After a success the record stays pending and carries the new generation, which ties later
  // judgement to the rebuilt session.
  EXPECT_TRUE(r.Pending);
  EXPECT_EQ(r.SessionGeneration, 2u);
  EXPECT_TRUE(
      log.Has(fmt::format("level=info event=path.stream_refreshed node-a kept {} and rebuilt carrier session "
                          "generation 1 -> 2 after sustained throughput_low (attempt 1)",
                          cand)));
  EXPECT_TRUE(applier.applied.empty());
  ExpectNoSecretLogged();
}

TEST_F(StreamRefreshTest, UnattributedRebuildChangesNothing) {
  // The pending record is about another identity by the time the rebuild
  // reports back.
  applier.refresh = [this](const core::Context&, const std::string& e) {
    // Changes the record while the rebuild is running. The result then no longer matches it, so
    // generation 2 must not be stored and the pass only warns.
    ps->StreamRefreshes.at("node-a").Endpoint = "wg_tls:elsewhere";
    return zantheraclient::StreamSessionRefresh{.transition = {e, 1, 2}};
  };
  TwoSlowWindows();
  ASSERT_EQ(applier.refreshes, 1);
  EXPECT_EQ(ps->StreamRefreshes.at("node-a").SessionGeneration, 0u);
  EXPECT_TRUE(log.Has("level=warn event=path.stream_refresh_unattributed node-a rebuilt"));
}

TEST_F(StreamRefreshTest, RefreshThatNeverReturnsEndsAt11Seconds) {
  std::atomic<bool> returned{false};
  applier.refresh = [&](const core::Context& ctx, const std::string&) {
    // Waits with no time limit of its own, so only the deadline of the context the pass hands over
    // can end it.
    core::Wait(ctx, std::nullopt, nullptr);
    returned = true;
    zantheraclient::StreamSessionRefresh r;
    r.error = ctx.Err() ? *ctx.Err() : core::Err("woke without the deadline");
    return r;
  };
  SlowWindow();
  clock.Advance(20900ms);
  applier.rx += 100'000;
  Fresh();
  // The pass blocks inside the rebuild, so it needs its own thread while this one moves the clock.
  // The state is read again only after the join.
  std::thread pass([this] { Tick(); });
  // The clock may move only once the pass is asleep on it. An earlier advance could fall before
  // the deadline is set, and 11 s would then not reach it.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(10s);
  EXPECT_FALSE(returned.load());
  // Brings the total to 10 + 1 = 11 s, exactly the limit, which wakes the wait and lets the pass
  // finish.
  clock.Advance(1s);
  pass.join();
  EXPECT_TRUE(returned.load());
  ExpectFailedAttempt();
  EXPECT_TRUE(Logged("after stream session refresh attempt 1 failed: context deadline exceeded"));
}

}  // namespace
}  // namespace zanthera::cmd
