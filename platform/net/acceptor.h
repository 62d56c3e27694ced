#pragma once
// Serving a listener's connections: one accept loop and one task per
// connection, all owned by the Acceptor, which stops and joins them.
//
//   auto l = net::Listen(ex, "tcp", "127.0.0.1:0");
//   if (!l) return Fail(l.error());
//   net::Acceptor acceptor(ex, std::move(*l), [this](std::unique_ptr<net::Stream> s) {
//     return Serve(std::move(s));           // asio::awaitable<void>, runs on `ex`
//   });
//   acceptor.Start();
//   ...
//   acceptor.Stop();   // listener closed, every connection closed, loop and tasks returned
//
//   accept loop (one coroutine, on a strand)
//     Accept ── stream ──> task: handler(SharedStream over it), registered until it returns
//        │
//        └─ other failure ("too many open files") ──> on_error, pause 5 ms doubling to 1 s, accept again
//   Stop: listener Close ─> loop returns; every live connection Close ─> handlers return; wait for both
//
// A handler is a coroutine that ends once its stream is closed (every
// read and write then fails with core::NetClosed()); whatever it
// references lives until Stop returns, and a handler that ended by then
// runs no more. That is the whole contract a handler owes.
//
// Thread-safety: Start, Stop and the destructor by one owner; Stop must not
// be called from a task of this acceptor, and not from a thread of the
// executor's runtime when that runtime may have no other thread free.
// Addr, Connections are safe from any thread.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"

namespace zanthera::net {

class Acceptor {
 public:
  // Serves one accepted connection; its stream is closed by Stop.
  using Handler = std::function<asio::awaitable<void>(std::unique_ptr<Stream>)>;

  struct Options {
    // Told of each accept failure other than the listener's close (the
    // errno is kept: core::ErrnoOf). Runs in the accept loop: must not
    // block. Empty: failures are only waited out.
    std::function<void(const core::Err&)> on_error;
    // The pause after a failure, doubled per failure in a row up to the
    // maximum: out of descriptors, accepting at once again would spin.
    std::chrono::nanoseconds first_pause = std::chrono::milliseconds(5);
    std::chrono::nanoseconds max_pause = std::chrono::seconds(1);
    // How long Stop waits for the tasks of closed connections. Bounded
    // because a handler relaying to a stream that cannot report a close made
    // elsewhere (TLS, the userspace stack, pipes: no WaitClosed) may not see
    // its stream's close while it waits on the other one. A task still
    // running then keeps the acceptor's state alive, and the owner must
    // keep what the handler references until it ends (the engine does, by
    // its flow count).
    std::chrono::nanoseconds stop_limit = std::chrono::seconds(2);
  };

  // Owns `listener` (not null) from now on; nothing is accepted before
  // Start. `handler` must not be empty.
  Acceptor(asio::any_io_executor executor, std::unique_ptr<Listener> listener, Handler handler);
  Acceptor(asio::any_io_executor executor, std::unique_ptr<Listener> listener, Handler handler, Options options);
  ~Acceptor();  // Stop()
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Starts the accept loop. Once only; a no-op after Stop.
  void Start();

  // Closes the listener (its port is released once the close, posted to
  // the runtime, ran) and every connection being served, then waits until
  // the accept loop and every handler returned, at most stop_limit (a
  // warning names those left). Idempotent. Blocks; the wait also ends if
  // the executor's io_context was stopped (nothing of ours can run any more
  // then).
  void Stop();

  // The listener's bound address.
  AddrPort Addr() const;

  // Handlers started and not yet returned.
  size_t Connections() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zanthera::net
