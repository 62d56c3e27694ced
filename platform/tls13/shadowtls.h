#pragma once
// The ShadowTLS v3 client: a TLS 1.3 handshake with a real TLS server,
// relayed by the ShadowTLS server, that proves the password both ways; then
// the data phase, where application-data records carry our bytes with a
// running HMAC per direction instead of TLS encryption.
//
//   tls13::ShadowTLSConfig cfg{.password = pw, .strict = true,
//                              .tls = {.server_name = "www.example.com"}};
//   if (auto bad = tls13::CheckShadowTLSConfig(cfg); !bad) ...
//   auto s = co_await tls13::DialShadowTLS(ctx, dialer, "192.0.2.7:443", cfg);
//   co_await (*s)->Write(frames);           // one marked record per write
//
// What the server must show: the records it relays from the handshake
// server carry marks keyed with the password and the ServerRandom. In
// strict mode the first unmarked one ends the handshake; otherwise the
// handshake runs to its end and then fails when no record was marked. Both
// read "shadowtls: server failed the HMAC check: wrong password or not a
// ShadowTLS v3 server". Every failure comes within ctx's deadline.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"
#include "platform/tls13/client.h"

namespace zanthera::tls13 {

struct ShadowTLSConfig {
  std::string password;  // a secret: never in an error text or a log line
  bool strict = false;
  // The handshake's settings; its session_id and server_record belong to
  // this layer and must be left empty.
  ClientConfig tls;
};

// The settings' own checks, before any dial: "shadowtls: password is
// empty", "shadowtls: TLS server name is empty", "shadowtls: the handshake's
// session id and record hooks are the layer's own".
core::Result<void> CheckShadowTLSConfig(const ShadowTLSConfig& cfg);

// Runs the handshake and the server's proof over `stream` and returns the
// data-phase stream (its bytes travel in marked application-data records).
// Ends with ctx; the stream is closed on every failure.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ShadowTLSHandshake(
    core::Context ctx, std::unique_ptr<net::Stream> stream, ShadowTLSConfig cfg);

// Dials `server` ("host:port") through `dialer` (which must outlive the
// call), then ShadowTLSHandshake. Dial errors are the dialer's.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialShadowTLS(core::Context ctx,
                                                                                 const net::Dialer& dialer,
                                                                                 std::string server,
                                                                                 ShadowTLSConfig cfg);

}  // namespace zanthera::tls13
