// The userspace applier with its own carrier bind (the hybrid bind over
// plain TCP carriers) against wireguard-go behind the stream-frame relay.
//
//   this test's network namespace                    namespace B
//   zc0 10.98.0.1/24  <------------ veth ----------> zc1 10.98.0.2/24
//   za0 (ours, TUN) 100.97.0.1/32                    zb1 (wireguard-go) 100.97.0.2/32, UDP 127.0.0.1:51822
//     peer endpoint kRoute (later kRoute2)           zanthera-streamrelay 10.98.0.2:7443 -> 127.0.0.1:51822
//     hybrid bind -> plain TCP carrier ----TCP frames----^
//
// Control sockets live in this process's private /run/wireguard
// (netns_env_test.cpp).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/os_error.h"
#include "core/process.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_peer_test.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "device/tunnel/applier/link_kind.h"
#include "device/tunnel/applier/netns_env_test.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/applier/wg_control.h"
#include "device/tunnel/carriers/carrier_plain.h"
#include "platform/wireguard/crypto.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

constexpr char kRelayAddr[] = "10.98.0.2:7443";
const std::string kRoute = std::string("tls://bm9kZS1i/ZXAx/") + kRelayAddr;
const std::string kRoute2 = std::string("tls://bm9kZS1i/ZXAy/") + kRelayAddr;

core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

class ApplierCarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    for (const char* prog : {"wireguard-go", "wg", "iperf3"})
      if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    b_ = std::move(*b);
    ASSERT_TRUE(VethTo(*b_, "zc0", "zc1", "10.98.0.1/24", "10.98.0.2/24"));
    key_ours_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();

    auto p = b_->Start({"wireguard-go", "-f", "zb1"}, tmp_.Path() + "/zb1.log", {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(p) << p.error().Message();
    wggo_ = std::move(*p);
    ASSERT_TRUE(testsupport::WaitFor([] { return std::filesystem::exists("/run/wireguard/zb1.sock"); }));
    const std::string keyfile = tmp_.Path() + "/b.key";
    std::ofstream(keyfile) << wg::KeyToBase64(key_b_) << "\n";
    std::filesystem::permissions(keyfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // No endpoint: wireguard-go answers wherever the relay's socket is.
    ASSERT_TRUE(RunTool({"wg", "set", "zb1", "private-key", keyfile, "listen-port", "51822", "peer",
                         wg::KeyToBase64(wg::PublicKeyOf(key_ours_)), "allowed-ips", "100.97.0.1/32"}));
    ASSERT_TRUE(b_->Run({"ip", "addr", "add", "100.97.0.2/32", "dev", "zb1"}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "zb1", "up"}));
    ASSERT_TRUE(b_->Run({"ip", "route", "add", "100.97.0.1/32", "dev", "zb1"}));
    ASSERT_NO_FATAL_FAILURE(StartRelay());
  }

  void TearDown() override {
    if (applier_) applier_->Detach();
    applier_.reset();
    (void)DeleteTunnelLink("za0");
    if (relay_) relay_->Stop();
    if (wggo_) {
      wggo_->Stop();
      if (HasFailure()) std::cerr << "---- wireguard-go ----\n" << wggo_->Output();
    }
    (void)RunTool({"ip", "link", "del", "zc0"});
  }

  void StartRelay() {
    auto p = b_->Start({ZA_STREAMRELAY, kRelayAddr, "127.0.0.1:51822"}, tmp_.Path() + "/relay.log");
    ASSERT_TRUE(p) << p.error().Message();
    relay_ = std::move(*p);
    ASSERT_TRUE(testsupport::WaitFor([&] { return relay_->Output().find(kRelayAddr) != std::string::npos; }))
        << relay_->Output();
  }

  // The applier as the daemon builds it: no factory of the test's own.
  void NewApplier() {
    auto core = std::make_unique<WgctrlApplier>();
    core->Device = "za0";
    core->ForceUserspace = true;
    applier_ = std::make_unique<LinuxUserspaceApplier>(std::move(core), ProtectFunc{});
  }

  // Our side: wireguard-go reached through `route`, a plain TCP carrier to
  // the relay (complete: every setting a carrier needs is present).
  WGConfig Config(const std::string& route, bool complete = true) {
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_ours_);
    cfg.Interface.Address = P("100.97.0.1/32");
    WGPeer b;
    b.NodeRef = "node-b";
    b.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_b_));
    b.AllowedIPs = {P("100.97.0.2/32")};
    b.Endpoint = route;
    b.Endpoints = {route};
    b.PersistentKeepalive = 25;
    networkpolicy::WGTLSRuntimeConfig t;
    t.ProfileID = "stls-go-v1";
    t.Server = kRelayAddr;
    t.ServerName = "gw.example";
    t.CarrierPassword = complete ? "pw" : "";
    t.RouteTicket = "ticket";
    b.WGTLSEndpoints[route] = t;
    cfg.Peers.push_back(b);
    return cfg;
  }

  static bool Ping(int tries = 10) {
    for (int i = 0; i < tries; ++i)
      if (RunTool({"ping", "-c", "1", "-W", "2", "100.97.0.2"})) return true;
    return false;
  }

  static std::vector<PeerStat> SocketPeers() {
    auto r = uapiPeers(UAPISocketPath("za0"));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<PeerStat>{};
  }

  std::optional<clientstate::CarrierDial> DialOf(const std::string& route) {
    for (auto& d : applier_->CarrierDials())
      if (d.route == route) return d;
    return std::nullopt;
  }

  // Routes of the default stream profile get plain TCP carriers.
  ScopedCarrierFactories factories_{{{"stls-go-v1", NewPlainTCPCarrier}}, {}};
  testsupport::TempDir tmp_;
  std::unique_ptr<netns::Namespace> b_;
  std::unique_ptr<netns::Process> wggo_, relay_;
  wg::Key key_ours_{}, key_b_{};
  std::unique_ptr<LinuxUserspaceApplier> applier_;
};

TEST_F(ApplierCarrier, WholePathThroughTheRelay) {
  NewApplier();

  // Without a complete carrier endpoint the hybrid bind has no route.
  auto first = applier_->Apply(Config(kRoute, /*complete=*/false));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "create transport bind: wghybrid: no Transport Gateway routes");
  EXPECT_FALSE(netlink::LinkByName("za0"));

  ASSERT_TRUE(applier_->Apply(Config(kRoute))) << "the next apply creates the bind";
  auto link = netlink::LinkByName("za0");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, "tun");
  ASSERT_TRUE(Ping()) << "no ping through the carrier";
  auto peers = SocketPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Endpoint, "") << "the control socket shows only numeric endpoints";
  auto own = UserspacePeers(*applier_);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].Endpoint, kRoute) << "the device prints the route name to this program";
  auto dial = DialOf(kRoute);
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->carrier, "wg_tls");
  EXPECT_TRUE(dial->connected);
  EXPECT_EQ(dial->failures, 0);
  EXPECT_TRUE(ActiveStreamSessionGeneration(*applier_, kRoute));

  // Bulk traffic through the tunnel.
  {
    auto server = b_->Start({"iperf3", "-s", "-1", "-B", "100.97.0.2"}, tmp_.Path() + "/iperf-s.log");
    ASSERT_TRUE(server);
    ASSERT_TRUE(testsupport::WaitFor([&] {
      auto listening = b_->Run({"ss", "-ltnH"});
      return listening && listening->find(":5201") != std::string::npos;
    }));
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 60s);
    auto client = core::RunCommand(ctx, core::Command{.argv = {"iperf3", "-c", "100.97.0.2", "-t", "2", "-J"}});
    cancel();
    ASSERT_TRUE(client) << client.error().Message();
    auto j = nlohmann::json::parse(*client, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_GT(j["end"]["sum_received"]["bytes"].get<int64_t>(), 0) << *client;
  }

  // The relay goes away: the dial record shows it, one log line for the
  // run of identical failures; its return logs how many dials failed.
  {
    LogCapture log;
    relay_->Stop();
    ASSERT_TRUE(WaitLong(
        [&] {
          auto d = DialOf(kRoute);
          return d && !d->connected && d->failures >= 3;
        },
        30s))
        << "the carrier never reported failed dials";
    dial = DialOf(kRoute);
    EXPECT_EQ(dial->last_error, std::string("dial tcp ") + kRelayAddr + ": connect: connection refused");
    EXPECT_GT(dial->not_carrying_since_unix, 0);
    EXPECT_GT(dial->last_attempt_unix, 0);
    int failed_lines = 0;
    for (const auto& line : log.Lines()) failed_lines += line.find("dial failed") != std::string::npos;
    EXPECT_EQ(failed_lines, 1);

    ASSERT_NO_FATAL_FAILURE(StartRelay());
    const std::string prefix = std::string("carrier wg_tls ") + kRelayAddr + ": connected after ";
    ASSERT_TRUE(WaitLong(
        [&] {
          for (const auto& line : log.Lines())
            if (line.starts_with(prefix) && line.ends_with(" failed attempts")) return true;
          return false;
        },
        30s));
    EXPECT_TRUE(DialOf(kRoute)->connected);
    ASSERT_TRUE(Ping()) << "no ping after the relay came back";
  }

  // A new route converges on the live tunnel: same interface, same
  // WireGuard session, the new route's carrier carries.
  {
    peers = SocketPeers();
    ASSERT_EQ(peers.size(), 1u);
    const int64_t handshake = peers[0].LastHandshakeUnix;
    EXPECT_GT(handshake, 0);
    LogCapture log;
    ASSERT_TRUE(applier_->Apply(Config(kRoute2)));
    EXPECT_TRUE(log.Has("transport topology change (\"")) << "the key change is logged";
    EXPECT_EQ(netlink::LinkByName("za0")->index, link->index);
    ASSERT_TRUE(Ping()) << "no ping over the new route";
    peers = SocketPeers();
    ASSERT_EQ(peers.size(), 1u);
    own = UserspacePeers(*applier_);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ((*own)[0].Endpoint, kRoute2);
    EXPECT_EQ(peers[0].LastHandshakeUnix, handshake) << "the peer keeps its session";
    ASSERT_TRUE(DialOf(kRoute2));
    EXPECT_TRUE(DialOf(kRoute2)->connected);
    ASSERT_TRUE(DialOf(kRoute)) << "the pool keeps the old route";
    EXPECT_FALSE(ActiveStreamSessionGeneration(*applier_, kRoute)) << "the old route is inactive";
    EXPECT_TRUE(ActiveStreamSessionGeneration(*applier_, kRoute2));
  }

  // The network changed: the carriers redial and the tunnel still carries.
  ASSERT_TRUE(applier_->RebindUserspace());
  EXPECT_TRUE(Ping()) << "no ping after the carriers rebound";

  applier_->Detach();
  EXPECT_FALSE(std::filesystem::exists("/run/wireguard/za0.sock"));
  EXPECT_TRUE(testsupport::WaitFor([] { return !netlink::LinkByName("za0"); })) << "the TUN interface went with it";
}

// Packets of the nft counter rule with `comment` in chain "out" of table
// inet zatest, or -1.
int64_t OutputPackets(const std::string& comment) {
  return NftPackets(RunTool({"nft", "-j", "list", "chain", "inet", "zatest", "out"}), comment);
}

// The applier's protect function reaches every carrier socket: with the
// router's mark, nft counts the carrier's packets as marked.
TEST_F(ApplierCarrier, ProtectMarksTheCarrierSockets) {
  if (core::LookPath("nft").empty()) ZA_SKIP_MISSING() << "needs nft";
  ASSERT_TRUE(RunTool({"nft", "add", "table", "inet", "zatest"}));
  struct DropTable {
    ~DropTable() { (void)RunTool({"nft", "delete", "table", "inet", "zatest"}); }
  } drop;
  ASSERT_TRUE(RunTool({"nft", "add", "chain", "inet", "zatest", "out", "{ type filter hook output priority 0 ; }"}));
  ASSERT_TRUE(RunTool(
      {"nft", "add", "rule", "inet", "zatest", "out", "tcp", "dport", "7443", "counter", "comment", "carrier"}));
  ASSERT_TRUE(RunTool({"nft", "add", "rule", "inet", "zatest", "out", "tcp", "dport", "7443", "meta", "mark", "0x40",
                       "counter", "comment", "marked"}));
  std::atomic<int> calls{0};
  auto core = std::make_unique<WgctrlApplier>();
  core->Device = "za0";
  core->ForceUserspace = true;
  applier_ = std::make_unique<LinuxUserspaceApplier>(std::move(core), [&](int fd) -> core::Result<void> {
    ++calls;
    const int mark = 0x40;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return core::Fail(core::ErrnoErr(errno, "set OpenWrt outer socket mark 0x40"));
    return core::Ok();
  });
  ASSERT_TRUE(applier_->Apply(Config(kRoute)));
  ASSERT_TRUE(Ping());
  EXPECT_GE(calls.load(), 1);
  EXPECT_GT(OutputPackets("carrier"), 0);
  // Two counters read one after the other while keepalives flow: equal at
  // some reading unless some packet went out unmarked.
  int64_t carrier = 0, marked = 0;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    carrier = OutputPackets("carrier");
    marked = OutputPackets("marked");
    return marked == carrier;
  })) << "carrier packets left unmarked: "
      << carrier << " carrier, " << marked << " marked";
}

}  // namespace
}  // namespace zanthera::zantheraclient
