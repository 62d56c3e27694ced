// The TCP probe of the Worker's egress, kept apart so that Asio stays out of
// the runtime's own compilation.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "device/recovery/runtime.h"
#include "platform/net/stream.h"

namespace zanthera::clientrecovery::detail {

namespace {
namespace asio = boost::asio;

asio::awaitable<bool> Dial(std::string address, std::chrono::nanoseconds timeout) {
  net::Dialer dialer(net::Runtime::Process().Executor());
  auto [ctx, cancel] = core::WithTimeout(core::Background(), timeout);
  auto conn = co_await dialer.DialContext(ctx, "tcp", address);
  cancel();
  if (!conn) co_return false;
  (*conn)->Close();
  co_return true;
}
}  // namespace

bool dialTCP(const std::string& address, std::chrono::nanoseconds timeout) {
  // The dial bounds itself by its context; the probe blocks the main task,
  // never one of the runtime's threads.
  return asio::co_spawn(net::Runtime::Process().Executor(), Dial(address, timeout), asio::use_future).get();
}

}  // namespace zanthera::clientrecovery::detail
