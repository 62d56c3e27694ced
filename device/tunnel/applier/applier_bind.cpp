/*
 * Lets the applier hold its bind as a plain packet transport and still reach the carrier
 * operations behind it. Each route function recovers the carrier interface with a run-time cast
 * and forwards to it. When the cast finds nothing, the route sync and credential refresh do
 * nothing, the generation query returns none, and the others return an error. No state is kept
 * here, so concurrent calls rely on the bind's own locking.
 */
#include "device/tunnel/applier/applier_bind.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"

namespace zanthera::zantheraclient {
namespace {

namespace wg = platform::wireguard;

// A null bind casts to null, so the functions taking a pointer treat it like a bind without
// carriers.
UserspaceCarrierBind* CarrierBindOf(wg::Bind* bind) { return dynamic_cast<UserspaceCarrierBind*>(bind); }

// The dynamic type's name, as an error about an unexpected bind shows it.
std::string TypeName(const wg::Bind& bind) {
  const char* mangled = typeid(bind).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Copied before the free below, because the demangled buffer is malloc'd; if demangling fails,
  // the mangled name is used.
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

}  // namespace

core::Result<std::shared_ptr<wg::Bind>> NewUserspaceBind(const CarrierBindFactory& factory,
                                                         const UserspaceBindSpec& spec) {
  // Calling an empty std::function would throw, so it becomes an ordinary error first.
  if (!factory) return core::Fail("zantheraclient: no carrier bind factory");
  ZA_ASSIGN_OR_RETURN(std::shared_ptr<UserspaceCarrierBind> bind, factory(spec));
  return std::shared_ptr<wg::Bind>(std::move(bind));
}

UserspaceCarrierBind::RoutesChange ConvergeUserspaceBind(wg::Bind& bind, const UserspaceBindSpec& spec) {
  auto* carrier = CarrierBindOf(&bind);
  if (!carrier)
    return {false, core::Err(fmt::format("zantheraclient: bind {} cannot change carrier routes", TypeName(bind)))};
  return carrier->SetRoutes(spec);
}

void SyncUserspaceBindRoutes(wg::Bind& bind, const networkpolicy::WGConfig& config) {
  auto* carrier = CarrierBindOf(&bind);
  if (!carrier) return;
  std::vector<std::string> routes;
  for (const auto& peer : config.Peers)
    if (IsCarrierRoute(peer.Endpoint)) routes.push_back(peer.Endpoint);
  // Sent even when empty: with no carrier endpoint among the peers, all routes go inactive.
  carrier->SetActiveRoutes(routes);
}

void RefreshUserspaceCredentials(wg::Bind& bind, const UserspaceBindSpec& spec) {
  auto* carrier = CarrierBindOf(&bind);
  if (!carrier) return;
  // A failure is logged and the loop goes on, so one rejected route does not keep the rest on old
  // credentials.
  for (const auto& [name, settings] : spec.WGTLS)
    if (auto r = carrier->UpdateWGTLS(name, settings, spec.Protect); !r)
      core::Logf("refresh WG_TLS credentials: {}", r.error().Message());
  for (const auto& [name, settings] : spec.WGQUIC)
    if (auto r = carrier->UpdateWGQUIC(name, settings, spec.Protect); !r)
      core::Logf("refresh WG_QUIC credentials: {}", r.error().Message());
}

core::Result<void> PrepareUserspaceEndpoint(const core::Context& ctx, wg::Bind* bind, std::string_view endpoint) {
  auto* carrier = CarrierBindOf(bind);
  if (!carrier) return core::Fail("transport bind does not support carrier preparation");
  if (!IsCarrierRoute(endpoint))
    return core::Fail(fmt::format("carrier preparation is unsupported for {}", core::Quote(endpoint)));
  return carrier->PrepareCarrier(ctx, endpoint);
}

StreamSessionRefresh RefreshUserspaceStreamSession(const core::Context& ctx, wg::Bind* bind,
                                                   std::string_view endpoint) {
  auto* carrier = CarrierBindOf(bind);
  if (!carrier) return {{}, core::Err("transport bind does not support stream session refresh")};
  StreamSessionRefresh r = carrier->RefreshStreamSession(ctx, endpoint);
  // Set on failure too, so a failed refresh still names its route.
  r.transition.Endpoint = std::string(endpoint);
  return r;
}

std::optional<uint64_t> UserspaceStreamSessionGeneration(wg::Bind* bind, std::string_view endpoint) {
  auto* carrier = CarrierBindOf(bind);
  // Callers cannot tell this from a carrier bind that has no generation for the route.
  if (!carrier) return std::nullopt;
  return carrier->StreamSessionGeneration(endpoint);
}

}  // namespace zanthera::zantheraclient
