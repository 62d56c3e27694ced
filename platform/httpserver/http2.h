#pragma once
// HTTP/2 serving (RFC 9113) on libnghttp2, feeding the handlers of
// handler.h: each stream is one Request and ResponseWriter, its handler a
// task of its own, request and reply bodies streamed both ways under the
// peer's and our own flow control.
//
//   auto tls = co_await net::TLSServer(ctx, std::move(tcp), cfg);   // ALPN "h2"
//   co_await httpserver::ServeH2(ctx, **tls, handler, options);
//
// Limits: at most kH2MaxStreams streams open at once (more are refused by
// the peer's own accounting of our SETTINGS, else reset), request header
// lists of at most options.max_header_bytes (a larger one resets its
// stream; the third on one connection ends it with GOAWAY
// ENHANCE_YOUR_CALM), a host field that differs from :authority resets its
// stream (the handler's Host is :authority), a request body read only as fast as its handler takes it (the
// window is given back per byte read), and a reply that cannot be sent for
// options.write_timeout (a peer that stopped reading) fails its handler's
// write and resets that stream; other streams go on.
//
// Thread-safety: the connection and its streams run on one strand; the
// coroutine owns its stream.

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/httpserver/handler.h"
#include "platform/httpserver/server.h"
#include "platform/net/stream.h"

namespace zanthera::httpserver {

inline constexpr uint32_t kH2MaxStreams = 100;

// Serves `stream` as an HTTP/2 connection (the client's preface first)
// until the peer ends it, a protocol error, or `ctx` ends (which closes the
// stream). Ok for each of those; the stream's failure otherwise. Returns
// once every stream's handler has returned.
// `idle`, when given, is set while no handler of the connection runs.
asio::awaitable<core::Result<void>> ServeH2(core::Context ctx, net::Stream& stream, Handler handler, Options options,
                                            std::atomic<bool>* idle = nullptr);

}  // namespace zanthera::httpserver
