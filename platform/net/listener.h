#pragma once
// TCP listeners of the data plane: accept as a coroutine, close from any
// thread.
//
//   auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
//   if (!l) return Fail(l.error());    // "listen tcp 127.0.0.1:9918: bind: address already in use"
//   (*l)->Addr().String();             // "127.0.0.1:41234"
//   asio::co_spawn(rt.Executor(), [&]() -> asio::awaitable<void> {
//     for (;;) {
//       auto s = co_await (*l)->Accept();
//       if (!s) co_return;             // core::NetClosed() after Close
//       ...                            // serve *s
//     }
//   }, asio::detached);
//
// Thread-safety: Accept may be pending from one coroutine at a time; Close
// and Addr are safe from any thread at any time.

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/net/addr.h"
#include "platform/net/stream.h"

namespace zanthera::net {

// A listening socket. Other implementations (a listener inside a userspace
// TCP/IP stack) keep the same contract.
class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection and returns it as a stream. After Close:
  // core::NetClosed(), promptly, also for an Accept already pending. Other
  // failures ("accept tcp 127.0.0.1:9918: too many open files") keep their
  // errno and leave the listener open: the caller may accept again.
  virtual asio::awaitable<core::Result<std::unique_ptr<Stream>>> Accept() = 0;

  // Stops listening from any thread; the port is free again at once (a new
  // listener may bind it while accepted connections live on). Idempotent.
  virtual void Close() = 0;

  // The bound address, with the port the system picked for port 0.
  virtual AddrPort Addr() const = 0;
};

// Listens on `address` ("127.0.0.1:9918", "[::1]:0", ":0" or "[::]:0" for
// every address of both families) over `network` ("tcp", "tcp4", "tcp6"). The host must be a
// literal IP address or empty. Does not block. Failures read
// "listen tcp A: bind: address already in use" and the like, and keep the
// errno (core::ErrnoOf). Sockets are SO_REUSEADDR, close-on-exec.
core::Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor executor, std::string_view network,
                                               std::string_view address);

}  // namespace zanthera::net
