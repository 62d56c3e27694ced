/*
 * Checks the applier and its bind helpers by return values, error texts and log lines, without
 * bringing up a tunnel. The first tests cover appliers that lack optional capabilities and a first
 * apply that has no carrier route. The later ones call the free bind functions directly, once on
 * the platform's UDP bind, which has no carrier operations, and once on a RouteBind, whose state
 * then shows what each call changed. The steps on the RouteBind build on each other, so their
 * order matters.
 */
#include "device/tunnel/applier/applier.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/applier_test_bind.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "platform/wireguard/crypto.h"

namespace zanthera::zantheraclient {
namespace {

namespace wg = platform::wireguard;
using networkpolicy::WGConfig;

// Each name gets the same placeholder server, so routes differ by name alone. The key is computed
// last because it is derived from both finished maps.
UserspaceBindSpec SpecOf(std::vector<std::string> streams, std::vector<std::string> datagrams = {}) {
  UserspaceBindSpec s;
  for (auto& n : streams) s.WGTLS[n] = StreamRouteSpec{.Server = "127.0.0.1:9"};
  for (auto& n : datagrams) s.WGQUIC[n] = DatagramRouteSpec{.Server = "127.0.0.1:9"};
  s.Key = carrierBindKey(s.WGTLS, s.WGQUIC);
  return s;
}

// Implements Apply and none of the optional interfaces, so the casts to them in the test below
// must give null.
class BareApplier : public Applier {
 public:
  core::Result<void> Apply(const WGConfig&) override { return core::Ok(); }
};

TEST(ApplierCapabilities, MissingCapabilities) {
  BareApplier bare;
  WgctrlApplier kernel;
  for (Applier* a : std::initializer_list<Applier*>{&bare, &kernel}) {
    auto p = PrepareEndpoint(core::Background(), *a, "tls://a");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "applier does not support endpoint preparation");
    // A missing capability is reported through `supported`, not as an error. A caller can thus
    // tell "cannot refresh" from "the refresh failed".
    auto r = RefreshStreamSession(core::Background(), *a, "tls://a");
    EXPECT_FALSE(r.supported);
    EXPECT_FALSE(r.refresh.error);
    EXPECT_EQ(r.refresh.transition, StreamSessionTransition{});
    EXPECT_FALSE(ActiveStreamSessionGeneration(*a, "tls://a"));
    EXPECT_EQ(dynamic_cast<UserspaceRebinder*>(a), nullptr);
    EXPECT_EQ(dynamic_cast<CarrierDialReporter*>(a), nullptr);
    EXPECT_EQ(dynamic_cast<WGTLSRefresher*>(a), nullptr);
  }
  // The kernel applier still reads its device, when one runs.
  auto ipc = kernel.UserspaceIPC();
  ASSERT_FALSE(ipc);
  EXPECT_EQ(ipc.error().Message(), "userspace WireGuard device is not running");
  // With no configuration applied yet, the MTU is the default of 1420.
  EXPECT_EQ(kernel.effectiveMTU(), 1420);
}

// The configuration has a private key but no peers, so the bind specification holds no route and
// the factory refuses it. Apply must stop there, and the calls that follow must cope with an
// applier that has neither bind nor device.
TEST(LinuxUserspaceApplier, FirstApplyWithoutCarrierChangesNothing) {
  auto core = std::make_unique<WgctrlApplier>();
  core->Device = "za-unit0";
  core->ForceUserspace = true;
  std::shared_ptr<RouteBind> made;
  LinuxUserspaceApplier applier(std::move(core), {}, RouteBindFactory(&made));
  WGConfig cfg;
  cfg.Interface.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
  auto r = applier.Apply(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create transport bind: wghybrid: no Transport Gateway routes");
  // RouteBindFactory sets the pointer only after its route check, so null proves that no bind was
  // built.
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(applier.CarrierDials().empty());
  // Rebinding with nothing to rebind counts as success.
  EXPECT_TRUE(applier.RebindUserspace());
  auto ipc = applier.UserspaceIPC();
  ASSERT_FALSE(ipc);
  EXPECT_EQ(ipc.error().Message(), "userspace WireGuard device is not running");
  auto prep = applier.PrepareEndpoint(core::Background(), "tls://a");
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().Message(), "transport bind does not support carrier preparation");
}

TEST(UserspaceBindOps, OnABindWithoutCarriers) {
  auto udp = wg::NewUdpBind();
  auto change = ConvergeUserspaceBind(*udp, SpecOf({"tls://a"}));
  EXPECT_FALSE(change.added);
  // The middle of the message is the bind's concrete type name, which belongs to the platform, so
  // only the text around it is compared.
  ASSERT_TRUE(change.error);
  EXPECT_TRUE(change.error->Message().starts_with("zantheraclient: bind zanthera::platform::wireguard::"))
      << change.error->Message();
  EXPECT_TRUE(change.error->Message().ends_with(" cannot change carrier routes")) << change.error->Message();
  // Credential refresh and route sync return nothing, so the log is the one place a complaint
  // could appear. On a bind without carriers both must stay silent.
  LogCapture log;
  RefreshUserspaceCredentials(*udp, SpecOf({"tls://a"}));
  WGConfig cfg;
  cfg.Peers.resize(1);
  cfg.Peers[0].Endpoint = "tls://a";
  SyncUserspaceBindRoutes(*udp, cfg);
  EXPECT_TRUE(log.Lines().empty());
  auto refresh = RefreshUserspaceStreamSession(core::Background(), udp.get(), "tls://a");
  ASSERT_TRUE(refresh.error);
  EXPECT_EQ(refresh.error->Message(), "transport bind does not support stream session refresh");
  EXPECT_FALSE(UserspaceStreamSessionGeneration(udp.get(), "tls://a"));
  EXPECT_FALSE(NewUserspaceBind(CarrierBindFactory{}, SpecOf({"tls://a"})));
}

TEST(UserspaceBindOps, OnACarrierBind) {
  RouteBind bind(SpecOf({"tls://a", "tls://b"}, {"quic://q"}));
  WGConfig cfg;
  cfg.Peers.resize(3);
  cfg.Peers[0].Endpoint = "tls://b";
  cfg.Peers[1].Endpoint = "192.0.2.1:51820";
  cfg.Peers[2].Endpoint = "quic://q";
  SyncUserspaceBindRoutes(bind, cfg);
  EXPECT_EQ(bind.Active(), (std::set<std::string>{"quic://q", "tls://b"}));

  struct Case {
    const char* endpoint;
    const char* error;  // "" for success
  };
  const Case prepare[] = {
      {"tls://a", ""},
      {"tls://b", "wghybrid: carrier route \"tls://b\" is already active"},
      {"tls://missing", "wghybrid: unknown carrier route \"tls://missing\""},
      {"192.0.2.1:51820", "carrier preparation is unsupported for \"192.0.2.1:51820\""},
  };
  for (const Case& c : prepare) {
    SCOPED_TRACE(c.endpoint);
    auto r = PrepareUserspaceEndpoint(core::Background(), &bind, c.endpoint);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
  }

  auto refresh = RefreshUserspaceStreamSession(core::Background(), &bind, "tls://b");
  EXPECT_FALSE(refresh.error);
  // RouteBind leaves Endpoint empty in its answer, so this value is filled in by the helper.
  EXPECT_EQ(refresh.transition.Endpoint, "tls://b");
  EXPECT_EQ(refresh.transition.AfterGeneration, refresh.transition.BeforeGeneration + 1);
  EXPECT_EQ(UserspaceStreamSessionGeneration(&bind, "tls://b"), refresh.transition.AfterGeneration);

  // One route the bind lacks: logged, and the others still refreshed.
  UserspaceBindSpec fresh = SpecOf({"tls://a", "tls://gone"}, {"quic://q", "quic://gone"});
  fresh.WGTLS["tls://a"].Server = "127.0.0.1:10";
  LogCapture log;
  RefreshUserspaceCredentials(bind, fresh);
  EXPECT_EQ(bind.ServerOf("tls://a"), "127.0.0.1:10");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "refresh WG_TLS credentials: wghybrid: unknown route \"tls://gone\"",
                             "refresh WG_QUIC credentials: wghybrid: unknown route \"quic://gone\"",
                         }));

  auto change = ConvergeUserspaceBind(bind, SpecOf({"tls://a", "tls://c"}));
  EXPECT_TRUE(change.added);
  EXPECT_FALSE(change.error);
  EXPECT_FALSE(bind.HasRoute("tls://b"));
}

}  // namespace
}  // namespace zanthera::zantheraclient
