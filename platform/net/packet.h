#pragma once
// Datagram sockets of the data plane, on Boost.Asio coroutines: one read
// returns one datagram, one write sends one.
//
//   auto pc = net::ListenPacket(rt.Executor(), "udp", "127.0.0.1:0");
//   asio::co_spawn(rt.Executor(), [&]() -> asio::awaitable<void> {
//     std::array<std::byte, net::kMaxDatagram> buf;
//     (*pc)->SetReadTimeout(std::chrono::seconds(60));
//     auto d = co_await (*pc)->ReadFrom(buf);   // net::Timeout() after 60 s
//     if (!d) co_return;
//     co_await (*pc)->WriteTo(std::span(buf).first(d->n), d->from);
//   }, asio::detached);
//
// Connected sockets come from Dialer::DialUDP, sockets for one destination
// that run the socket hook from Dialer::ListenPacket (stream.h).
//
// Thread-safety: one read and one write may be pending at once, from any
// threads; Close may be called from any thread at any time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/net/addr.h"
#include "platform/net/errors.h"

namespace zanthera::net {

namespace asio = boost::asio;

// The largest UDP payload: a buffer of this size never truncates.
inline constexpr size_t kMaxDatagram = 65535;

// One datagram read.
struct Datagram {
  size_t n = 0;            // bytes placed in the buffer (0 is a valid datagram)
  AddrPort from;           // the sender; an IPv4-mapped sender in its IPv4 form
  bool truncated = false;  // it was longer than the buffer and its rest is lost
};

// A UDP socket. Other implementations (a socket inside a userspace TCP/IP
// stack, a relayed association) keep the same contract.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Waits for one datagram and copies it into `buf` (which must not be
  // empty); a longer one fills `buf` and says so in `truncated`. After
  // Close: core::NetClosed(); after the read timeout: Timeout(). OS
  // failures keep their errno ("read udp A->B: connection refused" after
  // an ICMP port unreachable on a connected socket).
  virtual asio::awaitable<core::Result<Datagram>> ReadFrom(std::span<std::byte> buf) = 0;

  // Sends `data` as one datagram to `to`; an IPv4 address on a dual-stack
  // socket goes as IPv4. Fails as ReadFrom does; on a connected socket,
  // with "use of WriteTo with pre-connected connection".
  virtual asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte> data, AddrPort to) = 0;

  // On a connected socket: reads one datagram from the peer, as ReadFrom.
  virtual asio::awaitable<core::Result<Datagram>> Read(std::span<std::byte> buf) = 0;

  // On a connected socket: sends one datagram to the peer. Unconnected:
  // "destination address required".
  virtual asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) = 0;

  // Without waiting, for a caller that moves many datagrams from one
  // thread: TryRead returns a datagram already queued on the socket (as
  // ReadFrom), or nullopt when none is; TryWrite (TryWriteTo) sends one
  // datagram the socket takes now (as Write, WriteTo) and returns false when
  // it would have to wait. Neither may overlap a pending read (write) of the
  // same direction, whose order it would break. Sockets that can only wait
  // keep the defaults, which never have a datagram and never take one, so
  // that the caller falls back to the waiting calls.
  virtual core::Result<std::optional<Datagram>> TryRead(std::span<std::byte> buf) {
    (void)buf;
    return std::optional<Datagram>{};
  }
  virtual core::Result<bool> TryWrite(std::span<const std::byte> data) {
    (void)data;
    return false;
  }
  virtual core::Result<bool> TryWriteTo(std::span<const std::byte> data, AddrPort to) {
    (void)data;
    (void)to;
    return false;
  }

  // Reads, without waiting, up to out.size() datagrams already queued:
  // datagram i into slots[i] and out[i], as TryRead would read it (its
  // truncation included). Returns how many (0 when none is waiting); a
  // failure only when it stops the first. Sockets that can read several in
  // one system call do; the default reads one TryRead at a time.
  virtual core::Result<size_t> TryReadBatch(std::span<const std::span<std::byte>> slots, std::span<Datagram> out) {
    size_t n = 0;
    for (; n < slots.size() && n < out.size(); ++n) {
      auto d = TryRead(slots[n]);
      if (!d) {
        if (n == 0) return core::Fail(d.error());
        break;
      }
      if (!*d) break;
      out[n] = **d;
    }
    return n;
  }

  // Waits for a datagram, then reads it and those queued behind it, up to
  // slots.size() (and out.size()), as TryReadBatch does: how many, at least
  // one. Fails as ReadFrom does (NetClosed after Close, Timeout after the
  // read timeout). The same one reader may be pending as for ReadFrom. The
  // default waits with ReadFrom for the first and takes the rest with
  // TryReadBatch; sockets that can wait for several do so with one system
  // call for the lot.
  virtual asio::awaitable<core::Result<size_t>> ReadBatch(std::span<const std::span<std::byte>> slots,
                                                          std::span<Datagram> out);

  // Asks the system to hand over datagrams that arrived in a row from one
  // sender, of one size, in one piece (receive coalescing, UDP_GRO), which
  // saves it splitting them: reads split them again, so every read still
  // returns one datagram as sent. Returns whether the socket does so now;
  // sockets that cannot keep the default, false. Thread-safe.
  virtual bool CoalesceReceives() { return false; }

  // Several datagrams at once, in order, without waiting, as TryWrite
  // (TryWriteTo) would send each: returns how many from the front the
  // socket took, fewer than all (0 too) when it would have to wait for the
  // rest. A failure is returned when it stops the first datagram; after
  // some have gone, the count is returned and the next call meets it.
  // Sockets that can batch send with few system calls (several segments of
  // one size in one send where the system allows); the defaults send one
  // at a time.
  virtual core::Result<size_t> TryWriteBatch(std::span<const std::span<const std::byte>> datagrams) {
    return TryEach(datagrams, [&](std::span<const std::byte> d) { return TryWrite(d); });
  }
  virtual core::Result<size_t> TryWriteBatchTo(std::span<const std::span<const std::byte>> datagrams, AddrPort to) {
    return TryEach(datagrams, [&](std::span<const std::byte> d) { return TryWriteTo(d, to); });
  }

  // Closes from any thread: pending and later operations end promptly with
  // core::NetClosed(). Idempotent.
  virtual void Close() = 0;

  // Each later read (write) must finish within `d`, or fails with Timeout().
  // Zero: no limit (the default). Per operation, as for streams.
  virtual void SetReadTimeout(std::chrono::nanoseconds d) = 0;
  virtual void SetWriteTimeout(std::chrono::nanoseconds d) = 0;

  // The bound address; the peer of a connected socket, else invalid.
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;

 private:
  template <class Write>
  static core::Result<size_t> TryEach(std::span<const std::span<const std::byte>> datagrams, Write write) {
    size_t n = 0;
    for (; n < datagrams.size(); ++n) {
      auto sent = write(datagrams[n]);
      if (!sent) {
        if (n == 0) return core::Fail(sent.error());
        break;
      }
      if (!*sent) break;
    }
    return n;
  }
};

// Opens a UDP socket bound to `address` ("127.0.0.1:0", "[::1]:5353", ":0"
// for every address, dual-stack on "udp") over `network` ("udp", "udp4",
// "udp6"). The host must be a literal IP address or empty. Does not block.
// Failures read "listen udp A: bind: address already in use" and the like
// and keep the errno.
core::Result<std::unique_ptr<PacketConn>> ListenPacket(asio::any_io_executor executor, std::string_view network,
                                                       std::string_view address);

}  // namespace zanthera::net
