// The probes against real peers in a namespace of their own:
//
//   test process ──► tinyproxy :3128 ──CONNECT──► microsocks :1080
//                                      ├─CONNECT──► openssl s_server -www :8443 (test CA)
//                                      └─CONNECT──► nginx :80, the IP echo

#include <gtest/gtest.h>

#include "device/doctor/egress_peers_test.h"
#include "device/doctor/egress_probe.h"
#include "platform/net/test_util.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::clientdoctor {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;
using testsupport::EgressPeers;

class EgressProbeReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    ASSERT_TRUE(peers_.Setup()) << peers_.error;
    rt_ = std::make_unique<net::Runtime>(2);
  }

  std::unique_ptr<net::Stream> Dial(const std::string& addr) {
    net::Dialer d(rt_->Executor());
    auto s = Await(*rt_, d.DialContext(core::Background(), "tcp", addr));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  EgressCanary Canary() const {
    return {.Host = "127.0.0.1", .Port = EgressPeers::kCanaryPort, .Path = "/healthz", .TLSConfig = peers_.CanaryTLS()};
  }

  EgressPeers peers_;
  std::unique_ptr<net::Runtime> rt_;
};

TEST_F(EgressProbeReal, WorkerSOCKSThroughTinyproxy) {
  auto conn = Dial(peers_.Proxy());
  ASSERT_TRUE(conn);
  auto r = Await(*rt_, openWorkerSOCKS(*conn, peers_.Socks(), 8s));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  conn->Close();

  // With the SOCKS server gone the proxy's own refusal comes back.
  peers_.Stop(EgressPeers::kSocks);
  conn = Dial(peers_.Proxy());
  ASSERT_TRUE(conn);
  r = Await(*rt_, openWorkerSOCKS(*conn, peers_.Socks(), 8s));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("proxy answered \"HTTP/1.1 500 ")) << r.error().Message();
  conn->Close();
}

TEST_F(EgressProbeReal, TLSCanaryThroughTinyproxy) {
  auto conn = Dial(peers_.Proxy());
  ASSERT_TRUE(conn);
  auto r = Await(*rt_, ProbeEgressViaProxy(*conn, Canary(), 8s));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  conn->Close();

  EXPECT_TRUE(Await(*rt_, ProbeViaProxy(peers_.Proxy(), Canary(), 8s)).has_value());

  // A canary whose certificate the settings do not trust fails the handshake.
  EgressCanary untrusted = Canary();
  untrusted.TLSConfig->RootCAs.clear();
  auto bad = Await(*rt_, ProbeViaProxy(peers_.Proxy(), untrusted, 8s));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("public egress TLS: ")) << bad.error().Message();

  // Plain HTTP to a TLS server is no valid answer.
  EgressCanary clear = Canary();
  clear.TLSConfig.reset();
  auto plain = Await(*rt_, ProbeViaProxy(peers_.Proxy(), clear, 8s));
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().Message().starts_with("read public egress HTTP probe: ")) << plain.error().Message();
}

TEST_F(EgressProbeReal, OutboundAddressThroughTinyproxy) {
  auto conn = Dial(peers_.Proxy());
  ASSERT_TRUE(conn);
  auto r = Await(*rt_, OutboundIPViaProxy(*conn, 8s, "Zanthera-Connectivity/1", "127.0.0.1"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "127.0.0.1");  // nginx saw tinyproxy's connection
  conn->Close();

  // With the echo gone the proxy refuses the CONNECT, and says so as itself.
  peers_.Stop(EgressPeers::kEcho);
  conn = Dial(peers_.Proxy());
  ASSERT_TRUE(conn);
  r = Await(*rt_, OutboundIPViaProxy(*conn, 8s, "Zanthera-Connectivity/1", "127.0.0.1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("proxy answered \"HTTP/1.1 500 ")) << r.error().Message();
  const auto* failure = r.error().Find<OutboundIPFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Side, OutboundSide::kProxy);
  EXPECT_TRUE(failure->Answered);
  conn->Close();
}

}  // namespace
}  // namespace zanthera::clientdoctor
