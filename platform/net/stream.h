#pragma once
// The data plane's stream and dialer interface, on Boost.Asio coroutines.
//
// Only data-plane code (carriers, the engine, the exit server) includes this
// header: it needs asio::awaitable. Failures are core::Err values; the
// sentinels are in errors.h.
//
//   net::Runtime& rt = net::Runtime::Process();
//   net::Dialer dialer(rt.Executor());
//   asio::co_spawn(rt.Executor(), [&]() -> asio::awaitable<void> {
//     auto s = co_await dialer.DialContext(ctx, "tcp", "127.0.0.1:8080");
//     if (!s) co_return;                       // "dial tcp 127.0.0.1:8080: connect: connection refused"
//     (*s)->SetReadTimeout(std::chrono::seconds(10));
//     co_await (*s)->Write(as_bytes(std::span("ping", 4)));
//     std::array<std::byte, 512> buf;
//     auto n = co_await (*s)->ReadSome(buf);   // net::Timeout() after 10 s
//   }, asio::detached);
//
// Thread-safety: one read and one write may be pending at once, from any
// threads; Close may be called from any thread at any time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/addr.h"
#include "platform/net/errors.h"
#include "platform/net/packet.h"

namespace zanthera::net {

namespace asio = boost::asio;

// A bidirectional byte stream.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (which must not be empty). 0 means
  // the peer ended its writing. After Close: core::NetClosed(); after the
  // read timeout: Timeout(); OS failures keep their errno (core::ErrnoOf).
  virtual asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) = 0;

  // Writes all of `data`, or fails as ReadSome does; after CloseWrite:
  // ClosedPipe(). A write that times out may have sent part of `data`.
  virtual asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) = 0;

  // Ends our writing (the peer reads end of stream); reading goes on.
  virtual asio::awaitable<core::Result<void>> CloseWrite() = 0;

  // Closes the stream from any thread: pending and later operations end
  // promptly with core::NetClosed(). Idempotent; the descriptor is released
  // once no operation uses it.
  virtual void Close() = 0;

  // Closes the stream as Close does, but abortively where the transport has
  // a way to say so (TCP: a reset instead of an orderly end, and nothing
  // still queued is sent). The default is Close.
  virtual void Reset() { Close(); }

  // Each later read (write) must finish within `d`, or fails with Timeout().
  // Zero: no limit (the default). The timer is per operation, so a stream
  // that keeps moving never times out.
  virtual void SetReadTimeout(std::chrono::nanoseconds d) = 0;
  virtual void SetWriteTimeout(std::chrono::nanoseconds d) = 0;

  // "ip:port" ("[v6]:port") of each end, or "" once closed.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Moving bytes between two kernel sockets without copying them through
  // user space (splice(2) through a pipe).
  //
  // KernelSocket is the stream over a kernel socket whose bytes this
  // stream's reads and writes are, unchanged and with nothing read ahead;
  // its descriptor is reached only through the calls below, which
  // hold it against a concurrent Close, so they never use a stale
  // descriptor. The moves run on the caller's thread without waiting; only
  // the waits go where the socket's other operations run. nullptr for
  // every other stream (TLS, an in-process pipe, a user-space network
  // stack). A wrapper that buffers or rewrites bytes must answer nullptr
  // while it does.
  virtual Stream* KernelSocket() { return nullptr; }

  // Moves up to `max` bytes from the socket into the pipe whose write end
  // is `pipe_w`, without waiting: the count, 0 at the peer's end of stream,
  // or an EAGAIN failure (core::IsErrno) when nothing is waiting. Other
  // failures are ReadSome's.
  virtual asio::awaitable<core::Result<size_t>> SpliceIn(int pipe_w, size_t max);

  // Waits until SpliceIn has something to report (bytes, end of stream or
  // a failure), within the read timeout; fails as ReadSome does.
  virtual asio::awaitable<core::Result<void>> WaitReadable();

  // Waits until the socket has room for TryWrite again, within the write
  // timeout; fails as Write does.
  virtual asio::awaitable<core::Result<void>> WaitWritable();

  // Moves exactly `n` bytes from the pipe whose read end is `pipe_r` into
  // the socket, waiting for room, within the write timeout; fails as Write
  // does (a failure may leave bytes in the pipe).
  virtual asio::awaitable<core::Result<void>> SpliceOut(int pipe_r, size_t n);

  // Sends `n` bytes of the open file `fd` from `offset` (sendfile(2)), as
  // Write would send them: on the caller's thread while the socket has
  // room, waiting for more within the write timeout; fails as Write does
  // (a failure may leave part of them sent; a file shorter than
  // offset + n fails with UnexpectedEndOfStream()). Only a kernel socket's
  // stream can: every other fails at once ("sendfile: not a kernel
  // socket") and sends nothing.
  virtual asio::awaitable<core::Result<void>> SendFile(int fd, int64_t offset, size_t n);

  // For a thread of its own that reads and writes a kernel socket as it
  // would a blocking socket (not a runtime thread, which a wait would
  // stall): the bytes move on that thread, straight between it and the
  // kernel, without a hop through the runtime. ReadNow reads what is
  // waiting into `buf` without waiting: the count, 0 at the peer's end of
  // stream, or an EAGAIN failure (core::IsErrno) when nothing is.
  // BlockUntilReadable blocks the calling thread until ReadNow has
  // something to report, the stream is closed (core::NetClosed(), promptly,
  // from any thread) or `limit` passed (Timeout(); zero: no limit).
  // TryWrite writes what the socket takes of `data` now and returns how
  // many bytes (all, a part or none); failures are Write's. None of them
  // may overlap a pending ReadSome (a read) or Write (TryWrite). Streams
  // other than a kernel socket's fail ("not a kernel socket"), but
  // TryWrite, which takes nothing, so that the caller writes with Write.
  virtual core::Result<size_t> ReadNow(std::span<std::byte> buf);
  virtual core::Result<void> BlockUntilReadable(std::chrono::nanoseconds limit);
  virtual core::Result<size_t> TryWrite(std::span<const std::byte> data) {
    (void)data;
    return size_t{0};
  }

  // Waits until Close was called on this stream, by anyone and from any
  // thread (at once when it already was), so that a task blocked on another
  // stream learns that this one went. A stream that cannot tell fails at
  // once with CloseNotWatched(); so does every stream but a kernel socket's
  // and the decorators over one.
  virtual asio::awaitable<core::Result<void>> WaitClosed();

  // As WaitClosed, for a waiter without a coroutine of its own (which would
  // hold its frames for as long as the stream stays open): calls `done`
  // once, on `ex` and never inside this call, with true once Close was
  // called (at once when it already was), or with false for a stream that
  // cannot tell. `done` is held until then, so what it refers to must live
  // until the stream is closed.
  virtual void NotifyClosed(asio::any_io_executor ex, std::function<void(bool)> done);
};

// WaitClosed's failure on a stream that cannot report its close.
const core::Err& CloseNotWatched();

// Fills `out` completely from `s` (an empty `out` reads nothing). The end
// of the stream before the first byte gives EndOfStream(), after some bytes
// UnexpectedEndOfStream(); other failures are the stream's own.
asio::awaitable<core::Result<void>> ReadFull(Stream& s, std::span<std::byte> out);

// The process's Asio runtime: one io_context run by one thread per core (at
// most 8). Its owner stops and joins it; nothing runs on it afterwards.
class Runtime {
 public:
  // `threads` 0: one per core, at most 8.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // Stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor Executor() const;
  unsigned Threads() const;

  // Retires each of the runtime's threads once and starts a fresh one in
  // its place, then calls `then` (when set) on the fresh thread that
  // replaced the last one to end, before that thread serves. A thread
  // retires after the handler it is running, so no handler waits for
  // another and none is lost; a thread ends, and with it what the C
  // library's allocator cached for it goes back to the shared heap, where a
  // trim can return it. The thread count stays; a fresh thread has the
  // retired one's signal mask, name, priority and CPU affinity. A renewal
  // asked while one runs follows it (one at most, with the latest `then`);
  // none starts once Stop was called, and a pending `then` is then dropped.
  // A thread no successor can be made for (the process may make no more
  // threads) stays and serves on, counted as renewed.
  // Does not block; thread-safe.
  void RenewThreads(std::function<void()> then = {});

  // Stops the io_context (pending handlers are dropped) and joins its
  // threads. Idempotent. Called from one of its own threads it only stops;
  // the owner's later call or the destructor joins.
  void Stop();

  // The one process-wide runtime, started on first use and stopped when the
  // process exits. Same as a Lasting(0) made once.
  static Runtime& Process();

  // A new runtime that lives as long as the process. Work on one lasting
  // runtime may wait on sockets and timers of another (a session on one,
  // its connection on the other), so at exit every lasting runtime is
  // stopped and joined before any static is freed after it, and none of them
  // is freed: their pending handlers may name each other's io_context.
  // core::EndProcessWork() stops them earlier, before the exit handlers.
  static Runtime& Lasting(unsigned threads);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs on each new socket before it connects or binds (set a mark, bind to
// an interface, protect it from the tunnel). Its failure fails the dial with
// that error and no connection is attempted. Must be safe for concurrent
// calls; must not close the descriptor.
using SocketHook = std::function<core::Result<void>(int fd)>;

// Makes a socket bypass the tunnel (marks or binds it).
using ProtectFunc = std::function<core::Result<void>(int fd)>;

// Dials streams and opens packet sockets on an executor. Thread-safe. The
// coroutines take their arguments by value (a coroutine may first run after
// the caller's temporaries are gone); the dialer must outlive them.
class Dialer {
 public:
  explicit Dialer(asio::any_io_executor executor, SocketHook hook = {});

  // Connects to `address` ("host:port", "[v6]:port"; a host name is
  // resolved and its addresses tried in order) over `network` ("tcp",
  // "tcp4", "tcp6"). Ends with ctx: its cancel or deadline aborts
  // resolving and connecting with ctx's error ("dial tcp A: context
  // canceled"). Failures read "dial tcp A: connect: <errno text>" and
  // keep the errno.
  asio::awaitable<core::Result<std::unique_ptr<Stream>>> DialContext(core::Context ctx, std::string network,
                                                                     std::string address) const;

  // A UDP socket connected to `address` over `network` ("udp", "udp4",
  // "udp6"); names are resolved as DialContext does and their addresses
  // tried in order; the hook runs before the connect. Failures read
  // "dial udp A: connect: network is unreachable" and keep the errno.
  asio::awaitable<core::Result<std::unique_ptr<PacketConn>>> DialUDP(core::Context ctx, std::string network,
                                                                     std::string address) const;

  // A UDP socket for traffic to `destination` (host or IP address, and
  // port), bound to every local address on a port the system picks: IPv4
  // for a host name or an IPv4 address, IPv6 otherwise. The hook runs
  // before the bind. Does not block; an ended ctx fails it. Failures read
  // "listen udp4 :0: protect socket: ...".
  core::Result<std::unique_ptr<PacketConn>> ListenPacket(const core::Context& ctx, std::string_view destination) const;

  // The same dialer whose UDP sockets (DialUDP, ListenPacket), once made,
  // run on `executor`: for a caller that keeps a connection and its socket
  // on a thread of its own. The dial itself (resolving, the socket's
  // creation, the hook, connect) still runs on this dialer's executor, so
  // it sees that runtime's network namespace as before.
  Dialer WithSocketsOn(asio::any_io_executor executor) const {
    Dialer d = *this;
    d.socket_executor_ = std::move(executor);
    return d;
  }

 private:
  asio::any_io_executor executor_;
  asio::any_io_executor socket_executor_;  // where made UDP sockets run: executor_ unless WithSocketsOn
  SocketHook hook_;
};

// A stream over a connected stream socket made elsewhere (a TCP socket, one
// end of a socketpair); the stream owns `fd` from here and sets it
// non-blocking. Its addresses read "" where the socket has none of IP.
core::Result<std::unique_ptr<Stream>> AdoptStream(asio::any_io_executor executor, int fd);

// A dialer whose hook gives each socket to `protect` and fails the dial with
// "protect socket: <its error>" (the error stays reachable as the cause).
Dialer ProtectedDialer(asio::any_io_executor executor, ProtectFunc protect);

}  // namespace zanthera::net
