// The userspace applier against the kernel and wireguard-go.
//
//   this test's network namespace                    namespace B
//   zv0 10.99.0.1/24  <------------ veth ----------> zv1 10.99.0.2/24
//   za0 (ours, TUN) 100.96.0.1/32                    za1 (wireguard-go) 100.96.0.2/32
//     peer endpoint "tls://bm9kZS1i/ZXAx/10.99.0.2:51820"   listen 51820
//     = a carrier route of RouteBind, which carries it as UDP to 10.99.0.2:51820
//
// Both control sockets live in /run/wireguard, a private tmpfs of this test
// process (netns_env_test.cpp), so wg(8) finds them and the machine's own
// directory is never touched.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_peer_test.h"
#include "device/tunnel/applier/applier_test_bind.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "device/tunnel/applier/link_kind.h"
#include "device/tunnel/applier/netns_env_test.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/applier/wg_control.h"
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

const std::string kRoute = "tls://bm9kZS1i/ZXAx/10.99.0.2:51820";
const std::string kRoute2 = "tls://bm9kZS1i/ZXAy/10.99.0.2:51820";

core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

// One request over a control socket; the reply up to its empty line.
core::Result<std::string> UAPIRequest(const std::string& path, const std::string& request) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return core::Fail(core::ErrnoErr(errno, "connect", path));
  timeval tv{5, 0};
  ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::write(fd.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return core::Fail(core::ErrnoErr(errno, "write", path));
  std::string reply;
  char buf[4096];
  while (reply.find("\n\n") == std::string::npos) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

class Applier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    if (core::LookPath("wireguard-go").empty() || core::LookPath("wg").empty())
      ZA_SKIP_MISSING() << "needs wireguard-go and wg (wireguard-go, wireguard-tools)";
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    b_ = std::move(*b);
    ASSERT_TRUE(VethTo(*b_, "zv0", "zv1", "10.99.0.1/24", "10.99.0.2/24"));
    key_ours_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();

    auto p = b_->Start({"wireguard-go", "-f", "za1"}, tmp_.Path() + "/za1.log", {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(p) << p.error().Message();
    wggo_ = std::move(*p);
    ASSERT_TRUE(testsupport::WaitFor([] { return std::filesystem::exists("/run/wireguard/za1.sock"); }));

    // wireguard-go takes the text this package writes, endpoint line included.
    WGConfig remote;
    remote.Interface.PrivateKey = wg::KeyToBase64(key_b_);
    remote.Interface.ListenPort = 51820;
    WGPeer us;
    us.NodeRef = "node-a";
    us.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_ours_));
    us.AllowedIPs = {P("100.96.0.1/32")};
    us.Endpoint = "10.99.0.1:9";
    remote.Peers.push_back(us);
    auto text = UserspaceUAPIConfig(remote, {});
    ASSERT_TRUE(text) << text.error().Message();
    auto reply = UAPIRequest("/run/wireguard/za1.sock", "set=1\n" + *text + "\n");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, "errno=0\n\n");
    ASSERT_TRUE(b_->Run({"ip", "addr", "add", "100.96.0.2/32", "dev", "za1"}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "za1", "up"}));
    ASSERT_TRUE(b_->Run({"ip", "route", "add", "100.96.0.1/32", "dev", "za1"}));
  }

  void TearDown() override {
    if (wggo_) {
      wggo_->Stop();
      if (HasFailure()) std::cerr << "---- wireguard-go ----\n" << wggo_->Output();
    }
    (void)RunTool({"ip", "link", "del", "zv0"});
  }

  std::unique_ptr<LinuxUserspaceApplier> NewApplier(const std::string& device) {
    auto core = std::make_unique<WgctrlApplier>();
    core->Device = device;
    core->ForceUserspace = true;
    return std::make_unique<LinuxUserspaceApplier>(std::move(core), ProtectFunc{}, RouteBindFactory(&bind_));
  }

  // Our side: one peer (wireguard-go) reached through `route`.
  WGConfig Config(const std::string& route, uint32_t mtu = 0, bool complete = true) {
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_ours_);
    cfg.Interface.Address = P("100.96.0.1/32");
    WGPeer b;
    b.NodeRef = "node-b";
    b.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_b_));
    b.AllowedIPs = {P("100.96.0.2/32")};
    b.Endpoint = route;
    b.Endpoints = {route};
    b.PersistentKeepalive = 25;
    networkpolicy::WGTLSRuntimeConfig t;
    t.ProfileID = "stls-go-v1";
    t.Server = "10.99.0.2:51820";
    t.ServerName = "gw.example";
    t.CarrierPassword = complete ? "pw" : "";
    t.RouteTicket = "ticket";
    t.EffectiveMTU = mtu;
    b.WGTLSEndpoints[route] = t;
    cfg.Peers.push_back(b);
    return cfg;
  }

  static bool Ping(const std::string& to) {
    for (int i = 0; i < 5; ++i)
      if (RunTool({"ping", "-c", "1", "-W", "2", to})) return true;
    return false;
  }

  // The peers as a client of the control socket reads them. The socket shows
  // only numeric endpoints (wg(8) fails on anything else), so a peer on a
  // carrier route has none there; the program's own reading has the name.
  static std::vector<PeerStat> SocketPeers(const std::string& ifname) {
    auto r = uapiPeers(UAPISocketPath(ifname));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<PeerStat>{};
  }

  static std::string Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = RunTool(args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "";
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<netns::Namespace> b_;
  std::unique_ptr<netns::Process> wggo_;
  wg::Key key_ours_{}, key_b_{};
  std::shared_ptr<RouteBind> bind_;
};

TEST_F(Applier, BringsTheTunnelUpAndConvergesIt) {
  auto applier = NewApplier("za0");

  // Without a complete carrier endpoint nothing is brought up.
  auto first = applier->Apply(Config(kRoute, 0, /*complete=*/false));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "create transport bind: wghybrid: no Transport Gateway routes");
  EXPECT_FALSE(netlink::LinkByName("za0"));

  ASSERT_TRUE(applier->Apply(Config(kRoute))) << "the next apply creates the bind";
  ASSERT_NE(bind_, nullptr);
  auto link = netlink::LinkByName("za0");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, "tun");
  EXPECT_EQ(link->mtu, 1420u);
  EXPECT_EQ(bind_->Active(), (std::set<std::string>{kRoute}));
  ASSERT_TRUE(Ping("100.96.0.2"));

  // The device prints the route name as the peer's endpoint to this program,
  // and no endpoint on the control socket.
  auto peers = SocketPeers("za0");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Endpoint, "");
  const int64_t handshake = peers[0].LastHandshakeUnix;
  EXPECT_GT(handshake, 0);
  auto stats = UserspacePeers(*applier);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].Endpoint, kRoute);
  ASSERT_EQ(applier->CarrierDials().size(), 1u);

  // Strays on the interface go; other tables and the default route stay.
  Ip({"addr", "add", "10.55.0.1/24", "dev", "za0"});
  Ip({"-6", "addr", "add", "fd00::5/128", "dev", "za0"});
  Ip({"route", "add", "10.66.0.0/16", "dev", "za0"});
  Ip({"route", "add", "10.77.0.0/16", "dev", "za0", "table", "100"});
  Ip({"route", "add", "default", "dev", "za0"});
  WGConfig wider = Config(kRoute);
  wider.Peers[0].AllowedIPs.push_back(P("10.1.2.3/16"));  // host bits: the kernel takes it masked
  ASSERT_TRUE(applier->Apply(wider));
  ASSERT_TRUE(applier->Apply(wider)) << "a second pass finds everything in place";
  const std::string addrs = Ip({"addr", "show", "dev", "za0"});
  EXPECT_NE(addrs.find("100.96.0.1/32"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.55.0.1"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("fd00::5"), std::string::npos) << addrs;
  const std::string routes = Ip({"route", "show", "dev", "za0"});
  EXPECT_EQ(routes.find("10.66.0.0/16"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default"), std::string::npos) << routes;
  EXPECT_NE(routes.find("100.96.0.2"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.1.0.0/16"), std::string::npos) << routes;
  EXPECT_NE(Ip({"route", "show", "table", "100"}).find("10.77.0.0/16"), std::string::npos);
  Ip({"route", "del", "default", "dev", "za0"});

  // A second peer comes and goes; the first keeps its session.
  WGConfig two = Config(kRoute);
  WGPeer c = two.Peers[0];
  c.NodeRef = "node-c";
  c.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  c.AllowedIPs = {P("100.96.0.3/32")};
  c.Endpoint = "";
  c.WGTLSEndpoints.clear();
  two.Peers.push_back(c);
  ASSERT_TRUE(applier->Apply(two));
  EXPECT_EQ(SocketPeers("za0").size(), 2u);
  ASSERT_TRUE(applier->Apply(Config(kRoute)));
  peers = SocketPeers("za0");
  ASSERT_EQ(peers.size(), 1u);
  const wg::Key pub_b = wg::PublicKeyOf(key_b_);
  EXPECT_EQ(peers[0].PublicKey, std::vector<uint8_t>(pub_b.begin(), pub_b.end()));
  EXPECT_EQ(peers[0].LastHandshakeUnix, handshake) << "the staying peer keeps its handshake";
  EXPECT_EQ(Ip({"route", "show", "100.96.0.3"}), "");

  // The MTU only falls.
  ASSERT_TRUE(applier->Apply(Config(kRoute, 1280)));
  EXPECT_EQ(netlink::LinkByName("za0")->mtu, 1280u);
  ASSERT_TRUE(applier->Apply(Config(kRoute, 1420)));
  EXPECT_EQ(netlink::LinkByName("za0")->mtu, 1280u);
  EXPECT_TRUE(Ping("100.96.0.2"));

  // A new route converges on the live tunnel: same interface, same session,
  // the device reopens its transport.
  {
    LogCapture log;
    const int opens = bind_->Opens();
    WGConfig moved = Config(kRoute2);
    ASSERT_TRUE(applier->Apply(moved));
    EXPECT_TRUE(log.Has("transport topology change (\"")) << "the key change is logged";
    EXPECT_GT(bind_->Opens(), opens);
    EXPECT_EQ(netlink::LinkByName("za0")->index, link->index);
    EXPECT_EQ(bind_->Active(), (std::set<std::string>{kRoute2}));
    EXPECT_TRUE(Ping("100.96.0.2"));
    peers = SocketPeers("za0");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].Endpoint, "");
    auto own = UserspacePeers(*applier);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ((*own)[0].Endpoint, kRoute2);
  }

  // The interface deleted by hand: the next apply rebuilds the device on it.
  Ip({"link", "del", "za0"});
  ASSERT_TRUE(applier->Apply(Config(kRoute2)));
  auto rebuilt = netlink::LinkByName("za0");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->kind, "tun");
  EXPECT_EQ(rebuilt->mtu, 1280u);
  EXPECT_TRUE(Ping("100.96.0.2"));

  applier->Detach();
  EXPECT_FALSE(std::filesystem::exists("/run/wireguard/za0.sock"));
  auto gone = applier->UserspaceIPC();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "userspace WireGuard device is not running");
  EXPECT_TRUE(testsupport::WaitFor([] { return !netlink::LinkByName("za0"); })) << "the TUN interface went with it";
}

TEST_F(Applier, RefusesAServedControlSocketAndForeignLinks) {
  if (core::LookPath("socat").empty()) ZA_SKIP_MISSING() << "needs socat";
  // Another process serves the control socket of this device name.
  auto socat =
      b_->Start({"socat", "UNIX-LISTEN:/run/wireguard/za2.sock,fork", "SYSTEM:true"}, tmp_.Path() + "/socat.log");
  ASSERT_TRUE(socat);
  ASSERT_TRUE(testsupport::WaitFor([] { return std::filesystem::exists("/run/wireguard/za2.sock"); }));
  auto applier = NewApplier("za2");
  auto r = applier->Apply(Config(kRoute));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open UAPI socket: unix socket in use");
  EXPECT_TRUE(testsupport::WaitFor([] { return !netlink::LinkByName("za2"); }))
      << "the TUN device of the failed start is closed";
  (*socat)->Stop();

  // A link of the device's name that is not a tunnel is never deleted.
  Ip({"link", "add", "za3", "type", "bridge"});
  auto other = NewApplier("za3");
  auto f = other->Apply(Config(kRoute));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(),
            "zantheraclient: replace kernel za3 with userspace device: interface za3 exists and is not a WireGuard "
            "or TUN device");
  auto bridge = netlink::LinkByName("za3");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->kind, "bridge");
  Ip({"link", "del", "za3"});

  // A TUN left behind by an earlier run is replaced.
  Ip({"tuntap", "add", "dev", "za4", "mode", "tun"});
  auto left = NewApplier("za4");
  ASSERT_TRUE(left->Apply(Config(kRoute)));
  EXPECT_TRUE(Ping("100.96.0.2"));

  // A carrier bind cannot take a UDP endpoint: the peer is configured
  // without one, and the peers after it still get theirs.
  {
    WGConfig mixed = Config(kRoute);
    WGPeer udp = mixed.Peers[0];
    udp.NodeRef = "node-0";  // sorts first
    udp.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
    udp.AllowedIPs = {P("100.96.0.5/32")};
    udp.Endpoint = "10.99.0.2:51999";
    udp.WGTLSEndpoints.clear();
    mixed.Peers.insert(mixed.Peers.begin(), udp);
    LogCapture log;
    ASSERT_TRUE(left->Apply(mixed));
    EXPECT_TRUE(log.Has("peer node-0 endpoint \"10.99.0.2:51999\" is not a route of the transport bind"));
    std::map<std::vector<uint8_t>, std::string> endpoints;
    auto own = UserspacePeers(*left);
    ASSERT_TRUE(own);
    for (const auto& p : *own) endpoints[p.PublicKey] = p.Endpoint;
    const wg::Key pub_b = wg::PublicKeyOf(key_b_);
    auto pub_udp = wg::KeyFromBase64(udp.PublicKey);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[std::vector<uint8_t>(pub_udp->begin(), pub_udp->end())], "");
    EXPECT_EQ(endpoints[std::vector<uint8_t>(pub_b.begin(), pub_b.end())], kRoute);
  }
  left->Detach();

  // A slow resolver holds up only the apply that needs it, not a statistics
  // read: names are resolved before the applier's lock is taken. (The plain
  // UDP bind takes addresses.)
  WgctrlApplier plain;
  plain.Device = "za5";
  plain.ForceUserspace = true;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> lookups{0};
  core::ScopedOverride slow(LookupHost,
                            [&](const core::Context&, std::string_view) -> core::Result<std::vector<core::IPAddr>> {
                              ++lookups;
                              (void)gate.wait_for(10s);
                              return std::vector<core::IPAddr>{core::IPAddr::V4(10, 99, 0, 2)};
                            });
  WGConfig named = Config("");
  WGPeer d = named.Peers[0];
  d.NodeRef = "node-d";
  d.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  d.AllowedIPs = {P("100.96.0.4/32")};
  d.Endpoint = "worker-d.example:51820";
  d.WGTLSEndpoints.clear();
  named.Peers.push_back(d);
  auto applying = std::async(std::launch::async, [&] { return plain.Apply(named); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return lookups.load() > 0; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(plain.UserspaceIPC()) << "no device yet, and no wait for the resolver either";
  // The resolver answers only when released below (the bound is for a
  // loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  release.set_value();
  ASSERT_EQ(applying.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(applying.get());
  bool found = false;
  for (const auto& p : SocketPeers("za5")) found |= p.Endpoint == "10.99.0.2:51820";
  EXPECT_TRUE(found) << "the resolved address is the peer's endpoint";
  plain.SetUserspaceBind(nullptr);
}

}  // namespace
}  // namespace zanthera::zantheraclient
