/*
 * Checks the profile table through its public lists and through the carrier constructors that use
 * it. The table tests swap in constructors that record the profile they were given and then fail,
 * which shows which names reach them. The registry is shared by the whole process, so each of
 * these tests puts the package's own constructors back before it ends. The last test follows a
 * refused profile up to the hybrid bind.
 */
#include "device/tunnel/carriers/carrier_profiles.h"

#include <gtest/gtest.h>

#include "device/tunnel/applier/hybrid_bind.h"
#include "device/tunnel/carriers/quic_carrier.h"
#include "device/tunnel/carriers/tls_carrier.h"

namespace zanthera::zantheraclient {
namespace {

namespace cp = carrierprofile;

TEST(CarrierProfiles, AdvertisedProfiles) {
  // Table order is part of the expectation, and the naive profile is missing because it is not
  // advertised.
  EXPECT_EQ(supportedProfileIDs(cp::Transport::kWGTLS), (std::vector<std::string>{"stls-go-v1", "anytls-v2"}));
  EXPECT_EQ(supportedProfileIDs(cp::Transport::kWGQUIC), (std::vector<std::string>{"hy2-h3-v1", "hy2-salamander-v1"}));
  // No carrier kind maps to this transport, so the list is empty, not an error.
  EXPECT_TRUE(supportedProfileIDs(cp::Transport::kWGUDP).empty());
  EXPECT_EQ(supportedPublicExitProfileIDs(), (std::vector<std::string>{"stls-go-v1", "anytls-v2"}));
}

// Empty profiles reach the default profiles' constructors with the profile
// still empty; names outside the table have no factory.
TEST(CarrierProfiles, StreamTable) {
  std::vector<std::string> seen;
  // The constructor captures seen by reference, so it must be replaced before this test returns.
  RegisterStreamCarrierConstructor("stls-go-v1",
                                   [&](const WGTLSConfig& c) -> core::Result<std::shared_ptr<streamCarrier>> {
                                     seen.push_back("stls:" + c.ProfileID);
                                     return core::Fail("wgtls: test constructor");
                                   });
  // An empty want means the carrier must be built; otherwise it is the exact error text.
  struct Case {
    std::string profile;
    std::string want;
  };
  // The QUIC profile fails here although it is in the table, because stream and datagram factories
  // are looked up apart. The naive case does find its factory, and the error is that factory's
  // own.
  const Case cases[] = {
      {"", "wgtls: test constructor"},
      {"stls-go-v1", "wgtls: test constructor"},
      {"stls-chromium-v1", "wghybrid: no stream carrier factory for profile \"stls-chromium-v1\""},
      {"hy2-h3-v1", "wghybrid: no stream carrier factory for profile \"hy2-h3-v1\""},
      {"naive-h2-v1", "naive: real Chromium carrier is unavailable on this platform"},
      {"anytls-v2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    WGTLSConfig cfg{.ProfileID = c.profile,
                    .Server = "192.0.2.7:443",
                    .ServerName = "edge.example",
                    .CarrierPassword = "pw",
                    .RouteTicket = "t"};
    auto carrier = newStreamCarrier(cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(carrier) << carrier.error().Message();
      // Building the carrier succeeds without a server to talk to, and Remote already gives the
      // configured address.
      EXPECT_EQ((*carrier)->Remote(), "192.0.2.7:443");
    } else {
      ASSERT_FALSE(carrier);
      EXPECT_EQ(carrier.error().Message(), c.want);
    }
  }
  // Two of the six cases reached the test constructor. The first entry shows that the default is
  // chosen by lookup alone and not written into ProfileID.
  EXPECT_EQ(seen, (std::vector<std::string>{"stls:", "stls:stls-go-v1"}));
  // A null constructor makes the slot answer as if nothing were registered, even though the key is
  // still in the map.
  RegisterStreamCarrierConstructor("stls-go-v1", nullptr);
  auto none = newStreamCarrier(WGTLSConfig{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "wghybrid: no stream carrier factory for profile \"stls-go-v1\"");
  // The package's own ShadowTLS carrier is the default behind the entry.
  RegisterStreamCarrierConstructor("stls-go-v1", newWGTLSStreamCarrier);
  // Names no profile, so this also goes through the default entry.
  auto real = newStreamCarrier(WGTLSConfig{
      .Server = "192.0.2.7:443", .ServerName = "edge.example", .CarrierPassword = "pw", .RouteTicket = "t"});
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_EQ((*real)->Remote(), "192.0.2.7:443");
}

TEST(CarrierProfiles, DatagramTable) {
  std::vector<std::string> seen;
  // One constructor serves both datagram profiles; the recorded ProfileID tells them apart. It
  // refers to the local seen, hence the two registrations that restore the real one below.
  auto ctor = [&](const WGQUICConfig& c) -> core::Result<std::shared_ptr<datagramCarrier>> {
    seen.push_back(c.ProfileID);
    return core::Fail("wgquic: test constructor");
  };
  RegisterDatagramCarrierConstructor("hy2-salamander-v1", ctor);
  RegisterDatagramCarrierConstructor("hy2-h3-v1", ctor);
  EXPECT_EQ(newDatagramCarrier(WGQUICConfig{}).error().Message(), "wgquic: test constructor");
  EXPECT_EQ(newDatagramCarrier(WGQUICConfig{.ProfileID = "hy2-h3-v1"}).error().Message(), "wgquic: test constructor");
  EXPECT_EQ(newDatagramCarrier(WGQUICConfig{.ProfileID = "anytls-v2"}).error().Message(),
            "wghybrid: no datagram carrier factory for profile \"anytls-v2\"");
  // The stream profile's name left no trace, so it failed in the lookup before any constructor
  // ran.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "hy2-h3-v1"}));
  RegisterDatagramCarrierConstructor("hy2-salamander-v1", NewWGQUICCarrier);
  RegisterDatagramCarrierConstructor("hy2-h3-v1", NewWGQUICCarrier);
  // The package's own QUIC carrier is the default: its own checks answer.
  auto real = newDatagramCarrier(WGQUICConfig{.ProfileID = "hy2-h3-v1"});
  ASSERT_FALSE(real);
  // The configuration has no server, so an error is expected either way. Only its origin matters:
  // it must not be the lookup's message.
  EXPECT_EQ(real.error().Message().find("no datagram carrier factory"), std::string::npos) << real.error().Message();
}

// One carrier that cannot be built fails the whole bind, and the error names the route in front of
// the carrier's own text.
TEST(CarrierProfiles, NaiveRouteFailsTheHybridBind) {
  const std::string route = "tls://bm9kZQ/ZXA/192.0.2.7:443";
  auto bind = newCarrierHybridBind({{route, WGTLSConfig{.ProfileID = "naive-h2-v1",
                                                        .Server = "192.0.2.7:443",
                                                        .ServerName = "edge.example",
                                                        .CarrierPassword = "pw",
                                                        .RouteTicket = "t"}}},
                                   {});
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().Message(),
            "route \"" + route + "\": naive: real Chromium carrier is unavailable on this platform");
}

}  // namespace
}  // namespace zanthera::zantheraclient
