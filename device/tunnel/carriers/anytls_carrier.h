#pragma once
// The carrier of profile "anytls-v2": WireGuard stream frames over one AnyTLS
// stream. Each carrier session is a fresh AnyTLS client with one TLS
// connection to the carrier server, authenticated with the carrier password,
// on which exactly one stream is opened; it starts with the route-ticket
// preface. Nothing is pooled between carrier sessions.
//
//   auto bind = NewAnyTLSBind({.ProfileID = "anytls-v2", .Server = "192.0.2.7:443",
//                              .ServerName = "edge.example", .CarrierPassword = pw,
//                              .RouteTicket = ticket});
//   auto conn = co_await DialAnyTLS(ctx, cfg);   // the enhanced carrier test's one dial
//
// Thread-safe: UpdateConfig takes the write lock; each dial copies the
// configuration under the read lock and runs without it.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"
#include "device/tunnel/carriers/stream_bind.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

// The destination of the carrier's one stream: the far side reads the route
// ticket instead.
inline constexpr std::string_view kAnyTLSPlaceholderHost = "wg-carrier.invalid";
inline constexpr uint16_t kAnyTLSPlaceholderPort = 1;

// Checks, in order: the profile is exactly "anytls-v2" ("anytls: unsupported
// profile %q", an empty one too); server, server name, carrier password and
// route ticket set ("anytls: server is empty", "anytls: TLS server name is
// empty", "anytls: carrier password is empty", "anytls: route ticket is
// empty"); route kind 0, 1 or 2 ("anytls: unsupported route kind %d"); the
// server splits into a non-empty host and a port ("anytls: invalid server
// %q").
core::Result<void> validateAnyTLSConfig(const WGTLSConfig& cfg);

// The connection a carrier session runs on: the AnyTLS stream, and the
// client made for it. Close closes the stream, then the client, once; every
// call returns the first result (the stream's error if it had one, else the
// client's).
class anyTLSStream final : public net::ForwardingStream {
 public:
  anyTLSStream(std::shared_ptr<net::Stream> stream, std::function<core::Result<void>()> closeClient)
      : stream_(std::move(stream)), closeClient_(std::move(closeClient)) {}
  ~anyTLSStream() override { (void)CloseResult(); }

  net::Stream* Upstream() override { return stream_.get(); }
  void Close() override { (void)CloseResult(); }
  core::Result<void> CloseResult();

 private:
  std::shared_ptr<net::Stream> stream_;
  std::function<core::Result<void>()> closeClient_;
  std::once_flag once_;
  core::Result<void> err_;
};

class AnyTLSBind final : public StreamCarrierBase {
 public:
  struct Shared;
  AnyTLSBind(const WGTLSConfig& cfg, std::shared_ptr<Shared> shared);

  // A configuration for the same server replaces the current one for the
  // next dial; another server: "anytls: server changed from %q to %q". The
  // live session is not touched.
  core::Result<void> UpdateConfig(const WGTLSConfig& cfg) override;

 private:
  std::shared_ptr<Shared> shared_;
};

// validateAnyTLSConfig, then the carrier; its dial state is named "wg_tls"
// and the server.
core::Result<std::shared_ptr<AnyTLSBind>> NewAnyTLSBind(const WGTLSConfig& cfg);

// validateAnyTLSConfig, then one dial.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialAnyTLS(core::Context ctx, WGTLSConfig cfg);

// One dial within cfg.DialTimeout (10 s when not positive): TCP through
// cfg.Dialer (the system's when null), TLS toward ServerName (TLS 1.3 at
// least unless cfg.TLSConfig sets a minimum), the AnyTLS preface, one stream,
// the route-ticket preface. Failures: "anytls: create stream: %w", "anytls:
// send route ticket: %w"; each closes what the dial had opened.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> dialAnyTLS(core::Context ctx, WGTLSConfig cfg);

}  // namespace zanthera::zantheraclient
