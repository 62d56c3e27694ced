#include <charconv>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "packages/core/os_error.h"
#include "platform/net/stream.h"
#include "platform/net/tcp_internal.h"

namespace zanthera::net {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using core::Result;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What a Context's end must reach: it runs on the context's thread and
// posts to the strand, where the dial checks `finished` so that a late
// abort never touches a socket already handed to a stream.
struct DialState {
  explicit DialState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), resolver(strand), sock(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket sock;
  bool aborted = false;
  bool finished = false;
};

asio::awaitable<Result<std::unique_ptr<Stream>>> DialOn(asio::any_io_executor ex, std::shared_ptr<DialState> st,
                                                        core::Context ctx, std::string network, std::string address,
                                                        SocketHook hook) {
  const std::string what = fmt::format("dial {} {}", network, address);
  auto fail = [&](const core::Err& e) -> Result<std::unique_ptr<Stream>> {
    st->finished = true;
    error_code ignored;
    st->sock.close(ignored);
    return core::Fail(core::Wrap(e, what));
  };
  bool want4 = network == "tcp" || network == "tcp4";
  bool want6 = network == "tcp" || network == "tcp6";
  if (!want4 && !want6) co_return fail(core::Err(fmt::format("unknown network {}", network)));
  auto hp = SplitHostPort(address);
  if (!hp) co_return fail(hp.error());
  if (auto e = ctx.Err()) co_return fail(*e);

  auto registration = ctx.OnDone([st] {
    asio::post(st->strand, [st] {
      if (st->finished) return;
      st->aborted = true;
      st->resolver.cancel();
      error_code ignored;
      st->sock.close(ignored);
    });
  });

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    endpoints.emplace_back(literal, hp->second);
  } else {
    auto [rec, results] = co_await st->resolver.async_resolve(hp->first, std::to_string(hp->second), kTuple);
    if (st->aborted) co_return fail(*ctx.Err());
    if (rec) co_return fail(detail::AsioErr(rec, "lookup", hp->first));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::erase_if(endpoints, [&](const tcp::endpoint& e) { return e.address().is_v4() ? !want4 : !want6; });
  if (endpoints.empty()) co_return fail(core::Err(fmt::format("no suitable address found for {}", hp->first)));

  std::optional<core::Err> first;
  for (const auto& ep : endpoints) {
    if (st->aborted) co_return fail(*ctx.Err());
    error_code oec;
    st->sock.open(ep.protocol(), oec);
    if (oec) co_return fail(detail::AsioErr(oec, "socket"));
    if (hook) {
      auto h = hook(st->sock.native_handle());
      if (!h) co_return fail(h.error());  // nothing connects after a failed hook
    }
    auto [cec] = co_await st->sock.async_connect(ep, kTuple);
    if (st->aborted) co_return fail(*ctx.Err());
    if (!cec) {
      st->finished = true;
      st->sock.set_option(tcp::no_delay(true), oec);  // the data plane sends small frames
      co_return detail::NewTcpStream(ex, std::move(st->sock));
    }
    if (!first) first = detail::AsioErr(cec, "connect");
    error_code ignored;
    st->sock.close(ignored);
  }
  co_return fail(*first);
}

}  // namespace

Dialer::Dialer(asio::any_io_executor executor, SocketHook hook) : executor_(std::move(executor)), hook_(std::move(hook)) {}

asio::awaitable<Result<std::unique_ptr<Stream>>> Dialer::DialContext(const core::Context& ctx, std::string_view network,
                                                                     std::string_view address) const {
  auto st = std::make_shared<DialState>(executor_);
  co_return co_await asio::co_spawn(
      st->strand, DialOn(executor_, st, ctx, std::string(network), std::string(address), hook_), asio::use_awaitable);
}

Dialer ProtectedDialer(asio::any_io_executor executor, ProtectFunc protect) {
  return Dialer(std::move(executor), [protect = std::move(protect)](int fd) -> Result<void> {
    if (fd < 0) return core::Fail(core::Wrap(core::ErrnoErr(EBADF, "raw socket"), "protect socket"));
    auto r = protect(fd);
    if (!r) return core::Fail(core::Wrap(r.error(), "protect socket"));
    return core::Ok();
  });
}

}  // namespace zanthera::net
