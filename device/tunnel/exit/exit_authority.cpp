/*
 * Turns the control plane's protobuf grant into a plain ExitAuthority and derives from it what a
 * dial needs. A response is reduced to its authority message, and the route fields are filled from
 * whichever route matches the granted mode. The endpoint helpers then filter the list and build
 * provider keys, both taking the profile from ExitEndpointProfile so that the two agree.
 */
#include "device/tunnel/exit/exit_authority.h"

namespace zanthera::zantheraclient {

const core::Err& ExitUnavailableError() {
  // Built on first use and never destroyed, so the reference stays valid even while other statics
  // are torn down at process exit.
  static const core::Err& e = *new core::Err("protected Internet Exit is unavailable; traffic is blocked");
  return e;
}

namespace {

// The Worker and edge routes are distinct message types that share these accessors but name their
// id differently, so the caller passes the owner.
template <class Route>
void CopyRoute(ExitAuthority& a, const Route& r, const std::string& owner) {
  a.OwnerID = owner;
  a.Endpoints.assign(r.endpoints().begin(), r.endpoints().end());
  a.RouteTicket = r.route_ticket();
  a.ExpiresUnix = r.expires_unix();
  a.CarrierPassword = r.carrier_password();
}

}  // namespace

ExitAuthority ExitAuthorityFromProto(const v1::InternetExitAuthority* msg) {
  ExitAuthority a;
  if (msg == nullptr) {
    a.Status = "unavailable";
    a.StatusMessage = "Control did not provide v3 Internet Exit authority";
    return a;
  }
  a.DesiredMode = msg->desired_mode();
  a.ActualMode = msg->actual_mode();
  a.Generation = msg->generation();
  a.Status = msg->status();
  a.StatusMessage = msg->status_message();
  a.DesiredRegion = msg->desired_region();
  a.ActualRegion = msg->actual_region();
  // A mode without its matching route, such as WORKER with only an edge route set, copies nothing;
  // if the status is "ready", ExitDialer::ApplyDeferred then refuses it for its empty owner.
  if (a.ActualMode == kExitModeWorker && msg->has_worker())
    CopyRoute(a, msg->worker(), msg->worker().worker_id());
  else if (a.ActualMode == kExitModeEdge && msg->has_edge())
    CopyRoute(a, msg->edge(), msg->edge().edge_node_id());
  return a;
}

ExitAuthority ExitAuthorityFromResponse(const v1::GetNetworkConfigResponse* resp) {
  if (resp == nullptr || !resp->has_internet_exit_authority()) return ExitAuthorityFromProto(nullptr);
  return ExitAuthorityFromProto(&resp->internet_exit_authority());
}

std::optional<ExitAuthority> ExitCandidateAuthorityFromResponse(const v1::GetNetworkConfigResponse* resp) {
  if (resp == nullptr || !resp->has_internet_exit_candidate_authority()) return std::nullopt;
  return ExitAuthorityFromProto(&resp->internet_exit_candidate_authority());
}

std::string ExitEndpointProfile(const v1::Endpoint& ep) {
  if (!ep.profile_id().empty()) return ep.profile_id();
  if (ep.transport() == v1::TRANSPORT_WG_TLS) return std::string(kExitProfileShadowTLS);
  if (ep.transport() == v1::TRANSPORT_WG_QUIC) return "hy2-salamander-v1";
  return "";
}

std::vector<v1::Endpoint> ExitStreamEndpoints(const ExitAuthority& a) {
  std::vector<v1::Endpoint> out;
  std::optional<std::string> profile;
  for (const auto& ep : a.Endpoints) {
    if (ep.transport() != v1::TRANSPORT_WG_TLS || ep.host().empty() || ep.port() == 0 ||
        ep.wg_tls().server_name().empty())
      continue;
    const std::string p = ExitEndpointProfile(ep);
    // The first endpoint to pass the filter fixes the profile: usable entries with anytls-v2,
    // stls-go-v1, anytls-v2 yield the first and third.
    if (!profile)
      profile = p;
    else if (p != *profile)
      continue;
    out.push_back(ep);
  }
  return out;
}

ExitProviderKey NewExitProviderKey(const v1::Endpoint* ep) {
  ExitProviderKey k;
  if (ep == nullptr) return k;
  k.profileID = ExitEndpointProfile(*ep);
  k.host = ep->host();
  k.port = ep->port();
  if (ep->has_wg_tls()) {
    k.serverName = ep->wg_tls().server_name();
    k.strictMode = ep->wg_tls().strict_mode();
  }
  return k;
}

std::string ExitServerAddress(const std::string& host, uint32_t port) {
  // The host must come without brackets: "::1" and 443 give "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace zanthera::zantheraclient
