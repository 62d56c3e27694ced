// The netstack overlay against wireguard-go in a namespace of its own.
//
//   this test's network namespace                    namespace P
//   zo0 192.168.244.1/24  <-------- veth --------->  zo1 192.168.244.2/24
//   overlay 10.99.0.2 (in process, no interface)     wgp (wireguard-go) 10.99.0.1/24, port 51820
//     peer endpoint kRoute = a carrier route of RouteBind, carried as UDP to 192.168.244.2:51820
//   socat: TCP 10.99.0.1:8080 answers a line, UDP 10.99.0.1:7000 echoes

#include <filesystem>
#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/applier_test_bind.h"
#include "device/tunnel/applier/kernel_wg_peer_test.h"
#include "device/tunnel/applier/netns_env_test.h"
#include "device/tunnel/applier/netstack_overlay.h"
#include "platform/netstack/stream.h"
#include "platform/wireguard/crypto.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

const std::string kRoute = "tls://bm9kZS1w/ZXAx/192.168.244.2:51820";
const std::string kRoute2 = "tls://bm9kZS1w/ZXAy/192.168.244.2:51820";

core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

// Runs a coroutine on the runtime and waits for it. (Coroutines here are
// plain functions with parameters, never capturing lambdas.)
template <class T>
T RunOn(net::Runtime& rt, asio::awaitable<T> body) {
  return asio::co_spawn(rt.Executor(), std::move(body), asio::use_future).get();
}

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

asio::awaitable<core::Result<OverlayConn>> DialIn(NetstackOverlay* o, core::Context ctx, std::string network,
                                                  std::string to) {
  auto dialing = o->DialContext(ctx, network, to);
  co_return co_await std::move(dialing);
}

// Everything the stream sends until its end.
asio::awaitable<core::Result<std::string>> ReadAll(net::Stream* s) {
  std::string got;
  std::vector<std::byte> buf(512);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) co_return core::Fail(n.error());
    if (*n == 0) co_return got;
    got += Text(std::span(buf).first(*n));
  }
}

// One datagram to the UDP echo and its answer.
asio::awaitable<core::Result<std::string>> EchoOnce(net::PacketConn* pc, std::string msg, bool connected) {
  const net::AddrPort peer = *net::AddrPort::Parse("10.99.0.1:7000");
  const std::span<const std::byte> out = Bytes(msg);
  core::Result<void> w = core::Ok();
  if (connected)
    w = co_await pc->Write(out);
  else
    w = co_await pc->WriteTo(out, peer);
  if (!w) co_return core::Fail(w.error());
  std::vector<std::byte> buf(256);
  core::Result<net::Datagram> d = core::Fail("unread");
  if (connected)
    d = co_await pc->Read(buf);
  else
    d = co_await pc->ReadFrom(buf);
  if (!d) co_return core::Fail(d.error());
  if (d->from != peer) co_return core::Fail("echo from " + d->from.String());
  co_return Text(std::span(buf).first(d->n));
}

// Accepts one connection and answers it as an HTTP server would.
asio::awaitable<core::Result<void>> ServeOnce(asio::any_io_executor executor, netstack::TCPListener* l) {
  auto s = co_await netstack::AcceptStream(executor, *l);
  if (!s) co_return core::Fail(s.error());
  std::vector<std::byte> buf(1024);
  auto n = co_await (*s)->ReadSome(buf);
  if (!n) co_return core::Fail(n.error());
  static constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nserved\n";
  auto w = co_await (*s)->Write(Bytes(kReply));
  (*s)->Close();
  co_return w;
}

// The RX packet count of an interface, from `ip -s link show`.
long RxPackets(const netns::Namespace& ns, const std::string& ifname) {
  auto out = ns.Run({"ip", "-s", "link", "show", ifname});
  if (!out) return -1;
  std::smatch m;
  static const std::regex kRx(R"(RX:[^\n]*\n\s*\d+\s+(\d+))");
  if (!std::regex_search(*out, m, kRx)) return -1;
  return std::stol(m[1]);
}

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    for (const char* tool : {"wireguard-go", "wg", "socat", "curl"})
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << "needs " << tool;
    key_ours_ = wg::GeneratePrivateKey();
    key_p_ = wg::GeneratePrivateKey();
    auto peer = WireGuardGoPeer::Start({.veth = "zo0",
                                        .peer_veth = "zo1",
                                        .cidr = "192.168.244.1/24",
                                        .peer_cidr = "192.168.244.2/24",
                                        .ifname = "wgp",
                                        .address = "10.99.0.1/24",
                                        .key = key_p_,
                                        .ours = key_ours_,
                                        .allowed = "10.99.0.2/32",
                                        .dir = tmp_.Path()});
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    p_ = &peer_->Ns();
    auto tcp = p_->Start({"socat", "TCP-LISTEN:8080,bind=10.99.0.1,reuseaddr,fork", "EXEC:/bin/echo hello-from-peer"},
                         tmp_.Path() + "/tcp.log");
    ASSERT_TRUE(tcp) << tcp.error().Message();
    tcp_ = std::move(*tcp);
    auto udp = p_->Start({"socat", "UDP-LISTEN:7000,bind=10.99.0.1,reuseaddr,fork", "PIPE"}, tmp_.Path() + "/udp.log");
    ASSERT_TRUE(udp) << udp.error().Message();
    udp_ = std::move(*udp);
  }

  void TearDown() override {
    overlay_.reset();
    for (auto* p : {&tcp_, &udp_})
      if (*p) (*p)->Stop();
    if (peer_ && HasFailure()) std::cerr << "---- wireguard-go ----\n" << peer_->Output();
  }

  WGConfig Config(const std::vector<std::string>& routes = {kRoute}) {
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_ours_);
    cfg.Interface.Address = P("10.99.0.2/32");
    WGPeer p;
    p.NodeRef = "node-p";
    p.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_p_));
    p.AllowedIPs = {P("10.99.0.1/32")};
    p.Endpoint = kRoute;
    p.PersistentKeepalive = 1;  // a handshake without any flow
    for (const auto& r : routes) {
      networkpolicy::WGTLSRuntimeConfig t;
      t.ProfileID = "stls-go-v1";
      t.Server = "192.168.244.2:51820";
      t.ServerName = "gw.example";
      t.CarrierPassword = "pw";
      t.RouteTicket = "ticket";
      p.WGTLSEndpoints[r] = t;
    }
    cfg.Peers.push_back(p);
    return cfg;
  }

  void Open() {
    const WGConfig cfg = Config();
    auto o = NetstackOverlay::Create(rt_.Executor(), &cfg, {}, RouteBindFactory(&bind_));
    ASSERT_TRUE(o) << o.error().Message();
    overlay_ = std::move(*o);
  }

  // Dials until the peer's listener answers (it may still be starting).
  core::Result<OverlayConn> Dial(const std::string& network, const std::string& to) {
    core::Result<OverlayConn> last = core::Fail("not dialled");
    for (int i = 0; i < 10; ++i) {
      auto [ctx, cancel] = core::WithTimeout(core::Background(), 3s);
      last = RunOn(rt_, DialIn(overlay_.get(), ctx, network, to));
      cancel();
      if (last) return last;
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }

  // One datagram out and its echo back over a connected or unconnected socket.
  core::Result<std::string> Echo(net::PacketConn& pc, std::string_view msg, bool connected) {
    pc.SetReadTimeout(1s);
    core::Result<std::string> last = core::Fail("no echo");
    for (int i = 0; i < 5; ++i) {
      last = RunOn(rt_, EchoOnce(&pc, std::string(msg), connected));
      if (last) return last;
    }
    return last;
  }

  bool PeerPings() {
    for (int i = 0; i < 5; ++i)
      if (p_->Run({"ping", "-c", "1", "-W", "2", "10.99.0.2"})) return true;
    return false;
  }

  bool PeerHandshook() {
    auto shown = p_->Run({"wg", "show", "wgp", "latest-handshakes"});
    if (!shown) return false;
    auto tab = shown->find('\t');
    return tab != std::string::npos && std::stoll(shown->substr(tab + 1)) > 0;
  }

  net::Runtime rt_{2};
  testsupport::TempDir tmp_;
  std::unique_ptr<WireGuardGoPeer> peer_;
  const netns::Namespace* p_ = nullptr;
  std::unique_ptr<netns::Process> tcp_, udp_;
  wg::Key key_ours_{}, key_p_{};
  std::shared_ptr<RouteBind> bind_;
  std::unique_ptr<NetstackOverlay> overlay_;
};

TEST_F(Overlay, CarriesFlowsBothWays) {
  Open();
  ASSERT_NE(bind_, nullptr);
  // Only the flows' own packets enter the tunnel: after bring-up and a
  // handshake (keepalives), the peer's interface has received nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return PeerHandshook(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(RxPackets(*p_, "wgp"), 0);

  auto conn = Dial("tcp", "10.99.0.1:8080");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<net::Stream>>(*conn));
  auto& stream = *std::get<std::unique_ptr<net::Stream>>(*conn);
  auto answer = RunOn(rt_, ReadAll(&stream));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "hello-from-peer\n");
  EXPECT_GT(RxPackets(*p_, "wgp"), 0);

  // An IPv4-mapped destination dials IPv4, whatever the network's suffix.
  auto mapped = Dial("tcp6", "[::ffff:10.99.0.1]:8080");
  ASSERT_TRUE(mapped) << mapped.error().Message();
  auto& mapped_stream = *std::get<std::unique_ptr<net::Stream>>(*mapped);
  EXPECT_EQ(mapped_stream.RemoteAddr(), "10.99.0.1:8080");
  EXPECT_EQ(RunOn(rt_, ReadAll(&mapped_stream)).value_or(""), "hello-from-peer\n");

  // The peer's curl reaches a listener inside the overlay.
  auto listener = overlay_->ListenTCP(9000);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto served = asio::co_spawn(rt_.Executor(), ServeOnce(rt_.Executor(), listener->get()), asio::use_future);
  auto curl = p_->Run({"curl", "-sS", "--max-time", "10", "http://10.99.0.2:9000/"});
  ASSERT_TRUE(curl) << curl.error().Message();
  EXPECT_EQ(*curl, "served\n");
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get());

  // The stack answers the peer's ping.
  EXPECT_TRUE(PeerPings());

  // UDP: a connected socket, then an unconnected one.
  auto udp = Dial("udp", "10.99.0.1:7000");
  ASSERT_TRUE(udp) << udp.error().Message();
  auto& pc = *std::get<std::unique_ptr<net::PacketConn>>(*udp);
  EXPECT_EQ(Echo(pc, "dialled-datagram", true).value_or(""), "dialled-datagram");
  auto listened = overlay_->ListenPacket(core::Background(), "10.99.0.1:7000");
  ASSERT_TRUE(listened) << listened.error().Message();
  EXPECT_EQ(Echo(**listened, "listened-datagram", false).value_or(""), "listened-datagram");

  // Reports.
  EXPECT_EQ(overlay_->LiveEndpoint().value_or(""), kRoute);
  ASSERT_EQ(overlay_->CarrierDials().size(), 1u);
  auto state = overlay_->UserspaceIPC();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("endpoint=" + kRoute), std::string::npos);
}

TEST_F(Overlay, AppliesRoutesAndRemovesDepartedPeers) {
  Open();
  ASSERT_TRUE(testsupport::WaitFor([&] { return PeerHandshook(); }));
  const int opens = bind_->Opens();

  // The first apply converges to its own routes (the same ones): no new
  // carrier. A new route adds one carrier and rebuilds the transport once.
  const WGConfig one = Config();
  ASSERT_TRUE(overlay_->Apply(&one));
  EXPECT_EQ(bind_->Opens(), opens);
  const WGConfig two = Config({kRoute, kRoute2});
  ASSERT_TRUE(overlay_->Apply(&two));
  EXPECT_EQ(bind_->Opens(), opens + 1);
  EXPECT_EQ(overlay_->CarrierDials().size(), 2u);
  ASSERT_TRUE(overlay_->Apply(&two));
  EXPECT_EQ(bind_->Opens(), opens + 1) << "the same routes again rebuild nothing";
  // The rebuilt transport sends from a new port; the peer follows at our
  // next keepalive.
  EXPECT_TRUE(PeerPings());

  ASSERT_TRUE(overlay_->NetworkChanged());
  EXPECT_EQ(bind_->Opens(), opens + 2);

  // The peer leaves the configuration: it is removed from the device and
  // can no longer reach the overlay.
  WGConfig alone = two;
  alone.Peers.clear();
  ASSERT_TRUE(overlay_->Apply(&alone));
  auto state = overlay_->UserspaceIPC();
  ASSERT_TRUE(state);
  EXPECT_TRUE(UserspacePeerKeysFromIPC(*state).empty()) << *state;
  EXPECT_FALSE(p_->Run({"ping", "-c", "2", "-W", "1", "10.99.0.2"}));
  EXPECT_EQ(overlay_->LiveEndpoint().value_or("x"), "");
}

}  // namespace
}  // namespace zanthera::zantheraclient
