/*
 * Tests the engine configuration step with the two device lookups replaced, so that the outcome
 * depends only on the files in a temporary state directory and on the pass's inputs. A test writes
 * a profile or a smart-policy cache there, installs `DeviceSeams`, and then either compiles
 * through `CompileIn` or calls the gathering and option functions on their own. The overrides must
 * be in place before the facts are gathered, since that is when the seams are called. Results are
 * read from the compiled outbounds, the takeover mode and the desired policy record, and failures
 * are compared by their message.
 */
#include "cmd/zanthera/daemon/daemon_engine_config.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using networkpolicy::RouterConfig;

// Points into `c`, so the configuration must outlive the result. Null when no outbound has the
// tag.
const networkpolicy::RouterOutbound* FindOutbound(const RouterConfig& c, std::string_view tag) {
  for (const auto& o : c.Outbounds)
    if (o.Tag == tag) return &o;
  return nullptr;
}

// The parse result is dereferenced unchecked, so `ip` must be a valid address literal.
networkpolicy::AddrPort Addr(std::string_view ip, uint16_t port) { return {*core::IPAddr::Parse(ip), port}; }

// The device side replaced: no interface listing, a fixed IPv6 verdict.
struct DeviceSeams {
  // Declared ahead of the override that increments it, so it is alive for as long as the override
  // is installed.
  int tailscale_lookups = 0;
  // The lambda captures `this`, so the object has to stay where it was built while the seam is
  // overridden.
  core::ScopedOverride<core::Result<std::string>()> tailscale{CurrentTailscaleInterface, [this] {
                                                                ++tailscale_lookups;
                                                                return core::Result<std::string>("tailscale0");
                                                              }};
  // True by default; a test that needs the other verdict puts its own override on top.
  core::ScopedOverride<bool()> v6{DefaultInterfaceHasPublicIPv6, [] { return true; }};
};

// Spreads `pass` over the long parameter list, so that a test names only the inputs it changes and
// the rest keep their defaults: "za0", a 2 s dial budget, a 12 s exit time-out, no connector and
// no lane proxy. The identity carries the ID of this device's peer in `Doc()`.
core::Result<routeCompileResult> CompileIn(const std::string& dir, const routePassInputs& pass) {
  zantheraclient::Identity id;
  id.WorkerID = testfx::kDevice;
  return compileRouteConfigWithPortalAndExitPolicy(testfx::Doc(), id, dir, pass.interfaceName, pass.portalURL,
                                                   pass.captureSuspended, pass.workerDialBudget, pass.exitConnector,
                                                   pass.exitConnectTimeout, pass.laneProxy);
}

// Pins the digests as literal text, because a change in the hashed bytes would otherwise go
// unnoticed where both sides call the same function.
TEST(DaemonEngineConfig, RevisionsAreTheDigestsReadersCompute) {
  // A null profile hashes zero bytes, so this is the first half of the well-known SHA-256 of empty
  // input.
  EXPECT_EQ(profileRevision(nullptr), "e3b0c44298fc1c149afbf4c8996fb924");
  // Covers "capture-active", NUL, "no-v6", NUL and then nothing, as the URL is empty. The next
  // check flips both words and adds a URL.
  EXPECT_EQ(routeRuntimeRevisionFor("", false, false),
            "33172d521a3cf368871d079caa1da5698e6915b6ec5e47ad5adfe07e2156ff68");
  EXPECT_EQ(routeRuntimeRevisionFor("http://portal.test/a", true, true),
            "dfb654ebab4e1051c4ca762ab5636a762afcf2a3e710d138c7929e7d88a62864");
  v1::RoutingProfile a, b;
  b.set_takeover(v1::TAKEOVER_MODE_TUN);
  // A profile with no field set still gives a full 32-digit revision, not the "" kept for an
  // encoding failure.
  EXPECT_EQ(profileRevision(&a).size(), 32u);
  EXPECT_NE(profileRevision(&a), profileRevision(&b));
}

// Suspension turns the mode off whatever the profile says, and it also spares the interface
// lookup. A TUN profile therefore gives one lookup and mode TUN when active, but no lookup and
// mode OFF when suspended.
TEST(DaemonEngineConfig, SuspensionAndTakeoverDecideTheLookupAndTheMode) {
  struct Case {
    std::string name;
    v1::TakeoverMode profile;
    bool suspended;
    bool lookup;
    v1::TakeoverMode want;
  } cases[] = {
      {"tun", v1::TAKEOVER_MODE_TUN, false, true, v1::TAKEOVER_MODE_TUN},
      {"tun suspended", v1::TAKEOVER_MODE_TUN, true, false, v1::TAKEOVER_MODE_OFF},
      {"system proxy", v1::TAKEOVER_MODE_SYSTEM_PROXY, false, false, v1::TAKEOVER_MODE_SYSTEM_PROXY},
      {"system proxy suspended", v1::TAKEOVER_MODE_SYSTEM_PROXY, true, false, v1::TAKEOVER_MODE_OFF},
      {"off", v1::TAKEOVER_MODE_OFF, false, false, v1::TAKEOVER_MODE_OFF},
      {"off suspended", v1::TAKEOVER_MODE_OFF, true, false, v1::TAKEOVER_MODE_OFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testfx::SaveProfile(dir.Path(), c.profile);
    DeviceSeams seams;
    // The portal URL changes along with the suspension, so the revision check below covers a
    // filled URL as well as an empty one.
    auto out = CompileIn(dir.Path(),
                         {.portalURL = c.suspended ? "http://portal.test/a" : "", .captureSuspended = c.suspended});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(seams.tailscale_lookups, c.lookup ? 1 : 0);
    EXPECT_EQ(out->takeover, c.want);
    // The replaced lookup names an interface whenever it is asked, so the outbound must exist
    // exactly in the row where the lookup ran.
    EXPECT_EQ(FindOutbound(out->config, "tailscale-direct") != nullptr, c.want == v1::TAKEOVER_MODE_TUN);
    EXPECT_EQ(out->desired.runtimeRevision,
              routeRuntimeRevisionFor(c.suspended ? "http://portal.test/a" : "", c.suspended, true));
    // The step only describes what is wanted. State and applied time stay empty for the caller to
    // fill once the engine runs.
    EXPECT_TRUE(out->desired.state.empty());
    EXPECT_EQ(out->desired.applied, core::WallTime{});
  }
}

// The lookup runs only for an active TUN takeover, so the profile must be TUN and the pass
// unsuspended for this failure to be reached. The error then ends the compile with a prefix that
// names the step.
TEST(DaemonEngineConfig, LookupFailureEndsTheStep) {
  testsupport::TempDir dir;
  testfx::SaveProfile(dir.Path(), v1::TAKEOVER_MODE_TUN);
  core::ScopedOverride fail(CurrentTailscaleInterface,
                            [] { return core::Result<std::string>(core::Fail("list interfaces: permission denied")); });
  core::ScopedOverride v6(DefaultInterfaceHasPublicIPv6, [] { return true; });
  auto out = CompileIn(dir.Path(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "inspect Tailscale interface: list interfaces: permission denied");
}

// Passes gather the facts over and over; each must see the files as they
// are now, not as an earlier pass read them.
TEST(DaemonEngineConfig, EveryPassSeesTheCurrentProfileAndRuleSets) {
  testsupport::TempDir dir;
  DeviceSeams seams;
  auto takeover = [&] {
    // Suspended, so no interface lookup takes place. The value returned is the profile's own
    // takeover, which suspension does not alter in the facts; the override to OFF belongs to the
    // compile options.
    auto facts = gatherRouteFacts(dir.Path(), true);
    EXPECT_TRUE(facts) << facts.error().Message();
    return facts ? facts->profile->takeover() : v1::TAKEOVER_MODE_UNSPECIFIED;
  };
  // No profile: the default follows the smart-policy cache's region.
  EXPECT_EQ(takeover(), v1::TAKEOVER_MODE_OFF);
  testfx::WriteSmartPolicy(dir.Path(), "smart-cn-v1", 3, "cn_split");
  std::string policy = testsupport::ReadAll(dir / "smart-policy.json");
  // The fixture writes the region as "unknown". With its quotes that is 9 characters, the length
  // replaced below, so the file stays valid JSON.
  const auto region = policy.find("\"unknown\"");
  ASSERT_NE(region, std::string::npos);
  policy.replace(region, 9, "\"CN\"");
  testsupport::WriteAll(dir / "smart-policy.json", policy);
  // There is still no profile file, so only the region changed the default, from OFF to
  // SYSTEM_PROXY.
  EXPECT_EQ(takeover(), v1::TAKEOVER_MODE_SYSTEM_PROXY);

  testfx::SaveProfile(dir.Path(), v1::TAKEOVER_MODE_TUN);
  EXPECT_EQ(takeover(), v1::TAKEOVER_MODE_TUN);
  // Asks again with the file untouched, the case in which the parse may be skipped; the answer
  // must stay the same.
  EXPECT_EQ(takeover(), v1::TAKEOVER_MODE_TUN);
  testfx::SaveProfile(dir.Path(), v1::TAKEOVER_MODE_OFF);
  EXPECT_EQ(takeover(), v1::TAKEOVER_MODE_OFF);
  // A broken file has to fail the pass. Falling back to the profile parsed earlier would hide the
  // damage.
  testsupport::WriteAll(dir / "route-profile.json", "{\"mode\": 99, ");
  EXPECT_FALSE(gatherRouteFacts(dir.Path(), true));
  // With the file gone the default returns, again from the CN region, and not the OFF that was
  // last parsed.
  std::filesystem::remove(dir / "route-profile.json");
  EXPECT_EQ(takeover(), v1::TAKEOVER_MODE_SYSTEM_PROXY);

  // A rule set damaged between passes is installed again.
  const std::string bundled = testsupport::ReadAll(dir / "rulesets/geoip-cn.srs");
  testsupport::WriteAll(dir / "rulesets/geoip-cn.srs", "damaged");
  ASSERT_TRUE(gatherRouteFacts(dir.Path(), true));
  EXPECT_EQ(testsupport::ReadAll(dir / "rulesets/geoip-cn.srs"), bundled);
  // A missing rule set is restored just like a damaged one.
  std::filesystem::remove(dir / "rulesets/geoip-cn.srs");
  ASSERT_TRUE(gatherRouteFacts(dir.Path(), true));
  EXPECT_EQ(testsupport::ReadAll(dir / "rulesets/geoip-cn.srs"), bundled);
}

// The standard tier needs ID, revision and strategy to match together. "smart-standard-v1" with
// "standard" passes at revision 2, but at revision 3 the whole cache counts as absent, so the
// strategy falls back to cn_split with revision 0 and no ID.
TEST(DaemonEngineConfig, StandardTierOnlyForTheStandardRow) {
  struct Case {
    std::string name;
    std::string id;  // "": no cache; "garbage": not JSON
    uint64_t revision;
    std::string strategy;
    v1::SmartPolicyStrategy tier;
    std::string want_strategy;
    uint64_t want_revision;
  } cases[] = {
      {"standard row", "smart-standard-v1", 2, "standard", v1::SMART_POLICY_STRATEGY_STANDARD, "standard", 2},
      {"standard id at revision 3", "smart-standard-v1", 3, "standard", v1::SMART_POLICY_STRATEGY_CN_SPLIT, "cn_split",
       0},
      {"standard id with cn_split", "smart-standard-v1", 2, "cn_split", v1::SMART_POLICY_STRATEGY_CN_SPLIT, "cn_split",
       0},
      {"cn row", "smart-cn-v1", 3, "cn_split", v1::SMART_POLICY_STRATEGY_CN_SPLIT, "cn_split", 3},
      {"no cache", "", 0, "", v1::SMART_POLICY_STRATEGY_CN_SPLIT, "cn_split", 0},
      {"malformed cache", "garbage", 0, "", v1::SMART_POLICY_STRATEGY_CN_SPLIT, "cn_split", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testfx::SaveProfile(dir.Path(), v1::TAKEOVER_MODE_OFF);
    if (c.id == "garbage") {
      testsupport::WriteAll(dir / "smart-policy.json", "{not json");
    } else if (!c.id.empty()) {
      testfx::WriteSmartPolicy(dir.Path(), c.id, c.revision, c.strategy);
    }
    DeviceSeams seams;
    // Must succeed in the malformed row too, as an unusable cache means no policy and not an
    // error.
    auto facts = gatherRouteFacts(dir.Path(), false);
    ASSERT_TRUE(facts) << facts.error().Message();
    EXPECT_EQ(daemonRoutingOptions(testfx::kDevice, *facts, {}).Strategy, c.tier);
    const appliedRoutePolicy desired = desiredRoutePolicy(*facts, {});
    EXPECT_EQ(desired.strategy, c.want_strategy);
    EXPECT_EQ(desired.policyRevision, c.want_revision);
    // The ID and the revision come from the same cached policy, so one is empty exactly when the
    // other is 0.
    EXPECT_EQ(desired.policyID.empty(), c.want_revision == 0);
  }
}

TEST(DaemonEngineConfig, OptionsCarryTheDeviceFacts) {
  testsupport::TempDir dir;
  DeviceSeams seams;
  // Lies on top of the verdict in `seams`. Being declared later, it is removed first, so the
  // overrides unwind in reverse order.
  core::ScopedOverride no_v6(DefaultInterfaceHasPublicIPv6, [] { return false; });
  auto facts = gatherRouteFacts(dir.Path(), true);
  ASSERT_TRUE(facts) << facts.error().Message();
  // "za7" and 8 s differ from the defaults "za0" and 2 s, so the checks below prove that the
  // values were carried over.
  const auto o = daemonRoutingOptions(
      testfx::kDevice, *facts,
      {.interfaceName = "za7", .captureSuspended = true, .workerDialBudget = std::chrono::seconds(8)});
  EXPECT_EQ(o.NodeRef, testfx::kDevice);
  EXPECT_EQ(o.WireGuardInterface, "za7");
  EXPECT_EQ(o.TUNInterface, "zanthera-tun");
  EXPECT_TRUE(o.AutoRedirect);
  EXPECT_EQ(o.ProxyListenPort, 9918);
  EXPECT_TRUE(o.NoSystemProxy);
  EXPECT_EQ(o.RuleSetDir, dir / "rulesets");
  EXPECT_EQ(o.DirectMemoPath, dir / "direct-fallback.json");
  // Follows from the negative IPv6 verdict.
  EXPECT_TRUE(o.TUNIPv4Only);
  EXPECT_FALSE(o.PortalDomains.empty());
  EXPECT_TRUE(o.PortalCIDRs.empty());
  // Set because the pass is suspended; this is how suspension beats the profile's takeover.
  ASSERT_TRUE(o.TakeoverOverride.has_value());
  EXPECT_EQ(*o.TakeoverOverride, v1::TAKEOVER_MODE_OFF);
  EXPECT_EQ(o.WorkerEgressBudget, std::chrono::seconds(8));
  // Without an exit connector the override address stays invalid, which leaves the Worker's own
  // endpoint in use.
  EXPECT_FALSE(o.WorkerEgressOverride.Addr.IsValid());
  EXPECT_FALSE(o.SelfProcessName.empty());
  EXPECT_EQ(o.SelfProcessName.find('/'), std::string::npos);
  EXPECT_EQ(seams.tailscale_lookups, 0);
  EXPECT_EQ(desiredRoutePolicy(*facts, {.captureSuspended = true}).runtimeRevision,
            routeRuntimeRevisionFor("", true, false));
  // The missing profile is the default one, and it is what the revision names.
  EXPECT_EQ(desiredRoutePolicy(*facts, {}).profileRevision, profileRevision(facts->profile.get()));
}

// Shows where the egress and overlay outbounds get their address and time-out from, with and
// without the local listeners.
TEST(DaemonEngineConfig, ExitConnectorAndLaneProxy) {
  testsupport::TempDir dir;
  testfx::SaveProfile(dir.Path(), v1::TAKEOVER_MODE_OFF);
  DeviceSeams seams;

  auto direct = CompileIn(dir.Path(), {});
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_TRUE(direct->publicIPv6);
  // With no connector the outbound dials the SOCKS endpoint the Worker publishes in `Doc()`, with
  // the default dial budget of 2 s as its time-out.
  const auto* egress = FindOutbound(direct->config, "worker-egress");
  ASSERT_NE(egress, nullptr);
  EXPECT_EQ(egress->Server, "10.20.30.11");
  EXPECT_EQ(egress->ServerPort, 1080);
  EXPECT_EQ(egress->ConnectTimeout, "2s");

  // The connector replaces the server, the port and the time-out: 12 s comes from
  // `exitConnectTimeout`, and the 2 s dial budget no longer applies.
  auto via_exit = CompileIn(dir.Path(), {.exitConnector = Addr("127.0.0.1", 40123)});
  ASSERT_TRUE(via_exit) << via_exit.error().Message();
  egress = FindOutbound(via_exit->config, "worker-egress");
  ASSERT_NE(egress, nullptr);
  EXPECT_EQ(egress->Server, "127.0.0.1");
  EXPECT_EQ(egress->ServerPort, 40123);
  EXPECT_EQ(egress->ConnectTimeout, "12s");

  auto lane = CompileIn(dir.Path(), {.laneProxy = Addr("127.0.0.1", 40200)});
  ASSERT_TRUE(lane) << lane.error().Message();
  const auto* overlay = FindOutbound(lane->config, "overlay");
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->ServerPort, 40200);

  // An address off loopback is refused by the compiler, and its message arrives unchanged.
  auto outside = CompileIn(dir.Path(), {.laneProxy = Addr("192.0.2.9", 40200)});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "networkpolicy: overlay proxy must listen on loopback");
}

TEST(DaemonEngineConfig, ProfileAndDocumentFailures) {
  testsupport::TempDir dir;
  DeviceSeams seams;
  testsupport::WriteAll(dir / "route-profile.json", "{\"mode\": 99, ");
  auto bad_profile = CompileIn(dir.Path(), {});
  ASSERT_FALSE(bad_profile);
  // `rfind` with position 0 tests for a prefix, as the parser's own detail follows the colon.
  EXPECT_EQ(bad_profile.error().Message().rfind("route profile is malformed: ", 0), 0u)
      << bad_profile.error().Message();

  testsupport::TempDir ok;
  zantheraclient::Identity id;
  id.WorkerID = testfx::kDevice;
  // A document with this device as its only peer. The exit connector given below does not stand in
  // for a Worker: the compile still fails when nobody publishes an egress endpoint.
  v1::NetworkConfig lonely = networkpolicy::fixtures::Document();
  networkpolicy::fixtures::AddPeer(lonely, testfx::kDevice, "10.20.30.2", 'a');
  auto no_worker =
      compileRouteConfigWithPortalAndExitPolicy(lonely, id, ok.Path(), "za0", "", false, std::chrono::seconds(2),
                                                Addr("127.0.0.1", 40123), kExitConnectTimeout, std::nullopt);
  ASSERT_FALSE(no_worker);
  EXPECT_EQ(no_worker.error().Message(), "no worker in this workspace publishes an egress endpoint yet");
}

}  // namespace
}  // namespace zanthera::cmd
