/*
 * Turns a bind spec into carrier configurations and puts a WGHybridBind behind the
 * UserspaceCarrierBind interface. Creation and SetRoutes both convert the whole spec through
 * CarrierRoutes, while a single-route update calls the same two configuration builders directly,
 * so a setting is mapped the same way on each path. The adapter keeps no state of its own beyond
 * the shared bind: it converts arguments and results and leaves route bookkeeping to that bind.
 */
#include "device/tunnel/applier/carrier_bind_factory.h"

#include <string>
#include <utility>

#include "device/tunnel/applier/hybrid_bind.h"
#include "device/tunnel/carriers/protect.h"
#include "device/tunnel/carriers/stream_bind.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

namespace {

namespace wg = platform::wireguard;

// An empty protect function gives a null dialer, which the carriers take as the system's own.
std::shared_ptr<const net::Dialer> DialerFor(const ProtectFunc& protect) {
  return protect ? NewProtectedDialer(protect) : nullptr;
}

// Stream carriers dial on the runtime their binds run on.
std::shared_ptr<const net::Dialer> StreamDialerFor(const ProtectFunc& protect) {
  return protect ? std::make_shared<const net::Dialer>(net::ProtectedDialer(CarrierRuntime().Executor(), protect))
                 : nullptr;
}

// Both maps of a spec as carrier configurations, each kind sharing one
// dialer.
std::pair<StreamRoutes, QUICRoutes> CarrierRoutes(const UserspaceBindSpec& spec) {
  // Each dialer is made once per call and shared by the carriers of its kind. Without a protect
  // function both are null.
  const auto dialer = DialerFor(spec.Protect);
  const auto stream_dialer = StreamDialerFor(spec.Protect);
  std::pair<StreamRoutes, QUICRoutes> out;
  for (const auto& [name, s] : spec.WGTLS) out.first.emplace(name, StreamCarrierConfig(s, stream_dialer));
  for (const auto& [name, s] : spec.WGQUIC) out.second.emplace(name, DatagramCarrierConfig(s, dialer));
  return out;
}

// Adapter from the applier's interface to the hybrid bind. Most calls pass straight through; those
// that take a route copy the view into a std::string first.
class hybridCarrierBind final : public UserspaceCarrierBind {
 public:
  explicit hybridCarrierBind(std::shared_ptr<WGHybridBind> bind) : bind_(std::move(bind)) {}

  core::Result<wg::BindOpen> Open(uint16_t port) override { return bind_->Open(port); }
  core::Result<void> Close() override { return bind_->Close(); }
  core::Result<void> SetMark(uint32_t mark) override { return bind_->SetMark(mark); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const wg::EndpointPtr& ep) override {
    return bind_->Send(bufs, ep);
  }
  core::Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override { return bind_->ParseEndpoint(text); }
  size_t BatchSize() const override { return bind_->BatchSize(); }

  // Converges the live bind to the whole spec instead of building a new one. `added` and `error`
  // are independent: a spec with one new good route and one whose carrier cannot be built reports
  // both.
  RoutesChange SetRoutes(const UserspaceBindSpec& spec) override {
    auto [streams, datagrams] = CarrierRoutes(spec);
    HybridRoutesChange change = bind_->SetRoutes(streams, datagrams);
    return {change.added, std::move(change.error)};
  }
  void SetActiveRoutes(const std::vector<std::string>& routes) override { bind_->SetActiveRoutes(routes); }
  // The dialer is rebuilt from `protect` on each update and goes into a complete configuration.
  // Passing an empty function therefore sets a null dialer, even if the route was created with a
  // protected one.
  core::Result<void> UpdateWGTLS(std::string_view route, const StreamRouteSpec& settings,
                                 const ProtectFunc& protect) override {
    return bind_->UpdateWGTLS(std::string(route), StreamCarrierConfig(settings, StreamDialerFor(protect)));
  }
  core::Result<void> UpdateWGQUIC(std::string_view route, const DatagramRouteSpec& settings,
                                  const ProtectFunc& protect) override {
    return bind_->UpdateWGQUIC(std::string(route), DatagramCarrierConfig(settings, DialerFor(protect)));
  }
  bool HasRoute(std::string_view route) const override { return bind_->HasRoute(std::string(route)); }
  core::Result<void> PrepareCarrier(const core::Context& ctx, std::string_view route) override {
    return bind_->PrepareCarrier(ctx, std::string(route));
  }
  // The route is filled into the transition on failure too, so a caller can tell which endpoint an
  // error belongs to.
  StreamSessionRefresh RefreshStreamSession(const core::Context& ctx, std::string_view route) override {
    CarrierSessionRefresh r = bind_->RefreshStreamSession(ctx, std::string(route));
    return {{std::string(route), r.before, r.after}, std::move(r.error)};
  }
  // Turns the bind's (generation, found) pair into an optional, so that a missing session cannot
  // be mistaken for generation 0.
  std::optional<uint64_t> StreamSessionGeneration(std::string_view route) override {
    auto [generation, found] = bind_->StreamSessionGeneration(std::string(route));
    if (!found) return std::nullopt;
    return generation;
  }
  void RebindUnderlay() override { bind_->RebindUnderlay(); }
  std::vector<clientstate::CarrierDial> CarrierDials() override { return bind_->CarrierDials(); }

 private:
  // Set once at construction; route changes happen inside this object, not by swapping it.
  std::shared_ptr<WGHybridBind> bind_;
};

}  // namespace

// Fields are copied by name, so a setting added to the spec reaches the carriers only once it is
// listed here as well. ProfileID is passed on even when empty; the default profile is picked
// later, when the factory is looked up.
WGTLSConfig StreamCarrierConfig(const StreamRouteSpec& settings, std::shared_ptr<const net::Dialer> dialer) {
  return WGTLSConfig{.ProfileID = settings.ProfileID,
                     .Server = settings.Server,
                     .ServerName = settings.ServerName,
                     .CarrierPassword = settings.CarrierPassword,
                     .RouteTicket = settings.RouteTicket,
                     .StrictMode = settings.StrictMode,
                     .Dialer = std::move(dialer)};
}

WGQUICConfig DatagramCarrierConfig(const DatagramRouteSpec& settings, std::shared_ptr<const net::Dialer> dialer) {
  return WGQUICConfig{.ProfileID = settings.ProfileID,
                      .Server = settings.Server,
                      .ServerName = settings.ServerName,
                      .CarrierPassword = settings.CarrierPassword,
                      .SalamanderPassword = settings.SalamanderPassword,
                      .RouteTicket = settings.RouteTicket,
                      .Dialer = std::move(dialer)};
}

// The returned function captures nothing, so one factory can build any number of independent
// binds.
CarrierBindFactory HybridCarrierBindFactory() {
  return [](const UserspaceBindSpec& spec) -> core::Result<std::shared_ptr<UserspaceCarrierBind>> {
    auto [streams, datagrams] = CarrierRoutes(spec);
    // A failure here, such as an empty spec or an unregistered profile, is returned as it is,
    // before an adapter exists.
    ZA_ASSIGN_OR_RETURN(std::shared_ptr<WGHybridBind> bind, newCarrierHybridBind(streams, datagrams));
    return std::shared_ptr<UserspaceCarrierBind>(std::make_shared<hybridCarrierBind>(std::move(bind)));
  };
}

}  // namespace zanthera::zantheraclient
