#pragma once
// HTTP/1.1 serving: one connection (ServeConn) or every connection of a
// listener (Server, over TLS with HTTP/2 as well when its options say so),
// with the handler interface of handler.h.
//
//   httpserver::Options opts{.read_header_timeout = 10s, .idle_timeout = 120s};
//   httpserver::Server server(rt.Executor(), std::move(listener), router.Handler(), opts);
//   server.Start();
//   ...
//   server.Stop();   // listener and connections closed, every task returned
//
// Requests on a connection are handled one after another (keep-alive). The
// connection closes when the peer ends it, on a malformed request (answered
// "400 Bad Request" first), after a head over the limit (431), when a
// request or the handler asks for "Connection: close", or after a request
// whose body its handler neither read to the end nor limited (more than
// 256 KiB left over) or read past its limit.
//
// Thread-safety: Server's Start and Stop by one owner; ServeConn's
// coroutine owns its stream.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/httpserver/handler.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/net/tls_config.h"

namespace zanthera::httpserver {

struct Options {
  // The request line and header fields, in bytes.
  size_t max_header_bytes = 1 << 20;
  // Zero: no limit. The head of a request must arrive within
  // read_header_timeout of its first byte; between requests a connection
  // may stay silent for idle_timeout; each read of a body and each write of
  // a reply must finish within read_timeout and write_timeout (limits on
  // progress, not on the whole exchange).
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  // Serve HTTPS with these settings: each connection's TLS handshake must
  // end within read_header_timeout (10 s when that is zero); ALPN offers
  // "h2" and "http/1.1" unless the settings name others, and a connection
  // that agreed on "h2" is served by ServeH2. Null: plain HTTP/1.1.
  std::shared_ptr<const net::TLSServerConfig> tls;
  // Server: the most connections served at once; 0 for no limit. A
  // connection past it first closes the one that has waited longest for
  // its next request (or for its TLS handshake to start); when every
  // connection is busy with a request, the new one is closed at once. The
  // cap is lowered to stay 64 below the process's open-file limit.
  size_t max_connections = 0;
};

// Serves `stream` until the connection ends or `ctx` does (which closes the
// stream). Ok for every way a connection ends (the peer, a protocol error,
// "Connection: close", a close from elsewhere); the stream's failure when
// reading or writing fails otherwise.
// `idle`, when given, is set while the connection waits for a request and
// cleared once one begins (the server closes such connections to make
// room).
asio::awaitable<core::Result<void>> ServeConn(core::Context ctx, net::Stream& stream, Handler handler, Options options,
                                              std::atomic<bool>* idle = nullptr);

class Server {
 public:
  Server(asio::any_io_executor executor, std::unique_ptr<net::Listener> listener, Handler handler, Options options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Start();
  // Closes the listener and every connection; waits for their tasks.
  void Stop();
  net::AddrPort Addr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanthera::httpserver
