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
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/config.h"
#include "platform/engine/engine.h"
#include "platform/engine/flow.h"

namespace zanthera::engine {

struct SocksServerConfig {
  std::vector<User> users;  // none: no authentication (and SOCKS4 allowed)
  std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(30)};
};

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
