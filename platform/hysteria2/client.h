#pragma once
// A Hysteria2 client session: QUIC (with datagrams) to the server, HTTP/3
// authentication, then datagrams both ways over the one connection.
//
//   hysteria2::ClientConfig cfg{.server = "203.0.113.7:443", .password = pw};
//   auto s = co_await hysteria2::Dial(ctx, dialer, cfg);
//   if (!s) co_return;                       // AuthFailed(), TLS or timeout errors
//   (*s)->SendDatagram(bytes);
//   auto d = co_await (*s)->ReceiveDatagram();
//
// Thread-safety: SendDatagram, Close and one pending ReceiveDatagram may be
// used from any threads. A session's connection and its socket run on the
// executor Dial was awaited on, whatever runtime the dialer makes sockets on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"

namespace zanthera::hysteria2 {

namespace asio = boost::asio;

struct ClientConfig {
  std::string server;       // "host:port" of the server's UDP port
  std::string server_name;  // name the certificate must carry; empty: the host of `server`
  std::string ca_file;      // PEM file of trusted CAs; empty: the system's trust store
  std::string password;     // sent in the authentication request
  std::string salamander;   // Salamander obfuscation password; empty: none
};

// The server answered the authentication request with a status other than
// 233 (the error text carries the status).
const core::Err& AuthFailed();

// The server closed the connection (CONNECTION_CLOSE).
const core::Err& ClosedByServer();

// The session ended because its datagrams could not go out for a while and
// nothing the peer sent would let them (their window lost with its ACKs).
const core::Err& Stalled();

// The QUIC parameters of every session.
inline constexpr int kIdleTimeoutSeconds = 30;
inline constexpr int kKeepAliveSeconds = 10;

class Session {
 public:
  virtual ~Session() = default;

  // Queues one QUIC datagram; fails when the session is closed or the
  // datagram is larger than the peer accepts.
  virtual core::Result<void> SendDatagram(std::span<const std::byte> data) = 0;

  // As SendDatagram, for the datagram `head` followed by `body` (a relay
  // message's header and its packet), so that the caller need not join
  // them first.
  virtual core::Result<void> SendDatagram(std::span<const std::byte> head, std::span<const std::byte> body) = 0;

  // The next datagram from the server; core::NetClosed() once closed (by
  // Close, the peer, or the idle timeout; Err() then says why).
  virtual asio::awaitable<core::Result<std::vector<std::byte>>> ReceiveDatagram() = 0;

  // A datagram already received, without waiting: nullopt when none waits;
  // core::NetClosed() once closed. Not while a ReceiveDatagram is pending.
  virtual core::Result<std::optional<std::vector<std::byte>>> TryReceiveDatagram() = 0;

  // The largest datagram payload SendDatagram accepts now.
  virtual size_t MaxDatagramSize() const = 0;

  // Why the session ended, once it has.
  virtual std::optional<core::Err> Err() const = 0;

  // Closes the connection (sends CONNECTION_CLOSE). Idempotent.
  virtual void Close() = 0;
};

// Dials `cfg.server` with a UDP socket from `dialer` (made on its runtime,
// run on the caller's executor), completes the QUIC and
// TLS 1.3 handshake (ALPN "h3", certificate checked against server_name) and
// the authentication request. Ends with ctx.
asio::awaitable<core::Result<std::unique_ptr<Session>>> Dial(const core::Context& ctx, const net::Dialer& dialer,
                                                             ClientConfig cfg);

}  // namespace zanthera::hysteria2
