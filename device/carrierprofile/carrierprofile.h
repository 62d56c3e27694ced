#pragma once
// The carrier profile catalogue: every profile id this system knows, its
// name, and the transport it runs over. The WireGuard transport's profile
// table and the enhanced diagnostic read it.
//
//   carrierprofile::SupportsTransport("anytls-v2", carrierprofile::Transport::kWGTLS);   // true
//   for (auto id : carrierprofile::EnhancedDiagnosticCatalog()) ...

#include <span>
#include <string_view>

namespace zanthera::carrierprofile {

inline constexpr std::string_view kSTLSGoV1 = "stls-go-v1";
inline constexpr std::string_view kSTLSChromiumV1 = "stls-chromium-v1";
inline constexpr std::string_view kAnyTLSV2 = "anytls-v2";
inline constexpr std::string_view kNaiveH2V1 = "naive-h2-v1";
inline constexpr std::string_view kRealityVisionV1 = "reality-vision-v1";
inline constexpr std::string_view kHy2H3V1 = "hy2-h3-v1";
inline constexpr std::string_view kHy2SalamanderV1 = "hy2-salamander-v1";

// The API's Transport values, so that callers convert with a cast.
enum class Transport : int {
  kUnspecified = 0,
  kWGUDP = 1,
  kWGTLS = 3,
  kWGQUIC = 4,
};

struct Profile {
  std::string_view ID;
  std::string_view Name;
  Transport transport;
};

// Every known profile.
std::span<const Profile> Catalog();

// Whether `profile` runs over `transport`; false for an unknown profile.
bool SupportsTransport(std::string_view profile, Transport transport);

// The profiles the enhanced diagnostic knows, in its order.
std::span<const std::string_view> EnhancedDiagnosticCatalog();

}  // namespace zanthera::carrierprofile
