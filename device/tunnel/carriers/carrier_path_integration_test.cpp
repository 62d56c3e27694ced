// The whole carrier path: our device on a TUN, the hybrid bind, a plain TCP
// carrier and the stream-frame relay in front of wireguard-go.
//
//   ns A (this process's threads)                 ns B
//   za0 10.99.0.1/24 (our device)                 wgB 10.99.0.2/24 (wireguard-go)
//     hybrid bind, route kRoute                     UDP 127.0.0.1:51821
//     plain TCP carrier                             ^
//   veth0 192.168.243.1/24 ---- TCP frames ---->  veth1 192.168.243.2/24
//                                                 zanthera-streamrelay :7443 -> UDP 127.0.0.1:51821
//
// The test's main thread moves into ns A before it starts any thread, so the
// device's threads and the carrier's dialer (a runtime made afterwards) live
// there. wireguard-go's control socket is in a tmpfs over /run/wireguard of
// this process's own mount namespace.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/tunnel/applier/applier_peer_test.h"
#include "device/tunnel/applier/hybrid_bind.h"
#include "device/tunnel/carriers/carrier_plain.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "platform/net/stream.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/iperf.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;
namespace wg = zanthera::platform::wireguard;

constexpr char kRelayAddr[] = "192.168.243.2:7443";
constexpr char kRoute[] = "tls://bm9kZS1i/ZXAx/192.168.243.2:7443";

class CarrierPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nn::HaveRoot()) return;
    auto r = nn::PrivateMounts({"/run/wireguard"});
    mounts_ok_ = r.has_value();
    if (!r) mount_error_ = r.error().Message();
  }

  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* prog : {"wireguard-go", "wg", "iperf3", "nft"})
      if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
    ASSERT_TRUE(mounts_ok_) << mount_error_;
    auto a = nn::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = nn::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(nn::ConnectVeth(*a_, "192.168.243.1/24", *b_, "192.168.243.2/24"));

    // This thread joins ns A; everything started from here on lives there.
    orig_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns_, 0);
    const int nsfd = ::open(("/run/netns/" + a_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
    ::close(nsfd);
    rt_ = std::make_unique<net::Runtime>(2);

    key_a_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();
    ASSERT_NO_FATAL_FAILURE(StartWireguardGo());
    ASSERT_NO_FATAL_FAILURE(StartRelay());
  }

  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    bind_.reset();
    if (relay_) relay_->Stop();
    if (wgb_) {
      wgb_->Stop();
      if (HasFailure()) std::cerr << "---- wireguard-go ----\n" << wgb_->Output();
    }
    rt_.reset();
    if (orig_ns_ >= 0) {
      (void)::setns(orig_ns_, CLONE_NEWNET);
      ::close(orig_ns_);
    }
  }

  void StartWireguardGo() {
    auto p = b_->Start({"wireguard-go", "-f", "wgB"}, tmp_.Path() + "/wgB.log", {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(p) << p.error().Message();
    wgb_ = std::move(*p);
    ASSERT_TRUE(testsupport::WaitFor([] { return std::filesystem::exists("/run/wireguard/wgB.sock"); }));
    const std::string keyfile = tmp_.Path() + "/b.key";
    std::ofstream(keyfile) << wg::KeyToBase64(key_b_) << "\n";
    std::filesystem::permissions(keyfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // No endpoint: wireguard-go answers wherever the relay's socket is.
    auto r = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = {"wg", "set", "wgB", "private-key", keyfile, "listen-port", "51821", "peer",
                               wg::KeyToBase64(wg::PublicKeyOf(key_a_)), "allowed-ips", "10.99.0.1/32"}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(b_->Run({"ip", "addr", "add", "10.99.0.2/24", "dev", "wgB"}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "wgB", "up"}));
  }

  void StartRelay() {
    auto p = b_->Start({ZA_STREAMRELAY, kRelayAddr, "127.0.0.1:51821"}, tmp_.Path() + "/relay.log");
    ASSERT_TRUE(p) << p.error().Message();
    relay_ = std::move(*p);
    ASSERT_TRUE(testsupport::WaitFor([&] { return relay_->Output().find(kRelayAddr) != std::string::npos; }))
        << relay_->Output();
  }

  // Our device on za0 in ns A, its one peer reached through kRoute.
  void StartDevice(std::shared_ptr<const net::Dialer> dialer) {
    auto tun = wg::CreateLinuxTun("za0", 1420);
    ASSERT_TRUE(tun) << tun.error().Message();
    auto bind = newCarrierHybridBind({{kRoute, WGTLSConfig{.Server = kRelayAddr, .Dialer = std::move(dialer)}}}, {});
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = *bind;
    wg::Logger log;
    log.error = [](std::string_view line) { std::cerr << "device: " << line << "\n"; };
    dev_ = wg::Device::Create(*tun, bind_, log);
    ASSERT_TRUE(
        dev_->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.99.0.2/32\n"
                                 "persistent_keepalive_interval=1\n",
                                 wg::KeyToHex(key_a_), wg::KeyToHex(wg::PublicKeyOf(key_b_)), kRoute)));
    ASSERT_TRUE(dev_->Up());
    ASSERT_TRUE(a_->Run({"ip", "addr", "add", "10.99.0.1/24", "dev", "za0"}));
    ASSERT_TRUE(a_->Run({"ip", "link", "set", "za0", "up"}));
  }

  std::shared_ptr<const net::Dialer> PlainDialer() { return std::make_shared<const net::Dialer>(rt_->Executor()); }

  bool Ping(int tries = 10) {
    for (int i = 0; i < tries; ++i)
      if (a_->Run({"ping", "-c", "1", "-W", "2", "10.99.0.2"}, 10s)) return true;
    return false;
  }

  // A table of ours in ns A whose output chain counts the packets of each
  // rule (nft syntax after "rule inet zatest out", a comment naming it).
  void CountOutput(const std::vector<std::pair<std::vector<std::string>, std::string>>& rules) {
    ASSERT_TRUE(a_->Run({"nft", "add", "table", "inet", "zatest"}));
    ASSERT_TRUE(a_->Run({"nft", "add", "chain", "inet", "zatest", "out", "{ type filter hook output priority 0 ; }"}));
    for (const auto& [match, comment] : rules) {
      std::vector<std::string> argv = {"nft", "add", "rule", "inet", "zatest", "out"};
      argv.insert(argv.end(), match.begin(), match.end());
      argv.insert(argv.end(), {"counter", "comment", comment});
      ASSERT_TRUE(a_->Run(argv));
    }
  }

  // Packets the counter rule of chain "out" in table inet zatest matched.
  int64_t NftPackets(const std::string& comment) {
    return zantheraclient::NftPackets(a_->Run({"nft", "-j", "list", "chain", "inet", "zatest", "out"}), comment);
  }

  static inline bool mounts_ok_ = false;
  static inline std::string mount_error_;
  // Routes of the default profiles get plain TCP and plain UDP carriers.
  ScopedCarrierFactories factories_{{{"stls-go-v1", NewPlainTCPCarrier}}, {{"hy2-salamander-v1", NewPlainUDPCarrier}}};
  testsupport::TempDir tmp_;
  std::unique_ptr<nn::Namespace> a_, b_;
  std::unique_ptr<nn::Process> wgb_, relay_;
  std::unique_ptr<net::Runtime> rt_;
  std::shared_ptr<WGHybridBind> bind_;
  std::shared_ptr<wg::Device> dev_;
  int orig_ns_ = -1;
  wg::Key key_a_{}, key_b_{};
};

TEST_F(CarrierPath, PingAndIperfThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(StartDevice(PlainDialer()));
  ASSERT_TRUE(Ping()) << "no ping through the carrier";
  // The device reports the route name as the peer's endpoint.
  auto state = dev_->IpcGet();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(std::string("endpoint=") + kRoute + "\n"), std::string::npos) << *state;
  auto dials = bind_->CarrierDials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_TRUE(dials[0].connected);
  EXPECT_EQ(dials[0].carrier, "wg_tls");

  const auto iperf = nn::RunIperf(*b_, "10.99.0.2", *a_, 3, tmp_.Path() + "/iperf-s.log");
  ASSERT_EQ(iperf.error, "");
  EXPECT_GT(iperf.bytes, 0);
  std::cout << "iperf3 through the TCP carrier: " << iperf.bits_per_second / 1e6 << " Mbit/s\n";
}

// A route added while the device runs gets a carrier that receives once the
// device rebuilds its transport; the peer then moves to it.
TEST_F(CarrierPath, AddedRouteCarriesAfterRebuild) {
  ASSERT_NO_FATAL_FAILURE(StartDevice(PlainDialer()));
  ASSERT_TRUE(Ping());
  constexpr char kUDPRoute[] = "quic://bm9kZS1i/ZXAy/192.168.243.2:51821";
  const StreamRoutes streams{{kRoute, WGTLSConfig{.Server = kRelayAddr, .Dialer = PlainDialer()}}};
  auto same = bind_->SetRoutes(streams, {});
  ASSERT_FALSE(same.error);
  EXPECT_FALSE(same.added);
  auto added =
      bind_->SetRoutes(streams, {{kUDPRoute, WGQUICConfig{.Server = "192.168.243.2:51821", .Dialer = PlainDialer()}}});
  ASSERT_FALSE(added.error) << added.error->Message();
  ASSERT_TRUE(added.added);
  ASSERT_TRUE(dev_->BindUpdate());
  ASSERT_TRUE(
      dev_->IpcSet(fmt::format("public_key={}\nendpoint={}\n", wg::KeyToHex(wg::PublicKeyOf(key_b_)), kUDPRoute)));
  bind_->SetActiveRoutes({kUDPRoute});
  ASSERT_TRUE(Ping()) << "no ping over the added route";
  auto dials = bind_->CarrierDials();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[1].route, kUDPRoute);
  EXPECT_TRUE(dials[1].connected);
  EXPECT_EQ(dials[1].carrier, "wg_quic");
  auto state = dev_->IpcGet();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(std::string("endpoint=") + kUDPRoute + "\n"), std::string::npos);
}

// A relay that goes away shows in the dial records, with one log line for a
// run of identical failures; its return logs how many dials failed.
TEST_F(CarrierPath, KilledRelayIsReportedAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(StartDevice(PlainDialer()));
  ASSERT_TRUE(Ping());
  testutil::LogCapture log;
  relay_->Stop();
  ASSERT_TRUE(WaitLong(
      [&] {
        auto d = bind_->CarrierDials();
        return d.size() == 1 && !d[0].connected && d[0].failures >= 3;
      },
      30s))
      << "the carrier never reported failed dials";
  auto d = bind_->CarrierDials()[0];
  EXPECT_EQ(d.route, kRoute);
  EXPECT_EQ(d.last_error, std::string("dial tcp ") + kRelayAddr + ": connect: connection refused");
  EXPECT_GT(d.not_carrying_since_unix, 0);
  EXPECT_GT(d.last_attempt_unix, 0);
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
  EXPECT_TRUE(bind_->CarrierDials()[0].connected);
  EXPECT_TRUE(Ping()) << "no ping after the relay came back";
}

// On a router the carrier sockets carry the outer mark 0x40 so that they
// leave outside the tunnel: nft counts them. A protect function that fails
// stops the dial before any packet leaves.
TEST_F(CarrierPath, ProtectedCarrierSocketsAreMarked) {
  ASSERT_NO_FATAL_FAILURE(CountOutput({{{"meta", "mark", "0x40"}, "marked"}, {{"tcp", "dport", "7443"}, "carrier"}}));
  auto mark = [](int fd) -> core::Result<void> {
    const int m = 0x40;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0)
      return core::Fail(core::ErrnoErr(errno, "set OpenWrt outer socket mark 0x40"));
    return core::Ok();
  };
  ASSERT_NO_FATAL_FAILURE(
      StartDevice(std::make_shared<const net::Dialer>(net::ProtectedDialer(rt_->Executor(), mark))));
  ASSERT_TRUE(Ping());
  const int64_t carrier = NftPackets("carrier");
  const int64_t marked = NftPackets("marked");
  EXPECT_GT(carrier, 0);
  EXPECT_GE(marked, carrier) << "carrier packets left unmarked";
}

TEST_F(CarrierPath, FailingProtectStopsTheCarrier) {
  ASSERT_NO_FATAL_FAILURE(CountOutput({{{"tcp", "dport", "7443"}, "carrier"}}));
  auto refuse = [](int) -> core::Result<void> { return core::Fail(core::ErrnoErr(EPERM, "set mark")); };
  ASSERT_NO_FATAL_FAILURE(
      StartDevice(std::make_shared<const net::Dialer>(net::ProtectedDialer(rt_->Executor(), refuse))));
  ASSERT_TRUE(WaitLong([&] { return bind_->CarrierDials()[0].failures >= 1; }, 10s));
  EXPECT_EQ(bind_->CarrierDials()[0].last_error,
            std::string("dial tcp ") + kRelayAddr + ": protect socket: set mark: operation not permitted");
  EXPECT_FALSE(Ping(1));
  EXPECT_EQ(NftPackets("carrier"), 0);
}

}  // namespace
}  // namespace zanthera::zantheraclient
