#pragma once
// Plain carriers: WireGuard packets as stream frames over a bare TCP
// connection to the route's server, with no handshake and no preface. They
// stand in for the real carrier profiles where the far end is a frame relay
// of our own (testing/streamrelay), and register under any profile name:
//
//   ScopedCarrierFactories use({{"stls-go-v1", NewPlainTCPCarrier}}, {});
//
// A plain carrier's dial record has the kind "wg_tls" and its server as name.

#include <memory>

#include "packages/core/err.h"
#include "packages/zantheraclient/carrier.h"

namespace zanthera::zantheraclient {

// Dials cfg.Server over TCP through cfg.Dialer (the system's when null),
// within cfg.DialTimeout (10 s when not positive). Failure: "plain carrier:
// server is required". UpdateConfig takes a new configuration for the next
// dial; another server is refused ("plain carrier: server changed from %q
// to %q").
core::Result<std::shared_ptr<streamCarrier>> NewPlainTCPCarrier(const WGTLSConfig& cfg);

}  // namespace zanthera::zantheraclient
