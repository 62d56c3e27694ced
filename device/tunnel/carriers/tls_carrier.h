#pragma once
// The TLS carrier: profile "stls-go-v1", WireGuard stream frames over
// ShadowTLS v3. Each session is one TCP connection to the carrier server,
// a TLS 1.3 handshake for the configured server name that the ShadowTLS
// layer authenticates with the carrier password, then the route-ticket
// preface and frames.
//
//   auto bind = NewWGTLSBind({.Server = "edge.example:443", .ServerName = "www.example.com",
//                             .CarrierPassword = pw, .RouteTicket = ticket});
//   (*bind)->Open(0);                              // a stream carrier (carrier.h)
//   auto s = co_await DialWGTLSStream(ctx, exit_cfg);   // one exit stream
//
// The profile table gets this carrier through RegisterWGTLSCarrier (or a
// test's ScopedCarrierFactories with newWGTLSStreamCarrier).

#include <memory>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"
#include "device/tunnel/carriers/stream_bind.h"
#include "platform/net/stream.h"
#include "platform/net/tls_config.h"

namespace zanthera::zantheraclient {

// The configuration checks, in this order, the first failure returned:
// "wgtls: unsupported profile %q" (other than "" and "stls-go-v1"),
// "wgtls: server is empty", "wgtls: TLS server name is empty",
// "wgtls: carrier password is empty", "wgtls: route ticket is empty",
// "wgtls: unsupported route kind %d" (above 2), "wgtls: invalid server %q"
// (no host and port, or an empty host). Makes no network call.
core::Result<void> validateWGTLSConfig(const WGTLSConfig& cfg);

// The TLS settings of one dial: a copy of cfg.TLSConfig (defaults when
// unset) with ServerName set to cfg.ServerName and, when no minimum is
// set, TLS 1.3 as the minimum.
net::TLSConfig wgtlsTLSSettings(const WGTLSConfig& cfg);

// One dial without the checks: a TCP connection through cfg.Dialer (the
// system's when null), the TLS handshake and the ShadowTLS authentication,
// then the preface (the Worker-exit preface for route kind 2, else the TLS
// route preface) written under the dial's deadline. Everything ends within
// cfg.DialTimeout (10 s when not positive) or with ctx. Failures: "wgtls:
// create ShadowTLS client: %w" for settings it cannot use, the dial's and
// the handshake's errors as they are ("shadowtls: server failed the HMAC
// check: ..." for a wrong password), "wgtls: send route ticket: %w".
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> dialWGTLS(core::Context ctx, WGTLSConfig cfg);

// validateWGTLSConfig, then dialWGTLS: the exit dialer's per-flow streams.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialWGTLSStream(core::Context ctx, WGTLSConfig cfg);

// The stream carrier of profile "stls-go-v1": a WGStreamBind whose dialer
// is dialWGTLS over the configuration current at each dial. Its dial state
// has the kind "wg_tls" and the server as name. Thread-safe.
class WGTLSBind final : public StreamCarrierBase {
 public:
  struct Shared;
  WGTLSBind(const WGTLSConfig& cfg, std::shared_ptr<Shared> shared);

  // Checks cfg (validateWGTLSConfig's errors as they are); with the same
  // Server it replaces the configuration for the next dial, else it keeps
  // the old one and fails with "wgtls: server changed from %q to %q". The
  // live session is never touched.
  core::Result<void> UpdateConfig(const WGTLSConfig& cfg) override;

 private:
  std::shared_ptr<Shared> shared_;
};

// Checks cfg and makes the carrier.
core::Result<std::shared_ptr<WGTLSBind>> NewWGTLSBind(const WGTLSConfig& cfg);

// NewWGTLSBind as the profile table's factory.
core::Result<std::shared_ptr<streamCarrier>> newWGTLSStreamCarrier(const WGTLSConfig& cfg);

// Puts "stls-go-v1" -> newWGTLSStreamCarrier into the profile table; for
// the program's start, before any bind exists.
void RegisterWGTLSCarrier();

}  // namespace zanthera::zantheraclient
