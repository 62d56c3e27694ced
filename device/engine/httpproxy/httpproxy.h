#pragma once
// The HTTP side of the mixed proxy port: HTTP/1.x proxy requests read from
// a client connection and turned into engine flows. CONNECT hands the
// connection itself to the engine; "Connection: upgrade" requests and plain
// forward requests (absolute URI) each get a flow of their own whose
// outbound the engine hands back (handoff.h), relayed with their framing
// (length, chunked or close), never buffered whole; a body passed through
// unchanged moves in the kernel between the two sockets where it can (into
// the socket under `reader` for a response).
//
//   co_await httpproxy::HandleConnectionEx(ctx, std::move(conn), reader, users.empty() ? nullptr : &users,
//                                          handler, source);
//
// `conn` reads through `reader` (the connection's 4096-byte reader that
// served the first-byte peek), so bytes after a request head stay there
// and reach the destination first. A request head over 64 KiB is "invalid
// HTTP proxy request".
//
// Data-plane header (Asio awaitables).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/engine/flow.h"
#include "platform/net/stream.h"

namespace zanthera::clientengine::httpproxy {

namespace asio = boost::asio;

// User name to the passwords it may use.
using Authenticator = std::map<std::string, std::vector<std::string>, std::less<>>;

// Hands one stream to the engine's routing; returns when the flow ended.
// `user` is the authenticated user ("" without authentication).
using StreamHandler =
    std::function<asio::awaitable<void>(core::Context ctx, std::unique_ptr<net::Stream> conn, engine::Socksaddr source,
                                        engine::Socksaddr destination, std::string user)>;

// The largest request or response head accepted.
constexpr size_t kMaxHead = 64 << 10;

// Serves requests until a CONNECT or upgrade hands the connection over, a
// request fails or keep-alive ends. Success once a CONNECT was handed to
// the engine; the copy's outcome for an upgrade; otherwise the failure that
// ended the loop ("read http request: EOF" when the client left).
asio::awaitable<core::Result<void>> HandleConnectionEx(core::Context ctx, std::unique_ptr<net::Stream> conn,
                                                       engine::BufferedStream& reader, const Authenticator* auth,
                                                       StreamHandler handler, engine::Socksaddr source);

}  // namespace zanthera::clientengine::httpproxy
