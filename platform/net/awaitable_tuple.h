#pragma once

// The completion token the data plane awaits with: an operation's error comes
// back in a tuple with its result instead of as an exception.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, net::kTuple);

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zanthera::net {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zanthera::net
