#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor.h"
#include "cmd/zanthera/commands/device/doctor_fixture_test.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "core/process.h"
#include "device/capture/preflight.h"
#include "device/engine/resolver.h"
#include "device/networkpolicy/builtin_rules.h"
#include "device/networkpolicy/ruleset_install.h"
#include "testing/support/loopback_listener.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using testutil::DoctorTest;

// ---- Engine ----------------------------------------------------------------------

TEST_F(DoctorTest, EngineWithCaptureOffOrTUN) {
  // The two ports give both dial outcomes: busy accepts connections for the whole test, while
  // free_port has no listener.
  testsupport::LoopbackListener busy;
  const uint16_t free_port = testsupport::SilentPort();
  // Returns a document without an egress. None of the states in this test gets as far as the
  // forwarding probe.
  clientdoctor::DocumentGetter no_document = [] { return clientdoctor::Document{}; };

  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF);
  Check idle = engineCheck(core::Background(), dir(), free_port, no_document);
  EXPECT_EQ(idle.name(), "engine");
  EXPECT_EQ(idle.status(), CHECK_STATUS_OK);
  EXPECT_EQ(idle.detail(), "network capture is off and the tunnel is down; no engine expected");
  // Same profile and still no daemon; the port alone turns OK into a warning, because some other
  // process must own it.
  Check other = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(other.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(other.detail(), fmt::format("the tunnel is down, yet something is listening on 127.0.0.1:{}", busy.port));
  EXPECT_EQ(other.hint(), fmt::format("`lsof -nP -iTCP:{} -sTCP:LISTEN` names the owner — a leftover zanthera daemon "
                                      "should be killed; another proxy app on this port is fine",
                                      busy.port));

  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_TUN);
  // The busy port is used on purpose: with TUN selected, a listener does not make up for the
  // missing daemon.
  Check none = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(none.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(none.detail(), "TUN capture is selected but no daemon is running the engine");
  EXPECT_EQ(none.hint(), "`sudo zanthera connect` starts it");

  testutil::DaemonStandIn daemon(dir());
  daemon.Start();
  // From here a daemon is present and wg.pid names it, so the two ports change the wording but not
  // the status.
  Check tracked = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(tracked.status(), CHECK_STATUS_OK);
  EXPECT_EQ(tracked.detail(), fmt::format("TUN capture is active (daemon pid {}); manual proxy listening on "
                                          "127.0.0.1:{}",
                                          daemon.pid(), busy.port));
  Check converging = engineCheck(core::Background(), dir(), free_port, no_document);
  EXPECT_EQ(converging.status(), CHECK_STATUS_OK);
  EXPECT_EQ(converging.detail(), fmt::format("TUN capture is active (daemon pid {}); manual proxy on 127.0.0.1:{} not "
                                             "up yet (engine starting or converging)",
                                             daemon.pid(), free_port));
  // Without its pid file the same live process is still found, but as a stray. The listener on the
  // busy port does not soften the warning.
  ASSERT_EQ(::unlink((dir() + "/wg.pid").c_str()), 0);
  Check stray = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(stray.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(stray.detail(), fmt::format("TUN capture is active under a stray daemon (pid {})", daemon.pid()));
  EXPECT_EQ(stray.hint(), "`sudo zanthera connect` re-adopts it (stops the stray, starts a tracked daemon)");
}

TEST_F(DoctorTest, EngineWithProxyCapture) {
  const uint16_t free_port = testsupport::SilentPort();
  // A peer with an overlay address and a SOCKS port is what the doctor needs to derive a worker
  // egress.
  auto egress_doc = [] {
    auto config = std::make_shared<v1::NetworkConfig>();
    auto* w = config->add_peers();
    w->set_node_ref("wkr_1");
    w->set_overlay_ip("100.64.0.1");
    w->set_egress_socks_port(1080);
    return clientdoctor::Document{.Config = config, .Self = "dev_1"};
  };
  // Counts the fetches, to show that the document is requested just when the forwarding probe is
  // reached.
  int fetched = 0;
  clientdoctor::DocumentGetter why_doc = [&] {
    ++fetched;
    return clientdoctor::Document{.Why = "this device is not registered"};
  };
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_SYSTEM_PROXY);

  // No daemon and no listener: the method ends before it needs the document, so fetched stays at
  // 0.
  Check nothing = engineCheck(core::Background(), dir(), free_port, why_doc);
  EXPECT_EQ(nothing.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(nothing.detail(), fmt::format("nothing is listening on 127.0.0.1:{}", free_port));
  EXPECT_EQ(nothing.hint(), "`sudo zanthera connect` starts the daemon and its engine");

  {
    // Listening, but the document names no egress: the reason is quoted.
    testsupport::LoopbackListener engine;
    // No daemon is present yet, so the ownership check is skipped even though the listener belongs
    // to this test process.
    Check skipped = engineCheck(core::Background(), dir(), engine.port, why_doc);
    EXPECT_EQ(skipped.status(), CHECK_STATUS_WARN);
    EXPECT_EQ(skipped.detail(), fmt::format("the proxy is listening on 127.0.0.1:{}, but the forwarding probe was "
                                            "skipped: this device is not registered",
                                            engine.port));
    // One fetch after two checks: the call that found nothing listening did not ask for the
    // document.
    EXPECT_EQ(fetched, 1);
  }

  testutil::DaemonStandIn daemon(dir());
  daemon.Start();
  {
    // A stale listener holds the port beside the tracked daemon: this test
    // process is the one lsof names.
    testsupport::LoopbackListener stale;
    // The egress document is valid, yet the ownership mismatch returns first, so no probe is sent
    // to the stale listener.
    Check held = engineCheck(core::Background(), dir(), stale.port, egress_doc);
    EXPECT_EQ(held.status(), CHECK_STATUS_FAIL);
    EXPECT_EQ(held.detail(), fmt::format("127.0.0.1:{} is held by pid {}, not the tunnel daemon (pid {}) — a stale "
                                         "instance survived",
                                         stale.port, ::getpid(), daemon.pid()));
    EXPECT_TRUE(held.hint().starts_with(fmt::format("`kill {}` then `sudo zanthera connect`; ", ::getpid())))
        << held.hint();
  }

  // The stale listener is gone with its scope. The daemon is tracked and not reported as starting,
  // so the missing listener counts as a failed engine.
  Check dead = engineCheck(core::Background(), dir(), free_port, egress_doc);
  EXPECT_EQ(dead.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(dead.detail(), fmt::format("the tunnel daemon is running (pid {}) but nothing is listening on 127.0.0.1:{}",
                                       daemon.pid(), free_port));
  EXPECT_EQ(dead.hint(),
            "the engine failed to start (or a profile change is still converging, ~30s); recent errors "
            "are in " +
                dir() + "/connect.log");

  // The boot supervisor's daemon before it wrote wg.pid: still starting.
  ASSERT_EQ(::mkdir((host_.Path() + "/no-systemd").c_str(), 0755), 0);
  // Copied into the lambda by value, so the stub does not depend on the daemon object.
  const pid_t supervised = daemon.pid();
  core::ScopedOverride systemctl(
      core::RunCommand, [supervised](const core::Context& ctx, const core::Command& c) -> core::Result<std::string> {
        if (c.argv.at(0) != "systemctl") return core::RunCombinedOutput(ctx, c);
        if (c.argv.at(1) == "is-active") return std::string();
        if (c.argv.at(1) == "show") return std::to_string(supervised) + "\n";
        return core::Fail("unexpected systemctl call");
      });
  // Removing wg.pid made the daemon a stray in the TUN test. Here the supervisor vouches for the
  // same pid, so it is taken as its own daemon that has not written the file yet.
  ASSERT_EQ(::unlink((dir() + "/wg.pid").c_str()), 0);
  Check starting = engineCheck(core::Background(), dir(), free_port, egress_doc);
  EXPECT_EQ(starting.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(starting.detail(), fmt::format("the tunnel daemon is still starting; its engine has not bound "
                                           "127.0.0.1:{} yet",
                                           free_port));
  EXPECT_EQ(starting.hint(), "re-run doctor in ~30s");
}

TEST_F(DoctorTest, EngineWithAnUnreadableProfile) {
  testsupport::WriteAll(dir() + "/route-profile.json", "{broken");
  // The getter is empty and the port silent because the profile error returns before either is
  // used.
  Check c = engineCheck(core::Background(), dir(), testsupport::SilentPort(), {});
  EXPECT_EQ(c.status(), CHECK_STATUS_WARN);
  EXPECT_TRUE(c.detail().starts_with("cannot read the routing profile: ")) << c.detail();
  EXPECT_EQ(c.hint(), "fix or delete " + dir() + "/route-profile.json");
}

// ---- Policy and flows ----------------------------------------------------------

void WriteSmartPolicy(const std::string& dir, int64_t refresh_after) {
  // Doubled braces are literal braces for fmt; refresh_after is the one value inserted. The fixed
  // updated_unix of 1800000000 gives the refreshed time that the tests expect.
  testsupport::WriteAll(dir + "/smart-policy.json",
                        fmt::format(R"({{"policy_id":"smart-cn-v1","revision":3,"access_region":"CN",)"
                                    R"("strategy":"cn_split","selection_reason":"observed",)"
                                    R"("refresh_after_unix":{},"updated_unix":1800000000}})",
                                    refresh_after));
  ::chmod((dir + "/smart-policy.json").c_str(), 0600);
}

// Walks the policy through its states in one directory: inactive, absent, fresh, stale, then
// unreadable. Each write replaces the previous file.
TEST_F(DoctorTest, SmartPolicyFreshnessKeepsItsDetail) {
  SaveProfile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_OFF);
  EXPECT_EQ(smartPolicyCheck(dir()).detail(), "Smart routing is not active");
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF);
  // Smart mode is on but no policy file has been written, which is the ENOENT path.
  Check legacy = smartPolicyCheck(dir());
  EXPECT_EQ(legacy.status(), CHECK_STATUS_OK);
  EXPECT_EQ(legacy.detail(), "legacy CN Smart behavior; no policy descriptor confirmed");

  const std::string detail = "smart-cn-v1 r3; access CN; observed; refreshed 2027-01-15T08:00:00Z";
  // An hour ahead of the real clock, so the policy stays fresh however slowly the test runs.
  WriteSmartPolicy(dir(), core::UnixSeconds(core::WallNow()) + 3600);
  Check fresh = smartPolicyCheck(dir());
  EXPECT_EQ(fresh.name(), "smart-policy");
  EXPECT_EQ(fresh.status(), CHECK_STATUS_OK);
  EXPECT_EQ(fresh.detail(), detail);
  // A minute in the past makes it stale. The detail must not change; just the status and the hint
  // do.
  WriteSmartPolicy(dir(), core::UnixSeconds(core::WallNow()) - 60);
  Check stale = smartPolicyCheck(dir());
  EXPECT_EQ(stale.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(stale.detail(), detail);
  EXPECT_EQ(stale.hint(), "the last valid policy remains active; reconnect to refresh its descriptor");

  // Valid JSON of the wrong shape. The file exists, so this must not be taken for the
  // missing-policy case.
  testsupport::WriteAll(dir() + "/smart-policy.json", "[]");
  Check bad = smartPolicyCheck(dir());
  EXPECT_EQ(bad.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(bad.detail(), "the cached Smart policy is unreadable");
}

// A snapshot whose published route policy is what the files ask for.
clientstate::Snapshot ConfirmedSnapshot(const std::string& dir) {
  // Call this after the profile is saved, since the desired policy is read from the files in dir.
  // The policy is published into the snapshot, from which the check reads it back and compares it
  // with the disk.
  clientstate::Snapshot s;
  s.route_public_ipv6 = false;
  auto desired = desiredRoutePolicyFor(dir, s);
  EXPECT_TRUE(desired.has_value());
  appliedRoutePolicy applied = desired ? *desired : appliedRoutePolicy{};
  // Marks the policy as applied normally, so that the fail-closed branch stays out of the way.
  applied.state = "normal";
  applied.publish(s);
  return s;
}

// Follows the check's early returns, then its counts. A new snapshot is derived after each profile
// change, because an older one would no longer match the disk.
TEST_F(DoctorTest, ManagedServiceRoutes) {
  ASSERT_TRUE(networkpolicy::InstallBundledRulesets(dir() + "/rulesets").has_value());
  SaveProfile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_OFF);
  // Global mode has no managed-service promise to verify, so even a confirmed policy yields no
  // check.
  EXPECT_FALSE(managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir())).has_value());
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF);
  EXPECT_FALSE(managedServiceRouteCheck(dir(), std::nullopt).has_value());

  // Seven probe hosts, each looked up with and without an address, still count as seven routes.
  Check all = *managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir()));
  EXPECT_EQ(all.name(), "managed-service-routes");
  EXPECT_EQ(all.status(), CHECK_STATUS_OK) << all.detail();
  EXPECT_EQ(all.detail(),
            "all 7 managed-service domain-aware routes select Worker, including TUN metadata with a geoip-cn address");

  clientstate::Snapshot unconfirmed;
  // Nothing was published into this snapshot, so it cannot confirm the saved policy.
  Check waiting = *managedServiceRouteCheck(dir(), unconfirmed);
  EXPECT_EQ(waiting.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(waiting.detail(), "the daemon has not confirmed that the policy on disk is active");
  clientstate::Snapshot closed;
  // This snapshot is unconfirmed too; the expected failure shows that fail-closed is tested first.
  closed.route_engine_state = "fail_closed";
  Check blocked = *managedServiceRouteCheck(dir(), closed);
  EXPECT_EQ(blocked.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(blocked.detail(), "the live route engine is fail-closed; managed-service traffic is blocked");

  const std::string probe(networkpolicy::ManagedServices().front().ProbeHosts.front());
  // A Direct rule for one probe host wins both of its lookups but counts as one override: 7
  // examined, 1 overridden, 6 left.
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF, [&](v1::RoutingProfile& p) {
    auto* r = p.add_user_rules();
    r->mutable_match()->add_domains(probe);
    r->set_action(v1::ROUTE_ACTION_DIRECT);
  });
  Check overridden = *managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir()));
  EXPECT_EQ(overridden.status(), CHECK_STATUS_WARN) << overridden.detail();
  EXPECT_EQ(overridden.detail(),
            "1 managed-service domains are intentionally overridden by user rules; 6 still select Worker");
  EXPECT_EQ(overridden.hint(), "remove the explicit Direct or Block rule to restore the managed-service Worker route");

  // Without the rule-set data the attribution cannot be trusted.
  std::filesystem::remove_all(dir() + "/rulesets");
  // The override is still in the profile, yet the missing data is reported instead, because that
  // test comes before any counting.
  Check missing = *managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir()));
  EXPECT_EQ(missing.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(missing.detail(), "the active route table's geographic rule-set data is not available to diagnostics");
}

// Feeds the counting step directly with a table built in memory, so that a rule can be put in a
// position the compiler did not choose.
TEST_F(DoctorTest, AGeoIPRuleBeforeTheBlockFailsEveryDomain) {
  ASSERT_TRUE(networkpolicy::InstallBundledRulesets(dir() + "/rulesets").has_value());
  v1::RoutingProfile profile;
  profile.set_mode(v1::ROUTING_MODE_REGION_SMART);
  auto rules = networkpolicy::EffectiveRulesForSmartPolicy(profile, {}, v1::SMART_POLICY_STRATEGY_CN_SPLIT);
  ASSERT_TRUE(rules.has_value());
  std::vector<std::string> probes;
  for (const auto& row : networkpolicy::ManagedServices()) {
    for (auto h : row.ProbeHosts) probes.emplace_back(h);
  }
  auto resolver = clientengine::LoadResolver(dir() + "/rulesets");
  const core::IPAddr cn = *core::IPAddr::Parse("36.1.2.3");
  // The counts are examined, nonWorker and overridden. With no user rules the user range is empty
  // and the expected window starts at index 2.
  EXPECT_EQ(inspectManagedServiceRoutes(*rules, v1::ROUTE_ACTION_WORKER_EGRESS, 0, 0, probes, cn, &resolver),
            (managedRouteCounts{7, 0, 0}));
  v1::RouteRule geoip;
  geoip.mutable_match()->add_geoips("cn");
  geoip.set_action(v1::ROUTE_ACTION_DIRECT);
  rules->insert(rules->begin() + 2, geoip);
  // One bad lookup of the two is enough to fail a domain, so all seven fail. None is an override,
  // as the rule lies outside the empty user range.
  EXPECT_EQ(inspectManagedServiceRoutes(*rules, v1::ROUTE_ACTION_WORKER_EGRESS, 0, 0, probes, cn, &resolver),
            (managedRouteCounts{7, 7, 0}));
}

TEST(RefreshHealthCheck, CountsBothKinds) {
  EXPECT_FALSE(refreshHealthCheck(std::nullopt).has_value());
  // A default snapshot has both counters at zero, which must be as quiet as having no snapshot.
  clientstate::Snapshot s;
  EXPECT_FALSE(refreshHealthCheck(s).has_value());
  // Different values, so that swapped counters would show up in the text.
  s.config_refresh_failures = 2;
  s.policy_refresh_failures = 5;
  auto c = refreshHealthCheck(s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name(), "policy-refresh");
  EXPECT_EQ(c->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(c->detail(),
            "last-known-good remains active; 2 configuration fetch and 5 route-policy refresh failures are unresolved");
}

TEST(RecentProxyFlowCheck, JudgesRealFlows) {
  // A fixed clock passed to the check keeps the `42s ago` text exact.
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  struct Case {
    std::string name;
    clientstate::ProxyFlowSummary f;
    std::optional<agent::v1::CheckStatus> status;
    std::string detail;
  };
  // Builds a summary whose totals agree: Failures is timeouts plus unreachable, and Attempts adds
  // the successes. Both kinds are path failures; destination refusals are left at zero.
  auto flows = [](uint64_t successes, uint64_t timeouts, uint64_t unreachable, uint64_t distinct) {
    clientstate::ProxyFlowSummary f;
    f.WindowSeconds = 600;
    f.Successes = successes;
    f.ConnectionTimeout = timeouts;
    f.NetworkUnreachable = unreachable;
    f.Failures = timeouts + unreachable;
    f.Attempts = successes + f.Failures;
    f.DistinctPathFailures = distinct;
    return f;
  };
  // Starts from one path failure at one destination, then removes the successes, so the
  // single-destination excuse no longer applies. One path failure is below the threshold of three,
  // which gives WARN and not FAIL.
  clientstate::ProxyFlowSummary detailed = flows(4, 0, 1, 1);
  detailed.Successes = 0;
  detailed.Attempts = 6;
  detailed.Failures = 6;
  // Refusals belong to the destination's side: they add a clause to the detail but do not raise
  // the path failure count.
  detailed.ConnectionRefused = 2;
  detailed.WhileDisconnected = 3;
  detailed.LastFailure = "network_unreachable";
  detailed.LastFailureUnix = 1'800'000'000 - 42;
  std::vector<Case> cases = {
      {"no window", {}, std::nullopt, ""},
      {"idle", flows(0, 0, 0, 0), CHECK_STATUS_OK, "no application used the local proxy in the last 600s"},
      {"one destination", flows(10, 3, 0, 1), CHECK_STATUS_OK,
       "real proxy flows in the last 600s: 10 succeeded, 3 failed (all 3 path-class failures were one destination "
       "that never answered, while other traffic kept working; `za traffic --failures-only` inside the Worker names "
       "it)"},
      {"several destinations", flows(2, 0, 3, 3), CHECK_STATUS_FAIL,
       "real proxy flows in the last 600s: 2 succeeded, 3 failed"},
      {"more successes", flows(5, 0, 3, 3), CHECK_STATUS_WARN,
       "real proxy flows in the last 600s: 5 succeeded, 3 failed"},
      {"every clause", detailed, CHECK_STATUS_WARN,
       "real proxy flows in the last 600s: 0 succeeded, 6 failed (2 of them the destination's own refusal or "
       "absence, which is not a connection fault) (3 of them while the private network was down); latest failure "
       "network unreachable 42s ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientstate::Snapshot s;
    s.proxy_flows = c.f;
    auto check = recentProxyFlowCheck(s, now);
    // A case without a status expects no check at all; reading the result after that would
    // dereference an empty optional.
    if (!c.status) {
      EXPECT_FALSE(check.has_value());
      continue;
    }
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->name(), "proxy-flows");
    EXPECT_EQ(check->status(), *c.status);
    EXPECT_EQ(check->detail(), c.detail);
  }
}

TEST_F(DoctorTest, TUNConflicts) {
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_SYSTEM_PROXY);
  // With system-proxy takeover the check returns before listing interfaces, so no override is
  // needed yet.
  EXPECT_FALSE(tunConflictCheck(dir()).has_value());
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_TUN);
  {
    // Scoped to this block, so the failing lister is removed before the empty one is installed.
    core::ScopedOverride fail(clientcapture::SnapshotInterfaces,
                              []() -> core::Result<std::vector<clientcapture::InterfaceSnapshot>> {
                                return core::Fail("list network interfaces: permission denied");
                              });
    auto c = tunConflictCheck(dir());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->status(), CHECK_STATUS_WARN);
    EXPECT_EQ(c->detail(), "cannot inspect other tunnel interfaces: list network interfaces: permission denied");
  }
  // The host's own interfaces are not this test's to judge.
  core::ScopedOverride quiet(clientcapture::SnapshotInterfaces,
                             []() -> core::Result<std::vector<clientcapture::InterfaceSnapshot>> {
                               return std::vector<clientcapture::InterfaceSnapshot>{};
                             });
  // An empty listing is a real answer and gives OK, unlike the failed listing above.
  auto c = tunConflictCheck(dir());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name(), "tun-conflict");
  EXPECT_EQ(c->status(), CHECK_STATUS_OK) << c->detail();
  EXPECT_EQ(c->detail(), "no conflicting third-party VPN/TUN is active");
}

}  // namespace
}  // namespace zanthera::cmd
