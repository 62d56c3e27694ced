/*
 * Checks the two tables through the public functions. The ids are spelled out as literals instead
 * of the header's constants, so a changed id string fails here.
 */
#include "device/carrierprofile/carrierprofile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::carrierprofile {
namespace {

TEST(CarrierProfile, SupportsTransport) {
  struct Case {
    std::string_view profile;
    Transport transport;
    bool want;
  };
  // Seven rows pair a known id with its own transport, two pair one with a different transport,
  // and the last two show that an unknown or empty id gives plain false.
  const Case cases[] = {
      {"anytls-v2", Transport::kWGTLS, true},
      {"stls-go-v1", Transport::kWGTLS, true},
      {"stls-chromium-v1", Transport::kWGTLS, true},
      {"naive-h2-v1", Transport::kWGTLS, true},
      {"reality-vision-v1", Transport::kWGTLS, true},
      {"hy2-h3-v1", Transport::kWGQUIC, true},
      {"hy2-salamander-v1", Transport::kWGQUIC, true},
      {"hy2-h3-v1", Transport::kWGTLS, false},
      {"anytls-v2", Transport::kWGQUIC, false},
      {"unknown-v1", Transport::kWGTLS, false},
      {"", Transport::kWGTLS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile));
    EXPECT_EQ(SupportsTransport(c.profile, c.transport), c.want);
  }
}

TEST(CarrierProfile, EnhancedDiagnosticCatalogOrder) {
  std::vector<std::string_view> got(EnhancedDiagnosticCatalog().begin(), EnhancedDiagnosticCatalog().end());
  EXPECT_EQ(got, (std::vector<std::string_view>{"stls-go-v1", "stls-chromium-v1", "hy2-h3-v1", "hy2-salamander-v1",
                                                "anytls-v2", "naive-h2-v1"}));
  // The two tables are written separately. An id listed for the diagnostic but absent from the
  // catalogue would get false from SupportsTransport for every transport.
  for (auto id : got) {
    bool known = false;
    for (const auto& p : Catalog()) known |= p.ID == id;
    EXPECT_TRUE(known) << id;
  }
}

}  // namespace
}  // namespace zanthera::carrierprofile
