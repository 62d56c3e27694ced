#pragma once
// The carrier bind as the userspace applier drives it: a packet transport
// whose endpoints are carrier route names, plus the route operations that
// converge it in place. The hybrid carrier bind implements it
// (carrier_bind_factory.h); the applier builds it through a
// CarrierBindFactory, so the bind's construction stays with the bind.
//
//   LinuxUserspaceApplier applier(core, protect, factory);
//   applier.Apply(cfg);   // factory(spec) on the first apply, SetRoutes later
//
// Implementations are safe for concurrent use: the device sends and receives
// while the applier converges routes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "device/networkpolicy/wireguard.h"
#include "device/tunnel/applier/wg_control.h"
#include "platform/wireguard/bind.h"

namespace zanthera::clientstate {
struct CarrierDial;
}

namespace zanthera::zantheraclient {

// What a stream-session refresh did: the session generation of the route's
// carrier before and after.
struct StreamSessionTransition {
  std::string Endpoint;
  uint64_t BeforeGeneration = 0;
  uint64_t AfterGeneration = 0;
  bool operator==(const StreamSessionTransition&) const = default;
};

// A refresh's transition and its failure, reported together.
struct StreamSessionRefresh {
  StreamSessionTransition transition;
  std::optional<core::Err> error;
};

class UserspaceCarrierBind : public platform::wireguard::Bind {
 public:
  // The outcome of SetRoutes: whether a carrier was created, and the first
  // route that could not be set up ("route %q: %w").
  struct RoutesChange {
    bool added = false;
    std::optional<core::Err> error;
  };

  // Converges the carriers on the spec's two maps: existing routes take the
  // new settings, new routes get an inactive carrier, routes not listed are
  // closed and dropped. Every carrier dials through spec.Protect when set.
  virtual RoutesChange SetRoutes(const UserspaceBindSpec& spec) = 0;
  // The routes peers use now; the others go inactive and drop their sessions.
  virtual void SetActiveRoutes(const std::vector<std::string>& routes) = 0;
  // New settings (fresh credentials) for one route; "wghybrid: unknown route %q".
  virtual core::Result<void> UpdateWGTLS(std::string_view route, const StreamRouteSpec& settings,
                                         const ProtectFunc& protect) = 0;
  virtual core::Result<void> UpdateWGQUIC(std::string_view route, const DatagramRouteSpec& settings,
                                          const ProtectFunc& protect) = 0;
  // True when ParseEndpoint knows the route name (exact bytes).
  virtual bool HasRoute(std::string_view route) const = 0;
  // Brings a route's session up before any peer uses it.
  virtual core::Result<void> PrepareCarrier(const core::Context& ctx, std::string_view route) = 0;
  // Redials an active stream route's session; the generations before and after.
  virtual StreamSessionRefresh RefreshStreamSession(const core::Context& ctx, std::string_view route) = 0;
  // The active stream route's session generation; none for other routes.
  virtual std::optional<uint64_t> StreamSessionGeneration(std::string_view route) = 0;
  // Re-dials the active carriers' outer sockets (the network changed).
  virtual void RebindUnderlay() = 0;
  virtual std::vector<clientstate::CarrierDial> CarrierDials() = 0;
};

// Builds the carrier bind of a specification (every route inactive). With
// no route at all it fails (the hybrid bind: "wghybrid: no Transport
// Gateway routes").
using CarrierBindFactory =
    std::function<core::Result<std::shared_ptr<UserspaceCarrierBind>>(const UserspaceBindSpec& spec)>;

// The route operations on whatever bind the applier holds; those that need
// a carrier bind check for one first.

// factory(spec) as a packet transport.
core::Result<std::shared_ptr<platform::wireguard::Bind>> NewUserspaceBind(const CarrierBindFactory& factory,
                                                                          const UserspaceBindSpec& spec);
// SetRoutes of a carrier bind; else not added and
// "zantheraclient: bind %T cannot change carrier routes".
UserspaceCarrierBind::RoutesChange ConvergeUserspaceBind(platform::wireguard::Bind& bind,
                                                         const UserspaceBindSpec& spec);
// The peers' carrier-route endpoints (in peer order) become the active
// routes; other binds: nothing.
void SyncUserspaceBindRoutes(platform::wireguard::Bind& bind, const networkpolicy::WGConfig& config);
// Every route of the spec gets its current settings; failures are logged
// ("refresh WG_TLS credentials: %v", "refresh WG_QUIC credentials: %v").
void RefreshUserspaceCredentials(platform::wireguard::Bind& bind, const UserspaceBindSpec& spec);
// Failures: "transport bind does not support carrier preparation",
// "carrier preparation is unsupported for %q", or the bind's.
core::Result<void> PrepareUserspaceEndpoint(const core::Context& ctx, platform::wireguard::Bind* bind,
                                            std::string_view endpoint);
// Failure without a carrier bind: "transport bind does not support stream
// session refresh".
StreamSessionRefresh RefreshUserspaceStreamSession(const core::Context& ctx, platform::wireguard::Bind* bind,
                                                   std::string_view endpoint);
std::optional<uint64_t> UserspaceStreamSessionGeneration(platform::wireguard::Bind* bind, std::string_view endpoint);

}  // namespace zanthera::zantheraclient
