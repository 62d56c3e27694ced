#pragma once
// Private to platform/net: the UDP socket behind PacketConn.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/err.h"
#include "platform/net/packet.h"
#include "platform/net/socket_internal.h"
#include "platform/net/stream.h"

namespace zanthera::net::detail {

// A packet connection over `fd` (a non-blocking UDP socket, bound or
// connected); takes the descriptor, also on failure.
core::Result<std::unique_ptr<PacketConn>> NewUdpConn(asio::any_io_executor executor, int fd);

// Opens a UDP socket for `local`, runs `hook` on it, binds it. `what` is
// the failure prefix ("listen udp 127.0.0.1:0").
core::Result<std::unique_ptr<PacketConn>> ListenUdp(asio::any_io_executor executor, LocalEndpoint local,
                                                    const SocketHook& hook, std::string_view what);

}  // namespace zanthera::net::detail
