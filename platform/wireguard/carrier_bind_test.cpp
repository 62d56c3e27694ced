// The device over a carrier-style bind: what a bind that carries packets
// over named routes instead of UDP addresses relies on. RouteBind below
// behaves the way such binds do: an endpoint's text is a route name
// ("tls://..."), only configured names parse, it has no IP address, there is
// one receive function per route, batches are of one packet, and routes
// added while open start receiving after BindUpdate.
//
//   device a --RouteBind a--> route "tls://.../b" --MemoryNetwork--> RouteBind b --> device b

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/testing/test_pair.h"
#include "platform/wireguard/uapi.h"

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;
using testutil::Ipv4Packet;
using testutil::PayloadOf;
using testutil::TestPair;

class RouteEndpoint final : public Endpoint {
 public:
  RouteEndpoint(std::string route, EndpointPtr inner) : route_(std::move(route)), inner_(std::move(inner)) {}
  void ClearSrc() override { inner_->ClearSrc(); }
  std::string SrcToString() const override { return inner_->SrcToString(); }
  core::IPAddr SrcIP() const override { return {}; }
  core::IPAddr DstIP() const override { return {}; }
  std::string DstToString() const override { return route_; }
  std::vector<uint8_t> DstToBytes() const override { return {route_.begin(), route_.end()}; }
  const std::string& Route() const { return route_; }
  const EndpointPtr& Inner() const { return inner_; }

 private:
  std::string route_;
  EndpointPtr inner_;
};

class RouteBind final : public Bind {
 public:
  explicit RouteBind(std::shared_ptr<MemoryNetwork> net) : net_(std::move(net)) {}

  // A route named `name` that sends from memory address `local` to `remote`.
  void AddRoute(const std::string& name, const std::string& local, const std::string& remote) {
    std::lock_guard lock(mu_);
    routes_[name] = Route{net_->NewBind(local), remote};
  }

  core::Result<BindOpen> Open(uint16_t) override {
    std::lock_guard lock(mu_);
    if (fail_open_) return core::Fail("carrier unavailable");
    BindOpen out;
    for (auto& [name, route] : routes_) {
      auto opened = route.inner->Open(1);
      if (!opened) return std::unexpected(opened.error());
      for (auto& recv : opened->receivers) {
        out.receivers.push_back([this, name, recv](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                   std::span<EndpointPtr> eps) -> core::Result<size_t> {
          if (bufs.size() > max_recv_batch_.load()) max_recv_batch_ = bufs.size();
          auto n = recv(bufs.first(1), sizes.first(1), eps.first(1));
          if (n && *n == 1) eps[0] = std::make_shared<RouteEndpoint>(name, eps[0]);
          return n;
        });
      }
    }
    opens_++;
    return out;
  }

  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    for (auto& [name, route] : routes_) (void)route.inner->Close();
    return core::Ok();
  }

  core::Result<void> SetMark(uint32_t) override { return core::Ok(); }

  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    if (bufs.size() > max_batch_.load()) max_batch_ = bufs.size();
    auto* re = dynamic_cast<RouteEndpoint*>(ep.get());
    if (!re) return core::Fail("endpoint is not a route");
    std::shared_ptr<Bind> inner;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(re->Route());
      if (it == routes_.end()) return core::Fail(fmt::format("unknown route {}", re->Route()));
      inner = it->second.inner;
    }
    return inner->Send(bufs, re->Inner());
  }

  core::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    std::lock_guard lock(mu_);
    auto it = routes_.find(std::string(text));
    if (it == routes_.end()) return core::Fail(fmt::format("unknown route {}", text));
    parsed_.push_back(std::string(text));
    auto inner = it->second.inner->ParseEndpoint(it->second.remote);
    if (!inner) return std::unexpected(inner.error());
    return std::make_shared<RouteEndpoint>(it->first, *inner);
  }

  size_t BatchSize() const override { return 1; }

  size_t MaxSendBatch() const { return max_batch_.load(); }
  size_t MaxReceiveBatch() const { return max_recv_batch_.load(); }
  void FailOpen(bool fail) {
    std::lock_guard lock(mu_);
    fail_open_ = fail;
  }
  int Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::vector<std::string> Parsed() {
    std::lock_guard lock(mu_);
    return parsed_;
  }

 private:
  struct Route {
    std::shared_ptr<Bind> inner;
    std::string remote;
  };
  std::shared_ptr<MemoryNetwork> net_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::vector<std::string> parsed_;      // guarded by mu_
  int opens_ = 0;                        // guarded by mu_
  bool fail_open_ = false;               // guarded by mu_
  std::atomic<size_t> max_batch_{0};
  std::atomic<size_t> max_recv_batch_{0};
};

// Route names in the form the appliers write: scheme, node, endpoint id, host and port.
constexpr char kRouteAtoB1[] = "tls://bm9kZS1i/ZXAx/[2001:db8::2]:443";
constexpr char kRouteAtoB2[] = "quic://bm9kZS1i/ZXAy/192.0.2.2:8443";
constexpr char kRouteBtoA1[] = "tls://bm9kZS1h/ZXAx/192.0.2.1:443";
constexpr char kRouteBtoA2[] = "quic://bm9kZS1h/ZXAy/192.0.2.1:8443";

struct CarrierPair {
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::Create();
  std::shared_ptr<RouteBind> bind_a = std::make_shared<RouteBind>(net);
  std::shared_ptr<RouteBind> bind_b = std::make_shared<RouteBind>(net);
  std::shared_ptr<MemoryTun> tun_a = std::make_shared<MemoryTun>("a", 1420);
  std::shared_ptr<MemoryTun> tun_b = std::make_shared<MemoryTun>("b", 1420);
  Key key_a = GeneratePrivateKey(), key_b = GeneratePrivateKey();
  std::shared_ptr<Device> a, b;

  CarrierPair() {
    bind_a->AddRoute(kRouteAtoB1, "a1", "b1:1");
    bind_b->AddRoute(kRouteBtoA1, "b1", "a1:1");
    a = Device::Create(tun_a, bind_a, Logger{}, {.workers = 2});
    b = Device::Create(tun_b, bind_b, Logger{}, {.workers = 2});
    // The text an applier writes: no listen port, route name as endpoint.
    EXPECT_TRUE(a->IpcSet(fmt::format("private_key={}\n", KeyToHex(key_a))));
    EXPECT_TRUE(b->IpcSet(fmt::format("private_key={}\n", KeyToHex(key_b))));
    EXPECT_TRUE(
        a->IpcSet(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n"
                              "allowed_ip=fd00::2/128\nendpoint={}\npersistent_keepalive_interval=25\n",
                              KeyToHex(PublicKeyOf(key_b)), kRouteAtoB1)));
    EXPECT_TRUE(b->IpcSet(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\n",
                                      KeyToHex(PublicKeyOf(key_a)))));
    // b first: a's keepalive starts a handshake as soon as a is up.
    EXPECT_TRUE(b->Up());
    EXPECT_TRUE(a->Up());
  }
  ~CarrierPair() {
    a->Close();
    b->Close();
  }
  void SendAtoB(std::string_view payload) { tun_a->InjectOutbound(Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, payload)); }
  void SendBtoA(std::string_view payload) { tun_b->InjectOutbound(Ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, payload)); }
};

void ExpectDelivered(MemoryTun& tun, std::string_view payload) {
  auto got = tun.TakeInbound(5s);
  ASSERT_TRUE(got.has_value()) << "nothing delivered, wanted " << payload;
  EXPECT_EQ(PayloadOf(*got), payload);
}

TEST(CarrierBind, PeersTalkOverRouteNamesAndReportThemInTheGetText) {
  CarrierPair pair;
  pair.SendAtoB("hello");
  ExpectDelivered(*pair.tun_b, "hello");
  pair.SendBtoA("back");
  ExpectDelivered(*pair.tun_a, "back");

  // What the statistics readers take from the get text.
  EXPECT_EQ(TestPair::PeerValue(*pair.a, "endpoint"), kRouteAtoB1);
  // b never configured an endpoint: it learned a's from the route it heard on.
  EXPECT_EQ(TestPair::PeerValue(*pair.b, "endpoint"), kRouteBtoA1);
  for (Device* dev : {pair.a.get(), pair.b.get()}) {
    SCOPED_TRACE(dev == pair.a.get() ? "a" : "b");
    EXPECT_GT(std::stoll(TestPair::PeerValue(*dev, "last_handshake_time_sec")), 1'700'000'000);
    EXPECT_GT(std::stoull(TestPair::PeerValue(*dev, "rx_bytes")), 0u);
    EXPECT_GT(std::stoull(TestPair::PeerValue(*dev, "tx_bytes")), 0u);
    EXPECT_EQ(TestPair::PeerValue(*dev, "protocol_version"), "1");
    // No port for a bind without ports.
    auto text = dev->IpcGet();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("listen_port="), std::string::npos);
  }
  EXPECT_EQ(TestPair::PeerValue(*pair.a, "persistent_keepalive_interval"), "25");
}

TEST(CarrierBind, BatchesNeverExceedTheBindsBatchSize) {
  CarrierPair pair;
  pair.SendAtoB("warm");
  ExpectDelivered(*pair.tun_b, "warm");
  // A burst that the pipeline would otherwise hand over in larger batches.
  for (int i = 0; i < 200; ++i) pair.SendAtoB(fmt::format("p{}", i));
  for (int i = 0; i < 200; ++i) ExpectDelivered(*pair.tun_b, fmt::format("p{}", i));
  EXPECT_EQ(pair.bind_a->MaxSendBatch(), 1u);
  EXPECT_EQ(pair.bind_b->MaxReceiveBatch(), 1u);
}

TEST(CarrierBind, EverySetOfAnEndpointReachesTheBindAndUnknownRoutesStopTheSet) {
  CarrierPair pair;
  // The same endpoint again is parsed again (a carrier bind marks the route in use then).
  const size_t before = pair.bind_a->Parsed().size();
  ASSERT_TRUE(
      pair.a->IpcSet(fmt::format("public_key={}\nendpoint={}\n", KeyToHex(PublicKeyOf(pair.key_b)), kRouteAtoB1)));
  EXPECT_EQ(pair.bind_a->Parsed().size(), before + 1);

  // A name that differs only in case is not a route: the set stops at that
  // line with EINVAL, and the lines before it stay applied.
  const Key other = PublicKeyOf(GeneratePrivateKey());
  std::string upper = kRouteAtoB1;
  upper[0] = 'T';
  auto r = pair.a->IpcSet(fmt::format(
      "public_key={}\nallowed_ip=10.9.0.0/24\nendpoint={}\npersistent_keepalive_interval=7\n", KeyToHex(other), upper));
  ASSERT_FALSE(r);
  EXPECT_EQ(IpcErrorCode(r.error()), EINVAL);
  auto text = pair.a->IpcGet();
  ASSERT_TRUE(text);
  const size_t section = text->find("public_key=" + KeyToHex(other));
  ASSERT_NE(section, std::string::npos);
  const std::string rest = text->substr(section);
  EXPECT_NE(rest.find("allowed_ip=10.9.0.0/24"), std::string::npos);
  EXPECT_EQ(rest.find("endpoint="), std::string::npos);
  EXPECT_NE(rest.find("persistent_keepalive_interval=0"), std::string::npos);
}

TEST(CarrierBind, BindUpdateStartsANewRouteAndKeepsTheSession) {
  CarrierPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  const std::string handshake = TestPair::PeerValue(*pair.a, "last_handshake_time_sec");

  // A second route on both sides; it only receives once the device reopens its bind.
  pair.bind_a->AddRoute(kRouteAtoB2, "a2", "b2:1");
  pair.bind_b->AddRoute(kRouteBtoA2, "b2", "a2:1");
  ASSERT_TRUE(pair.a->BindUpdate());
  ASSERT_TRUE(pair.b->BindUpdate());
  EXPECT_EQ(pair.bind_a->Opens(), 2);
  ASSERT_TRUE(
      pair.a->IpcSet(fmt::format("public_key={}\nendpoint={}\n", KeyToHex(PublicKeyOf(pair.key_b)), kRouteAtoB2)));

  pair.SendAtoB("two");
  ExpectDelivered(*pair.tun_b, "two");
  EXPECT_EQ(TestPair::PeerValue(*pair.b, "endpoint"), kRouteBtoA2);  // b roamed onto the new route
  pair.SendBtoA("three");
  ExpectDelivered(*pair.tun_a, "three");
  EXPECT_EQ(TestPair::PeerValue(*pair.a, "last_handshake_time_sec"), handshake);
}

TEST(CarrierBind, AFailedBindUpdateIsRetriedByTheNextOne) {
  CarrierPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  pair.bind_a->FailOpen(true);
  auto failed = pair.a->BindUpdate();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("carrier unavailable"), std::string::npos);
  pair.SendAtoB("lost");
  EXPECT_FALSE(pair.tun_b->TakeInbound(100ms).has_value());
  // The next BindUpdate reopens the transport instead of reporting success
  // over a device left without one.
  pair.bind_a->FailOpen(false);
  ASSERT_TRUE(pair.a->BindUpdate());
  EXPECT_TRUE(pair.a->IsUp());
  pair.SendAtoB("two");
  ExpectDelivered(*pair.tun_b, "two");
  // Down is a decision of the owner: BindUpdate then leaves it down.
  ASSERT_TRUE(pair.a->Down());
  ASSERT_TRUE(pair.a->BindUpdate());
  EXPECT_FALSE(pair.a->IsUp());
}

TEST(CarrierBind, ANewDeviceReopensTheBindTheOldOneClosed) {
  core::FakeClock clock(core::WallNow());
  CarrierPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  // The owner rebuilds a dead device on the same bind. b takes one
  // initiation per rate interval, so the new device's must come after it.
  clock.Advance(2 * kHandshakeInitiationRate);
  pair.a->Close();
  pair.tun_a = std::make_shared<MemoryTun>("a", 1420);
  pair.a = Device::Create(pair.tun_a, pair.bind_a, Logger{}, {.workers = 1});
  ASSERT_TRUE(pair.a->IpcSet(fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.0.0.2/32\nendpoint={}\n",
                                         KeyToHex(pair.key_a), KeyToHex(PublicKeyOf(pair.key_b)), kRouteAtoB1)));
  ASSERT_TRUE(pair.a->Up());
  pair.SendAtoB("again");
  ExpectDelivered(*pair.tun_b, "again");
}

}  // namespace
}  // namespace zanthera::platform::wireguard
