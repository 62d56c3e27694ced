// The whole datagram path: our device on a TUN, the hybrid bind, the QUIC
// carrier and our Hysteria2 test server in front of wireguard-go.
//
//   ns A (this process's threads)                 ns B
//   za0 10.99.0.1/24 (our device)                 wgB 10.99.0.2/24 (wireguard-go)
//     hybrid bind, route kRoute                     UDP 127.0.0.1:51821
//     WGQUICBind                                    ^
//   veth0 192.168.243.1/24 ---- QUIC ---------->  veth1 192.168.243.2/24
//                                                 zanthera-hy2server :7443, r1.zaq -> UDP 127.0.0.1:51821
//
// The test's main thread moves into ns A before it starts any thread, so the
// device's threads, the carrier's dialer and the process runtime live there.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/tunnel/applier/hybrid_bind.h"
#include "device/tunnel/carriers/quic_carrier.h"
#include "platform/net/stream.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "testing/gtest_main/skip.h"
#include "testing/hysteria2/server.h"
#include "testing/netns/iperf.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;
namespace wg = zanthera::platform::wireguard;

// The host part must equal the address SetUp gives ns B's end of the veth pair and the one written
// into the server certificate. StartServer also searches the server's output for this exact text.
constexpr char kServerAddr[] = "192.168.243.2:7443";
// The same text is the carrier's key in newCarrierHybridBind, the peer's endpoint in IpcSet and
// the string looked for in IpcGet, so all three uses have to share this constant.
constexpr char kRoute[] = "quic://bm9kZS1i/ZXAx/192.168.243.2:7443";
constexpr char kPassword[] = "carrier-pw";
constexpr char kTicket[] = "r1.zaq";

class QUICCarrierPath : public ::testing::Test {
 protected:
  // The outcome is stored rather than asserted, so that SetUp can report it in each test. Without
  // root nothing is mounted and mounts_ok_ stays false, but SetUp skips before it looks at that.
  static void SetUpTestSuite() {
    if (!nn::HaveRoot()) return;
    auto r = nn::PrivateMounts({"/run/wireguard"});
    mounts_ok_ = r.has_value();
    if (!r) mount_error_ = r.error().Message();
  }

  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* prog : {"wireguard-go", "wg", "iperf3", "openssl"})
      if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
    ASSERT_TRUE(mounts_ok_) << mount_error_;
    ASSERT_TRUE(hy2test::MakeTestCA(tmp_.Path(), "ca"));
    ASSERT_TRUE(hy2test::MakeTestServerCert(tmp_.Path(), "ca", {"192.168.243.2"}));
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
    // setns moves only the calling thread. Threads and child processes created afterwards inherit
    // the namespace, while those that already exist stay where they were.
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
    ::close(nsfd);
    // Must come after setns: a runtime whose threads began earlier would open the carrier's
    // sockets in the original namespace, which has no route over the veth pair.
    rt_ = std::make_unique<net::Runtime>(2);

    // Both keys are needed before StartWireguardGo, which writes B's private key to a file and
    // registers A's public key as the peer.
    key_a_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();
    ASSERT_NO_FATAL_FAILURE(StartWireguardGo());
  }

  // Runs even when SetUp skipped or stopped halfway, hence the null checks. The device goes first
  // because it uses the bind, and the processes it talks to are stopped after it.
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    bind_.reset();
    if (server_) {
      server_->Stop();
      if (HasFailure()) std::cerr << "---- hy2server ----\n" << server_->Output();
    }
    if (wgb_) {
      wgb_->Stop();
      if (HasFailure()) std::cerr << "---- wireguard-go ----\n" << wgb_->Output();
    }
    // Released only after the device and the bind, whose dialer was built on this runtime's
    // executor.
    rt_.reset();
    // The next test runs on this same thread. Without the return it would record ns A as its
    // original namespace. -1 means that SetUp never got as far as opening the descriptor.
    if (orig_ns_ >= 0) {
      (void)::setns(orig_ns_, CLONE_NEWNET);
      ::close(orig_ns_);
    }
  }
  void StartWireguardGo() {
    // With -f the program stays in the foreground, so wgb_ is the running tunnel itself and Stop
    // and Output apply to it.
    auto p = b_->Start({"wireguard-go", "-f", "wgB"}, tmp_.Path() + "/wgB.log", {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(p) << p.error().Message();
    wgb_ = std::move(*p);
    // The wg command below configures the device through this socket and would fail before it
    // exists. The socket is found by its path, not through the network, so wg can run from ns A
    // although wgB lives in ns B.
    ASSERT_TRUE(testsupport::WaitFor([] { return std::filesystem::exists("/run/wireguard/wgB.sock"); }));
    const std::string keyfile = tmp_.Path() + "/b.key";
    // The temporary stream is closed at the end of this statement, so the key is fully written
    // before wg reads the file.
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

  // An empty password is passed as "-", which keeps the argument's place on the command line. The
  // route's target port is the listen-port set in StartWireguardGo.
  void StartServer(const std::string& salamander) {
    auto p = b_->Start({ZA_HY2SERVER, kServerAddr, tmp_.Path() + "/server.pem", tmp_.Path() + "/server.key", kPassword,
                        salamander.empty() ? "-" : salamander, std::string(kTicket) + "=127.0.0.1:51821"},
                       tmp_.Path() + "/hy2server.log");
    ASSERT_TRUE(p) << p.error().Message();
    server_ = std::move(*p);
    // The address in the output is taken as the sign that the server is up, so the device's first
    // dial does not run ahead of it.
    ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Output().find(kServerAddr) != std::string::npos; }))
        << server_->Output();
  }

  // Our device on za0 in ns A, its one peer reached through kRoute.
  void StartDevice(const std::string& salamander) {
    // The interface appears in the namespace of the calling thread, which is ns A since SetUp.
    // That is why the ip commands below run through a_.
    auto tun = wg::CreateLinuxTun("za0", 1420);
    ASSERT_TRUE(tun) << tun.error().Message();
    // Profile and password are derived from the same argument, because validateWGQUICConfig
    // refuses the plain profile with a Salamander password and the Salamander profile without one.
    WGQUICConfig cfg{.ProfileID = salamander.empty() ? "hy2-h3-v1" : "hy2-salamander-v1",
                     .Server = kServerAddr,
                     .ServerName = "hy2.test",
                     .CarrierPassword = kPassword,
                     .SalamanderPassword = salamander,
                     .RouteTicket = kTicket,
                     .TLSConfig = WGQUICTLSConfig{.RootCAFile = tmp_.Path() + "/ca.pem"},
                     .Dialer = std::make_shared<const net::Dialer>(rt_->Executor())};
    auto bind = newCarrierHybridBind({}, {{kRoute, cfg}});
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = *bind;
    wg::Logger log;
    log.error = [](std::string_view line) { std::cerr << "device: " << line << "\n"; };
    dev_ = wg::Device::Create(*tun, bind_, log);
    // This interface takes keys in hex, while the wg tool was given base64. The one-second
    // keepalive makes our side speak first, which is needed because wireguard-go has no endpoint
    // for us until a packet arrives.
    ASSERT_TRUE(
        dev_->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.99.0.2/32\n"
                                 "persistent_keepalive_interval=1\n",
                                 wg::KeyToHex(key_a_), wg::KeyToHex(wg::PublicKeyOf(key_b_)), kRoute)));
    ASSERT_TRUE(dev_->Up());
    ASSERT_TRUE(a_->Run({"ip", "addr", "add", "10.99.0.1/24", "dev", "za0"}));
    ASSERT_TRUE(a_->Run({"ip", "link", "set", "za0", "up"}));
  }

  // Repeats because early packets can be lost while the carrier connects; ten unanswered tries
  // take about 20 s. The size is the ICMP payload: 8 bytes of ICMP and 20 of IPv4 header come on
  // top, so 56 gives an 84-byte packet.
  bool Ping(int tries = 10, const std::string& size = "56") {
    for (int i = 0; i < tries; ++i)
      if (a_->Run({"ping", "-c", "1", "-W", "2", "-s", size, "10.99.0.2"}, 10s)) return true;
    return false;
  }

  void PingAndIperf(const std::string& salamander) {
    ASSERT_NO_FATAL_FAILURE(StartServer(salamander));
    ASSERT_NO_FATAL_FAILURE(StartDevice(salamander));
    ASSERT_TRUE(Ping()) << "no ping through the QUIC carrier";
    // Full-size packets: 1,392 bytes of ICMP fill the 1,420-byte tunnel MTU,
    // so the carrier relays them in two fragments.
    EXPECT_TRUE(Ping(3, "1392")) << "no full-size ping through the QUIC carrier";
    // WireGuard moves a peer's endpoint to the source of its latest authenticated packet. After
    // the pings the endpoint must still read as the route, not as the relay's address.
    auto state = dev_->IpcGet();
    ASSERT_TRUE(state);
    EXPECT_NE(state->find(std::string("endpoint=") + kRoute + "\n"), std::string::npos) << *state;
    auto dials = bind_->CarrierDials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_TRUE(dials[0].connected);
    EXPECT_EQ(dials[0].carrier, "wg_quic");
    // Zero failures shows that the session came from the first dial and not from a retry.
    EXPECT_EQ(dials[0].failures, 0);

    const auto iperf = nn::RunIperf(*b_, "10.99.0.2", *a_, 3, tmp_.Path() + "/iperf-s.log");
    ASSERT_EQ(iperf.error, "");
    // Only the arrival of data is checked. The rate depends on the machine, so it is printed and
    // not compared.
    EXPECT_GT(iperf.bytes, 0);
    std::cout << "iperf3 through the QUIC carrier" << (salamander.empty() ? "" : " with Salamander") << ": "
              << iperf.bits_per_second / 1e6 << " Mbit/s\n";
  }

  static inline bool mounts_ok_ = false;
  static inline std::string mount_error_;
  // Declared first among the per-test members, so it is destroyed last and the factories stay
  // registered for as long as the bind exists.
  ScopedCarrierFactories factories_{{}, {{"hy2-h3-v1", NewWGQUICCarrier}, {"hy2-salamander-v1", NewWGQUICCarrier}}};
  testsupport::TempDir tmp_;
  // Declared before the processes started in them, so that the processes are destroyed before
  // their namespaces.
  std::unique_ptr<nn::Namespace> a_, b_;
  std::unique_ptr<nn::Process> wgb_, server_;
  std::unique_ptr<net::Runtime> rt_;
  std::shared_ptr<WGHybridBind> bind_;
  std::shared_ptr<wg::Device> dev_;
  int orig_ns_ = -1;
  wg::Key key_a_{}, key_b_{};
};

TEST_F(QUICCarrierPath, PingAndIperfOverPlainHysteria2) { PingAndIperf(""); }

TEST_F(QUICCarrierPath, PingAndIperfWithSalamander) { PingAndIperf("obfs-pw"); }

// The server answers the preflight for the route before any peer uses it.
TEST_F(QUICCarrierPath, PreflightProvesTheRouteBeforeUse) {
  ASSERT_NO_FATAL_FAILURE(StartServer("obfs-pw"));
  auto c = NewWGQUICBind({.ProfileID = "hy2-salamander-v1",
                          .Server = kServerAddr,
                          .ServerName = "hy2.test",
                          .CarrierPassword = kPassword,
                          .SalamanderPassword = "obfs-pw",
                          .RouteTicket = kTicket,
                          .TLSConfig = WGQUICTLSConfig{.RootCAFile = tmp_.Path() + "/ca.pem"},
                          .Dialer = std::make_shared<const net::Dialer>(rt_->Executor())});
  ASSERT_TRUE(c) << c.error().Message();
  // Leaves room for one dial at its 10 s limit and the preflight exchange after it.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 12s);
  auto r = (*c)->Prepare(ctx);
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*c)->dialReport(kRoute).connected);
  (void)(*c)->Close();
}

}  // namespace
}  // namespace zanthera::zantheraclient
