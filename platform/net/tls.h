#pragma once
// TLS over any data-plane stream: the client handshake the carriers and the
// engine dial with, and the server side the inbounds (and tests) accept
// with. OpenSSL underneath; none of it in this header.
//
//   auto tcp = co_await dialer.DialContext(ctx, "tcp", "192.0.2.1:443");
//   auto tls = co_await net::TLSClient(ctx, std::move(*tcp), {.ServerName = "edge.example"});
//   if (!tls) ...   // "tls handshake: certificate verify failed: hostname mismatch"
//   (*tls)->NegotiatedProtocol();
//
// A TLS stream is a Stream: the same contract for reads, writes,
// timeouts (they apply to the inner stream, so they are idle times) and
// Close from any thread. CloseWrite sends close_notify and half-closes the
// inner stream; reading goes on.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"
#include "platform/net/tls_config.h"

namespace zanthera::net {

class TLSStream : public Stream {
 public:
  // The application protocol both sides agreed on, or "" without one.
  virtual std::string NegotiatedProtocol() const = 0;
  // kVersionTLS12 or kVersionTLS13.
  virtual uint16_t Version() const = 0;
};

// Runs a TLS client handshake over `inner` with `config` (arguments by
// value: the coroutine may first run after the caller's temporaries end). The handshake ends
// with ctx: its cancel or deadline closes `inner` and fails it with ctx's
// error ("tls handshake: context deadline exceeded"). Certificates are
// verified, the host name included, unless config.InsecureSkipVerify.
// Failures read "tls handshake: <cause>" (a failure of `inner` stays
// reachable, errno and sentinels included); bad settings read
// "tls: <why>" and nothing is sent. On failure `inner` is closed.
asio::awaitable<core::Result<std::unique_ptr<TLSStream>>> TLSClient(core::Context ctx, std::unique_ptr<Stream> inner,
                                                                    TLSConfig config);

// Dials `address` over TCP with `dialer` and runs the client handshake over
// it, both ending with ctx. The carriers' and the exit pools' one way to
// open a TLS connection. Failures: the dial's own ("dial tcp X: connection
// refused"), then TLSClient's ("tls handshake: ..."); the TCP connection is
// closed on a failed handshake. `dialer` is held until the dial ends.
asio::awaitable<core::Result<std::unique_ptr<TLSStream>>> DialTLS(core::Context ctx,
                                                                  std::shared_ptr<const Dialer> dialer,
                                                                  std::string address, TLSConfig config);

// A TLS server's settings made ready once (the certificate and key parsed
// and checked, OpenSSL's context built), for every connection of one
// server: a handshake then costs the handshake alone. Sessions are never
// resumed: no tickets, no session cache. Thread-safe; immutable.
class TLSServerContext {
 public:
  // Fails as the handshake would on bad settings: "tls: no certificate in
  // the certificate PEM", "tls: no private key in the key PEM", "tls:
  // private key does not match the certificate", "tls: <why>".
  static core::Result<std::shared_ptr<const TLSServerContext>> New(const TLSServerConfig& config);
  ~TLSServerContext();
  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TLSServerContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The server side of the same handshake, for an accepted `inner`, with a
// context made once for the server. Nothing of TLS is allocated for the
// connection before its first bytes arrive (on a kernel socket), so a
// client that connects and sends nothing costs its socket alone.
asio::awaitable<core::Result<std::unique_ptr<TLSStream>>> TLSServer(core::Context ctx, std::unique_ptr<Stream> inner,
                                                                    std::shared_ptr<const TLSServerContext> context);
// The same with a context made for this connection alone (tests, tools).
asio::awaitable<core::Result<std::unique_ptr<TLSStream>>> TLSServer(core::Context ctx, std::unique_ptr<Stream> inner,
                                                                    TLSServerConfig config);

}  // namespace zanthera::net
