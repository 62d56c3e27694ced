/*
 * Runs the recovery steps of a Runtime on a fake clock, with a scripted applier and a replaced TCP
 * dial, so the tests use neither a device nor the network. The fixture's tests install a peer and
 * hand a pass over their state, configuration and document to a step. They then check the state's
 * counters, the configurations the applier recorded and the log lines. A Runtime is cheap and
 * short-lived here: what has to last from one pass to the next is kept in `st`, so the order of
 * probes and clock advances decides each outcome.
 */
#include "device/recovery/runtime.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "device/path/path_fixture_test.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "device/tunnel/control/identity.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrecovery {
namespace {

using namespace std::chrono_literals;
using clientpath::ShapedProbeVerdict;
using clientpath::TransitionKind;
using clientpath::testsupport::Cand;
using clientpath::testsupport::MakePeer;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;
using zantheraclient::LogCapture;

// An applier that records every configuration it is given and prepares
// endpoints as scripted (unlisted endpoints fail).
class ScriptedApplier : public zantheraclient::Applier, public zantheraclient::EndpointPreparer {
 public:
  // The configuration is recorded before the scripted refusal, so a refused attempt also counts in
  // `applied`.
  core::Result<void> Apply(const WGConfig& cfg) override {
    applied.push_back(cfg);
    if (fail_apply) return core::Fail("apply refused");
    return core::Ok();
  }
  // The attempt is recorded whatever its outcome, in call order. An endpoint mapped to false fails
  // just like an unlisted one.
  core::Result<void> PrepareEndpoint(const core::Context&, std::string_view endpoint) override {
    prepared.emplace_back(endpoint);
    if (auto it = prepare_ok.find(std::string(endpoint)); it != prepare_ok.end() && it->second) return core::Ok();
    return core::Fail("preflight of " + std::string(endpoint) + " failed");
  }
  // The endpoint of peer `ref` in the last applied configuration.
  std::string Last(const std::string& ref) const {
    // Needs at least one earlier Apply, because back() on an empty vector is undefined. That is
    // why tests assert the size of `applied` first.
    for (const auto& p : applied.back().Peers)
      if (p.NodeRef == ref) return p.Endpoint;
    return "";
  }

  std::vector<WGConfig> applied;
  bool fail_apply = false;
  std::map<std::string, bool> prepare_ok;
  std::vector<std::string> prepared;
};

// For lines that must appear a given number of times, where finding one of them would not be
// enough.
int CountLines(const LogCapture& log, std::string_view prefix) {
  int n = 0;
  for (const auto& l : log.Lines())
    if (l.starts_with(prefix)) ++n;
  return n;
}

TEST(ApplyWithRotation, PeersOnTheirCounter) {
  WGConfig cfg;
  WGPeer none;
  // This peer has an Endpoint but no candidate list. Its counter of 3 below must not lead to an
  // index modulo zero: it keeps the endpoint it has.
  none.NodeRef = "bare";
  none.Endpoint = "198.51.100.9:51820";
  cfg.Peers.push_back(none);
  cfg.Peers.push_back(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}, {"udp", "c", "192.0.2.3"}}, "w"));
  cfg.Peers.push_back(MakePeer({{"udp", "a", "192.0.2.4"}, {"udp", "b", "192.0.2.5"}}, "x"));
  const WGConfig before = cfg;
  ScriptedApplier applier;
  ASSERT_TRUE(ApplyWithRotation(applier, cfg, {{"w", 5}, {"bare", 3}}));
  EXPECT_EQ(applier.Last("bare"), "198.51.100.9:51820");
  EXPECT_EQ(applier.Last("w"), "192.0.2.3:51820");  // 5 mod 3
  EXPECT_EQ(applier.Last("x"), "192.0.2.4:51820");  // no counter: the first
  EXPECT_EQ(cfg.Peers[1].Endpoint, before.Peers[1].Endpoint);
  applier.fail_apply = true;
  // The applier's error comes back with its message unchanged.
  EXPECT_EQ(ApplyWithRotation(applier, cfg, {}).error().Message(), "apply refused");
}

// A device ("dev") with one Worker peer whose overlay address carries the
// egress SOCKS port, on a fake clock.
class RuntimeTest : public clientpath::testsupport::PathTest {
 public:
  // The Worker is the one entry with an egress port, and `identity` tells which entry is the
  // device itself.
  RuntimeTest() {
    auto* self = doc.add_peers();
    self->set_node_ref("dev");
    self->set_overlay_ip("100.64.0.1");
    auto* w = doc.add_peers();
    w->set_node_ref("worker");
    w->set_overlay_ip("100.64.0.2");
    w->set_egress_socks_port(1080);
    identity.WorkerID = "dev";
  }

  // Replaces all peers with this one and routes the Worker's overlay address through it. Without
  // that route the peer is not taken for the Worker and there is no egress to probe.
  void UsePeer(WGPeer p) {
    p.AllowedIPs = {*core::IPPrefix::Parse("100.64.0.2/32")};
    cfg.Peers = {p};
  }

  // The handshake reader looks at `handshake_age` and the clock when it is called, so a test can
  // change both between passes. The age counts back from the current wall time: advancing the
  // clock does not make the handshake older. With no age the read fails. `cfg` must hold a peer by
  // the time an age is read.
  Runtime Rt() {
    Runtime rt = NewRuntime(policy, true, [this](zantheraclient::Applier&) -> core::Result<clientpath::Handshakes> {
      if (!handshake_age) return core::Fail("no device");
      return clientpath::Handshakes{{cfg.Peers[0].PublicKey, clock.Wall() - *handshake_age}};
    });
    return rt;
  }

  // This pass over the fixture's state, tunnel, configuration and document.
  Pass P() { return Pass{.Applier = applier, .State = st, .Config = &cfg, .Document = &doc, .Identity = &identity}; }

  // Uses a new Runtime per call, so two calls in a row reach the miss limit only through the count
  // kept in `st`. `hooks` counts how often the step runs the hook it was given.
  void ProbeData() {
    Rt().ProbeWorkerDataPath(P(), {[this] { ++hooks; }});
  }

  v1::NetworkConfig doc;
  zantheraclient::Identity identity;
  WGConfig cfg;
  ScriptedApplier applier;
  // 5 s stands for a fresh handshake; nullopt makes the read fail.
  std::optional<std::chrono::seconds> handshake_age = 5s;
  int hooks = 0;
  int dials = 0;
  bool dial_ok = false;
  // Takes the place of the real dial and checks the address and the 3 s limit on every call. It
  // captures `this` and is declared after the members it uses, so it is destroyed before them.
  // With `dial_ok` left false, each probe is a miss.
  core::ScopedOverride<bool(const std::string&, std::chrono::nanoseconds)> dial{
      DialTCPProbe, [this](const std::string& address, std::chrono::nanoseconds timeout) {
        EXPECT_EQ(address, "100.64.0.2:1080");
        EXPECT_EQ(timeout, 3s);
        ++dials;
        return dial_ok;
      }};
};

TEST_F(RuntimeTest, WorkerEgressPeer) {
  UsePeer(MakePeer({{"udp", "a"}}, "worker"));
  EXPECT_EQ(WorkerPeerRef(&doc, &cfg, &identity), "worker");
  // Without an identity the device cannot be told from the Worker, so no peer is named.
  EXPECT_EQ(WorkerPeerRef(&doc, &cfg, nullptr), "");
  EXPECT_EQ(detail::workerEgressPeers(&doc, &cfg, &identity),
            (std::map<std::string, std::string>{{"worker", "100.64.0.2:1080"}}));
  // The address is not routed through any peer.
  cfg.Peers[0].AllowedIPs = {*core::IPPrefix::Parse("100.64.9.0/24")};
  EXPECT_EQ(WorkerPeerRef(&doc, &cfg, &identity), "");
  EXPECT_TRUE(detail::workerEgressPeers(&doc, &cfg, &identity).empty());
  // The device itself never counts as the Worker.
  identity.WorkerID = "worker";
  // The route is put back so that the changed identity alone can explain the empty result.
  cfg.Peers[0].AllowedIPs = {*core::IPPrefix::Parse("100.64.0.2/32")};
  EXPECT_EQ(WorkerPeerRef(&doc, &cfg, &identity), "");
}

TEST_F(RuntimeTest, DataPathSecondMissRotatesOncePerSilenceThreshold) {
  UsePeer(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}, {"udp", "c", "192.0.2.3"}}, "worker"));
  LogCapture log;
  ProbeData();
  // The first miss is counted and nothing else happens; one lost probe is no proof of a dead path.
  EXPECT_EQ(st.ProbeFailures["worker"], 1);
  EXPECT_TRUE(applier.applied.empty());
  clock.Advance(3s);
  ProbeData();
  // Reaching the limit of two starts the count again from 0, so the next rotation needs two new
  // misses.
  EXPECT_EQ(st.ProbeFailures["worker"], 0);
  ASSERT_EQ(applier.applied.size(), 1u);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(applier.Last("worker"), "192.0.2.2:51820");
  EXPECT_TRUE(
      log.Has("peer worker: handshakes are fresh but the data path is dead (egress 100.64.0.2:1080 missed 2 probes, no "
              "delivery ever recorded on this path) — rotating endpoint to 192.0.2.2:51820; a router mishandling "
              "long-lived UDP flows is the usual cause"));
  // Two more misses within SilenceThreshold: counted, but no second rotation.
  clock.Advance(3s);
  // These misses come 3 s and 6 s after the rotation, too soon to judge the new endpoint.
  ProbeData();
  clock.Advance(3s);
  ProbeData();
  EXPECT_EQ(applier.applied.size(), 1u);
  // The count is reset at the limit even though the rotation was held back. Left at 2, it would
  // let a single later miss trigger the next one.
  EXPECT_EQ(st.ProbeFailures["worker"], 0);
  // Past it the next limit rotates again.
  clock.Advance(45s);
  // Now 3 + 3 + 45 = 51 s have passed since the first rotation. Both probes run at the same fake
  // instant: the number of misses matters, not the time between them.
  ProbeData();
  ProbeData();
  ASSERT_EQ(applier.applied.size(), 2u);
  EXPECT_EQ(applier.Last("worker"), "192.0.2.3:51820");
  // The held-back rotation wrote no line, so two lines match two rotations.
  EXPECT_EQ(CountLines(log, "peer worker: handshakes are fresh"), 2);
  // Three pairs of probes, one dial each, including the pair that led to no rotation.
  EXPECT_EQ(dials, 6);
}

TEST_F(RuntimeTest, DataPathMissesThatDoNotRotate) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> handshake_age;
    std::chrono::seconds carried_ago;  // 0: never carried
    int failures_after_two;
  };
  const std::vector<Case> cases = {
      // Data moved 30 s ago: neither miss counts.
      {"recent data", 5s, 30s, 0},
      // At the limit, but the peer is silent: the dead-path rotation owns it.
      {"stale handshake", 60s, 0s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state per case keeps counters and witnessed data from leaking into the next one; the
    // clock simply runs on.
    st = clientpath::NewState(policy.EscapeHold, policy.RelayHold);
    applier.applied.clear();
    UsePeer(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}}, "worker"));
    handshake_age = c.handshake_age;
    if (c.carried_ago > 0s) {
      // The first reading is a baseline. The growth from 0 to 10000 one second later is what
      // counts as data moved, and the last advance then puts it into the past, still recent enough
      // to excuse the misses.
      st.WitnessCarried("worker", "192.0.2.1:51820", 0, 0, 4096, At());
      clock.Advance(1s);
      st.WitnessCarried("worker", "192.0.2.1:51820", 10000, 10000, 4096, At());
      clock.Advance(c.carried_ago - 1s);
    }
    ProbeData();
    // Checked after the first miss as well: after the second, a 0 could also mean that the limit
    // was reached and the count reset.
    if (c.carried_ago > 0s) {
      EXPECT_EQ(st.ProbeFailures["worker"], 0);
    }
    ProbeData();
    EXPECT_EQ(st.ProbeFailures["worker"], c.failures_after_two);
    EXPECT_TRUE(applier.applied.empty());
    // The counter must stand still too, or a later apply would move the peer although nothing was
    // applied here.
    EXPECT_EQ(st.Rotation["worker"], 0);
  }
}

TEST_F(RuntimeTest, DataPathEscalationLogsBothLines) {
  // With one QUIC and one stream candidate, the first rotation already changes the carrier class,
  // so one step has to write both the escalation line and the data-path line.
  UsePeer(MakePeer({{"quic", "q", "192.0.2.1"}, {"stream", "t", "192.0.2.2"}}, "worker"));
  LogCapture log;
  ProbeData();
  ProbeData();
  ASSERT_EQ(applier.applied.size(), 1u);
  EXPECT_EQ(applier.Last("worker"), cfg.Peers[0].Endpoints[1]);
  EXPECT_TRUE(log.Has("peer worker: 1 dead paths in a row — escalating to the WG_TLS fallback"));
  EXPECT_TRUE(log.Has("peer worker: handshakes are fresh but the data path is dead"));
  // The data-path step works without the class attempts: the one its
  // rotation counted is not kept.
  EXPECT_EQ(st.ClassAttempts.count("worker"), 0u);
}

TEST_F(RuntimeTest, DataPathAnswerAndProxyProof) {
  UsePeer(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}}, "worker"));
  LogCapture log;
  // The proxy completed a Worker request: no probe, nothing to report yet.
  Rt().AcceptWorkerDataPathProof(P());
  EXPECT_TRUE(log.Lines().empty());
  // With a miss on record the same proof now has something to report: it logs the recovery and
  // clears the count.
  st.ProbeFailures["worker"] = 1;
  st.ClassAttempts["worker"] = {"udp", 1};
  Rt().AcceptWorkerDataPathProof(P());
  EXPECT_TRUE(log.Has("peer worker: data path recovered (local proxy completed a Worker request)"));
  EXPECT_EQ(st.ProbeFailures["worker"], 0);
  EXPECT_EQ(st.ClassAttempts["worker"].Count, 1);  // the proof does not touch class attempts
  // The proof stands in for a probe, so nothing was dialled up to here.
  EXPECT_EQ(dials, 0);
  st.ProbeFailures["worker"] = 1;
  dial_ok = true;
  ProbeData();
  // An answered probe ends the same kind of failure, but names the egress as its evidence.
  EXPECT_TRUE(log.Has("peer worker: data path recovered (egress 100.64.0.2:1080 answers)"));
  EXPECT_TRUE(applier.applied.empty());
  EXPECT_EQ(st.ClassAttempts["worker"].Count, 1);  // nor does the answered probe
}

TEST_F(RuntimeTest, DeadPathRotation) {
  UsePeer(MakePeer({{"udp", "a", "192.0.2.1"}, {"udp", "b", "192.0.2.2"}}, "worker"));
  st.Anchor["worker"] = At().Mono;
  LogCapture log;
  handshake_age = std::nullopt;
  Rt().RotateDeadPaths(P(), {[this] { ++hooks; }});
  // Without handshakes silence cannot be judged, so the step logs the error and leaves the peer
  // alone. The single apply and hook counted below cover this pass too.
  EXPECT_TRUE(log.Has("read handshakes: no device"));
  handshake_age = 200s;
  // This moves the clock away from the anchor set at the start, while the handshake stays 200 s
  // old.
  clock.Advance(50s);
  Rt().RotateDeadPaths(P(), {[this] { ++hooks; }});
  ASSERT_EQ(applier.applied.size(), 1u);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(applier.Last("worker"), "192.0.2.2:51820");
  EXPECT_TRUE(log.Has("peer worker silent for "));
  applier.fail_apply = true;
  clock.Advance(50s);
  Rt().RotateDeadPaths(P(), {[this] { ++hooks; }});
  // The second rotation gets as far as the applier, and its refusal ends up in the log.
  EXPECT_TRUE(log.Has("apply after rotation: apply refused"));
}

// The length is the QUIC candidate's effective MTU where one is set, for example 1280 or 1451, and
// 1452 where it is 0.
TEST(ShapedProbeLen, ByCandidate) {
  WGConfig cfg;
  cfg.Peers.push_back(MakePeer({{"quic", "q"}, {"stream", "t"}}, "w"));
  const std::string quic = cfg.Peers[0].Endpoints[0];
  const std::string tls = cfg.Peers[0].Endpoints[1];
  struct Case {
    uint32_t mtu;
    std::string candidate;
    size_t want;
  };
  for (const auto& c : std::vector<Case>{
           {1280, tls, 1452}, {1280, quic, 1280}, {0, quic, 1452}, {1452, quic, 1452}, {1451, quic, 1451}}) {
    SCOPED_TRACE(c.candidate + " " + std::to_string(c.mtu));
    // The MTU is stored under the QUIC candidate in every case. The first case asks for the stream
    // candidate and still gets 1452, so one candidate's MTU does not limit another.
    cfg.Peers[0].WGQUICEndpoints[quic].EffectiveMTU = c.mtu;
    EXPECT_EQ(detail::shapedProbeLen(&cfg, "w", c.candidate), c.want);
  }
  // The QUIC candidate of "w" is at 1451 after the last case; 1452 shows that an unknown peer gets
  // the default and not its value.
  EXPECT_EQ(detail::shapedProbeLen(&cfg, "other", quic), 1452u);
}

TEST(ShapedVerdicts, LoggedOnChangeOnly) {
  LogCapture log;
  VerdictMap v;
  const std::string unavailable = "peer w: shaped probe unavailable for active QUIC route";
  // The first unknown verdict is logged although the map has no earlier entry to differ from; the
  // repeat is silent.
  detail::recordShapedProbeVerdict("w", &v, ShapedProbeVerdict::kUnknown);
  detail::recordShapedProbeVerdict("w", &v, ShapedProbeVerdict::kUnknown);
  EXPECT_EQ(CountLines(log, unavailable), 1);
  detail::recordShapedProbeVerdict("w", &v, ShapedProbeVerdict::kFail);
  EXPECT_TRUE(log.Has("peer w: shaped probe evidence resumed (verdict=shaped_fail)"));
  // From fail to pass writes no "resumed" line, since evidence was there before. Going back to
  // unknown logs the loss a second time.
  detail::recordShapedProbeVerdict("w", &v, ShapedProbeVerdict::kPass);
  detail::recordShapedProbeVerdict("w", &v, ShapedProbeVerdict::kUnknown);
  EXPECT_EQ(CountLines(log, unavailable), 2);
  EXPECT_EQ(CountLines(log, "peer w: shaped probe evidence resumed"), 1);
  detail::recordShapedProbeVerdict("w", nullptr, ShapedProbeVerdict::kFail);  // no map: nothing
}

TEST_F(RuntimeTest, ShapedProbesThroughTheInbandEcho) {
  UsePeer(MakePeer({{"udp", "a", "192.0.2.1"}}, "worker"));
  LogCapture log;
  std::vector<std::pair<std::string, size_t>> sent;
  bool echo_small = false;
  // Simulates a path that drops by size: once `echo_small` is set, the small probe (size 0) passes
  // and a 1452-byte one is lost. The flag is captured by reference, so the same `probe` sees it
  // change.
  auto udp = [&](std::string_view address, size_t size, std::chrono::nanoseconds timeout) {
    EXPECT_EQ(timeout, 2s);
    sent.emplace_back(address, size);
    return echo_small && size <= 1300;
  };
  // No echo yet: unknown, probed small only.
  auto probe = ShapedProbeFor(P(), udp);
  EXPECT_EQ(probe("worker", cfg.Peers[0].Endpoints[0]), ShapedProbeVerdict::kUnknown);
  // No full-size probe follows: with no echo to answer it, its loss would prove nothing.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, size_t>>{{"100.64.0.2:1080", 0}}));
  // The echo answers: in-band from now on, and full-size probes fail.
  echo_small = true;
  sent.clear();
  // The first pass sends the small probe and a full-size one. The later passes know the echo and
  // send the full-size one alone: 1 + 3 = 4.
  for (int i = 0; i < 3; ++i) {
    Rt().ProbeShapedPathAt(P(), probe, {[this] { ++hooks; }});
  }
  EXPECT_TRUE(log.Has("peer worker: worker answers in-band probes at 100.64.0.2:1080"));
  EXPECT_EQ(sent.front(), (std::pair<std::string, size_t>{"100.64.0.2:1080", 0}));
  EXPECT_EQ(sent.size(), 4u);  // one small, three full-size
  EXPECT_EQ(sent.back().second, 1452u);
  // All three full-size probes fail, yet the warning is written once.
  EXPECT_EQ(CountLines(log, "peer worker: full-size UDP probes die while small packets pass"), 1);
  EXPECT_TRUE(log.Has(
      "peer worker: full-size UDP probes die while small packets pass — the path shapes WireGuard by size (or drops "
      "near-MTU packets), and the endpoint pool has no credential-ready WG_TLS candidate; large transfers will "
      "stall on this path"));
  // The pool holds a single UDP candidate and so has no fallback to move to; the step can only
  // warn.
  EXPECT_TRUE(applier.applied.empty());
  EXPECT_EQ(hooks, 0);
  // Nobody answers for a peer without an egress: unknown without a probe.
  sent.clear();
  EXPECT_EQ(probe("elsewhere", "192.0.2.9:51820"), ShapedProbeVerdict::kUnknown);
  EXPECT_TRUE(sent.empty());
}

TEST_F(RuntimeTest, OncePeerReaderReadsOnce) {
  int reads = 0;
  auto once = OncePeerReader([&]() -> core::Result<std::vector<zantheraclient::PeerStat>> {
    ++reads;
    return core::Fail("ipc down");
  });
  EXPECT_EQ(once().error().Message(), "ipc down");
  // The failure is kept like a value: the second call returns it without another read.
  EXPECT_EQ(once().error().Message(), "ipc down");
  EXPECT_EQ(reads, 1);
}

TEST_F(RuntimeTest, CarriedDataAndThroughputByKey) {
  WGPeer p = MakePeer({{"udp", "a", "192.0.2.1"}}, "worker");
  // The configuration holds the key as text, while the reader reports raw bytes. The counters
  // reach "worker" only if both forms give the same key.
  p.PublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  UsePeer(p);
  WGPeer bad = MakePeer({{"udp", "b", "192.0.2.2"}}, "badkey");
  cfg.Peers.push_back(bad);  // "pk-badkey" is not base64 of a key
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  uint64_t rx = 0;
  // Captures `rx` by reference, so raising it between calls looks like traffic. The sent count
  // stays 0: received bytes alone are enough.
  auto reader = [&]() -> core::Result<std::vector<zantheraclient::PeerStat>> {
    return std::vector<zantheraclient::PeerStat>{{.PublicKey = key, .RxBytes = rx, .TxBytes = 0}};
  };
  WitnessCarriedData(P(), reader, At());
  clock.Advance(1s);
  rx = 5000;
  WitnessCarriedData(P(), reader, At());
  ASSERT_TRUE(st.Carried.contains("worker"));
  // The time is that of the second reading, which saw the growth from 0 to 5000, not that of the
  // baseline.
  EXPECT_EQ(st.Carried["worker"]->MovedAt(), clock.Mono());
  // A peer whose key cannot be decoded is skipped and does not stop the reading of the others.
  EXPECT_FALSE(st.Carried.contains("badkey"));

  // Throughput: a window opens and completes after 20 s.
  auto obs = ObserveThroughput(P(), reader, nullptr, {.WriteBound = true, .ObservedAt = clock.Wall()}, At());
  EXPECT_TRUE(obs.empty());
  ASSERT_TRUE(st.Throughput.contains("worker"));
  EXPECT_EQ(st.Throughput["worker"]->Contract().MinBytes, 1u << 20);
  // Each turn adds 10 s and 10,000,000 bytes, so 20 s bring far more than the 1,048,576 bytes
  // required. Stopping at the first result keeps a later call from replacing it.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(10s);
    rx += 10'000'000;
    obs = ObserveThroughput(P(), reader, nullptr, {.WriteBound = true, .ObservedAt = clock.Wall()}, At());
    if (!obs.empty()) break;
  }
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs["worker"].front().Endpoint, "192.0.2.1:51820");
}

// The preflight of a preferred promotion while the peer rides a relay.
TEST_F(RuntimeTest, PreferredPromotionPreflight) {
  // `prepared` lists the candidates tried, in order, and `failed` those that must carry a failure
  // afterwards. Candidate 0 is the preferred one and 2 the hedge, which is tried only while the
  // live candidate 1 is a relay.
  struct Case {
    const char* name;
    bool relayed;
    std::map<std::string, bool> ok;  // by candidate index
    std::vector<int> prepared;
    int rotation_after;
    std::vector<int> failed;
  };
  const std::vector<Case> cases = {
      {"relayed, both fail", true, {}, {0, 2}, 1, {0, 2}},
      {"relayed, hedge wins", true, {{"2", true}}, {0, 2}, 2, {0}},
      {"direct live: no hedge", false, {}, {0}, 1, {0}},
      {"direct live: preferred passes", false, {{"0", true}}, {0}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = clientpath::NewState(policy.EscapeHold, policy.RelayHold);
    WGPeer p = MakePeer({{"quic", "q", "192.0.2.1"},
                         {"stream", "relay", "192.0.2.2", 3600, true, c.relayed},
                         {"stream", "t", "192.0.2.3"}},
                        "worker");
    UsePeer(p);
    // The peer lives on candidate 1, so a counter that is still 1 afterwards means that no
    // promotion began.
    st.Rotation["worker"] = 1;
    // Clears the recorded calls along with the endpoints scripted for the previous case.
    applier = ScriptedApplier();
    for (const auto& [i, ok] : c.ok) applier.prepare_ok[p.Endpoints[std::stoul(i)]] = ok;
    LogCapture log;
    Rt().StartPreferredPromotions(P(), {[this] { ++hooks; }});
    std::vector<std::string> want_prepared;
    for (int i : c.prepared) want_prepared.push_back(p.Endpoints[static_cast<size_t>(i)]);
    EXPECT_EQ(applier.prepared, want_prepared);
    EXPECT_EQ(st.Rotation["worker"], c.rotation_after);
    for (int i = 0; i < 3; ++i) {
      // A failure is booked on the candidate that failed, even when the hedge then wins: in "hedge
      // wins", 0 has one and 2 has none.
      const bool failed = std::find(c.failed.begin(), c.failed.end(), i) != c.failed.end();
      EXPECT_EQ(st.Endpoints->Lookup("worker", p.EndpointIdentityAt(static_cast<size_t>(i))).Failures, failed ? 1 : 0)
          << i;
    }
    if (c.rotation_after == 1) {
      EXPECT_TRUE(applier.applied.empty());
      EXPECT_TRUE(st.Promotions.empty());
      EXPECT_TRUE(log.Has("peer worker: carrier candidate preflight failed (preflight of "));
    } else {
      ASSERT_EQ(applier.applied.size(), 1u);
      // The winner is applied at once: in "hedge wins" the counter goes from 1 to 2 and the
      // configuration carries candidate 2.
      EXPECT_EQ(applier.Last("worker"), p.Endpoints[static_cast<size_t>(c.rotation_after)]);
      EXPECT_TRUE(
          log.Has("peer worker: carrier preflight passed on " + p.Endpoints[static_cast<size_t>(c.rotation_after)]));
      EXPECT_TRUE(log.Has("peer worker: preferred direct path is ready — starting controlled promotion on "));
    }
  }
}

TEST_F(RuntimeTest, RollbackAndStablePromotionApplyOnceThenRegisterOneFailure) {
  WGPeer a = MakePeer({{"quic", "q", "192.0.2.1"}, {"stream", "t", "192.0.2.2"}}, "a");
  WGPeer b = MakePeer({{"quic", "q", "192.0.2.3"}, {"stream", "t", "192.0.2.4"}}, "b");
  cfg.Peers = {a, b};
  for (const auto& p : cfg.Peers) {
    // Both peers live on candidate 1 and are promoted to 0. This changes the state directly,
    // without the applier, so every recorded apply comes from CheckPromotions.
    st.Rotation[p.NodeRef] = 1;
    ASSERT_NE(st.StartPromotion(&p, 0, clientpath::PromotionKind::kDirect, At(), policy.PromotionHandshakeWindow,
                                policy.PromotionStableWindow)
                  .Kind,
              TransitionKind::kNone);
  }
  // At the end of the stable window both promotions are due for a decision in the same pass.
  clock.Advance(policy.PromotionStableWindow);
  // Peer a handshook and passed its full-size probes; b never answered.
  st.ShapedVerdicts["a"] = ShapedProbeVerdict::kPass;
  // Only a's key is in the map, so b has no handshake to show for its new endpoint.
  Runtime rt = NewRuntime(policy, true, [&](zantheraclient::Applier&) -> core::Result<clientpath::Handshakes> {
    return clientpath::Handshakes{{a.PublicKey, clock.Wall() - 1s}};
  });
  LogCapture log;
  rt.CheckPromotions(P(), At(), {[this] { ++hooks; }});
  EXPECT_TRUE(log.Has("peer a: promotion stable — keeping " + a.Endpoints[0]));
  EXPECT_TRUE(log.Has("peer b: promotion failed — returning immediately to " + b.Endpoints[1]));
  // Keeping a and returning b share one apply, which carries the final endpoint of each.
  ASSERT_EQ(applier.applied.size(), 1u);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(applier.Last("a"), a.Endpoints[0]);
  EXPECT_EQ(applier.Last("b"), b.Endpoints[1]);
  // The peer that fell back is held, while the one that succeeded stays free.
  EXPECT_TRUE(st.Holds->Holding("b"));
  EXPECT_FALSE(st.Holds->Holding("a"));
  EXPECT_TRUE(st.Promotions.empty());
  // Nothing running: no read, no apply.
  rt.CheckPromotions(P(), At(), {});
  EXPECT_EQ(applier.applied.size(), 1u);
}

}  // namespace
}  // namespace zanthera::clientrecovery
