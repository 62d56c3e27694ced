/*
 * Runs one table of configurations through both NewNaiveBind and DialNaive and expects the same
 * error text from each. Every case starts from a valid configuration and changes it in place, so
 * the message can be tied to that change.
 */
#include "device/tunnel/carriers/naive_carrier.h"

#include <gtest/gtest.h>

#include "platform/net/test_util.h"

namespace zanthera::zantheraclient {
namespace {

// Must pass every check, or a case would stop at an earlier one than it means to reach.
WGTLSConfig Valid() {
  return WGTLSConfig{.ProfileID = "naive-h2-v1",
                     .Server = "edge.example:443",
                     .ServerName = "edge.example",
                     .CarrierPassword = "pw",
                     .RouteTicket = "ticket"};
}

TEST(NaiveCarrier, ChecksThenRefuses) {
  struct Case {
    const char* name;
    std::function<void(WGTLSConfig&)> change;
    std::string want;
  };
  // Spelled out again because the constant in the implementation has internal linkage.
  const std::string unavailable = "naive: real Chromium carrier is unavailable on this platform";
  const Case cases[] = {
      {"valid", [](WGTLSConfig&) {}, unavailable},
      {"route kind is not checked", [](WGTLSConfig& c) { c.RouteKind = 7; }, unavailable},
      {"other profile", [](WGTLSConfig& c) { c.ProfileID = "anytls-v2"; }, "naive: unsupported profile \"anytls-v2\""},
      {"empty profile", [](WGTLSConfig& c) { c.ProfileID = ""; }, "naive: unsupported profile \"\""},
      {"empty server", [](WGTLSConfig& c) { c.Server = ""; }, "naive: invalid server \"\""},
      {"server without port", [](WGTLSConfig& c) { c.Server = "edge.example"; },
       "naive: invalid server \"edge.example\""},
      {"empty host", [](WGTLSConfig& c) { c.Server = ":443"; }, "naive: invalid server \":443\""},
      {"no server name", [](WGTLSConfig& c) { c.ServerName = ""; }, "naive: TLS server name is empty"},
      {"password before ticket",
       [](WGTLSConfig& c) {
         // With both cleared, the password's message shows that it is checked before the ticket.
         c.CarrierPassword = "";
         c.RouteTicket = "";
       },
       "naive: carrier password is empty"},
      {"no ticket", [](WGTLSConfig& c) { c.RouteTicket = ""; }, "naive: route ticket is empty"},
  };
  // Drives the DialNaive coroutine; NewNaiveBind is a plain call and needs no runtime.
  net::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WGTLSConfig cfg = Valid();
    c.change(cfg);
    auto b = NewNaiveBind(cfg);
    // Stops the test here, since error() may be read only from a failed result.
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.want);
    auto d = net::testsupport::Await(rt, DialNaive(core::Background(), cfg));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zanthera::zantheraclient
