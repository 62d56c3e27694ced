#pragma once
// Plain carriers: WireGuard packets as stream frames over a bare TCP
// connection to the route's server, or as plain UDP datagrams, with no
// handshake and no preface. They stand in for the real carrier profiles
// where the far end is a frame relay of our own (testing/streamrelay) or a
// plain WireGuard peer, and register under any profile name:
//
//   ScopedCarrierFactories use({{"stls-go-v1", NewPlainTCPCarrier}},
//                              {{"hy2-salamander-v1", NewPlainUDPCarrier}});
//
// A plain carrier's dial record has the kind "wg_tls" (TCP) or "wg_quic"
// (UDP) and its server as name.

#include <memory>

#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"

namespace zanthera::zantheraclient {

// Dials cfg.Server over TCP through cfg.Dialer (the system's when null),
// within cfg.DialTimeout (10 s when not positive). Failure: "plain carrier:
// server is required". UpdateConfig takes a new configuration for the next
// dial; another server is refused ("plain carrier: server changed from %q
// to %q").
core::Result<std::shared_ptr<streamCarrier>> NewPlainTCPCarrier(const WGTLSConfig& cfg);

// Sends each packet as one datagram from a UDP socket connected to
// cfg.Server (opened through cfg.Dialer, the system's when null). Like the
// stream carriers it opens its socket lazily, one at a time, fails a send
// without one ("plain carrier: carrier is still connecting"), drops the
// socket on a read failure or 60 s without a datagram, and reopens it from
// its receive loop after a back-off of 1, 2, 4, 8, 8, ... s. Failure:
// "plain carrier: server is required". Prepare only opens the socket.
core::Result<std::shared_ptr<datagramCarrier>> NewPlainUDPCarrier(const WGQUICConfig& cfg);

}  // namespace zanthera::zantheraclient
