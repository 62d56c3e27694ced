/*
 * Lets blocking callers use the coroutine-based network code: each public function builds a
 * coroutine, and RunOnProcessRuntime spawns it on the process runtime and waits for its result.
 * DialTCP produces an owned stream, which the caller then lends to WorkerSOCKSVia or
 * OutboundIPVia. The stream is passed by reference, which holds because the calling thread stays
 * blocked until the coroutine ends.
 */
#include "device/doctor/local_dial.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "device/doctor/egress_probe.h"

namespace zanthera::clientdoctor {

namespace {

namespace asio = boost::asio;

// get() blocks until the coroutine completes and rethrows an exception that escaped it. Called
// from a thread of that runtime, it could wait for work that the same thread has to run.
template <class T>
T RunOnProcessRuntime(asio::awaitable<T> aw) {
  auto& rt = net::Runtime::Process();
  return asio::co_spawn(rt.Executor(), std::move(aw), asio::use_future).get();
}

// Context and address are taken by value, so the suspended coroutine owns them in its own frame.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Dial(core::Context ctx, std::string address) {
  net::Dialer dialer(co_await asio::this_coro::executor);
  co_return co_await dialer.DialContext(std::move(ctx), "tcp", std::move(address));
}

asio::awaitable<core::Result<void>> SOCKS(net::Stream& conn, std::string target, std::chrono::nanoseconds limit) {
  // The reader borrows the connection and ends here, before the caller
  // closes it.
  auto r = co_await openWorkerSOCKS(conn, std::move(target), limit);
  if (!r) co_return core::Fail(r.error());
  co_return core::Ok();
}

}  // namespace

core::Result<std::unique_ptr<net::Stream>> DialTCP(const core::Context& ctx, const std::string& address,
                                                   std::chrono::nanoseconds limit) {
  auto [dial_ctx, cancel] = core::WithTimeout(ctx, limit);
  auto conn = RunOnProcessRuntime(Dial(dial_ctx, address));
  // The dial has already returned, so this cannot cut it short.
  cancel();
  return conn;
}

bool CanConnect(const core::Context& ctx, const std::string& address, std::chrono::nanoseconds limit) {
  auto conn = DialTCP(ctx, address, limit);
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

core::Result<void> WorkerSOCKSVia(net::Stream& conn, const std::string& target, std::chrono::nanoseconds limit) {
  return RunOnProcessRuntime(SOCKS(conn, target, limit));
}

core::Result<std::string> OutboundIPVia(net::Stream& conn, std::chrono::nanoseconds limit,
                                        const std::string& user_agent, const std::string& echo_host) {
  return RunOnProcessRuntime(OutboundIPViaProxy(conn, limit, user_agent, echo_host));
}

}  // namespace zanthera::clientdoctor
