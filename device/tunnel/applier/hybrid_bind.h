#pragma once
// WGHybridBind: the device's bind when its peers are reached through
// carriers. The peer's WireGuard endpoint is a route name ("tls://...",
// "quic://..."); the bind looks the name up, byte for byte, in its carrier
// maps and hands the packets to that route's carrier. A route is active
// while a peer uses it: parsing its name as an endpoint activates it, and
// only active routes receive, rebind and hold sessions.
//
//   auto bind = newCarrierHybridBind(streams, datagrams);   // route -> config
//   auto dev = platform::wireguard::Device::Create(tun, *bind, logger);
//   ...                                                    // "endpoint=tls://..."
//   auto change = (*bind)->SetRoutes(streams2, datagrams2);
//   if (change.added) dev->BindUpdate();                   // new carriers receive
//
// Each carrier has one receive task of the device, which sleeps while its
// route is inactive and ends (core::NetClosed()) when the route is removed or
// the bind closed. DstToString of the bind's endpoints is the route name, so
// the device reports route names as its peers' endpoints.
//
// Thread-safe. One reader/writer lock guards the maps and flags; carriers are
// called outside it, except to set marks, close and reopen.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/carriers/carrier.h"
#include "platform/wireguard/bind.h"

namespace zanthera::zantheraclient {

using StreamRoutes = std::map<std::string, WGTLSConfig>;
using QUICRoutes = std::map<std::string, WGQUICConfig>;

// What SetRoutes did: whether a carrier was added (also when another route
// failed, so that the caller still rebuilds the device's transport), and the
// first route that failed.
struct HybridRoutesChange {
  bool added = false;
  std::optional<core::Err> error;
};

// The endpoint the bind gives the device: the route name and the endpoint
// the route's carrier produced.
class hybridEndpoint final : public platform::wireguard::Endpoint {
 public:
  hybridEndpoint(std::string route, platform::wireguard::EndpointPtr inner)
      : route_(std::move(route)), inner_(std::move(inner)) {}
  void ClearSrc() override { inner_->ClearSrc(); }
  std::string SrcToString() const override { return inner_->SrcToString(); }
  core::IPAddr SrcIP() const override { return inner_->SrcIP(); }
  core::IPAddr DstIP() const override { return inner_->DstIP(); }
  std::string DstToString() const override { return route_; }
  std::vector<uint8_t> DstToBytes() const override { return {route_.begin(), route_.end()}; }
  const std::string& route() const { return route_; }
  const platform::wireguard::EndpointPtr& inner() const { return inner_; }

 private:
  std::string route_;
  platform::wireguard::EndpointPtr inner_;
};

class WGHybridBind final : public platform::wireguard::Bind, public std::enable_shared_from_this<WGHybridBind> {
 public:
  // Use newCarrierHybridBind.
  WGHybridBind();
  ~WGHybridBind() override;

  // One route receive function per carrier (active or not), port 0. A
  // carrier's Open failure closes the whole bind and is returned.
  core::Result<platform::wireguard::BindOpen> Open(uint16_t port) override;
  // Closes every carrier (the first failure is returned); the routes and
  // their flags stay, so Open reopens them.
  core::Result<void> Close() override;
  core::Result<void> SetMark(uint32_t mark) override;
  // Failures: "wghybrid: endpoint is not a Transport Gateway route",
  // "wghybrid: unknown route %q", or the carrier's own.
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                          const platform::wireguard::EndpointPtr& ep) override;
  // Accepts exactly a configured route name and activates it, even when
  // its carrier then fails to parse its server address (that error is
  // returned). Unknown: "wghybrid: unknown Transport Gateway route %q".
  core::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return 1; }

  // True when `route` (exact bytes) is a route of either map.
  bool HasRoute(const std::string& route) const;

  // Converges the routes in place: existing carriers get the new
  // configuration, new routes get a carrier (inactive), missing ones are
  // removed and their carriers closed. `added` when a carrier was added:
  // the caller then rebuilds the device's transport (Device::BindUpdate) so
  // that the new carriers receive. The first failure is reported as
  // "route %q: %w"; the other routes are converged all the same.
  HybridRoutesChange SetRoutes(const StreamRoutes& streams, const QUICRoutes& datagrams);
  // The routes in use; every other route becomes inactive and its carrier
  // is closed. Unknown names are ignored.
  void SetActiveRoutes(const std::vector<std::string>& routes);
  // The device's network changed: the active routes' carriers start anew.
  void RebindUnderlay();
  // "wghybrid: unknown route %q" or the carrier's failure.
  core::Result<void> UpdateWGTLS(const std::string& route, const WGTLSConfig& config);
  core::Result<void> UpdateWGQUIC(const std::string& route, const WGQUICConfig& config);
  // Brings up the carrier of a route no peer uses yet. Failures: "wghybrid:
  // unknown carrier route %q", "wghybrid: carrier route %q is already
  // active", the carrier's.
  core::Result<void> PrepareCarrier(const core::Context& ctx, const std::string& route);
  // As PrepareCarrier, for a QUIC route ("wghybrid: unknown QUIC route %q").
  core::Result<void> PrepareWGQUIC(const core::Context& ctx, const std::string& route);
  // The stream session replacement of an active stream route. Failures:
  // "wghybrid: route %q is not a stream carrier", "wghybrid: stream route
  // %q is not active", the carrier's.
  CarrierSessionRefresh RefreshStreamSession(const core::Context& ctx, const std::string& route);
  // The active stream route's session generation; (0, false) otherwise.
  std::pair<uint64_t, bool> StreamSessionGeneration(const std::string& route) const;
  // One record per stream carrier, then one per datagram carrier.
  std::vector<clientstate::CarrierDial> CarrierDials() const;

  struct State;

 private:
  friend core::Result<std::shared_ptr<WGHybridBind>> newCarrierHybridBind(const StreamRoutes&, const QUICRoutes&);
  std::shared_ptr<State> st_;
};

// Builds a carrier per route through the profile tables (carriers/carrier.h), every
// route inactive. Failures: "wghybrid: no Transport Gateway routes" when both
// maps are empty; "route %q: %w" when a factory fails (nothing is left
// open).
core::Result<std::shared_ptr<WGHybridBind>> newCarrierHybridBind(const StreamRoutes& streams,
                                                                 const QUICRoutes& datagrams);

}  // namespace zanthera::zantheraclient
