#pragma once
// The device's copy of the Internet-exit authority that the control plane
// grants in its network document, and what the exit dialer derives from it:
// the endpoints a flow may use and the key that decides which endpoints
// share one carrier provider.
//
//   ExitAuthority a = ExitAuthorityFromResponse(&resp);
//   for (const auto& ep : ExitStreamEndpoints(a)) ... NewExitProviderKey(ep) ...
//
// Plain values; no locks, no I/O.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::zantheraclient {

inline constexpr int kExitModeWorker = v1::INTERNET_EXIT_MODE_WORKER;
inline constexpr int kExitModeEdge = v1::INTERNET_EXIT_MODE_EDGE;

inline constexpr std::string_view kExitProfileShadowTLS = "stls-go-v1";
inline constexpr std::string_view kExitProfileAnyTLS = "anytls-v2";

struct ExitAuthority {
  int DesiredMode = 0;  // v1::InternetExitMode
  int ActualMode = 0;
  std::string OwnerID;                  // the Worker's id, or the edge node's
  uint64_t Generation = 0;              // 0: none
  std::vector<v1::Endpoint> Endpoints;  // the control plane's order
  std::string RouteTicket;              // a secret: never logged
  int64_t ExpiresUnix = 0;              // usable while the Unix second is below it
  std::string CarrierPassword;          // a secret: never logged
  std::string Status;                   // "ready", "connecting", "unavailable", ...; only "ready" dials
  std::string StatusMessage;
  std::string DesiredRegion;
  std::string ActualRegion;
};

// "protected Internet Exit is unavailable; traffic is blocked": every flow
// refused because no ready, unexpired authority is in force. Match with Is.
const core::Err& ExitUnavailableError();

// No message: an "unavailable" authority saying the control plane sent
// none. Route fields come from the Worker route only for a WORKER grant and
// from the edge route only for an EDGE grant; otherwise they stay empty.
ExitAuthority ExitAuthorityFromProto(const v1::InternetExitAuthority* msg);
// The authority in force of a response (none: as for a missing message).
ExitAuthority ExitAuthorityFromResponse(const v1::GetNetworkConfigResponse* resp);
// The candidate authority of a response, when it carries one.
std::optional<ExitAuthority> ExitCandidateAuthorityFromResponse(const v1::GetNetworkConfigResponse* resp);

// The endpoint's profile_id, else by transport: "stls-go-v1" for WG_TLS,
// "hy2-salamander-v1" for WG_QUIC, "" otherwise.
std::string ExitEndpointProfile(const v1::Endpoint& ep);

// WG_TLS endpoints with a host, a port and a TLS server name, in order,
// whose profile is the first such endpoint's.
std::vector<v1::Endpoint> ExitStreamEndpoints(const ExitAuthority& a);

// Endpoints with equal keys share one carrier provider.
struct ExitProviderKey {
  std::string profileID;
  std::string host;
  uint32_t port = 0;
  std::string serverName;
  bool strictMode = false;
  auto operator<=>(const ExitProviderKey&) const = default;
};
ExitProviderKey NewExitProviderKey(const v1::Endpoint* ep);

// "host:port", the host bracketed when it holds a colon.
std::string ExitServerAddress(const std::string& host, uint32_t port);

}  // namespace zanthera::zantheraclient
