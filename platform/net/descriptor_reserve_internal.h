#pragma once
// Private to platform/net: keeps the reactor's per-descriptor states apart
// from the memory of the connections that use them.
//
// Asio's reactor gives every registered descriptor a state object from a
// pool that only grows: a state is kept for the next descriptor once its
// socket closes, and freed only with the io_context. Made on demand, each
// state is allocated by whichever thread registers the socket, between
// that connection's own allocations; once a burst of connections ended,
// those few hundred bytes keep a page of freed memory each in the process,
// which no trim can give back. So the states are made ahead of need, in
// batches, on a thread that allocates nothing else: registrations then take
// states from the pool, and the pages the connections used hold nothing
// that outlives them.
//
//   DescriptorOpened(sock.get_executor());   // a registered socket was adopted
//   ...
//   DescriptorClosed(sock.get_executor());   // and closed
//
// Thread-safe.

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace zanthera::net::detail {

namespace asio = boost::asio;

// Counts a socket registered with the reactor of `ex`'s context. When the open sockets
// come near the states made ahead, another batch is made on the reserving
// thread; this call does not wait for it.
void DescriptorOpened(const asio::any_io_executor& ex);
// Counts the end of a socket DescriptorOpened counted.
void DescriptorClosed(const asio::any_io_executor& ex);

// What the reserve knows of an io_context: the sockets it counted open and
// the states it has made sure the pool holds (open sockets included). For
// tests.
struct DescriptorReserveCounts {
  size_t open = 0;
  size_t reserved = 0;
};
DescriptorReserveCounts DescriptorReserveOf(const asio::any_io_executor& ex);

// Waits until no batch is asked for or being made for `ex`'s context (a
// test's way to see the states in place). Blocks.
void WaitDescriptorReserve(const asio::any_io_executor& ex);

}  // namespace zanthera::net::detail
