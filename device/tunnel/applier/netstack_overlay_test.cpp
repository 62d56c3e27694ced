#include "device/tunnel/applier/netstack_overlay.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/plain_bind.h"
#include "platform/netstack/stream.h"
#include "platform/wireguard/crypto.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

template <class T>
T RunOn(net::Runtime& rt, boost::asio::awaitable<T> body) {
  return boost::asio::co_spawn(rt.Executor(), std::move(body), boost::asio::use_future).get();
}

boost::asio::awaitable<core::Result<OverlayConn>> DialIn(NetstackOverlay* o, core::Context ctx, std::string network,
                                                         std::string to) {
  auto dialing = o->DialContext(ctx, network, to);
  co_return co_await std::move(dialing);
}

boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> AcceptOne(boost::asio::any_io_executor executor,
                                                                             netstack::TCPListener* l) {
  co_return co_await netstack::AcceptStream(executor, *l);
}

boost::asio::awaitable<core::Result<net::Datagram>> ReadOne(net::PacketConn* p) {
  std::vector<std::byte> buf(64);
  co_return co_await p->ReadFrom(buf);
}

WGConfig Config() {
  WGConfig cfg;
  cfg.Interface.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
  cfg.Interface.Address = *core::IPPrefix::Parse("10.99.0.2/32");
  WGPeer p;
  p.NodeRef = "node-p";
  p.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  p.AllowedIPs = {*core::IPPrefix::Parse("10.99.0.0/24")};
  cfg.Peers.push_back(p);
  return cfg;
}

core::Result<std::unique_ptr<NetstackOverlay>> Plain(net::Runtime& rt, const WGConfig* cfg) {
  return NetstackOverlay::Create(rt.Executor(), cfg, {}, {}, NewPlainBind(false));
}

TEST(NetstackOverlay, RefusesWhatItCannotBuild) {
  net::Runtime rt(1);
  auto none = Plain(rt, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "overlay: no config");
  WGConfig cfg = Config();
  cfg.Interface.Address = {};
  auto noaddr = Plain(rt, &cfg);
  ASSERT_FALSE(noaddr);
  EXPECT_EQ(noaddr.error().Message(), "overlay: config carries no overlay address");
  cfg = Config();
  auto nobind = NetstackOverlay::Create(rt.Executor(), &cfg, {}, {});
  ASSERT_FALSE(nobind);
  EXPECT_TRUE(nobind.error().Message().starts_with("overlay: create carrier bind: ")) << nobind.error().Message();
}

TEST(NetstackOverlay, OnePerProcess) {
  net::Runtime rt(1);
  const WGConfig cfg = Config();
  auto first = Plain(rt, &cfg);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Plain(rt, &cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "overlay: create nic: netstack: a stack is already open in this process");
  (*first)->Close();
  auto third = Plain(rt, &cfg);
  EXPECT_TRUE(third) << "a closed overlay makes room: " << third.error().Message();
}

TEST(NetstackOverlay, DialErrors) {
  net::Runtime rt(1);
  const WGConfig cfg = Config();
  auto o = Plain(rt, &cfg);
  ASSERT_TRUE(o) << o.error().Message();
  NetstackOverlay& overlay = **o;
  EXPECT_EQ(overlay.MTU(), 1420);
  EXPECT_EQ(overlay.Address().String(), "10.99.0.2");
  struct Case {
    std::string network, destination, want;
  };
  const std::vector<Case> cases = {
      {"tcp", "peer.example:8080", "overlay: destination \"peer.example:8080\" is not an address"},
      {"udp", "peer.example:53", "overlay: destination \"peer.example:53\" is not an address"},
      {"sctp", "10.99.0.1:8080", "overlay: unsupported network \"sctp\""},
      {"sctp", "peer.example:1", "overlay: destination \"peer.example:1\" is not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.destination);
    auto r = RunOn(rt, DialIn(&overlay, core::Background(), c.network, c.destination));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A destination of the overlay's family that no peer answers: the dial
  // ends with its context.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  auto timed = RunOn(rt, DialIn(&overlay, ctx, "tcp", "[::ffff:10.99.0.1]:8080"));
  cancel();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(core::DeadlineExceeded())) << timed.error().Message();

  auto pc = overlay.ListenPacket(core::Background(), "peer.example:53");
  EXPECT_TRUE(pc) << "a host name gets a socket of the overlay's family";
  EXPECT_FALSE(overlay.Apply(nullptr));
  EXPECT_EQ(overlay.Apply(nullptr).error().Message(), "overlay: apply without a config");
  EXPECT_TRUE(overlay.Apply(&cfg));
  EXPECT_TRUE(overlay.CarrierDials().empty()) << "a plain transport has no carriers";
  EXPECT_EQ(overlay.LiveEndpoint().value_or("x"), "");
}

TEST(NetstackOverlay, CloseTwiceEndsBlockedCalls) {
  net::Runtime rt(2);
  const WGConfig cfg = Config();
  auto o = Plain(rt, &cfg);
  ASSERT_TRUE(o) << o.error().Message();
  auto listener = (*o)->ListenTCP(9000);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto again = (*o)->ListenTCP(9000);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("overlay: listen on 10.99.0.2:9000: ")) << again.error().Message();
  auto pc = (*o)->ListenPacket(core::Background(), "10.99.0.1:53");
  ASSERT_TRUE(pc);

  netstack::TCPListener& l = **listener;
  net::PacketConn& p = **pc;
  auto accepted = boost::asio::co_spawn(rt.Executor(), AcceptOne(rt.Executor(), &l), boost::asio::use_future);
  auto read = boost::asio::co_spawn(rt.Executor(), ReadOne(&p), boost::asio::use_future);
  EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
  (*o)->Close();
  (*o)->Close();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto a = accepted.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(core::NetClosed())) << a.error().Message();
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
}

TEST(NetstackTun, EventsReadAndWrite) {
  auto stack = netstack::Stack::Open({.address = *core::IPAddr::Parse("10.98.7.1"), .mtu = 1420, .queue = 256});
  ASSERT_TRUE(stack) << stack.error().Message();
  std::shared_ptr<netstack::Stack> s = std::move(*stack);
  netstackTun tun(s, 1380);
  EXPECT_EQ(tun.Name(), "zanthera-overlay");
  EXPECT_EQ(tun.MTU(), 1380);
  EXPECT_EQ(tun.BatchSize(), 1u);
  EXPECT_EQ(tun.File(), -1);

  // First nibble 5: neither IPv4 nor IPv6.
  std::vector<uint8_t> odd(40, 0);
  odd[4] = 0x50;
  std::vector<uint8_t> empty(4, 0x45);
  const std::span<const uint8_t> bufs[] = {odd, empty};
  auto w = tun.Write(bufs, 4);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0u);

  auto first = tun.Events().Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, wg::TunEvent::kUp);
  ASSERT_TRUE(tun.Close());
  ASSERT_TRUE(tun.Close());
  EXPECT_FALSE(tun.Events().Pop()) << "exactly one event, then the closed queue";

  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> one(buf);
  size_t size = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = tun.Read(std::span(&one, 1), std::span(&size, 1), 16);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::NetClosed()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto none = tun.Read({}, {}, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  s->Close();
}

}  // namespace
}  // namespace zanthera::zantheraclient
