#pragma once
// The stack's TCP connections and UDP endpoints as the data plane's async
// streams and packet sockets.
//
// Only data-plane code includes this header (it needs Asio). The stack's
// thread never runs Asio work and never waits: a handle's readiness
// notification posts a wake-up to the stream's strand, where the
// coroutine retries the non-blocking call.
//
//   auto s = netstack::NewStream(rt.Executor(), std::move(conn));
//   s->SetReadTimeout(10s);
//   auto n = co_await s->ReadSome(buf);      // net::Timeout() after 10 s
//   auto next = co_await netstack::AcceptStream(rt.Executor(), listener);
//
//   auto pc = netstack::NewPacketConn(rt.Executor(), std::move(udp));
//   auto d = co_await pc->ReadFrom(buf);     // d->from, d->truncated
//
// Thread-safety: as net::Stream and net::PacketConn (one read and one write
// pending at once; Close from any thread ends them with core::NetClosed()).

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"
#include "platform/netstack/netstack.h"

namespace zanthera::netstack {

// Wraps a connection of the stack; the stream owns it.
std::unique_ptr<net::Stream> NewStream(boost::asio::any_io_executor executor, std::unique_ptr<TCPConn> conn);

// Wraps a UDP endpoint of the stack; the socket owns it. A connected
// endpoint refuses WriteTo as the kernel's sockets do.
std::unique_ptr<net::PacketConn> NewPacketConn(boost::asio::any_io_executor executor, std::unique_ptr<UDPConn> conn);

// The listener's next connection as a stream, without blocking the
// executor's thread. Ends with core::NetClosed() when the listener closes.
// One accept at a time per listener; the listener must outlive the call.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> AcceptStream(boost::asio::any_io_executor executor,
                                                                                TCPListener& listener);

}  // namespace zanthera::netstack
