#pragma once
// Private to platform/net: the TCP stream over an Asio socket.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/err.h"
#include "platform/net/stream.h"

namespace zanthera::net::detail {

// A stream over a connected socket; all socket calls run on a strand of
// `executor`.
std::unique_ptr<Stream> NewTcpStream(asio::any_io_executor executor, asio::ip::tcp::socket socket);

// "ip:port" or "[v6]:port"; an IPv4-mapped address in its IPv4 form.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// An Asio failure as an Err: system errors keep their errno
// ("op path: text"), others read "op path: message".
core::Err AsioErr(const boost::system::error_code& ec, std::string_view op, std::string_view path = {});

}  // namespace zanthera::net::detail
