// The TLS carrier's whole path: our device on a TUN, the hybrid bind, the
// ShadowTLS carrier, our ShadowTLS server in front of openssl s_server, the
// stream-frame relay and wireguard-go.
//
//   ns A (this process's threads)              ns B
//   za0 10.99.2.1/24 (our device)              wgS 10.99.2.2/24 (wireguard-go, UDP 51822)
//     hybrid bind, route kRoute                  ^
//     WGTLSBind (ShadowTLS v3)                   zanthera-streamrelay 127.0.0.1:7100
//   veth0 192.168.245.1/24 --- TCP 443 --->      ^ (ticket "ticket-b")
//                                              veth1 192.168.245.2/24
//                                                zanthera-shadowtls :443 --handshake--> openssl s_server 127.0.0.1:8443
//
// The test's main thread moves into ns A before it starts any thread, so
// the device's threads and the carrier's dialer live there. wireguard-go's
// control socket is in a tmpfs over /run/wireguard of this process's own
// mount namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/tunnel/applier/hybrid_bind.h"
#include "device/tunnel/carriers/tls_carrier.h"
#include "platform/net/stream.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "testing/fakecontrol/test_pki.h"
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

constexpr char kCarrierAddr[] = "192.168.245.2:443";
// Serves both as the route key given to the hybrid bind and as the peer endpoint given to the
// device. The two must be the same text for the device's packets to reach this carrier.
constexpr char kRoute[] = "tls://bm9kZS1i/ZXAx/192.168.245.2:443";
constexpr char kPassword[] = "whole-path-password";

class TLSCarrierPath : public ::testing::Test {
 protected:
  // Runs once, before the tests start threads of their own. The result is kept in statics so that
  // each SetUp can fail with the reason; without root it stays false, but SetUp skips before it
  // looks.
  static void SetUpTestSuite() {
    if (!nn::HaveRoot()) return;
    auto r = nn::PrivateMounts({"/run/wireguard"});
    mounts_ok_ = r.has_value();
    if (!r) mount_error_ = r.error().Message();
  }

  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    // A missing program skips the test rather than failing it, since it says nothing about the
    // carrier.
    for (const char* prog : {"wireguard-go", "wg", "iperf3", "openssl"})
      if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
    ASSERT_TRUE(mounts_ok_) << mount_error_;
    auto a = nn::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = nn::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(nn::ConnectVeth(*a_, "192.168.245.1/24", *b_, "192.168.245.2/24"));

    // Keeps a handle on the starting namespace, opened before the switch, so that TearDown can
    // return the main thread to it and the next test starts from the same place.
    orig_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns_, 0);
    const int nsfd = ::open(("/run/netns/" + a_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    // setns moves only the calling thread, and threads created later inherit its namespace. The
    // runtime must therefore be made after this line, or its threads would dial from the wrong
    // network.
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
    ::close(nsfd);
    rt_ = std::make_unique<net::Runtime>(2);

    key_a_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();
    ASSERT_NO_FATAL_FAILURE(StartPeers());
  }

  void TearDown() override {
    // The device goes first because it uses the bind, and the bind's dialer runs on rt_, which is
    // therefore released only after both.
    if (dev_) dev_->Close();
    dev_.reset();
    bind_.reset();
    // Stops the processes in the reverse of their starting order. Entries are null when SetUp
    // failed or skipped part way, hence the check.
    for (auto* p : {&shadowtls_, &relay_, &target_, &wgs_}) {
      if (!*p) continue;
      (*p)->Stop();
      // The output of the helper processes is printed for failed tests only, as the cause often
      // lies on the other side of the tunnel.
      if (HasFailure()) std::cerr << "----\n" << (*p)->Output();
    }
    rt_.reset();
    if (orig_ns_ >= 0) {
      (void)::setns(orig_ns_, CLONE_NEWNET);
      ::close(orig_ns_);
    }
  }

  // Brings up the far side from the inside out: WireGuard, the TLS target, the relay, then the
  // ShadowTLS server that refers to the last two. Each wait keeps a later step from using
  // something that is not there yet.
  void StartPeers() {
    auto p = b_->Start({"wireguard-go", "-f", "wgS"}, tmp_.Path() + "/wgS.log", {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(p) << p.error().Message();
    wgs_ = std::move(*p);
    // The wg command below talks to wireguard-go through this socket, so it can't run until the
    // file exists.
    ASSERT_TRUE(testsupport::WaitFor([] { return std::filesystem::exists("/run/wireguard/wgS.sock"); }));
    const std::string keyfile = tmp_.Path() + "/b.key";
    // The stream is a temporary that closes at the end of the statement, so the key is fully on
    // disk before wg reads it.
    std::ofstream(keyfile) << wg::KeyToBase64(key_b_) << "\n";
    std::filesystem::permissions(keyfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // wg reaches wgS through the socket file, not the network, so this command can run outside ns
    // B. The peer gets no endpoint here, which means wgS learns where to answer from the first
    // packet that ns A sends.
    auto r = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = {"wg", "set", "wgS", "private-key", keyfile, "listen-port", "51822", "peer",
                               wg::KeyToBase64(wg::PublicKeyOf(key_a_)), "allowed-ips", "10.99.2.1/32"}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(b_->Run({"ip", "addr", "add", "10.99.2.2/24", "dev", "wgS"}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "wgS", "up"}));

    fakecontrol::WriteTestFile(tmp_.Path() + "/server.pem", pki_.server_cert_pem);
    fakecontrol::WriteTestFile(tmp_.Path() + "/server.key", pki_.server_key_pem);
    p = b_->Start({"openssl", "s_server", "-accept", "127.0.0.1:8443", "-cert", tmp_.Path() + "/server.pem", "-key",
                   tmp_.Path() + "/server.key", "-quiet", "-tls1_3"},
                  tmp_.Path() + "/target.log");
    ASSERT_TRUE(p) << p.error().Message();
    target_ = std::move(*p);
    p = b_->Start({ZA_STREAMRELAY, "127.0.0.1:7100", "127.0.0.1:51822"}, tmp_.Path() + "/relay.log");
    ASSERT_TRUE(p) << p.error().Message();
    relay_ = std::move(*p);
    // The relay's own output naming its address is taken as the sign that it is ready.
    ASSERT_TRUE(testsupport::WaitFor([&] { return relay_->Output().find("127.0.0.1:7100") != std::string::npos; }));
    p = b_->Start({ZA_SHADOWTLS, kCarrierAddr, "127.0.0.1:8443", "ticket-b=127.0.0.1:7100"},
                  tmp_.Path() + "/shadowtls.log", {std::string("ZA_SHADOWTLS_PASSWORD=") + kPassword});
    ASSERT_TRUE(p) << p.error().Message();
    shadowtls_ = std::move(*p);
    ASSERT_TRUE(testsupport::WaitFor([&] { return shadowtls_->Output().find(kCarrierAddr) != std::string::npos; }))
        << shadowtls_->Output();
    // s_server is up once it accepts.
    ASSERT_TRUE(testsupport::WaitFor([&] {
      return b_->Run({"openssl", "s_client", "-connect", "127.0.0.1:8443", "-brief"}, 5s).has_value();
    }));
  }

  WGTLSConfig Carrier(std::string password) {
    // The name checked in the certificate is "localhost" although the connection goes to an IP
    // address, and the only root given is the test's own CA.
    return WGTLSConfig{.Server = kCarrierAddr,
                       .ServerName = "localhost",
                       .CarrierPassword = std::move(password),
                       .RouteTicket = "ticket-b",
                       .TLSConfig = net::TLSConfig{.RootCAs = pki_.ca_cert_pem},
                       .StrictMode = true,
                       .Dialer = std::make_shared<const net::Dialer>(rt_->Executor())};
  }

  // The device is configured before Up() and za0 gets its address last, so no test traffic enters
  // the tunnel before a peer and a route to it exist.
  void StartDevice(WGTLSConfig carrier) {
    auto tun = wg::CreateLinuxTun("za0", 1420);
    ASSERT_TRUE(tun) << tun.error().Message();
    auto bind = newCarrierHybridBind({{kRoute, std::move(carrier)}}, {});
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = *bind;
    wg::Logger log;
    log.error = [](std::string_view line) { std::cerr << "device: " << line << "\n"; };
    dev_ = wg::Device::Create(*tun, bind_, log);
    // The one-second keepalive gives the device something to send without user traffic.
    // WrongPasswordIsReported relies on this, as it waits for a failed dial before it sends a
    // ping.
    ASSERT_TRUE(
        dev_->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.99.2.2/32\n"
                                 "persistent_keepalive_interval=1\n",
                                 wg::KeyToHex(key_a_), wg::KeyToHex(wg::PublicKeyOf(key_b_)), kRoute)));
    ASSERT_TRUE(dev_->Up());
    ASSERT_TRUE(a_->Run({"ip", "addr", "add", "10.99.2.1/24", "dev", "za0"}));
    ASSERT_TRUE(a_->Run({"ip", "link", "set", "za0", "up"}));
  }

  // Returns at the first reply. Each ping waits up to 2 seconds, so ten tries leave about 20
  // seconds for the dial and the WireGuard handshake.
  bool Ping(int tries = 10) {
    for (int i = 0; i < tries; ++i)
      if (a_->Run({"ping", "-c", "1", "-W", "2", "10.99.2.2"}, 10s)) return true;
    return false;
  }

  static inline bool mounts_ok_ = false;
  static inline std::string mount_error_;
  // Built with the fixture, so the profile is in the table before StartDevice makes the hybrid
  // bind and stays there until after TearDown.
  ScopedCarrierFactories factories_{{{"stls-go-v1", newWGTLSStreamCarrier}}, {}};
  testsupport::TempDir tmp_;
  fakecontrol::TestPKI pki_ = fakecontrol::GenerateTestPKI();
  std::unique_ptr<nn::Namespace> a_, b_;
  std::unique_ptr<nn::Process> wgs_, target_, relay_, shadowtls_;
  std::unique_ptr<net::Runtime> rt_;
  std::shared_ptr<WGHybridBind> bind_;
  std::shared_ptr<wg::Device> dev_;
  // Stays -1 when SetUp stops early, which tells TearDown that there is no namespace to return to.
  int orig_ns_ = -1;
  wg::Key key_a_{}, key_b_{};
};

TEST_F(TLSCarrierPath, PingAndIperfOverShadowTLS) {
  ASSERT_NO_FATAL_FAILURE(StartDevice(Carrier(kPassword)));
  ASSERT_TRUE(Ping()) << "no ping through the ShadowTLS carrier";
  auto dials = bind_->CarrierDials();
  // One route was configured, so there is exactly one dial record.
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_TRUE(dials[0].connected);
  EXPECT_EQ(dials[0].carrier, "wg_tls");

  // The rate is printed and not checked, since it depends on the machine; the test asks only that
  // data got through.
  const auto iperf = nn::RunIperf(*b_, "10.99.2.2", *a_, 3, tmp_.Path() + "/iperf-s.log");
  ASSERT_EQ(iperf.error, "");
  EXPECT_GT(iperf.bytes, 0);
  std::cout << "iperf3 through the ShadowTLS carrier: " << iperf.bits_per_second / 1e6 << " Mbit/s\n";
}

// A wrong password never carries a packet; the dial record says why.
TEST_F(TLSCarrierPath, WrongPasswordIsReported) {
  ASSERT_NO_FATAL_FAILURE(StartDevice(Carrier("not-the-password")));
  // Waits on the failure count because the dial runs in the background and last_error means
  // nothing before the first failure.
  ASSERT_TRUE(testsupport::WaitFor([&] { return bind_->CarrierDials()[0].failures >= 1; }));
  EXPECT_EQ(bind_->CarrierDials()[0].last_error,
            "shadowtls: server failed the HMAC check: wrong password or not a ShadowTLS v3 server");
  // One try is enough where no reply is expected; the default ten would add up to 20 seconds.
  EXPECT_FALSE(Ping(1));
}

}  // namespace
}  // namespace zanthera::zantheraclient
