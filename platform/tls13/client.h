#pragma once
// A TLS 1.3 client (RFC 8446) over the data plane's streams: full
// handshakes with X25519 or P-256 key shares (a HelloRetryRequest, for
// another group or a stateless server's cookie, is answered once), the
// three AEAD suites, the server's certificate checked against the system
// store or configured roots and its host name. No resumption, no early
// data; a request for a client certificate is answered with none (a server
// that requires one ends the connection with its alert); TLS 1.2 servers
// are refused.
//
//   tls13::ClientConfig cfg{.server_name = "edge.example"};
//   auto conn = co_await tls13::Handshake(ctx, std::move(tcp), cfg);
//   if (!conn) ...            // "tls13: certificate verification failed: ..."
//   co_await (*conn)->Write(data);
//
// Every failure is an error; the handshake ends with ctx (the stream is
// closed then), so it never outlives the dial deadline.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"
#include "platform/tls13/keys.h"

namespace zanthera::tls13 {

struct ClientConfig {
  std::string server_name;  // the SNI and the name the certificate must carry
  // PEM roots to trust instead of the system store; empty: the system's.
  std::string root_certificates_pem;
  bool insecure_skip_verify = false;  // tests and explicit user choice only
  std::vector<std::string> alpn;
  std::vector<uint16_t> suites;  // empty: all three
  std::vector<uint16_t> groups;  // key-share preference; empty: X25519, P-256
  // Computes the legacy session id from the ClientHello as built with a
  // session id of 32 zero bytes (the ShadowTLS layer's HMAC). Null: random.
  std::function<Bytes(ByteView hello)> session_id;
  // Sees each whole record (header included) that the server sends during
  // the handshake, before the client reads it, and may rewrite it in place:
  // a layer that marks the server's records (ShadowTLS) checks and strips
  // its marks here. The record it leaves must be a valid TLS record; it
  // may arrive up to kRecordHookSlack bytes over the usual limit. An error
  // fails the handshake with that error. Null: records are read as sent.
  std::function<core::Result<void>(Bytes& record)> server_record;
};

// How much larger than a TLS record a record may arrive when server_record
// is set (the hook must bring it back within the limit).
inline constexpr size_t kRecordHookSlack = 64;

// What the ShadowTLS layer needs of a finished handshake.
struct HandshakeInfo {
  Bytes session_id;
  Bytes server_random;
  uint16_t suite = 0;
  uint16_t group = 0;
  uint16_t signature_scheme = 0;  // of the server's CertificateVerify
  bool retried = false;
  bool certificate_requested = false;  // answered with an empty Certificate
  std::string alpn;
};

// A TLS 1.3 connection: the stream operations on application data.
class Conn : public net::Stream {
 public:
  virtual const HandshakeInfo& Info() const = 0;
  // Hands over the connection underneath, positioned right after the
  // handshake's last record, for a layer that runs its own records from
  // here on (ShadowTLS). The Conn then fails every operation with
  // core::NetClosed(). Not thread-safe: call it before any read or write.
  virtual std::unique_ptr<net::Stream> Detach() = 0;
};

boost::asio::awaitable<core::Result<std::unique_ptr<Conn>>> Handshake(const core::Context& ctx,
                                                                      std::unique_ptr<net::Stream> stream,
                                                                      const ClientConfig& cfg);

}  // namespace zanthera::tls13
