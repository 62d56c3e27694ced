/*
 * Two constant tables, built at compile time, answer the lookups here: one ties a profile id to
 * its name and one transport, the other orders the ids for the enhanced diagnostic. The spans
 * handed out point into these tables, so they stay valid for the whole run.
 */
#include "device/carrierprofile/carrierprofile.h"

#include <array>

namespace zanthera::carrierprofile {

namespace {

constexpr std::array<Profile, 7> kCatalog = {{
    {kAnyTLSV2, "AnyTLS", Transport::kWGTLS},
    {kSTLSGoV1, "ShadowTLS v3", Transport::kWGTLS},
    {kSTLSChromiumV1, "ShadowTLS v3 with a browser handshake", Transport::kWGTLS},
    {kNaiveH2V1, "HTTP/2 proxy over a browser network stack", Transport::kWGTLS},
    {kRealityVisionV1, "Reality with Vision", Transport::kWGTLS},
    {kHy2H3V1, "Hysteria2 over HTTP/3", Transport::kWGQUIC},
    {kHy2SalamanderV1, "Hysteria2 with Salamander obfuscation", Transport::kWGQUIC},
}};

// Not a reordered copy of kCatalog: kRealityVisionV1 is missing here.
constexpr std::array<std::string_view, 6> kEnhanced = {kSTLSGoV1,        kSTLSChromiumV1, kHy2H3V1,
                                                       kHy2SalamanderV1, kAnyTLSV2,       kNaiveH2V1};

}  // namespace

std::span<const Profile> Catalog() { return kCatalog; }

bool SupportsTransport(std::string_view profile, Transport transport) {
  for (const auto& p : kCatalog)
    if (p.ID == profile) return p.transport == transport;
  return false;
}

std::span<const std::string_view> EnhancedDiagnosticCatalog() { return kEnhanced; }

}  // namespace zanthera::carrierprofile
