#pragma once
// The applier's carrier bind: the hybrid carrier bind (hybrid_bind.h) seen
// through UserspaceCarrierBind. Each stream route of the spec becomes a
// stream carrier configuration, each datagram route a datagram one, built
// through the profile tables (carriers/carrier.h); a spec with a protect function
// gives every carrier the protected dialer made from it (carriers/protect.h; the
// stream carriers' on CarrierRuntime(), where their binds run), on creation
// and on every update, since a carrier replaces its whole configuration.
//
//   LinuxUserspaceApplier applier(std::move(core), protect);   // this factory
//   auto bind = HybridCarrierBindFactory()(spec);              // or by hand
//
// With no route at all the factory fails "wghybrid: no Transport Gateway
// routes"; a profile without a registered carrier fails `route %q: wghybrid:
// no stream carrier factory for profile %q` (or the datagram form).

#include <memory>

#include "device/tunnel/applier/applier_bind.h"
#include "device/tunnel/carriers/carrier.h"

namespace zanthera::zantheraclient {

// The factory of hybrid carrier binds; the applier's default.
CarrierBindFactory HybridCarrierBindFactory();

// The carrier configurations of one route's settings, dialing through
// `dialer` (null: the system's).
WGTLSConfig StreamCarrierConfig(const StreamRouteSpec& settings, std::shared_ptr<const net::Dialer> dialer);
WGQUICConfig DatagramCarrierConfig(const DatagramRouteSpec& settings, std::shared_ptr<const net::Dialer> dialer);

}  // namespace zanthera::zantheraclient
