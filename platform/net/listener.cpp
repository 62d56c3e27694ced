#include "platform/net/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/socket_internal.h"
#include "platform/net/tcp_internal.h"

namespace zanthera::net {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using core::Result;

// Shared by the listener and every Accept and close in flight, so that a
// posted close never outlives the acceptor.
struct ListenState {
  explicit ListenState(asio::any_io_executor ex) : executor(ex), strand(asio::make_strand(ex)), acceptor(strand) {}
  asio::any_io_executor executor;  // accepted streams run here
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;  // touched on `strand` only, once listening
  std::atomic<bool> closed{false};
  AddrPort addr;     // fixed once listening
  std::string path;  // addr's text, for errors
};

asio::awaitable<Result<std::unique_ptr<Stream>>> AcceptOn(std::shared_ptr<ListenState> st) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  auto [ec, sock] = co_await st->acceptor.async_accept(st->executor, kTuple);
  if (st->closed) co_return core::Fail(core::NetClosed());  // `sock`, if any, closes here
  if (ec) co_return core::Fail(detail::AsioErr(ec, "accept tcp", st->path));
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);  // the data plane sends small frames
  co_return detail::NewTcpStream(st->executor, std::move(sock));
}

class TcpListener final : public Listener {
 public:
  explicit TcpListener(std::shared_ptr<ListenState> st) : st_(std::move(st)) {}
  ~TcpListener() override { Close(); }

  asio::awaitable<Result<std::unique_ptr<Stream>>> Accept() override {
    co_return co_await asio::co_spawn(st_->strand, AcceptOn(st_), asio::use_awaitable);
  }

  void Close() override {
    if (st_->closed.exchange(true)) return;
    // Closing on the strand aborts a pending accept, which then reports
    // NetClosed; the port is released with the descriptor.
    asio::post(st_->strand, [st = st_] {
      error_code ec;
      st->acceptor.close(ec);
    });
  }

  AddrPort Addr() const override { return st_->addr; }

 private:
  std::shared_ptr<ListenState> st_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor executor, std::string_view network,
                                         std::string_view address) {
  const std::string what = fmt::format("listen {} {}", network, address);
  auto fail = [&](const core::Err& e) { return core::Fail(core::Wrap(e, what)); };
  auto local = detail::ListenAddress(network, "tcp", address);
  if (!local) return fail(local.error());

  auto st = std::make_shared<ListenState>(executor);
  auto fd = detail::OpenSocket(*local, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  const tcp::endpoint ep(local->ip, local->port);
  error_code ec;
  st->acceptor.assign(ep.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail(detail::AsioErr(ec, "socket"));
  }
  // Without SO_REUSEADDR a restart could not bind while connections of the
  // previous listener linger in TIME_WAIT.
  st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(detail::AsioErr(ec, "setsockopt"));
  st->acceptor.bind(ep, ec);
  if (ec) return fail(detail::AsioErr(ec, "bind"));
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(detail::AsioErr(ec, "listen"));
  auto bound = st->acceptor.local_endpoint(ec);
  if (ec) return fail(detail::AsioErr(ec, "getsockname"));
  st->addr = detail::ToAddrPort(bound.address(), bound.port());
  st->path = st->addr.String();
  return std::make_unique<TcpListener>(std::move(st));
}

}  // namespace zanthera::net
