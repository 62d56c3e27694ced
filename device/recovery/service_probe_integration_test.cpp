// The health probe against real peers in a namespace of its own:
//
//   probe ──► tinyproxy :3128 ──CONNECT──► microsocks :1080   (the Worker's egress)
//                             └─CONNECT──► openssl s_server -www :8443 (a canary, test CA)
//   probe ──► socat :3129 (one connection, no fork) ──► tinyproxy
//   probe ──► a listener that never answers :3130
//   probe ──► tinyproxy ──CONNECT──► a listener that never answers :3131 (a silent canary)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "device/doctor/egress_peers_test.h"
#include "device/recovery/service_probe.h"
#include "testing/gtest_main/skip.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrecovery {
namespace {

using namespace std::chrono_literals;
using clientdoctor::EgressCanary;
using clientdoctor::testsupport::EgressPeers;

class ServicePath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    ASSERT_TRUE(peers_.Setup()) << peers_.error;
    identity_.WorkerID = "device-1";
    auto* self = doc_.add_peers();
    self->set_node_ref("device-1");
    self->set_overlay_ip("127.0.0.2");
    self->set_egress_socks_port(9);  // the device's own entry never counts
    auto* worker = doc_.add_peers();
    worker->set_node_ref("worker-1");
    worker->set_overlay_ip("127.0.0.1");
    worker->set_egress_socks_port(EgressPeers::kSocksPort);
  }

  EgressCanary Canary() const {
    return {.Host = "127.0.0.1", .Port = EgressPeers::kCanaryPort, .Path = "/healthz", .TLSConfig = peers_.CanaryTLS()};
  }
  ServicePathResult Probe(std::vector<EgressCanary> canaries, std::string proxy = "") {
    if (proxy.empty()) proxy = peers_.Proxy();
    return ProbeServicePath(&doc_, identity_, proxy, 2s, canaries);
  }

  EgressPeers peers_;
  zantheraclient::Identity identity_;
  v1::NetworkConfig doc_;
};

ServicePathResult Early(std::string stage) { return ServicePathResult{.Stage = std::move(stage)}; }

TEST_F(ServicePath, StagesAsPeersStopInTurn) {
  EgressCanary untrusted = Canary();
  untrusted.TLSConfig->RootCAs.clear();

  auto ok = Probe({Canary()});
  EXPECT_TRUE(ok.Verified);
  EXPECT_EQ(ok.Stage, "");
  EXPECT_EQ(ok.EgressHealth, "healthy");
  EXPECT_EQ(ok.EgressReason, "");
  EXPECT_GT(ok.Latency, 0ns);

  auto second = Probe({untrusted, Canary()});
  EXPECT_EQ(second.EgressHealth, "healthy");
  EXPECT_EQ(second.EgressReason, "");

  auto unobserved = Probe({});
  EXPECT_TRUE(unobserved.Verified);
  EXPECT_EQ(unobserved.EgressHealth, "unknown");
  EXPECT_EQ(unobserved.EgressReason, "not_observed");

  peers_.Stop(EgressPeers::kCanary);
  auto degraded = Probe({untrusted, Canary()});
  EXPECT_TRUE(degraded.Verified);
  EXPECT_EQ(degraded.EgressHealth, "degraded");
  EXPECT_EQ(degraded.EgressReason, "canaries_failed");

  peers_.Stop(EgressPeers::kSocks);
  EXPECT_EQ(Probe({Canary()}), Early("verifying_data"));

  peers_.Stop(EgressPeers::kProxy);
  EXPECT_EQ(Probe({Canary()}), Early("starting_engine"));
}

TEST_F(ServicePath, ProxyGoneForTheCanaryIsIndeterminate) {
  // socat without fork serves one connection and then listens no more.
  auto front = peers_.ns->Start({"socat", "TCP-LISTEN:3129,bind=127.0.0.1,reuseaddr", "TCP:" + peers_.Proxy()},
                                peers_.dir / "socat.log");
  ASSERT_TRUE(front.has_value()) << front.error().Message();
  ASSERT_TRUE(zanthera::testsupport::WaitFor([] {
    // Probing the port would use up socat's one connection: wait for the listener instead.
    return core::RunCommand(core::Background(), core::Command{.argv = {"ss", "-Hltn", "sport = :3129"}})
               .value_or("")
               .find("3129") != std::string::npos;
  }));
  auto r = Probe({Canary()}, "127.0.0.1:3129");
  EXPECT_TRUE(r.Verified);
  EXPECT_EQ(r.Stage, "");
  EXPECT_EQ(r.EgressHealth, "unknown");
  EXPECT_EQ(r.EgressReason, "probe_indeterminate");
}

TEST_F(ServicePath, SilentProxyIsBoundedByTheMinimumBudget) {
  // The kernel completes connections into the backlog; nothing ever answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3130);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = Probe({Canary()}, "127.0.0.1:3130");
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(r, Early("verifying_data"));
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 6s);
}

// A listener on 127.0.0.1:`port` that accepts into its backlog and never
// answers; closed with the value.
struct SilentListener {
  int fd = -1;
  explicit SilentListener(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
};

// A stop ends the probe in whichever step hangs, at once and unverified,
// where the step alone would wait out its 4 s budget; a stop that came
// first probes nothing.
TEST_F(ServicePath, AStopEndsTheProbeAtOnce) {
  SilentListener silent_proxy(3130), silent_canary(3131);
  ASSERT_GE(silent_proxy.fd, 0);
  ASSERT_GE(silent_canary.fd, 0);
  EgressCanary hung = Canary();
  hung.Port = 3131;
  struct Case {
    const char* name;
    std::string proxy;
    std::vector<EgressCanary> canaries;
    std::chrono::milliseconds stop_after;  // negative: stopped before the call
  } cases[] = {
      {"the Worker request hangs", "127.0.0.1:3130", {Canary()}, 300ms},
      {"a canary hangs", peers_.Proxy(), {hung}, 300ms},
      {"stopped before", peers_.Proxy(), {Canary()}, -1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stop, cancel] = core::WithCancel(core::Background());
    if (c.stop_after < 0ms) cancel();
    std::thread stopper([&, cancel = cancel] {
      if (c.stop_after >= 0ms) std::this_thread::sleep_for(c.stop_after);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const ServicePathResult r = ProbeServicePath(stop, &doc_, identity_, c.proxy, 2s, c.canaries);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(r, Early(kStopped));
    EXPECT_LT(took, 2s);
  }
}

TEST_F(ServicePath, DocumentAndWorkerChecksComeFirst) {
  peers_.Stop(EgressPeers::kProxy);
  EXPECT_EQ(ProbeServicePath(nullptr, identity_, peers_.Proxy(), 2s, {Canary()}), Early("fetching_config"));
  v1::NetworkConfig alone;
  *alone.add_peers() = doc_.peers(0);
  EXPECT_EQ(ProbeServicePath(&alone, identity_, peers_.Proxy(), 2s, {Canary()}), Early("worker_unavailable"));
}

}  // namespace
}  // namespace zanthera::clientrecovery
