#include "cmd/zanthera/daemon/daemon_poll.h"

#include <string>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/daemon/daemon_health.h"
#include "protocol/connect/code.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using fakecontrol::Reply;
using testfx::ControlPlane;

// A state wired to a fake control plane and a recording applier.
struct Daemon {
  // Declared ahead of `st`, as are the identity and the applier, because the state keeps raw
  // pointers to those two and members are destroyed in reverse order.
  testsupport::TempDir dir;
  ControlPlane plane;
  std::shared_ptr<zantheraclient::Identity> id = testfx::DeviceIdentity();
  testfx::RecordingApplier applier;
  deviceLoopState st;
  // Replaces the legacy proxy clean-up with a no-op, so polls in these tests leave the host's real
  // proxy settings alone.
  core::ScopedOverride<core::Result<void>()> no_cleanup{retireExternalProxyBypassStep, [] { return core::Ok(); }};

  // No engine is wired here; tests of the engine step set `st.engine` themselves. Nor is there a
  // client factory, so failover stays off until a test supplies one.
  Daemon() {
    st.stateDir = dir.Path();
    st.identity = id.get();
    st.applier = &applier;
    st.client = plane.NewClient(id);
  }
  // The result has two layers: an error means the daemon must end, while the bool inside says
  // whether a reply was accepted. ASSERT_TRUE(d.Poll()) therefore proves just the absence of a
  // terminal error and also passes for a failed fetch.
  core::Result<bool> Poll() { return pollControlPlane(st, core::Background()); }
};

TEST(DaemonPoll, NewConfigurationIsAppliedAndRemembered) {
  Daemon d;
  d.plane.AnswerConfig(testfx::ConfigReply());
  auto r = d.Poll();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  ASSERT_EQ(d.applier.applied.size(), 1u);
  EXPECT_EQ(d.st.knownConfigVersion, 7u);
  ASSERT_NE(d.st.networkConfig, nullptr);
  EXPECT_EQ(d.st.networkConfig->workspace_id(), "ws_1");
  ASSERT_TRUE(d.st.wgConfig.has_value());
  EXPECT_NE(d.st.configAppliedAt, core::WallTime{});
  EXPECT_EQ(d.st.configRefresh.failures, 0);
  EXPECT_NE(d.st.configRefresh.lastSuccess, core::WallTime{});

  // The applier refuses the next document: the applied one stays.
  v1::GetNetworkConfigResponse next = testfx::ConfigReply();
  // A version above the applied 7 makes this a new document, so the applier is asked again and can
  // refuse it.
  next.mutable_config()->set_version(8);
  d.plane.AnswerConfig(next);
  d.applier.fail = true;
  testfx::LogCapture log;
  r = d.Poll();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  // The known version must stay at 7 after the refusal; advancing it to 8 would record a
  // configuration the device never took.
  EXPECT_EQ(d.st.knownConfigVersion, 7u);
  EXPECT_EQ(d.st.configRefresh.failures, 1);
  EXPECT_EQ(log.Count("converge config v8: apply: device refused the configuration"), 1u);
}

TEST(DaemonPoll, QueuedThroughputGoesWithTheNextPollOnce) {
  Daemon d;
  d.plane.AnswerConfig(testfx::ConfigReply());
  // The figures agree with each other: 125000 bytes per second over 10 seconds is 1250000 bytes.
  // `Dir` is left at its default, which the request below reports as downlink.
  clientpath::ThroughputObservation down{.Rate = 125000, .Bytes = 1250000, .Window = std::chrono::seconds(10)};
  clientpath::ThroughputObservation up{
      .Dir = clientpath::Direction::kUplink, .Rate = 5000, .Bytes = 50000, .Window = std::chrono::seconds(10)};
  d.st.paths.recordThroughput(v1::TRANSPORT_WG_QUIC, down);
  d.st.paths.recordThroughput(v1::TRANSPORT_WG_TLS, up);
  ASSERT_TRUE(d.Poll());
  // The second poll gets an unchanged reply, so the requests differ in what was queued, not in
  // whether the poll succeeded.
  d.plane.AnswerConfig(testfx::UnchangedReply());
  ASSERT_TRUE(d.Poll());

  const auto sent = d.plane.FetchRequests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].throughput_size(), 2);
  EXPECT_TRUE(sent[0].throughput(0).downlink());
  EXPECT_EQ(sent[0].throughput(0).rate_bytes_per_second(), 125000u);
  EXPECT_EQ(sent[0].throughput(0).transport(), v1::TRANSPORT_WG_QUIC);
  EXPECT_FALSE(sent[0].throughput(1).downlink());
  EXPECT_EQ(sent[0].throughput(1).transport(), v1::TRANSPORT_WG_TLS);
  // Sent once: the queue was emptied by the first poll.
  EXPECT_EQ(sent[1].throughput_size(), 0);
  EXPECT_TRUE(d.st.paths.pending.empty());
}

// A version refusal proves the control plane is reachable, so it clears the unreachable and
// rejection counters, yet it still counts as a failed refresh and leaves the tunnel as it was.
TEST(DaemonPoll, VersionRefusalKeepsTheTunnelAndIsClearedByTheNextSuccess) {
  Daemon d;
  d.plane.AnswerConfig(testfx::ConfigReply());
  ASSERT_TRUE(d.Poll());
  const auto applied_before = d.applier.applied.size();
  const auto wg_before = d.st.wgConfig->String();
  // Both counters start above zero so that the zeros expected after the refusal show a reset
  // rather than an untouched default.
  d.st.consecutivePollFailures = 2;
  d.st.nodeAuthRejects = 2;

  d.plane.Answer([] { return Reply::Error(connect::Code::kFailedPrecondition, "client too old"); });
  testfx::LogCapture log;
  auto r = d.Poll();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(d.st.compatibilityError.empty());
  EXPECT_EQ(d.st.consecutivePollFailures, 0);
  EXPECT_EQ(d.st.nodeAuthRejects, 0);
  EXPECT_EQ(d.st.configRefresh.failures, 1);
  EXPECT_EQ(d.applier.applied.size(), applied_before);
  EXPECT_EQ(d.st.wgConfig->String(), wg_before);
  EXPECT_EQ(d.st.knownConfigVersion, 7u);
  EXPECT_EQ(log.Count("(client update required; keeping current tunnel)"), 1u);
  // The refusal must also reach the published snapshot, where the key is present while the error
  // stands and absent, not empty, once it clears.
  auto refused = clientstate::EncodeSnapshot(buildSnapshot(d.st, core::WallNow()));
  EXPECT_EQ(refused.at("compatibility_error"), d.st.compatibilityError);
  EXPECT_EQ(refused.at("config_refresh_failures"), 1);

  d.plane.AnswerConfig(testfx::UnchangedReply());
  r = d.Poll();
  ASSERT_TRUE(r) << r.error().Message();
  // An unchanged reply counts as accepted even though nothing is applied, and that is enough to
  // clear the compatibility error.
  EXPECT_TRUE(*r);
  EXPECT_TRUE(d.st.compatibilityError.empty());
  EXPECT_EQ(d.st.configRefresh.failures, 0);
  EXPECT_EQ(log.Count("successful control poll after 1 failed refreshes"), 1u);
  EXPECT_FALSE(clientstate::EncodeSnapshot(buildSnapshot(d.st, core::WallNow())).contains("compatibility_error"));
}

TEST(DaemonPoll, TrustedRejectionsEndTheDaemonOnlySixInARow) {
  Daemon d;
  const auto reject = [] {
    return Reply::Error(connect::Code::kPermissionDenied, "unknown node", "node-auth-rejected");
  };
  const auto down = [] { return Reply::Error(connect::Code::kUnavailable, "upstream down"); };
  // Same code and message as `reject`; just the reason differs, so the reason alone decides
  // whether a rejection counts.
  const auto untrusted = [] { return Reply::Error(connect::Code::kPermissionDenied, "unknown node", "other-reason"); };

  d.plane.Answer(reject);
  // Five is one short of kNodeAuthRejectLimit (6), the longest run that must not end the daemon.
  for (int i = 1; i <= 5; ++i) {
    auto r = d.Poll();
    ASSERT_TRUE(r) << "poll " << i << ": " << r.error().Message();
    EXPECT_EQ(d.st.nodeAuthRejects, i);
  }
  // A plain network error in between resets the count.
  d.plane.Answer(down);
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.st.nodeAuthRejects, 0);
  // So does a rejection without the trusted reason.
  d.plane.Answer(reject);
  ASSERT_TRUE(d.Poll());
  d.plane.Answer(untrusted);
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.st.nodeAuthRejects, 0);

  d.plane.Answer(reject);
  // Five more rejections pass only because the count was reset to 0 above; the sixth in this
  // unbroken run is the one that returns the error.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(d.Poll()) << "poll " << i;
  auto r = d.Poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("the control plane no longer recognizes this device: ", 0), 0u)
      << r.error().Message();
}

TEST(DaemonPoll, FailoverOnlyWithAFactoryAndAfterMoreThanThreeFailures) {
  // Without a factory the count only grows.
  {
    Daemon d;
    d.plane.Answer([] { return Reply::Error(connect::Code::kUnavailable, "upstream down"); });
    // Six failures go past kFailoverAfterPolls (3), showing that the threshold has no effect
    // without a factory.
    for (int i = 1; i <= 6; ++i) {
      ASSERT_TRUE(d.Poll());
      EXPECT_EQ(d.st.consecutivePollFailures, i);
      EXPECT_EQ(d.st.configRefresh.failures, i);
    }
  }
  // With one, the fourth failure switches to the backup route.
  Daemon d;
  d.plane.Answer([] { return Reply::Error(connect::Code::kUnavailable, "upstream down"); });
  ControlPlane backup;
  backup.AnswerConfig(testfx::ConfigReply());
  int built = 0;
  d.st.controlClientFactory = [&](const core::Context&) {
    ++built;
    return backup.NewClient(d.id);
  };
  testfx::LogCapture log;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(d.Poll());
    EXPECT_EQ(d.st.consecutivePollFailures, i);
  }
  EXPECT_EQ(built, 0);
  // The fourth failure takes the count from 3 to 4, which exceeds the limit: the factory runs
  // within this same poll and the count returns to 0.
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(d.st.consecutivePollFailures, 0);
  EXPECT_EQ(log.Count("control plane unreachable for 4 polls — failed over to the backup route"), 1u);
  auto r = d.Poll();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // One fetch in total: the poll that failed over did not retry on the backup, which is first
  // asked by the poll after it.
  EXPECT_EQ(backup.Fetches(), 1u);
  EXPECT_EQ(d.st.knownConfigVersion, 7u);
  // Failover resets the consecutive count but not the refresh failures, so the first success still
  // reports all 4.
  EXPECT_EQ(log.Count("successful control poll and apply after 4 failed refreshes"), 1u);

  // A factory that has no client resets the count all the same.
  d.st.controlClientFactory = [&](const core::Context&) -> std::shared_ptr<zantheraclient::Client> {
    ++built;
    return nullptr;
  };
  backup.Answer([] { return Reply::Error(connect::Code::kUnavailable, "backup down"); });
  // The last success left the count at 0, so the factory is called on the fourth failure here,
  // taking `built` from 1 to 2. Without the reset on a null client the count would end at 4.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(d.Poll());
  EXPECT_EQ(built, 2);
  EXPECT_EQ(d.st.consecutivePollFailures, 0);
}

TEST(DaemonPoll, PathPlanReordersOnlyWhenItClaimsHeldEndpoints) {
  Daemon d;
  v1::GetNetworkConfigResponse fresh = testfx::ConfigReply();
  // The two endpoints put on peer 1 of the document appear under Peers.at(0) of the compiled
  // configuration, which is where the order is checked.
  auto* worker = fresh.mutable_config()->mutable_peers(1);
  worker->clear_endpoints();
  networkpolicy::fixtures::AddEndpoint(worker, v1::TRANSPORT_WG_TLS, "198.51.100.7", 443, "ep1");
  networkpolicy::fixtures::AddEndpoint(worker, v1::TRANSPORT_WG_TLS, "198.51.100.8", 443, "ep2");
  d.plane.AnswerConfig(fresh);
  ASSERT_TRUE(d.Poll());
  ASSERT_EQ(d.applier.applied.size(), 1u);
  const auto first_order = d.st.wgConfig->Peers.at(0).Endpoints;
  ASSERT_EQ(first_order.size(), 2u);

  // Builds an unchanged reply carrying just a path plan, so a further apply can come from the plan
  // alone and not from a new document.
  const auto plan_reply = [](std::string revision, std::vector<std::string> ids) {
    v1::GetNetworkConfigResponse res = testfx::UnchangedReply();
    res.mutable_path_plan()->set_revision(revision);
    auto* c = res.mutable_path_plan()->add_candidates();
    c->set_peer_ref(testfx::kWorker);
    for (auto& id : ids) c->add_endpoint_ids(id);
    return res;
  };
  testfx::LogCapture log;
  d.plane.AnswerConfig(plan_reply("r1", {"ep2", "ep1"}));
  ASSERT_TRUE(d.Poll());
  ASSERT_EQ(d.applier.applied.size(), 2u);
  EXPECT_EQ(d.st.knownPlanRevision, "r1");
  // The plan lists ep2 before ep1, so the held endpoints swap places and the applier is called a
  // second time.
  EXPECT_EQ(d.st.wgConfig->Peers.at(0).Endpoints, (std::vector<std::string>{first_order[1], first_order[0]}));
  EXPECT_EQ(log.Count("revision=r1 unclaimed=0 unmatched=0"), 1u);

  // A plan of ids this device does not hold changes nothing.
  d.plane.AnswerConfig(plan_reply("r2", {"ep9"}));
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.applier.applied.size(), 2u);
  // The revision stays at r1, because a plan that matched nothing was not adopted.
  EXPECT_EQ(d.st.knownPlanRevision, "r1");
  EXPECT_EQ(d.st.wgConfig->Peers.at(0).Endpoints, (std::vector<std::string>{first_order[1], first_order[0]}));
  EXPECT_EQ(log.Count("plan r2 named no endpoint this device holds"), 1u);

  // The same order again only advances the revision.
  d.plane.AnswerConfig(plan_reply("r3", {"ep2", "ep1"}));
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.applier.applied.size(), 2u);
  EXPECT_EQ(d.st.knownPlanRevision, "r3");
}

TEST(DaemonPoll, SmartPolicyFailureKeepsItsCount) {
  Daemon d;
  v1::GetNetworkConfigResponse res = testfx::ConfigReply();
  res.mutable_smart_policy()->set_policy_id("smart-unknown-v9");
  res.mutable_smart_policy()->set_revision(1);
  d.plane.AnswerConfig(res);
  ASSERT_TRUE(d.Poll());
  EXPECT_TRUE(d.st.smartPolicyFailing);
  EXPECT_EQ(d.st.policyRefresh.failures, 1);
  // The same reply is served again; the configuration itself is fine, yet the policy count must
  // climb from 1 to 2 instead of restarting.
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.st.policyRefresh.failures, 2);
}

using testfx::RecordingEngine;

TEST(DaemonApplyRoute, ThirdPartyTunConflictIsLoggedOncePerText) {
  Daemon d;
  testfx::SaveProfile(d.dir.Path(), v1::TAKEOVER_MODE_TUN);
  // The interface lookups are overridden so that the result does not depend on the tunnels and
  // addresses of the machine running the test.
  core::ScopedOverride ts(CurrentTailscaleInterface, [] { return core::Result<std::string>(""); });
  core::ScopedOverride v6(DefaultInterfaceHasPublicIPv6, [] { return true; });
  d.plane.AnswerConfig(testfx::ConfigReply());
  ASSERT_TRUE(d.Poll());
  RecordingEngine engine;
  d.st.engine = &engine;
  // One entry per pass, empty meaning no conflict. Passes 1, 3 and 6 log a conflict, pass 2
  // repeats the text and stays silent, pass 4 logs the clearing and pass 5 is silent again. "wg9"
  // is thus logged twice, since clearing forgets the earlier text.
  std::vector<std::string> conflicts = {
      "another active tunnel \"utun3\"", "another active tunnel \"utun3\"", "another active tunnel \"wg9\"", "", "",
      "another active tunnel \"wg9\""};
  size_t pass = 0;
  // Reads the text by the outer `pass`, so the answer stays the same however often one apply runs
  // the check.
  d.st.preflightTUN = [&](const networkpolicy::RouterConfig&) -> core::Result<void> {
    const std::string text = conflicts.at(pass);
    if (text.empty()) return core::Ok();
    return core::Fail(text);
  };
  testfx::LogCapture log;
  for (pass = 0; pass < conflicts.size(); ++pass) {
    applyRouteConfig(d.st);
    // A conflict is a warning here: the engine keeps running and the route stays normal in each
    // pass.
    EXPECT_TRUE(engine.running);
    EXPECT_EQ(d.st.appliedRoute.state, kRouteNormal);
  }
  EXPECT_EQ(log.Count("routing: another active tunnel \"utun3\" (Zanthera TUN remains active"), 1u);
  EXPECT_EQ(log.Count("routing: another active tunnel \"wg9\" (Zanthera TUN remains active"), 2u);
  EXPECT_EQ(log.Count("routing: the third-party TUN conflict cleared"), 1u);
  // Six applies but one start message, so it marks the change to TUN and not each pass.
  EXPECT_EQ(log.Count("TUN takeover engine started (manual proxy stays on 127.0.0.1:9918)"), 1u);
  EXPECT_EQ(d.st.captureMode, "tun");
  EXPECT_EQ(d.st.tunConflict, "another active tunnel \"wg9\"");
}

// A missing or unreadable profile counts as wanting capture; only a profile that loads and says
// OFF gives false.
TEST(DaemonApplyRoute, DesiredAutomaticCaptureFollowsTheStoredTakeover) {
  struct Case {
    std::string name;
    std::optional<v1::TakeoverMode> takeover;  // none: no file
    bool corrupt;
    bool want;
  } cases[] = {
      {"no profile", std::nullopt, false, true},   {"off", v1::TAKEOVER_MODE_OFF, false, false},
      {"tun", v1::TAKEOVER_MODE_TUN, false, true}, {"system proxy", v1::TAKEOVER_MODE_SYSTEM_PROXY, false, true},
      {"unreadable", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (c.takeover) testfx::SaveProfile(dir.Path(), *c.takeover);
    // A lone brace is truncated JSON, so the file exists but cannot be loaded, unlike the "no
    // profile" case.
    if (c.corrupt) testsupport::WriteAll(dir / "route-profile.json", "{");
    EXPECT_EQ(desiredAutomaticCapture(dir.Path()), c.want);
  }
}

}  // namespace
}  // namespace zanthera::cmd
