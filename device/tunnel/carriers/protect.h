#pragma once
// Protected sockets: carrier connections must leave the device outside the
// tunnel they carry. Where the host has to do something to every such
// socket for that (set a firewall mark, bind it to an interface), it gives a
// protect function, and the carriers dial through the dialer made here,
// which runs it on each socket before the socket connects.
//
//   cfg.Dialer = NewProtectedDialer([](int fd) { return MarkSocket(fd, 0x40); });
//
// Without a protect function carriers use the system's dialer and nothing
// here is involved.

#include <functional>
#include <memory>

#include "core/err.h"

namespace zanthera::net {
class Dialer;
}

namespace zanthera::zantheraclient {

// Marks or binds a socket so that it bypasses the tunnel. Must be safe for
// concurrent calls and must not close the descriptor.
using ProtectFunc = std::function<core::Result<void>(int fd)>;

// A dialer for WGTLSConfig::Dialer (and WGQUICConfig::Dialer) that gives each
// new socket to `protect` before it connects. A failure aborts the dial
// with "protect socket: %w" (the cause stays reachable), and no connection is
// attempted. `protect` must not be empty. Thread-safe.
std::shared_ptr<const net::Dialer> NewProtectedDialer(ProtectFunc protect);

}  // namespace zanthera::zantheraclient
