// The test edge in front of a real Worker: a WireGuard device of ours pings
// a wireguard-go Worker through each carrier of the edge program, and a
// carrier stopped over the control socket stops carrying while the others
// go on.
//
//   ns A (this thread and the device's)        ns B
//   zaN 10.98.0.1/24 (our device)              wgB 10.98.0.2/24 (wireguard-go, UDP 127.0.0.1:51823)
//     hybrid bind, one carrier route             ^ UDP, chosen by route ticket
//   veth0 192.168.247.1/24 ------------->      zanthera-testbed-edge on veth1 192.168.247.2
//
// The test's main thread moves into ns A before it starts any thread.
// wireguard-go's control socket is in a tmpfs over /run/wireguard of this
// process's own mount namespace.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/tunnel/applier/hybrid_bind.h"
#include "platform/net/stream.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/testbed/edge.h"
#include "testing/testbed/world_test.h"

namespace zanthera::testbed {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;
namespace wg = zanthera::platform::wireguard;
namespace zc = zanthera::zantheraclient;
using testworld::ReadFile;
using testworld::WaitUpTo;

constexpr char kEdgeIP[] = "192.168.247.2";
constexpr char kTicket[] = "worker-b.zaq";
constexpr char kPassword[] = "edge-carrier-pw";
constexpr char kSalamander[] = "edge-obfs-pw";

// The one table behind the edge's configuration, the check of its reported addresses and the
// address each device dials. Fixed ports make those addresses predictable.
const std::map<std::string, uint16_t>& Ports() {
  static const std::map<std::string, uint16_t> ports = {
      {kCarrierShadowTLS, 8443}, {kCarrierAnyTLS, 8444}, {kCarrierHy2, 8445}, {kCarrierHy2Salamander, 8446}};
  return ports;
}

// Builds a fresh pair of namespaces, a Worker and an edge for each test. The Worker and the edge
// run as separate processes in ns B, while the WireGuard device under test lives in this process,
// so StartDevice can swap carriers without restarting either of them.
class EdgePath : public ::testing::Test {
 protected:
  // The mounts are made once for the suite. A failure is only recorded here and reported by the
  // assertion in SetUp; without root nothing is tried, and SetUp skips the test.
  static void SetUpTestSuite() {
    if (!nn::HaveRoot()) return;
    auto r = nn::PrivateMounts({"/run/wireguard"});
    mounts_ok_ = r.has_value();
    if (!r) mount_error_ = r.error().Message();
  }

  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* prog : {"wireguard-go", "wg", "openssl", "ping"})
      if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
    ASSERT_TRUE(mounts_ok_) << mount_error_;
    auto a = nn::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = nn::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(nn::ConnectVeth(*a_, "192.168.247.1/24", *b_, "192.168.247.2/24"));
    // A new thread inherits the network namespace of the thread that creates it. The move
    // therefore comes before the runtime is built: threads started earlier would stay outside ns A
    // and have no path over the veth link.
    in_a_ = std::make_unique<testworld::InNamespace>(*a_);
    ASSERT_TRUE(in_a_->ok());
    rt_ = std::make_unique<net::Runtime>(2);
    // Both keys are needed before the Worker starts, since it is given its own private key and the
    // device's public key.
    key_a_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();
    // A fatal assertion inside a helper returns only from that helper; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(StartWorker());
    ASSERT_NO_FATAL_FAILURE(StartEdge());
  }

  void TearDown() override {
    // The device goes first, while the runtime its dialer uses still exists. The null checks below
    // cover a SetUp that ended early, and the processes' output is printed only when the test
    // failed.
    StopDevice();
    for (auto* p : {&edge_, &wgb_}) {
      if (!*p) continue;
      (*p)->Stop();
      if (HasFailure()) std::cerr << "----\n" << (*p)->Output();
    }
    rt_.reset();
    in_a_.reset();
  }

  void StartWorker() {
    auto p = testworld::StartWorker(*b_, {.iface = "wgB",
                                          .cidr = "10.98.0.2/24",
                                          .listen_port = 51823,
                                          .key = key_b_,
                                          .peer_public = wg::PublicKeyOf(key_a_),
                                          .peer_ip = "10.98.0.1/32",
                                          .dir = tmp_.Path()});
    ASSERT_TRUE(p) << p.error().Message();
    wgb_ = std::move(*p);
  }

  void StartEdge() {
    nlohmann::json carriers = nlohmann::json::object();
    for (const auto& [name, port] : Ports()) {
      carriers[name] = {{"port", port}, {"password", kPassword}};
      if (name == kCarrierHy2Salamander) carriers[name]["salamander"] = kSalamander;
    }
    // nlohmann turns a nested list made up of pairs that start with a string into an object, so
    // "routes" becomes a ticket-to-address map. The second ticket leads to port 51824, where this
    // fixture starts nothing, so a ping succeeds only if the ticket picked the right route.
    nlohmann::json cfg = {
        {"listen_ip", kEdgeIP},          {"routes", {{kTicket, "127.0.0.1:51823"}, {"other.zaq", "127.0.0.1:51824"}}},
        {"carriers", carriers},          {"addresses_file", tmp_ / "addrs.json"},
        {"ca_file", tmp_ / "ca.pem"},    {"control_socket", tmp_ / "edge.sock"},
        {"work_dir", tmp_ / "edge-work"}};
    std::ofstream(tmp_ / "edge.json") << cfg.dump();
    auto p = b_->Start({ZA_TESTBED_EDGE, tmp_ / "edge.json"}, tmp_ / "edge.log");
    ASSERT_TRUE(p) << p.error().Message();
    edge_ = std::move(*p);
    // The addresses file is the sign that the edge has started. The wait is generous because the
    // edge runs openssl three times before it opens its carriers.
    ASSERT_TRUE(WaitUpTo([&] { return std::filesystem::exists(tmp_ / "addrs.json"); }, 30s)) << edge_->Output();
    auto addrs = nlohmann::json::parse(ReadFile(tmp_ / "addrs.json"));
    for (const auto& [name, port] : Ports()) ASSERT_EQ(addrs.value(name, ""), fmt::format("{}:{}", kEdgeIP, port));
  }

  // Our device on a fresh interface, its one peer reached through `carrier`.
  void StartDevice(const std::string& carrier) {
    // The former device must be gone first, because each one uses the same key and the same tunnel
    // address.
    StopDevice();
    const std::string server = fmt::format("{}:{}", kEdgeIP, Ports().at(carrier));
    const bool datagram = carrier == kCarrierHy2 || carrier == kCarrierHy2Salamander;
    const std::string route = fmt::format("{}://bm9kZS1i/ZXAx/{}", datagram ? "quic" : "tls", server);
    auto dialer = std::make_shared<const net::Dialer>(rt_->Executor());
    // A placeholder failure, replaced in both branches.
    core::Result<std::shared_ptr<zc::WGHybridBind>> bind = core::Fail("none");
    if (datagram) {
      // The CA is given as a file path here and as PEM text in the TLS branch. Either way it is
      // the one the edge made for this run, without which its certificate would not verify.
      zc::WGQUICConfig cfg{.ProfileID = carrier,
                           .Server = server,
                           .ServerName = "edge.test",
                           .CarrierPassword = kPassword,
                           .SalamanderPassword = carrier == kCarrierHy2Salamander ? kSalamander : "",
                           .RouteTicket = kTicket,
                           .TLSConfig = zc::WGQUICTLSConfig{.RootCAFile = tmp_ / "ca.pem"},
                           .Dialer = dialer};
      bind = zc::newCarrierHybridBind({}, {{route, cfg}});
    } else {
      zc::WGTLSConfig cfg{.ProfileID = carrier,
                          .Server = server,
                          .ServerName = "edge.test",
                          .CarrierPassword = kPassword,
                          .RouteTicket = kTicket,
                          .TLSConfig = net::TLSConfig{.RootCAs = ReadFile(tmp_ / "ca.pem")},
                          .Dialer = dialer};
      bind = zc::newCarrierHybridBind({{route, cfg}}, {});
    }
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = *bind;
    // Each device gets a new interface name, za0 and then za1, so it cannot clash with one that is
    // still being removed.
    const std::string tun_name = fmt::format("za{}", devices_++);
    auto tun = wg::CreateLinuxTun(tun_name, 1380);
    ASSERT_TRUE(tun) << tun.error().Message();
    wg::Logger log;
    log.error = [](std::string_view line) { std::cerr << "device: " << line << "\n"; };
    dev_ = wg::Device::Create(*tun, bind_, log);
    // The keepalive of one second makes the device send on its own, so the tunnel does not depend
    // on ping traffic alone to come up.
    ASSERT_TRUE(
        dev_->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.98.0.2/32\n"
                                 "persistent_keepalive_interval=1\n",
                                 wg::KeyToHex(key_a_), wg::KeyToHex(wg::PublicKeyOf(key_b_)), route)));
    ASSERT_TRUE(dev_->Up());
    ASSERT_TRUE(a_->Run({"ip", "addr", "add", "10.98.0.1/24", "dev", tun_name}));
    ASSERT_TRUE(a_->Run({"ip", "link", "set", tun_name, "up"}));
  }

  // Does nothing when no device exists, so StartDevice and TearDown can both call it freely.
  void StopDevice() {
    if (dev_) dev_->Close();
    dev_.reset();
    bind_.reset();
  }

  // Returns at the first reply. Each try waits up to 2 s, so Ping(10) allows roughly 20 s for the
  // carrier and the handshake, and a failing Ping(3) takes about 6 s.
  bool Ping(int tries) {
    for (int i = 0; i < tries; ++i)
      if (a_->Run({"ping", "-c", "1", "-W", "2", "10.98.0.2"}, 10s)) return true;
    return false;
  }

  static inline bool mounts_ok_ = false;
  static inline std::string mount_error_;
  // Declared before the namespaces and processes so that it is destroyed after them: their
  // configuration, logs and sockets lie in this directory.
  testsupport::TempDir tmp_;
  std::unique_ptr<nn::Namespace> a_, b_;
  std::unique_ptr<testworld::InNamespace> in_a_;
  std::unique_ptr<net::Runtime> rt_;
  std::unique_ptr<nn::Process> wgb_, edge_;
  std::shared_ptr<zc::WGHybridBind> bind_;
  std::shared_ptr<wg::Device> dev_;
  wg::Key key_a_{}, key_b_{};
  int devices_ = 0;
};

TEST_F(EdgePath, EveryCarrierReachesTheWorkerByTicket) {
  for (const auto& [carrier, port] : Ports()) {
    SCOPED_TRACE(carrier);
    // A device that cannot be set up ends the test, while a failed ping is only recorded, so the
    // remaining carriers are still tried.
    ASSERT_NO_FATAL_FAILURE(StartDevice(carrier));
    EXPECT_TRUE(Ping(10)) << "no ping through " << carrier;
  }
}

// The rehearsal's step: the active carrier's server goes away, its tunnel
// stops carrying, and another carrier of the same edge still reaches the
// Worker.
TEST_F(EdgePath, AStoppedCarrierStopsCarryingAndTheOthersGoOn) {
  ASSERT_NO_FATAL_FAILURE(StartDevice(kCarrierAnyTLS));
  // Shows that the tunnel worked before the stop; without this, the failed ping later would prove
  // nothing.
  ASSERT_TRUE(Ping(10));
  auto stopped = SendControl(tmp_ / "edge.sock", "stop anytls-v2");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_EQ(*stopped, "ok");
  // Sessions already open go with the server.
  EXPECT_FALSE(Ping(3)) << "the stopped carrier still carries";
  // The edge lists names in map order, which is sorted, so the whole reply can be compared. Only
  // the stopped carrier is absent.
  EXPECT_EQ(SendControl(tmp_ / "edge.sock", "carriers").value_or("?"), "hy2-h3-v1 hy2-salamander-v1 stls-go-v1");
  // Replaces the cut-off device with one on another carrier, against the same edge process and
  // Worker.
  ASSERT_NO_FATAL_FAILURE(StartDevice(kCarrierHy2Salamander));
  EXPECT_TRUE(Ping(10)) << "no ping through the carrier left running";
}

}  // namespace
}  // namespace zanthera::testbed
