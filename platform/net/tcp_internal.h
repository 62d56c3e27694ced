#pragma once
// Private to platform/net: the TCP stream over an Asio socket.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "core/err.h"
#include "platform/net/stream.h"

namespace zanthera::net::detail {

// A stream over a connected socket; all socket calls run on a strand of
// `executor`.
std::unique_ptr<Stream> NewTcpStream(asio::any_io_executor executor, asio::ip::tcp::socket socket);

// NotifyClosed of a stream whose close expires `signal`, a timer of
// `strand`: `done(true)` runs on `ex` once the signal expired. `keep` owns
// the signal and is held until then.
template <class State>
void NotifyOnCloseSignal(const asio::strand<asio::any_io_executor>& strand, asio::steady_timer& signal,
                         std::shared_ptr<State> keep, asio::any_io_executor ex, std::function<void(bool)> done) {
  // The timer is the strand's: armed there, where the close expires it.
  asio::dispatch(strand, [&signal, keep = std::move(keep), ex = std::move(ex), done = std::move(done)]() mutable {
    signal.async_wait(
        asio::bind_executor(ex, [keep, done = std::move(done)](const boost::system::error_code&) { done(true); }));
  });
}

// "ip:port" or "[v6]:port"; an IPv4-mapped address in its IPv4 form.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// An Asio failure as an Err: system errors keep their errno
// ("op path: text"), others read "op path: message".
core::Err AsioErr(const boost::system::error_code& ec, std::string_view op, std::string_view path = {});

}  // namespace zanthera::net::detail
