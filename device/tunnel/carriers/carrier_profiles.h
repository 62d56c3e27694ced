#pragma once
// The carrier profile table: every profile a WireGuard carrier route may
// name, what kind of carrier it builds, and which profiles the client
// advertises to the control plane.
//
//   | profile             | kind     | carrier                                 | advertised        |
//   | "stls-go-v1"        | stream   | the ShadowTLS carrier (registered)      | WG_TLS, exit      |
//   | "anytls-v2"         | stream   | AnyTLSBind                              | WG_TLS, exit      |
//   | "naive-h2-v1"       | stream   | NaiveBind (always refused here)         | never             |
//   | "hy2-h3-v1"         | datagram | the QUIC carrier (registered)           | WG_QUIC           |
//   | "hy2-salamander-v1" | datagram | the QUIC carrier, Salamander (registered)| WG_QUIC          |
//
// An empty stream profile means "stls-go-v1", an empty datagram profile
// "hy2-salamander-v1" (carrier.h). Thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/carrierprofile/carrierprofile.h"
#include "device/tunnel/carriers/carrier.h"

namespace zanthera::zantheraclient {

enum class CarrierKind { kStream, kDatagram };

struct CarrierProfileEntry {
  std::string_view ID;
  CarrierKind Kind;
  bool Advertised;  // sent with the configuration request for its transport
  bool PublicExit;  // sent as a public-exit profile
};

std::span<const CarrierProfileEntry> CarrierProfiles();

// The factories of the table, as the tables of carrier.h start.
StreamCarrierFactories ProfileStreamFactories();
DatagramCarrierFactories ProfileDatagramFactories();

// The advertised profiles of `transport` (WG_TLS: stream, WG_QUIC:
// datagram), in table order.
std::vector<std::string> supportedProfileIDs(carrierprofile::Transport transport);
// The public-exit profiles, in table order.
std::vector<std::string> supportedPublicExitProfileIDs();

}  // namespace zanthera::zantheraclient
