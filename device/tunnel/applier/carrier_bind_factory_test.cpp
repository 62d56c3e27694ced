/*
 * Checks the hybrid bind factory from the outside: which specs it refuses, which settings reach
 * the carriers, and how route changes, updates and sessions behave through the
 * UserspaceCarrierBind interface. Each test installs its own carrier tables with
 * ScopedCarrierFactories before it builds a bind, since the profile lookup depends on them. Plain
 * TCP and UDP carriers stand in for the real profiles. Only the last test needs a peer to dial, a
 * loopback listener; the others look at configurations, error texts and route state.
 */
#include "device/tunnel/applier/carrier_bind_factory.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/carriers/carrier_plain.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "platform/wireguard/crypto.h"

namespace zanthera::zantheraclient {
namespace {

namespace wg = platform::wireguard;

// Route names, used as map keys. The two stream names differ only in their middle segment, so they
// count as separate routes although they lead to the same server.
constexpr char kTLS[] = "tls://bm9kZS1i/ZXAx/127.0.0.1:9";
constexpr char kTLS2[] = "tls://bm9kZS1i/ZXAz/127.0.0.1:9";
constexpr char kQUIC[] = "quic://bm9kZS1i/ZXAy/127.0.0.1:9";

// Builds a spec without a protect function. Key is derived from both maps, so a test that edits a
// map afterwards has to compute it again, as the one with the bad route does.
UserspaceBindSpec Spec(std::map<std::string, StreamRouteSpec> streams,
                       std::map<std::string, DatagramRouteSpec> datagrams = {}) {
  UserspaceBindSpec s;
  s.WGTLS = std::move(streams);
  s.WGQUIC = std::move(datagrams);
  s.Key = carrierBindKey(s.WGTLS, s.WGQUIC);
  return s;
}

// The configurations the profile tables were handed, with plain carriers
// built from them.
struct Recorder {
  // Guards both vectors: the factories append under it and the tests read under it.
  std::mutex mu;
  std::vector<WGTLSConfig> streams;
  std::vector<WGQUICConfig> datagrams;

  // The lambdas hold `this`, so a Recorder must outlive the tables made from it. The test declares
  // it before the ScopedCarrierFactories, which is then destroyed first.
  StreamCarrierFactories Streams() {
    return {{"stls-go-v1", [this](const WGTLSConfig& c) {
               std::lock_guard l(mu);
               streams.push_back(c);
               return NewPlainTCPCarrier(c);
             }}};
  }
  DatagramCarrierFactories Datagrams() {
    return {{"hy2-salamander-v1", [this](const WGQUICConfig& c) {
               std::lock_guard l(mu);
               datagrams.push_back(c);
               return NewPlainUDPCarrier(c);
             }}};
  }
};

// Each case must fail in the factory call itself, with the exact text, so no bind with a missing
// carrier comes out.
TEST(HybridCarrierBindFactory, RefusesSpecsWithoutBuildableRoutes) {
  struct Case {
    const char* name;
    UserspaceBindSpec spec;
    bool stream_table;  // "stls-go-v1" registered
    std::string want;
  };
  // The messages name the profile that was looked up. An empty ProfileID shows up as the default
  // of its kind, "stls-go-v1" or "hy2-salamander-v1", while "anytls-v2" is reported as given, even
  // though the default stream profile is registered in that case.
  const std::vector<Case> cases = {
      {"no routes", Spec({}), true, "wghybrid: no Transport Gateway routes"},
      {"default stream profile missing", Spec({{kTLS, {.Server = "127.0.0.1:9"}}}), false,
       std::string("route \"") + kTLS + "\": wghybrid: no stream carrier factory for profile \"stls-go-v1\""},
      {"unknown stream profile", Spec({{kTLS, {.ProfileID = "anytls-v2", .Server = "127.0.0.1:9"}}}), true,
       std::string("route \"") + kTLS + "\": wghybrid: no stream carrier factory for profile \"anytls-v2\""},
      {"default datagram profile missing", Spec({}, {{kQUIC, {.Server = "127.0.0.1:9"}}}), true,
       std::string("route \"") + kQUIC + "\": wghybrid: no datagram carrier factory for profile \"hy2-salamander-v1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCarrierFactories streams;
    if (c.stream_table) streams["stls-go-v1"] = NewPlainTCPCarrier;
    // The datagram table is empty in each case, which is what makes the datagram case fail while
    // its stream table is filled.
    ScopedCarrierFactories use(std::move(streams), {});
    auto bind = HybridCarrierBindFactory()(c.spec);
    ASSERT_FALSE(bind);
    EXPECT_EQ(bind.error().Message(), c.want);
  }
}

// The applier's default factory is the hybrid one: its first apply without
// a complete carrier endpoint fails with the hybrid bind's reason and
// touches nothing on the system.
TEST(HybridCarrierBindFactory, IsTheApplierDefault) {
  // Both tables stay empty for the whole test, so the two applies differ only in how complete the
  // endpoint is.
  ScopedCarrierFactories use({}, {});
  auto core = std::make_unique<WgctrlApplier>();
  core->Device = "za-unit1";
  core->ForceUserspace = true;
  LinuxUserspaceApplier applier(std::move(core), {});
  networkpolicy::WGConfig cfg;
  cfg.Interface.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
  networkpolicy::WGPeer peer;
  peer.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  peer.Endpoint = kTLS;
  // CarrierPassword is left out on purpose. The applier then does not count the endpoint as a
  // route, and the error is about having no routes, not about a missing carrier factory.
  peer.WGTLSEndpoints[kTLS] = {.Server = "127.0.0.1:9", .ServerName = "gw.example", .RouteTicket = "t"};
  cfg.Peers.push_back(peer);
  auto first = applier.Apply(cfg);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "create transport bind: wghybrid: no Transport Gateway routes");

  // Complete now, but no carrier is registered for its profile.
  cfg.Peers[0].WGTLSEndpoints[kTLS].CarrierPassword = "pw";
  // With the password set the route gets into the spec, so the failure moves one step on, to the
  // profile lookup. Both texts carry the applier's "create transport bind: " prefix.
  auto second = applier.Apply(cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), std::string("create transport bind: route \"") + kTLS +
                                          "\": wghybrid: no stream carrier factory for profile \"stls-go-v1\"");
  // Neither failed apply leaves a bind behind that would report dials.
  EXPECT_TRUE(applier.CarrierDials().empty());
}

// Follows one bind through creation and three SetRoutes calls: one adds a route, one repeats the
// same spec, and one mixes a good and a bad route.
TEST(HybridCarrierBindFactory, HandsEverySettingAndTheProtectedDialerToTheCarriers) {
  Recorder rec;
  ScopedCarrierFactories use(rec.Streams(), rec.Datagrams());
  // The stream route names its profile and the datagram route does not, so both the explicit and
  // the default lookup are covered.
  const StreamRouteSpec tls{.ProfileID = "stls-go-v1",
                            .Server = "127.0.0.1:9",
                            .ServerName = "gw.example",
                            .CarrierPassword = "pw",
                            .RouteTicket = "ticket",
                            .StrictMode = true};
  const DatagramRouteSpec quic{.Server = "127.0.0.1:9",
                               .ServerName = "q.example",
                               .CarrierPassword = "qpw",
                               .SalamanderPassword = "salt",
                               .RouteTicket = "qticket"};
  auto bind = HybridCarrierBindFactory()(Spec({{kTLS, tls}}, {{kQUIC, quic}}));
  ASSERT_TRUE(bind) << bind.error().Message();
  {
    std::lock_guard l(rec.mu);
    // Asserted, not just expected, because the next line indexes the vector.
    ASSERT_EQ(rec.streams.size(), 1u);
    const WGTLSConfig& s = rec.streams[0];
    EXPECT_EQ(s.ProfileID, "stls-go-v1");
    EXPECT_EQ(s.Server, tls.Server);
    EXPECT_EQ(s.ServerName, tls.ServerName);
    EXPECT_EQ(s.CarrierPassword, tls.CarrierPassword);
    EXPECT_EQ(s.RouteTicket, tls.RouteTicket);
    EXPECT_TRUE(s.StrictMode);
    EXPECT_EQ(s.Dialer, nullptr) << "no protect function: the system's dialer";
    ASSERT_EQ(rec.datagrams.size(), 1u);
    const WGQUICConfig& d = rec.datagrams[0];
    // The lookup fell back to "hy2-salamander-v1", or this factory would not have been called, yet
    // the configuration keeps the value from the spec.
    EXPECT_EQ(d.ProfileID, "") << "an empty profile stays empty";
    EXPECT_EQ(d.Server, quic.Server);
    EXPECT_EQ(d.ServerName, quic.ServerName);
    EXPECT_EQ(d.CarrierPassword, quic.CarrierPassword);
    EXPECT_EQ(d.SalamanderPassword, quic.SalamanderPassword);
    EXPECT_EQ(d.RouteTicket, quic.RouteTicket);
    EXPECT_EQ(d.Dialer, nullptr);
  }

  // Converging with a protect function: the new route's carrier dials
  // through the protected dialer; the staying ones are updated in place.
  UserspaceBindSpec next = Spec({{kTLS, tls}, {kTLS2, tls}}, {{kQUIC, quic}});
  // Accepts any socket; this test only checks that a dialer is made, not that it is used.
  next.Protect = [](int) -> core::Result<void> { return core::Ok(); };
  // Only kTLS2 is new. The recorder goes from one stream entry to two, and that second entry is
  // the one that must hold the protected dialer.
  auto change = (*bind)->SetRoutes(next);
  EXPECT_FALSE(change.error) << change.error->Message();
  EXPECT_TRUE(change.added);
  {
    std::lock_guard l(rec.mu);
    ASSERT_EQ(rec.streams.size(), 2u) << "only the new route gets a carrier";
    EXPECT_NE(rec.streams[1].Dialer, nullptr);
  }
  // Applying the same spec again is not an error and adds nothing.
  auto same = (*bind)->SetRoutes(next);
  EXPECT_FALSE(same.error);
  EXPECT_FALSE(same.added);
  EXPECT_TRUE((*bind)->HasRoute(kTLS2));
  // Route names are compared exactly, so a different letter case in the scheme is another, unknown
  // route.
  EXPECT_FALSE((*bind)->HasRoute("TLS://bm9kZS1i/ZXAz/127.0.0.1:9"));
  // Two stream routes and one datagram route are listed, though none of them has been used by a
  // peer.
  EXPECT_EQ((*bind)->CarrierDials().size(), 3u);

  // A route whose carrier cannot be built is reported beside an added one.
  UserspaceBindSpec with_bad = next;
  with_bad.WGTLS["tls://other"] = {.ProfileID = "naive-h2-v1", .Server = "127.0.0.1:9"};
  with_bad.WGTLS["tls://third"] = tls;
  with_bad.Key = carrierBindKey(with_bad.WGTLS, with_bad.WGQUIC);
  auto partial = (*bind)->SetRoutes(with_bad);
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.error->Message(),
            "route \"tls://other\": wghybrid: no stream carrier factory for profile \"naive-h2-v1\"");
  // The bad route neither blocks nor rolls back the good one, and it does not stay behind as a
  // known route.
  EXPECT_TRUE(partial.added);
  EXPECT_TRUE((*bind)->HasRoute("tls://third"));
  EXPECT_FALSE((*bind)->HasRoute("tls://other"));
}

// Per-route updates reach the route's carrier: the plain carriers take new
// settings for the same server and refuse another one.
TEST(HybridCarrierBindFactory, UpdatesReachTheRoutesCarrier) {
  ScopedCarrierFactories use({{"stls-go-v1", NewPlainTCPCarrier}}, {{"hy2-salamander-v1", NewPlainUDPCarrier}});
  auto bind =
      HybridCarrierBindFactory()(Spec({{kTLS, {.Server = "127.0.0.1:9"}}}, {{kQUIC, {.Server = "127.0.0.1:9"}}}));
  ASSERT_TRUE(bind) << bind.error().Message();
  auto& b = **bind;
  const ProtectFunc protect = [](int) -> core::Result<void> { return core::Ok(); };
  // These two updates keep the server and change only the password, once with a protect function
  // and once without.
  EXPECT_TRUE(b.UpdateWGTLS(kTLS, {.Server = "127.0.0.1:9", .CarrierPassword = "fresh"}, protect));
  EXPECT_TRUE(b.UpdateWGQUIC(kQUIC, {.Server = "127.0.0.1:9", .CarrierPassword = "fresh"}, {}));
  struct Case {
    const char* name;
    core::Result<void> got;
    std::string want;
  };
  // The updates run while this list is being built, in the order written, all on the same bind.
  // The refused server change leaves the old address in place. A datagram route given to
  // UpdateWGTLS counts as unknown, because each kind of route is looked up among its own.
  const std::vector<Case> cases = {
      {"stream server changed", b.UpdateWGTLS(kTLS, {.Server = "127.0.0.1:10"}, {}),
       "plain carrier: server changed from \"127.0.0.1:9\" to \"127.0.0.1:10\""},
      {"datagram server changed", b.UpdateWGQUIC(kQUIC, {.Server = "127.0.0.1:10"}, {}),
       "plain carrier: server changed from \"127.0.0.1:9\" to \"127.0.0.1:10\""},
      {"unknown stream route", b.UpdateWGTLS("tls://nope", {.Server = "127.0.0.1:9"}, {}),
       "wghybrid: unknown route \"tls://nope\""},
      {"stream settings for a datagram route", b.UpdateWGTLS(kQUIC, {.Server = "127.0.0.1:9"}, {}),
       std::string("wghybrid: unknown route \"") + kQUIC + "\""},
      {"unknown datagram route", b.UpdateWGQUIC("quic://nope", {.Server = "127.0.0.1:9"}, {}),
       "wghybrid: unknown route \"quic://nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

// Sessions of a real plain TCP carrier to a loopback listener: prepared
// while inactive, reported and refreshed once a peer uses the route, every
// socket through the protect function.
TEST(HybridCarrierBindFactory, StreamSessionsOfARealCarrier) {
  // No datagram table is needed, as the spec has only a stream route.
  ScopedCarrierFactories use({{"stls-go-v1", NewPlainTCPCarrier}}, {});
  testutil::Listener listener;
  const std::string route = "tls://bm9kZS1i/ZXAx/" + listener.Addr();
  // Atomic because the protect function may run on a carrier thread. The counter is declared
  // before the bind, which holds a reference to it through the lambda.
  std::atomic<int> protected_sockets{0};
  UserspaceBindSpec spec = Spec({{route, {.Server = listener.Addr()}}});
  spec.Protect = [&](int fd) -> core::Result<void> {
    EXPECT_GE(fd, 0);
    ++protected_sockets;
    return core::Ok();
  };
  auto bind = HybridCarrierBindFactory()(spec);
  ASSERT_TRUE(bind) << bind.error().Message();
  auto& b = **bind;
  // The bind is opened before any session call; one receiver is expected for the single kind of
  // carrier in use.
  auto opened = b.Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->receivers.size(), 1u);

  // The route is known from the spec but not active, as no endpoint has been parsed for it, so it
  // has no generation to report and cannot be refreshed.
  EXPECT_EQ(b.StreamSessionGeneration(route), std::nullopt) << "inactive";
  auto inactive = b.RefreshStreamSession(core::Background(), route);
  ASSERT_TRUE(inactive.error);
  EXPECT_EQ(inactive.error->Message(), "wghybrid: stream route \"" + route + "\" is not active");
  EXPECT_EQ(inactive.transition.Endpoint, route);

  // Preparing dials ahead of use: the listener sees a connection and the protect count becomes 1
  // while the route is still inactive.
  ASSERT_TRUE(b.PrepareCarrier(core::Background(), route));
  const int first = listener.Accept();
  ASSERT_GE(first, 0) << "the prepared carrier dialed the listener";
  EXPECT_EQ(protected_sockets.load(), 1);
  auto unknown = b.PrepareCarrier(core::Background(), "tls://nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "wghybrid: unknown carrier route \"tls://nope\"");

  // Parsing the endpoint is what makes the route active. From here on preparing it is refused, and
  // a session generation exists.
  auto ep = b.ParseEndpoint(route);
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ((*ep)->DstToString(), route);
  auto again = b.PrepareCarrier(core::Background(), route);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "wghybrid: carrier route \"" + route + "\" is already active");
  auto generation = b.StreamSessionGeneration(route);
  ASSERT_TRUE(generation);

  // A refresh replaces the session and raises the generation by exactly one.
  auto refreshed = b.RefreshStreamSession(core::Background(), route);
  ASSERT_FALSE(refreshed.error) << refreshed.error->Message();
  EXPECT_EQ(refreshed.transition,
            (StreamSessionTransition{
                .Endpoint = route, .BeforeGeneration = *generation, .AfterGeneration = *generation + 1}));
  const int second = listener.Accept();
  EXPECT_GE(second, 0) << "the refresh dialed a new session";
  // One socket from the preparation and one from the refresh. Activation dialed none of its own,
  // so it used the prepared session.
  EXPECT_EQ(protected_sockets.load(), 2);
  EXPECT_EQ(b.StreamSessionGeneration(route), *generation + 1);

  auto dials = b.CarrierDials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].route, route);
  EXPECT_EQ(dials[0].carrier, "wg_tls");
  EXPECT_TRUE(dials[0].connected);

  // Inactive again: the session goes, the route stays known.
  b.SetActiveRoutes({});
  // An empty active list drops the session but not the route, which could be activated again.
  EXPECT_EQ(b.StreamSessionGeneration(route), std::nullopt);
  EXPECT_TRUE(b.HasRoute(route));
  EXPECT_TRUE(b.Close());
  ::close(first);
  // `first` was asserted to be valid, but `second` was only expected to be, so it can still be
  // negative here.
  if (second >= 0) ::close(second);
}

}  // namespace
}  // namespace zanthera::zantheraclient
