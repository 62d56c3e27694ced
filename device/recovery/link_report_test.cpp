/*
 * Pins down which endpoint ActiveLink reports for a peer's rotation counter and how it turns a
 * handshake's age into a Unix time. Config supplies the peer for the cases that expect a link; the
 * remaining test covers configurations that yield none.
 */
#include "device/recovery/link_report.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace zanthera::clientrecovery {
namespace {

using namespace std::chrono_literals;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

// One peer with the TLS candidate first and the QUIC one second, so the counter picks the class: 0
// is TLS, 1 is QUIC and 2 wraps back to TLS.
WGConfig Config() {
  WGConfig cfg;
  cfg.Peers.push_back(
      WGPeer{.NodeRef = "w1", .Endpoints = {"tls://bg/e/203.0.113.5:8443", "quic://bg/q/[2001:db8::2]:443"}});
  return cfg;
}

TEST(ActiveLink, EndpointOfTheCurrentCandidate) {
  struct Case {
    std::map<std::string, int64_t> rotations;
    v1::Transport transport;
    std::string host;
    uint32_t port;
  };
  // An IPv6 host is expected without the brackets it has in the URL.
  const std::vector<Case> cases = {
      {{}, v1::TRANSPORT_WG_TLS, "203.0.113.5", 8443},
      {{{"w1", 1}}, v1::TRANSPORT_WG_QUIC, "2001:db8::2", 443},
      {{{"w1", 2}}, v1::TRANSPORT_WG_TLS, "203.0.113.5", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto link = ActiveLink(Config(), c.rotations);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->transport(), c.transport);
    EXPECT_EQ(link->endpoint_host(), c.host);
    EXPECT_EQ(link->endpoint_port(), c.port);
    EXPECT_EQ(link->last_handshake_unix(), 0);
    EXPECT_FALSE(link->has_path_telemetry());
  }
}

TEST(ActiveLink, NoneWithoutACarrierEndpoint) {
  WGConfig udp;
  // A bare host:port has no carrier scheme, so the peer exists but offers no link to report.
  udp.Peers.push_back(WGPeer{.NodeRef = "w1", .Endpoints = {"203.0.113.5:51820"}});
  EXPECT_FALSE(ActiveLink(udp, {}).has_value());
  EXPECT_FALSE(ActiveLink(WGConfig{}, {}).has_value());
}

TEST(ActiveLink, HandshakeTimeFromItsAge) {
  core::FakeClock clock;
  // The expected stamps are exact, so this reading and the one ActiveLink works from must agree;
  // the fake clock has to be set up first.
  const int64_t now = core::UnixSeconds(core::WallNow());
  struct Case {
    const char* name;
    HandshakeAgeFunc age;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"no function", nullptr, 0},
      {"no handshake known", [] { return std::optional<std::chrono::nanoseconds>(); }, 0},
      {"30 s ago", [] { return std::optional<std::chrono::nanoseconds>(30s); }, now - 30},
      {"just now", [] { return std::optional<std::chrono::nanoseconds>(0s); }, now},
      {"a negative age", [] { return std::optional<std::chrono::nanoseconds>(-5s); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = ActiveLink(Config(), {}, c.age);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->last_handshake_unix(), c.want);
  }
}

}  // namespace
}  // namespace zanthera::clientrecovery
