// Private lanes against wireguard-go in a namespace of its own.
//
//   this test's network namespace                       namespace P
//   lv0 192.168.247.1/24  <---------- veth -------->    lv1 192.168.247.2/24
//   zl0 (lane zero: userspace device, UDP bind)         wgp (wireguard-go) 10.20.30.11/24, port 51820
//     10.20.30.20/32, peer endpoint 192.168.247.2:51820   peers: lane zero 10.20.30.20, lane one 10.20.30.19
//   lane one: netstack overlay 10.20.30.19 (in process),  socat TCP 10.20.30.11:8080 answers with the
//     carried as UDP to 192.168.247.2:51820                 client's address; socat UDP 10.20.30.11:1080 echoes
//   broker 127.0.0.1:<port> <- curl --socks5-hostname

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/private_lanes.h"
#include "core/process.h"
#include "device/networkpolicy/test_documents.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_peer_test.h"
#include "device/tunnel/applier/applier_test_bind.h"
#include "device/tunnel/applier/kernel_wg_peer_test.h"
#include "device/tunnel/control/identity.h"
#include "platform/wireguard/crypto.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

// LaneOneConfig uses this one string as Endpoint, as the sole entry of Endpoints and as the key
// into WGTLSEndpoints, so the three must stay identical. Its tail is P's veth address and
// WireGuard port.
const std::string kRoute = "tls://bm9kZS1w/ZXAx/192.168.247.2:51820";

// Dereferences the parse result unchecked, so pass it only valid prefix literals.
core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

// Each test gets a fresh peer namespace, keys and services from SetUp, then picks what it needs:
// BringLaneZero for the device's own tunnel, Start for the runtime and its broker. Lane one stays
// off until a test calls refresh.
class PrivateLanesTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zantheraclient::InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    for (const char* tool : {"wireguard-go", "wg", "socat", "curl"})
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << "needs " << tool;
    key_zero_ = wg::GeneratePrivateKey();
    key_one_ = wg::GeneratePrivateKey();
    key_p_ = wg::GeneratePrivateKey();
    auto peer = zantheraclient::WireGuardGoPeer::Start({.veth = "lv0",
                                                        .peer_veth = "lv1",
                                                        .cidr = "192.168.247.1/24",
                                                        .peer_cidr = "192.168.247.2/24",
                                                        .ifname = "wgp",
                                                        .address = "10.20.30.11/24",
                                                        .key = key_p_,
                                                        .ours = key_zero_,
                                                        .allowed = "10.20.30.20/32",
                                                        .dir = tmp_.Path()});
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    p_ = &peer_->Ns();
    // The peer was started knowing only lane zero's key, so lane one's is added here. WireGuard
    // uses allowed-ips both to accept a peer's source addresses and to choose the peer for
    // replies, hence one separate /32 per lane.
    ASSERT_TRUE(p_->Run(
        {"wg", "set", "wgp", "peer", wg::KeyToBase64(wg::PublicKeyOf(key_one_)), "allowed-ips", "10.20.30.19/32"}));
    const std::string answer = tmp_.Path() + "/answer.sh";
    testsupport::WriteAll(answer, "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\nfrom %s\\n' \"$SOCAT_PEERADDR\"\n");
    std::filesystem::permissions(answer, std::filesystem::perms::owner_all);
    auto web = p_->Start({"socat", "TCP-LISTEN:8080,bind=10.20.30.11,reuseaddr,fork", "EXEC:" + answer},
                         tmp_.Path() + "/web.log");
    ASSERT_TRUE(web) << web.error().Message();
    web_ = std::move(*web);
    auto echo = p_->Start({"socat", "UDP4-RECVFROM:1080,bind=10.20.30.11,fork", "EXEC:cat"}, tmp_.Path() + "/echo.log");
    ASSERT_TRUE(echo) << echo.error().Message();
    echo_ = std::move(*echo);

    // The device's identity and the control plane's answer enabling lane one.
    identity_.WorkerID = "dev1";
    identity_.OverlayIP = "10.20.30.20";
    // Must be the private half of the key announced in resp_ below; refresh fails if the identity
    // has no key for lane one.
    identity_.PrivateLanes[1] = zantheraclient::PrivateLaneIdentity{.LaneID = 1, .WGPrivate = key_one_};
    namespace fx = networkpolicy::fixtures;
    // The tests pass refresh a null current document, so this copy inside the response is the only
    // workspace config lane one can be built from.
    v1::NetworkConfig doc = fx::Document();
    fx::AddPeer(doc, "dev1", "10.20.30.20", 'd');
    auto* w = fx::AddPeer(doc, "w1", "10.20.30.11", 'w');
    fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "192.168.247.2", 51820, "u1");
    *resp_.mutable_config() = doc;
    auto* lane = resp_.add_private_lanes();
    lane->set_lane_id(1);
    lane->set_node_ref("dev1-lane1");
    const auto pub = wg::PublicKeyOf(key_one_);
    // The message carries the key as raw bytes, unlike the base64 text used in WGConfig.
    lane->set_wg_public_key(std::string(pub.begin(), pub.end()));
    lane->set_overlay_ip("10.20.30.19");
  }

  void TearDown() override {
    // Runs even when SetUp skipped or failed, so lanes_ and peer_ may still be null.
    if (lanes_) (void)lanes_->close();
    if (peer_ && HasFailure()) std::cerr << "---- wireguard-go ----\n" << peer_->Output();
  }

  // Lane zero: the device's own interface towards P.
  void BringLaneZero() {
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_zero_);
    cfg.Interface.Address = P("10.20.30.20/32");
    WGPeer w;
    w.NodeRef = "w1";
    w.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_p_));
    w.AllowedIPs = {P("10.20.30.11/32")};
    w.Endpoint = "192.168.247.2:51820";
    w.Endpoints = {w.Endpoint};
    w.PersistentKeepalive = 1;
    cfg.Peers.push_back(w);
    zero_.Device = "zl0";
    zero_.ForceUserspace = true;
    zero_.SetUserspaceBind(nullptr);
    ASSERT_TRUE(zero_.Apply(cfg));
  }

  // Lane one's overlay as the netstack overlay over the test's carrier bind,
  // which carries the route as UDP to P.
  WGConfig LaneOneConfig() {
    // Same peer as lane zero's, but under the second key and overlay address, and reached by a
    // carrier route instead of a plain host:port.
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_one_);
    cfg.Interface.Address = P("10.20.30.19/32");
    WGPeer w;
    w.NodeRef = "w1";
    w.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_p_));
    w.AllowedIPs = {P("10.20.30.11/32")};
    w.Endpoint = kRoute;
    w.Endpoints = {kRoute};
    w.PersistentKeepalive = 1;
    networkpolicy::WGTLSRuntimeConfig t;
    t.ProfileID = "stls-go-v1";
    t.Server = "192.168.247.2:51820";
    t.ServerName = "gw.example";
    t.CarrierPassword = "pw";
    t.RouteTicket = "ticket";
    w.WGTLSEndpoints[kRoute] = t;
    cfg.Peers.push_back(w);
    return cfg;
  }

  void Start() {
    auto real =
        NetstackLaneOverlayFactory(net::Runtime::Process().Executor(), zantheraclient::RouteBindFactory(&bind_));
    // The runtime keeps a pointer to identity_, so the fixture's copy has to outlive it.
    auto rt = newDesktopPrivateLaneRuntime({.executor = net::Runtime::Process().Executor(),
                                            .identity = &identity_,
                                            .overlays = [this, real](const WGConfig&, const net::ProtectFunc& protect) {
                                              // Drops the config the runtime compiled and builds
                                              // the overlay from LaneOneConfig. Only creation is
                                              // swapped: a later Apply on the overlay would get
                                              // the runtime's own config.
                                              return real(LaneOneConfig(), protect);
                                            }});
    ASSERT_TRUE(rt) << rt.error().Message();
    lanes_ = std::move(*rt);
  }

  // The lane is picked per flow, so one source port landing on lane zero proves nothing; 64 ports
  // are tried and a single hit on lane one is enough. A failed selection counts as lane zero.
  bool LaneOneInUse() {
    for (uint16_t port = 40000; port < 40064; ++port) {
      clientengine::FlowEnd src{.addr = *core::IPAddr::Parse("127.0.0.1"), .port = port};
      clientengine::FlowEnd dst{.addr = *core::IPAddr::Parse("10.20.30.11"), .port = 1080};
      if (lanes_->lanes().SelectLaneFor("udp", src, dst).value_or(0) == kLaneOne) return true;
    }
    return false;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<zantheraclient::WireGuardGoPeer> peer_;
  // Points into peer_, so it is valid only while peer_ lives.
  const netns::Namespace* p_ = nullptr;
  std::unique_ptr<netns::Process> web_, echo_;
  wg::Key key_zero_{}, key_one_{}, key_p_{};
  zantheraclient::WgctrlApplier zero_;
  zantheraclient::Identity identity_;
  v1::GetNetworkConfigResponse resp_;
  std::shared_ptr<zantheraclient::RouteBind> bind_;
  // Declared last so it is destroyed first, before bind_ and identity_, which it was given by
  // pointer.
  std::unique_ptr<desktopPrivateLaneRuntime> lanes_;
};

TEST_F(PrivateLanesTunnel, CurlThroughTheBrokerLeavesFromLaneZero) {
  BringLaneZero();
  Start();
  // Lane one is never enabled in this test, so proxyAddress would still be the zero address.
  const std::string broker = lanes_->brokerAddress().String();
  // Starts as a failure so that error() below is valid whenever the wait gives up.
  core::Result<std::string> got = core::Fail("not tried");
  ASSERT_TRUE(zantheraclient::WaitLong(
      [&] {
        // The 5 s cap leaves room for several tries within the 30 s wait; one stalled attempt
        // would otherwise use it all up.
        got = zantheraclient::RunTool(
            {"curl", "-s", "--max-time", "5", "--socks5-hostname", broker, "http://10.20.30.11:8080/"});
        return got.has_value();
      },
      30s))
      << got.error().Message() << "\n direct: " <<
      [] {
        // Evaluated only when the assertion fails: a direct fetch that works points at the broker,
        // one that fails points at the tunnel or the web service.
        auto r = zantheraclient::RunTool({"curl", "-sS", "--max-time", "5", "http://10.20.30.11:8080/"});
        return r ? *r : r.error().Message();
      }()
      << "\n web: " << web_->Output();
  // The peer saw the flow come from lane zero's overlay address.
  EXPECT_EQ(*got, "from 10.20.30.20\n");
}

TEST_F(PrivateLanesTunnel, NetstackOverlayPassesTheProbeUntilTheEchoStops) {
  Start();
  // True requires both success and the first enabling of the broker; an error becomes false.
  ASSERT_TRUE(lanes_->refresh(&resp_, nullptr).value_or(false));
  ASSERT_TRUE(lanes_->laneOneOpen());
  // Without this step lane one could already be in use after refresh, and the wait below would not
  // show that a probe restored it.
  ASSERT_TRUE(lanes_->networkChanged());  // unhealthy until a probe passes
  ASSERT_FALSE(LaneOneInUse());
  ASSERT_TRUE(zantheraclient::WaitLong(
      [&] {
        lanes_->probe("10.20.30.11:1080");
        return LaneOneInUse();
      },
      30s));
  // Probes may fail while the tunnel comes up; the one that passes clears their count, and the
  // loop below relies on starting from zero.
  EXPECT_EQ(lanes_->probeFailures(), 0);

  // Only the echo service goes away; the tunnel stays up, so the probes fail for want of a reply.
  echo_->Stop();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    lanes_->probe("10.20.30.11:1080");
    EXPECT_EQ(lanes_->probeFailures(), i);
    // kLaneProbeTolerance is 2: after failures 1 and 2 lane one still takes flows, and the third
    // makes it unhealthy, so no port selects it.
    EXPECT_EQ(LaneOneInUse(), i < 3);
  }
}

}  // namespace
}  // namespace zanthera::cmd
