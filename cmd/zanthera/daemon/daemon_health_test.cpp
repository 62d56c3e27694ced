/*
 * Checks the health steps on a real deviceLoopState, with the clocks, the probe and the tunnel's
 * peer report replaced through seams. Tests of the snapshot publish into a temporary directory and
 * parse daemon-status.json back, so they cover the builder, the publisher and the written keys
 * together. The fake clocks and appliers are referred to by the state and not owned by it, so each
 * test declares them first and lets them outlive it. Time moves only through FakeClocks::Advance,
 * which makes the limits in seconds exact.
 */
#include "cmd/zanthera/daemon/daemon_health.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/process.h"
#include "device/path/assembly.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// Both clocks under the test's hand, starting near the real wall time so
// that file times can be set to match.
struct FakeClocks {
  // Cut to whole seconds, so that a time written as unix seconds, or set on a file with zero
  // nanoseconds, equals this clock exactly.
  core::WallTime wall = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  core::MonoTime mono = std::chrono::steady_clock::now();
  // The overrides capture this, so the object has to stay where it was built. They are declared
  // after the two times and are therefore undone before those go away.
  core::ScopedOverride<core::WallTime()> w{core::WallNow, [this] { return wall; }};
  core::ScopedOverride<core::MonoTime()> m{core::MonoNow, [this] { return mono; }};
  // Moves both clocks by the same amount, since the code under test takes some ages from the wall
  // clock and others from the monotonic one.
  void Advance(std::chrono::seconds d) {
    wall += d;
    mono += d;
  }
};

// An applier that reports carrier dials.
class DialingApplier : public zantheraclient::Applier, public zantheraclient::CarrierDialReporter {
 public:
  core::Result<void> Apply(const networkpolicy::WGConfig&) override { return core::Ok(); }
  // Returns a copy of the public member, so a test can change the dials at any time and the next
  // call sees them.
  std::vector<clientstate::CarrierDial> CarrierDials() override { return dials; }
  std::vector<clientstate::CarrierDial> dials;
};

// Both routes have failed repeatedly, which is enough for CarrierOutage to report an outage, as
// the "carriers only" case below relies on.
std::vector<clientstate::CarrierDial> FailingDials() {
  return {{.route = "r1", .carrier = "wg_tls", .failures = 3, .last_error = "connection refused"},
          {.route = "r2", .carrier = "wg_quic", .failures = 2, .last_error = "timeout"}};
}

// A portal guard whose probe always sees `url`, on the fake clock.
clientstate::CaptivePortalGuard GuardSeeing(FakeClocks& clocks, std::string url) {
  // The URL is captured by value and may go away, but the clocks are captured by reference and
  // must outlive the guard.
  return clientstate::CaptivePortalGuard(
      [url](const core::Context&) {
        return clientstate::PortalProbeResult{"captive", url};
      },
      [&clocks] { return clocks.mono; });
}

// Two sightings 10 s apart confirm the portal.
void MakeCaptive(deviceLoopState& st, FakeClocks& clocks) {
  st.portalGuard = GuardSeeing(clocks, "http://portal.test/login");
  st.portalGuard.Reconcile(core::Background(), st.tracker.State());
  // One second more than the spacing needed, so the helper does not rest on the exact limit.
  clocks.Advance(11s);
  st.portalGuard.Reconcile(core::Background(), st.tracker.State());
  // A fatal failure leaves only this helper; the calling test goes on with a guard that is not
  // captive.
  ASSERT_EQ(st.portalGuard.State(), "captive");
}

// Each case sets some of the three causes together, so the first rows show which one wins and not
// merely that each is found.
TEST(DaemonHealth, BlockingReasonPrecedence) {
  struct Case {
    std::string name;
    bool captive;
    bool version_rejected;
    bool carriers_down;
    std::string want;
  } cases[] = {
      {"all three", true, true, true, "client.portal_pending"},
      {"version and carriers", false, true, true, "client.version_rejected"},
      {"carriers only", false, false, true, "client.carriers_down"},
      {"portal only", true, false, false, "client.portal_pending"},
      {"none", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clocks, applier and state are new in each round, because a tracker that was blocked once
    // would carry its state into the next case. The state comes last and is destroyed first, while
    // what it points to still exists.
    FakeClocks clocks;
    DialingApplier applier;
    deviceLoopState st;
    st.applier = &applier;
    if (c.captive) MakeCaptive(st, clocks);
    if (c.version_rejected) st.compatibilityError = "client version 0.1 is no longer supported";
    if (c.carriers_down) applier.dials = FailingDials();
    EXPECT_EQ(blockingReason(st, clocks.wall), c.want);
    applyBlockingReason(st, clocks.wall);
    // Without a reason applyBlockingReason returns early and the tracker keeps the state and
    // reason it was created with.
    EXPECT_EQ(st.tracker.State(), c.want.empty() ? "connecting" : "blocked");
    EXPECT_EQ(st.tracker.Reason(), c.want.empty() ? "starting" : c.want);
  }
}

// Two reasons hold here, the rejected version and the failing carriers, so blockingReason does
// return one. The tracker itself must decline it, which also means no transition in the log.
TEST(DaemonHealth, ConnectedTrackerIsNeverBlocked) {
  FakeClocks clocks;
  DialingApplier applier;
  applier.dials = FailingDials();
  deviceLoopState st;
  st.applier = &applier;
  st.compatibilityError = "client too old";
  // The tracker has to be connected before the blocking step, or the test would only repeat the
  // precedence cases.
  ASSERT_TRUE(st.tracker.Observe(true, false, "", clocks.wall));
  ASSERT_EQ(st.tracker.State(), "connected");
  testfx::LogCapture log;
  applyBlockingReason(st, clocks.wall);
  EXPECT_EQ(st.tracker.State(), "connected");
  EXPECT_EQ(st.tracker.Reason(), "");
  EXPECT_EQ(log.Count("connection.transition"), 0u);
}

// A state publishing into its own directory.
struct Publishing {
  // Members are destroyed in reverse order: the state with its publisher first, then the clocks it
  // reads, then the directory it writes to.
  testsupport::TempDir dir;
  FakeClocks clocks;
  deviceLoopState st;
  Publishing() {
    st.stateDir = dir.Path();
    st.instanceID = InstanceID(clocks.wall, 42);
    // The real store with the daemon's heartbeat policy, so tests see the same file and the same
    // write rules as the daemon.
    st.publisher = std::make_unique<clientstate::SnapshotPublisher>(daemonSnapshotStore(dir.Path()),
                                                                    clientstate::kDaemonHeartbeatPolicy);
  }
  // Parses the file again on each call, so it reflects the latest write; a missing or broken file
  // throws and fails the test.
  core::ordered_json File() const {
    return core::ordered_json::parse(testsupport::ReadAll(dir / "daemon-status.json"));
  }
  int64_t WrittenAt() const { return File().at("written_at_unix").get<int64_t>(); }
  int64_t Now() const { return unixOrZero(clocks.wall); }
};

TEST(DaemonHealth, ResumeMarkerEndsSignInMode) {
  Publishing p;
  MakeCaptive(p.st, p.clocks);
  publishSnapshot(p.st);
  auto before = p.File();
  EXPECT_EQ(before.at("network_access"), "captive");
  EXPECT_EQ(before.at("capture_suspended"), true);
  EXPECT_EQ(before.at("captive_portal_url"), "http://portal.test/login");

  // The file's presence is the whole message, so it is left empty.
  testsupport::WriteAll(p.dir / "portal-resume", "");
  testfx::LogCapture log;
  // The guard's probe would still report the portal at this point, yet the state must stay online
  // after the user's resume.
  reconcilePortal(p.st, core::Background());
  publishSnapshot(p.st);
  auto after = p.File();
  EXPECT_EQ(after.at("network_access"), "online");
  // Leaving sign-in mode removes these keys from the file; they are not written as false or as an
  // empty string.
  EXPECT_FALSE(after.contains("capture_suspended"));
  EXPECT_FALSE(after.contains("captive_portal_url"));
  EXPECT_FALSE(std::filesystem::exists(p.dir / "portal-resume"));
  EXPECT_EQ(log.Count("Wi-Fi sign-in mode ended by user; restoring saved capture mode"), 1u);

  // A marker while online changes nothing and is still consumed.
  testsupport::WriteAll(p.dir / "portal-resume", "");
  // Resume returns false this time, but the marker was taken before it was asked.
  reconcilePortal(p.st, core::Background());
  EXPECT_FALSE(std::filesystem::exists(p.dir / "portal-resume"));
}

// The endpoint keys appear together or not at all. A configuration alone is not enough: the UDP
// case has one and still publishes none of them.
TEST(DaemonHealth, EndpointKeysOnlyWithAnActiveEndpoint) {
  struct Case {
    std::string name;
    v1::Transport transport;  // unspecified: no configuration at all
    bool want;
    std::string want_transport;
  } cases[] = {
      {"no configuration", v1::TRANSPORT_UNSPECIFIED, false, ""},
      {"udp endpoint", v1::TRANSPORT_WG_UDP, false, ""},
      {"tls endpoint", v1::TRANSPORT_WG_TLS, true, "wg_tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publishing p;
    // The unspecified transport leaves wgConfig unset, so buildSnapshot skips its whole endpoint
    // block.
    if (c.transport != v1::TRANSPORT_UNSPECIFIED) {
      v1::GetNetworkConfigResponse resp = testfx::ConfigReply();
      auto* worker = resp.mutable_config()->mutable_peers(1);
      // The fixture's own endpoints are dropped, leaving the added one as the only candidate for
      // the active endpoint.
      worker->clear_endpoints();
      networkpolicy::fixtures::AddEndpoint(worker, c.transport, "198.51.100.7", 443, "ep1");
      auto id = testfx::DeviceIdentity();
      // The private key is raw bytes that may contain zeros, so its length is given explicitly.
      auto cfg = clientpath::CompileWireGuard(resp, id->WorkerID,
                                              std::string(reinterpret_cast<const char*>(id->WGPrivate.data()), 32));
      ASSERT_TRUE(cfg) << cfg.error().Message();
      p.st.wgConfig = *cfg;
    }
    publishSnapshot(p.st);
    auto j = p.File();
    for (const char* key : {"transport", "endpoint_host", "endpoint_port"}) EXPECT_EQ(j.contains(key), c.want) << key;
    // ActiveEdgeRegion finds no relayed endpoint in the TLS case and is not called in the other
    // two, so the key is absent throughout.
    EXPECT_FALSE(j.contains("edge_region"));
    if (c.want) {
      EXPECT_EQ(j.at("transport"), c.want_transport);
      EXPECT_EQ(j.at("endpoint_host"), "198.51.100.7");
      EXPECT_EQ(j.at("endpoint_port"), 443);
    }
  }
}

// Three states must stay apart in the file: no verdict gives no key, and a verdict of false is
// written as false and not left out.
TEST(DaemonHealth, PublicIPv6VerdictOnlyOnceAConfigurationRan) {
  struct Case {
    std::optional<bool> verdict;
  } cases[] = {{std::nullopt}, {false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict ? (*c.verdict ? "true" : "false") : "none");
    Publishing p;
    p.st.routePublicIPv6 = c.verdict;
    publishSnapshot(p.st);
    auto j = p.File();
    // Fatal on a mismatch, because the lookup below throws when the key is missing.
    ASSERT_EQ(j.contains("route_public_ipv6"), c.verdict.has_value());
    if (c.verdict) {
      EXPECT_EQ(j.at("route_public_ipv6"), *c.verdict);
    }
  }
}

TEST(DaemonHealth, WrittenAtMovesOnlyWithPassesAndHeartbeatsWhileTheTrafficViewIsClosed) {
  Publishing p;
  publishSnapshot(p.st);
  const int64_t first = p.Now();
  EXPECT_EQ(p.WrittenAt(), first);

  // Traffic ticks with the view closed write nothing.
  for (int i = 0; i < 5; ++i) {
    p.clocks.Advance(1s);
    // The ticks give up at the view check, before the publisher is called, so the file keeps its
    // first time through all five seconds.
    EXPECT_FALSE(publishTraffic(p.st, p.clocks.wall));
  }
  EXPECT_EQ(p.WrittenAt(), first);

  // A heartbeat before 30 s writes nothing, after it does.
  EXPECT_FALSE(p.st.publisher->HeartbeatAt(p.clocks.mono));
  // 5 s have passed since the first write; 26 more make 31 s, past the 30 s at which a heartbeat
  // is due.
  p.clocks.Advance(26s);
  EXPECT_TRUE(p.st.publisher->HeartbeatAt(p.clocks.mono));
  EXPECT_EQ(p.WrittenAt(), p.Now());

  // A pass publishes.
  p.clocks.Advance(3s);
  publishSnapshot(p.st);
  EXPECT_EQ(p.WrittenAt(), p.Now());

  // The desktop opens the traffic view: now the ticks write.
  testsupport::WriteAll(p.dir / "desktop-traffic-monitor", "");
  p.clocks.Advance(1s);
  // The file was just written at the real time, while the fake clock has moved 5 + 26 + 3 + 1 = 35
  // s ahead. Both file times are set to the fake now, so that the view counts as open by the clock
  // handed to publishTraffic.
  const struct timespec times[2] = {{unixOrZero(p.clocks.wall), 0}, {unixOrZero(p.clocks.wall), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.dir / "desktop-traffic-monitor").c_str(), times, 0), 0);
  EXPECT_TRUE(publishTraffic(p.st, p.clocks.wall));
  EXPECT_EQ(p.WrittenAt(), p.Now());
}

// Only a current handshake of the peer that carries this device's Worker
// egress counts; the device's report is read through the seam.
TEST(DaemonHealth, TheWorkersCurrentHandshakeAloneCounts) {
  // A fixed time is enough without the fake clocks, since the function under test takes `now` as
  // an argument.
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  const v1::GetNetworkConfigResponse reply = testfx::ConfigReply();
  std::string worker_key;
  for (const auto& peer : reply.config().peers())
    if (peer.node_ref() == testfx::kWorker) worker_key = peer.wg_public_key();
  // The document holds the raw 32 bytes while the compiled configuration holds text, so the cases
  // also cover the conversion between the two.
  ASSERT_EQ(worker_key.size(), 32u);
  const std::vector<uint8_t> worker(worker_key.begin(), worker_key.end());
  // Has the right length, so it passes the size check and is turned down by the key comparison
  // itself.
  const std::vector<uint8_t> other(32, 0x5a);
  struct Case {
    const char* name;
    bool configured;
    std::optional<std::vector<zantheraclient::PeerStat>> peers;  // none: unreadable
    bool want;
  };
  const int64_t t = core::UnixSeconds(now);
  // The pairs sit on both sides of each limit: an age of 179 s is current and 180 s is not, 5 s
  // ahead is tolerated and 6 s is not. The row with two peers shows that an entry with another key
  // does not end the search.
  const Case cases[] = {
      {"the Worker, just now", true, {{{.PublicKey = worker, .LastHandshakeUnix = t}}}, true},
      {"the Worker, 179 s ago", true, {{{.PublicKey = worker, .LastHandshakeUnix = t - 179}}}, true},
      {"the Worker, 180 s ago", true, {{{.PublicKey = worker, .LastHandshakeUnix = t - 180}}}, false},
      {"the Worker, 5 s ahead", true, {{{.PublicKey = worker, .LastHandshakeUnix = t + 5}}}, true},
      {"the Worker, 6 s ahead", true, {{{.PublicKey = worker, .LastHandshakeUnix = t + 6}}}, false},
      {"the Worker, never", true, {{{.PublicKey = worker, .LastHandshakeUnix = 0}}}, false},
      {"another peer only", true, {{{.PublicKey = other, .LastHandshakeUnix = t}}}, false},
      {"after another peer",
       true,
       {{{.PublicKey = other, .LastHandshakeUnix = 0}, {.PublicKey = worker, .LastHandshakeUnix = t - 1}}},
       true},
      {"peers unreadable", true, std::nullopt, false},
      {"no configuration yet", false, {{{.PublicKey = worker, .LastHandshakeUnix = t}}}, false},
  };
  // The state keeps a bare pointer to the identity, so the identity is owned outside the loop.
  auto id = testfx::DeviceIdentity();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deviceLoopState st;
    st.identity = id.get();
    st.networkConfig = std::make_unique<v1::NetworkConfig>(reply.config());
    // Without a configuration the key cannot be looked up, so the answer is false although the
    // document and a fresh handshake are both there.
    if (c.configured) {
      auto cfg = clientpath::CompileWireGuard(reply, testfx::kDevice,
                                              std::string(reinterpret_cast<const char*>(id->WGPrivate.data()), 32));
      ASSERT_TRUE(cfg) << cfg.error().Message();
      st.wgConfig = *cfg;
    }
    // Lives for one round only and captures that round's case and state by reference.
    core::ScopedOverride<core::Result<std::vector<zantheraclient::PeerStat>>(zantheraclient::Applier*,
                                                                             const std::string&)>
        peers{tunnelPeerStats, [&](zantheraclient::Applier*, const std::string& iface) {
                EXPECT_EQ(iface, st.interfaceName);
                // An unreadable tunnel is an error result and not an empty list, which takes the
                // function's separate exit for a failed read.
                if (!c.peers)
                  return core::Result<std::vector<zantheraclient::PeerStat>>(core::Fail("no tunnel device"));
                return core::Result<std::vector<zantheraclient::PeerStat>>(*c.peers);
              }};
    EXPECT_EQ(workerHandshakeCompleted(st, now), c.want);
  }
}

TEST(DaemonHealth, FailingCanariesAreDegradedWhileConnected) {
  Publishing p;
  // Accepts whatever arguments the seam passes and ignores them, so the verdict is fixed and no
  // network is touched.
  core::ScopedOverride probe(ProbeServicePathStep, [](auto&&...) {
    return clientrecovery::ServicePathResult{
        .Verified = true, .Stage = "", .EgressHealth = "degraded", .EgressReason = "canaries_failed", .Latency = 40ms};
  });
  testfx::LogCapture log;
  // No configuration is set, so a look for the handshake returns false before the tunnel is asked,
  // and only the probe's verdict can connect the tracker.
  auto h = probeHealth(p.st, core::Background());
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(p.st.tracker.State(), "connected");
  // The empty stage is logged as "private link verified", which shows that the move came from the
  // probe and not from a handshake.
  EXPECT_EQ(log.Count("connecting -> connected (private link verified)"), 1u);
  // Only a "healthy" egress verdict sets this time, so a verified link with failing canaries
  // leaves it unset.
  EXPECT_EQ(p.st.lastDataSuccess, core::WallTime{});
  publishSnapshot(p.st);
  auto j = p.File();
  EXPECT_EQ(j.at("connection_state"), "connected");
  EXPECT_EQ(j.at("egress_health"), "degraded");
  EXPECT_EQ(j.at("egress_reason"), "canaries_failed");
  EXPECT_EQ(j.at("egress_observed_unix"), p.Now());
  EXPECT_FALSE(j.contains("last_data_success_unix"));
}

TEST(DaemonHealth, SlowDialRaisesTheBudgetAndTheEngineFollows) {
  Publishing p;
  // Fixes the answer that would otherwise depend on the network of the machine running the test.
  core::ScopedOverride v6(DefaultInterfaceHasPublicIPv6, [] { return true; });
  testfx::SaveProfile(p.dir.Path(), v1::TAKEOVER_MODE_OFF);
  auto id = testfx::DeviceIdentity();
  p.st.identity = id.get();
  p.st.networkConfig = std::make_unique<v1::NetworkConfig>(testfx::Doc());
  testfx::RecordingEngine engine;
  p.st.engine = &engine;
  // Captured by reference in the probe below, so that the second pass can report another latency
  // without a new override.
  std::chrono::milliseconds latency = 1500ms;
  core::ScopedOverride probe(ProbeServicePathStep, [&latency](auto&&...) {
    return clientrecovery::ServicePathResult{
        .Verified = true, .EgressHealth = "healthy", .EgressReason = "", .Latency = latency};
  });
  testfx::LogCapture log;
  probeHealth(p.st, core::Background());
  // The 1500 ms dial is printed as 1.5s beside the raised budget. The same 4s must then show up in
  // the engine's outbound, which ties the log, the budget and the applied configuration together.
  EXPECT_EQ(log.Count("worker dial budget is now 4s (last completed dial 1.5s)"), 1u);
  // Fatal, because the next line reads the first applied configuration.
  ASSERT_EQ(engine.applied.size(), 1u);
  const auto& outs = engine.applied[0].Outbounds;
  auto egress = std::find_if(outs.begin(), outs.end(), [](const auto& o) { return o.Tag == "worker-egress"; });
  ASSERT_NE(egress, outs.end());
  EXPECT_EQ(egress->ConnectTimeout, "4s");
  EXPECT_EQ(p.st.lastDataSuccess, p.clocks.wall);

  // A dial that fits the budget leaves it, and the engine, alone.
  latency = 300ms;
  probeHealth(p.st, core::Background());
  // Still one configuration: the 300 ms dial does not move the budget, so probeHealth does not
  // apply the route again.
  EXPECT_EQ(engine.applied.size(), 1u);
}

// Fills the state with enough non-empty values to bring out the keys listed below, then compares
// names and order with the written file. A new, renamed or moved key that shows up for this state
// makes it fail.
TEST(DaemonHealth, SnapshotKeysAreThoseOfTheFieldTable) {
  Publishing p;
  DialingApplier applier;
  applier.dials = FailingDials();
  p.st.applier = &applier;
  // The traffic lookup goes to the kernel by this name. Both tunnel counters are in the expected
  // list whether or not such an interface exists.
  p.st.interfaceName = "za0";
  p.st.runConfigDigest = std::string(32, 'd');
  p.st.ownerProduct = "cli";
  p.st.ownerProgram = "/usr/bin/zanthera";
  p.st.compatibilityError = "client too old";
  // One refresh gets a failure and the other a success, so that a key of each kind appears.
  p.st.configRefresh.recordFailure(p.clocks.wall);
  p.st.policyRefresh.recordSuccess(p.clocks.wall);
  p.st.appliedRoute = {.state = kRouteNormal,
                       .profileRevision = std::string(32, 'a'),
                       .runtimeRevision = std::string(64, 'b'),
                       .policyID = "smart-cn-v1",
                       .policyRevision = 3,
                       .strategy = "cn_split",
                       .applied = p.clocks.wall};
  p.st.configAppliedAt = p.clocks.wall;
  p.st.captureMode = "system-proxy";
  p.st.captureOK = true;
  p.st.egressHealth = "healthy";
  p.st.egressReason = "";
  p.st.egressObservedAt = p.clocks.wall;
  p.st.lastDataSuccess = p.clocks.wall;
  // Starts the recovery episode at the clock's present time, T, before the 2 s advance below.
  p.st.recoveryLane.TriggerAt(clientpath::Now{p.clocks.mono, p.clocks.wall});
  // The tracker started with the state; it becomes ready 2 s later.
  p.st.tracker = clientstate::ConnectionTracker(p.clocks.wall, 3);
  p.clocks.Advance(2s);
  ASSERT_TRUE(p.st.tracker.Observe(true, false, "", p.clocks.wall));
  publishSnapshot(p.st);

  // The keys as jq lists them, in the file's order.
  auto keys = core::RunCombinedOutput(core::Background(),
                                      {.argv = {"jq", "-r", "keys_unsorted[]", p.dir / "daemon-status.json"}});
  ASSERT_TRUE(keys) << keys.error().Message();
  std::vector<std::string> got;
  // Splits at newlines. If the last line has none, the substring runs to the end and the position
  // jumps to the size, which ends the loop.
  for (size_t at = 0; at < keys->size();) {
    const size_t nl = keys->find('\n', at);
    got.push_back(keys->substr(at, nl - at));
    at = nl == std::string::npos ? keys->size() : nl + 1;
  }
  // The egress reason is set to an empty string above and is missing here, while the public exit
  // counters are listed even though the state has no exit server.
  const std::vector<std::string> want = {"instance_id",
                                         "pid",
                                         "interface",
                                         "lifecycle_state",
                                         "written_at_unix",
                                         "peers",
                                         "last_handshake_unix",
                                         "network_up",
                                         "tunnel_rx_bytes",
                                         "tunnel_tx_bytes",
                                         "public_exit_rx_bytes",
                                         "public_exit_tx_bytes",
                                         "proxy_flows",
                                         "connection_state",
                                         "compatibility_error",
                                         "connection_since_unix",
                                         "initial_connection_duration_ms",
                                         "config_applied_unix",
                                         "config_refresh_failures",
                                         "config_refresh_last_failure_unix",
                                         "policy_refresh_last_success_unix",
                                         "route_engine_state",
                                         "route_profile_revision",
                                         "route_runtime_revision",
                                         "route_smart_policy_id",
                                         "route_smart_policy_revision",
                                         "route_smart_policy_strategy",
                                         "route_applied_unix",
                                         "network_access",
                                         "capture_mode",
                                         "capture_ok",
                                         "last_link_success_unix",
                                         "last_data_success_unix",
                                         "egress_health",
                                         "egress_observed_unix",
                                         "internet_exit",
                                         "recovery_episode",
                                         "recovery_active",
                                         "recovery_started_unix",
                                         "recovery_next_attempt_unix",
                                         "owner_product",
                                         "owner_version",
                                         "owner_program",
                                         "run_config_digest",
                                         "carriers"};
  EXPECT_EQ(got, want);
  auto j = p.File();
  EXPECT_EQ(j.at("lifecycle_state"), "running");
  // The episode was triggered at T and published at T + 2 s, so the next attempt falls on T + 5 s.
  EXPECT_EQ(j.at("recovery_next_attempt_unix"), p.Now() + 3);
  // The tracker was created at T and became ready after the 2 s advance, hence 2000 ms.
  EXPECT_EQ(j.at("initial_connection_duration_ms"), 2000);
  EXPECT_EQ(j.at("carriers").size(), 2u);
}

}  // namespace
}  // namespace zanthera::cmd
