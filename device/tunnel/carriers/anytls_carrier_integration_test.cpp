// The AnyTLS carrier end to end, and its first records on the wire.
//
// Whole path:
//   ns A (this process's threads)                 ns B
//   za0 10.99.1.1/24 (our device)                 wgB 10.99.1.2/24 (wireguard-go, UDP 127.0.0.1:51822)
//     hybrid bind, route kRoute ("anytls-v2")       ^ UDP
//     AnyTLSBind                                    zanthera-streamrelay 127.0.0.1:7445
//   veth0 192.168.244.1/24 -- TLS/AnyTLS -->      ^ TCP frames
//                                                 veth1 192.168.244.2/24
//                                                 zanthera-anytls-server :8443 (route ticket read)
//
// Records: ns C (this thread, a runtime of its own) dials openssl s_server
// -tls1_3 in ns D across a veth pair; tshark in ns D records the client's
// application-data records.
//
// The test's main thread moves into its namespace before it starts any
// thread. wireguard-go's control socket is in a tmpfs over /run/wireguard of
// this process's own mount namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/tunnel/applier/hybrid_bind.h"
#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "platform/net/tls.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "testing/anytls/self_signed.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/iperf.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "third_party/anytls/anytls/client.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;
namespace wg = zanthera::platform::wireguard;
namespace asio = boost::asio;

constexpr char kServer[] = "192.168.244.2:8443";
constexpr char kRoute[] = "tls://bm9kZS1i/ZXAz/192.168.244.2:8443";
constexpr char kPassword[] = "carrier-password";

// Moves this thread into `ns` for the fixture's life.
class InNamespace {
 public:
  explicit InNamespace(const nn::Namespace& ns) {
    orig_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = orig_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (orig_ >= 0) {
      (void)::setns(orig_, CLONE_NEWNET);
      ::close(orig_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AnyTLSPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nn::HaveRoot()) return;
    auto r = nn::PrivateMounts({"/run/wireguard"});
    mounts_ok_ = r.has_value();
    if (!r) mount_error_ = r.error().Message();
  }

  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* prog : {"wireguard-go", "wg", "iperf3"})
      if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
    ASSERT_TRUE(mounts_ok_) << mount_error_;
    auto a = nn::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = nn::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(nn::ConnectVeth(*a_, "192.168.244.1/24", *b_, "192.168.244.2/24"));
    in_a_ = std::make_unique<InNamespace>(*a_);
    ASSERT_TRUE(in_a_->ok());
    // A runtime of the test's own, started in ns A, so that the carrier's
    // sockets open there (the process runtime may live elsewhere).
    rt_ = std::make_unique<net::Runtime>(2);
    key_a_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();
    ASSERT_NO_FATAL_FAILURE(StartPeers());
  }

  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    bind_.reset();
    for (auto* p : {&server_, &relay_, &wgb_}) {
      if (!*p) continue;
      (*p)->Stop();
      if (HasFailure()) std::cerr << "----\n" << (*p)->Output();
    }
    rt_.reset();
    in_a_.reset();
  }

  void StartPeers() {
    auto p = b_->Start({"wireguard-go", "-f", "wgB"}, tmp_.Path() + "/wgB.log", {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(p) << p.error().Message();
    wgb_ = std::move(*p);
    ASSERT_TRUE(testsupport::WaitFor([] { return std::filesystem::exists("/run/wireguard/wgB.sock"); }));
    const std::string keyfile = tmp_.Path() + "/b.key";
    std::ofstream(keyfile) << wg::KeyToBase64(key_b_) << "\n";
    std::filesystem::permissions(keyfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto r = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = {"wg", "set", "wgB", "private-key", keyfile, "listen-port", "51822", "peer",
                               wg::KeyToBase64(wg::PublicKeyOf(key_a_)), "allowed-ips", "10.99.1.1/32"}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(b_->Run({"ip", "addr", "add", "10.99.1.2/24", "dev", "wgB"}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "wgB", "up"}));

    auto relay = b_->Start({ZA_STREAMRELAY, "127.0.0.1:7445", "127.0.0.1:51822"}, tmp_.Path() + "/relay.log");
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
    ASSERT_TRUE(testsupport::WaitFor([&] { return relay_->Output().find("127.0.0.1:7445") != std::string::npos; }));

    const std::string cert = tmp_.Path() + "/server.pem";
    auto srv = b_->Start({ZA_ANYTLS_SERVER, kServer, "127.0.0.1:7445", kPassword, cert}, tmp_.Path() + "/srv.log");
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Output().find(kServer) != std::string::npos; }))
        << server_->Output();
    cert_ = ReadFile(cert);
    ASSERT_FALSE(cert_.empty());
  }

  void StartDevice() {
    auto tun = wg::CreateLinuxTun("za0", 1420);
    ASSERT_TRUE(tun) << tun.error().Message();
    WGTLSConfig cfg{.ProfileID = "anytls-v2",
                    .Server = kServer,
                    .ServerName = "anytls.test",
                    .CarrierPassword = kPassword,
                    .RouteTicket = "route-ticket-1",
                    .TLSConfig = net::TLSConfig{.RootCAs = cert_},
                    .Dialer = std::make_shared<const net::Dialer>(rt_->Executor())};
    auto bind = newCarrierHybridBind({{kRoute, cfg}}, {});
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = *bind;
    wg::Logger log;
    log.error = [](std::string_view line) { std::cerr << "device: " << line << "\n"; };
    dev_ = wg::Device::Create(*tun, bind_, log);
    ASSERT_TRUE(
        dev_->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.99.1.2/32\n"
                                 "persistent_keepalive_interval=1\n",
                                 wg::KeyToHex(key_a_), wg::KeyToHex(wg::PublicKeyOf(key_b_)), kRoute)));
    ASSERT_TRUE(dev_->Up());
    ASSERT_TRUE(a_->Run({"ip", "addr", "add", "10.99.1.1/24", "dev", "za0"}));
    ASSERT_TRUE(a_->Run({"ip", "link", "set", "za0", "up"}));
  }

  bool Ping(int tries = 10) {
    for (int i = 0; i < tries; ++i)
      if (a_->Run({"ping", "-c", "1", "-W", "2", "10.99.1.2"}, 10s)) return true;
    return false;
  }

  static inline bool mounts_ok_ = false;
  static inline std::string mount_error_;
  testsupport::TempDir tmp_;
  std::unique_ptr<nn::Namespace> a_, b_;
  std::unique_ptr<InNamespace> in_a_;
  std::unique_ptr<net::Runtime> rt_;
  std::unique_ptr<nn::Process> wgb_, relay_, server_;
  std::shared_ptr<WGHybridBind> bind_;
  std::shared_ptr<wg::Device> dev_;
  std::string cert_;
  wg::Key key_a_{}, key_b_{};
};

TEST_F(AnyTLSPath, PingAndIperfThroughTheTestServer) {
  ASSERT_NO_FATAL_FAILURE(StartDevice());
  ASSERT_TRUE(Ping()) << "no ping through the AnyTLS carrier";
  auto dials = bind_->CarrierDials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_TRUE(dials[0].connected);
  EXPECT_EQ(dials[0].carrier, "wg_tls");

  const auto iperf = nn::RunIperf(*b_, "10.99.1.2", *a_, 3, tmp_.Path() + "/iperf-s.log");
  ASSERT_EQ(iperf.error, "");
  EXPECT_GT(iperf.bytes, 0);
  // Every second carries bytes: a path that stalls after its first burst
  // (a writer waiting for the session's queue once held a thread for good)
  // sends nothing in the later ones.
  EXPECT_FALSE(iperf.interval_bytes.empty());
  for (int64_t bytes : iperf.interval_bytes) EXPECT_GT(bytes, 0);
  std::cout << "iperf3 through the AnyTLS carrier: " << iperf.bits_per_second / 1e6 << " Mbit/s\n";
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTLS(net::Runtime* rt, std::string addr,
                                                                    core::Context ctx) {
  net::Dialer d(rt->Executor());
  auto tcp = co_await d.DialContext(ctx, "tcp", addr);
  if (!tcp) co_return core::Fail(tcp.error());
  net::TLSConfig cfg{.ServerName = "records.test", .MinVersion = net::kVersionTLS13, .InsecureSkipVerify = true};
  auto hs = net::TLSClient(ctx, std::move(*tcp), cfg);
  auto tls = co_await std::move(hs);
  if (!tls) co_return core::Fail(tls.error());
  co_return std::unique_ptr<net::Stream>(std::move(*tls));
}

// The preface is one record of 81 bytes (64 bytes and TLS 1.3's 17 of
// overhead); the first session write is cut or filled to 100..399 bytes.
TEST(AnyTLSRecords, FirstClientRecordsHaveThePaddedSizes) {
  if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  for (const char* prog : {"tshark", "openssl"})
    if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
  testsupport::TempDir tmp;
  auto c = nn::Namespace::Create();
  auto d = nn::Namespace::Create();
  ASSERT_TRUE(c && d);
  ASSERT_TRUE(nn::ConnectVeth(**c, "192.168.246.1/24", **d, "192.168.246.2/24"));
  auto pair = anytlsserver::SelfSigned({"records.test"}, {"192.168.246.2"});
  ASSERT_TRUE(pair);
  std::ofstream(tmp.Path() + "/c.pem") << pair->CertificatePEM;
  std::ofstream(tmp.Path() + "/k.pem") << pair->KeyPEM;
  auto srv = (*d)->Start({"openssl", "s_server", "-accept", "192.168.246.2:8443", "-tls1_3", "-cert",
                          tmp.Path() + "/c.pem", "-key", tmp.Path() + "/k.pem", "-quiet"},
                         tmp.Path() + "/s_server.log");
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::string pcap = tmp.Path() + "/cap.pcap";
  auto cap = (*d)->Start({"tshark", "-i", "veth1", "-f", "tcp port 8443", "-w", pcap}, tmp.Path() + "/tshark.log");
  ASSERT_TRUE(cap) << cap.error().Message();
  // tshark reads every dissector before it captures: seconds on a busy machine.
  ASSERT_TRUE(testsupport::WaitFor([&] { return (*cap)->Output().find("Capture started") != std::string::npos; },
                                   std::chrono::seconds(60)))
      << (*cap)->Output();
  {
    InNamespace in(**c);
    ASSERT_TRUE(in.ok());
    net::Runtime rt(2);
    bool connected = false;
    for (int i = 0; i < 50 && !connected; ++i) {
      anytls::ClientConfig cfg;
      cfg.Password = "pw";
      cfg.Executor = rt.Executor();
      cfg.DialOut = [&rt](core::Context ctx) { return DialTLS(&rt, "192.168.246.2:8443", std::move(ctx)); };
      auto client = anytls::NewClient(core::Background(), std::move(cfg));
      auto s = net::testsupport::Await(rt, (*client)->CreateProxy(core::Background(), {"sp.invalid", 1}));
      if (s) {
        connected = true;
        std::this_thread::sleep_for(300ms);
      } else {
        std::this_thread::sleep_for(100ms);  // s_server not listening yet
      }
      (void)(*client)->Close();
    }
    ASSERT_TRUE(connected);
    std::this_thread::sleep_for(300ms);
  }
  (*cap)->Stop();
  (*srv)->Stop();
  // Encrypted records do not show their type: the client's application
  // records are those in the frames after the one with its Change Cipher
  // Spec (which also carries its Finished).
  auto out = core::RunCombinedOutput(
      core::Background(),
      core::Command{.argv = {"tshark", "-r", pcap, "-d", "tcp.port==8443,tls", "-Y", "ip.src==192.168.246.1", "-T",
                             "fields", "-e", "tls.record.content_type", "-e", "tls.record.length"}});
  ASSERT_TRUE(out) << out.error().Message();
  std::vector<int> lengths;
  bool after_ccs = false;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string types = line.substr(0, tab), lens = line.substr(tab + 1);
    if (types.find("20") != std::string::npos) {
      after_ccs = true;
      continue;
    }
    if (!after_ccs) continue;
    std::istringstream parts(lens);
    for (std::string n; std::getline(parts, n, ',');)
      if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0]))) lengths.push_back(std::stoi(n));
  }
  ASSERT_GE(lengths.size(), 2u) << *out;
  EXPECT_EQ(lengths[0], 81) << *out;
  EXPECT_GE(lengths[1], 117) << *out;
  EXPECT_LE(lengths[1], 416) << *out;
}

}  // namespace
}  // namespace zanthera::zantheraclient
