#pragma once
// The SOCKS server handshake (SOCKS4, SOCKS4a, SOCKS5 with RFC 1929 users,
// CONNECT and UDP ASSOCIATE), usable on its own by an inbound that has
// already peeked at the first byte (a mixed SOCKS/HTTP port).
//
//   auto conn = std::make_unique<engine::BufferedStream>(std::move(accepted));
//   co_await engine::ServeSocks(ctx, services, std::move(conn), config, md);
//
// The reply to a request waits for the outbound: success once it
// connected, else a code from the failure (Socks5ReplyCode); a SOCKS4
// client receives 91 for any failure.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/seam.h"
#include "platform/engine/config.h"
#include "platform/engine/engine.h"
#include "platform/engine/flow.h"

namespace zanthera::engine {

struct SocksServerConfig {
  std::vector<User> users;  // none: no authentication (and SOCKS4 allowed)
  std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(30)};
};

// What an inbound allows its connections' handshakes: the whole handshake,
// from accept, within `timeout`; at most `max_pending` unfinished at once
// on one listener.
struct HandshakeLimits {
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  size_t max_pending = 512;
};

// The limits every listening inbound applies; a seam so that tests need
// not wait 30 s.
extern core::Seam<HandshakeLimits()> InboundHandshakeLimits;

// Counts one listener's unfinished handshakes. Thread-safe; a connection
// admitted may outlive the gate.
class HandshakeGate {
 public:
  HandshakeGate();
  // Starts the handshake deadline of a connection just accepted and counts
  // it until its handshake ends (BufferedStream::EndHandshake, or the
  // stream's end). When max_pending handshakes are unfinished already the
  // connection is refused instead: closed, false, and a warning naming the
  // listener (once until the count falls below the limit again).
  bool Admit(BufferedStream& conn, Logger& log, std::string_view tag, std::string_view source);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Whether a connection's failure is its peer going away (the end of its
// stream, also in the middle of a message, a reset, a write to a closed
// end, the stream closed or the context canceled): what every client that
// gives up before finishing its handshake causes, not a failure of ours.
bool PeerGaveUp(const core::Err& err);

// Logs the failure of an inbound connection before its flow started (what
// ServeSocks or an HTTP handshake returned): at debug when the peer gave up
// (PeerGaveUp), else at error, naming the listener and the source.
void LogHandshakeFailure(Logger& log, std::string_view tag, std::string_view source, const core::Err& err);

// The SOCKS5 reply code for a failed outbound: a code an upstream SOCKS
// server sent, else 2 for permission denied (EPERM), 3 for ENETUNREACH, 4
// for EHOSTUNREACH, 5 for ECONNREFUSED, 1 for anything else.
uint8_t Socks5ReplyCode(const core::Err& err);

// Runs one connection: the handshake, then the flow through
// services.Handler(). The caller counts the connection (FlowStarted and
// FlowEnded around the call) so that Close waits for it. `md` carries the inbound's tag and type and the
// connection's ends. Fails when the handshake failed (the connection is
// closed then); a flow's own failure is reported to the client instead.
asio::awaitable<core::Result<void>> ServeSocks(core::Context ctx, Services& services,
                                               std::unique_ptr<BufferedStream> conn, const SocksServerConfig& config,
                                               Metadata md);

// The "socks" inbound.
core::Result<std::unique_ptr<Inbound>> NewSocksInbound(Services& s, const std::string& tag,
                                                       const SocksInboundOptions& o);

}  // namespace zanthera::engine
