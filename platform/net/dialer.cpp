/*
 * Turns a network name and a "host:port" text into a connected TCP stream or UDP socket, and opens
 * unconnected UDP sockets. A dial checks its arguments, finds the host's addresses and tries them
 * in order until one connects, running the hook on each socket before its connect. It runs as a
 * coroutine on the strand of its own DialState, and the context's end posts to that same strand,
 * so `aborted` and `finished` need no lock. If no address connects, the first connect error is the
 * one returned.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/stream.h"
#include "platform/net/tcp_internal.h"
#include "platform/net/udp_internal.h"

namespace zanthera::net {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using core::Result;

// What a Context's end must reach: it runs on the context's thread and
// posts to the strand, where the dial checks `finished` so that a late
// abort never touches a socket already handed to a stream.
struct DialState {
  // The strand has to be declared before the resolver and the socket, which are built from it.
  explicit DialState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), resolver(strand), sock(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket sock;  // TCP dials only
  bool aborted = false;
  bool finished = false;
};

// Ends the dial in `st` when `ctx` ends: cancels resolving and closes the
// socket being connected.
[[nodiscard]] core::CancelRegistration AbortWith(const core::Context& ctx, const std::shared_ptr<DialState>& st) {
  return ctx.OnDone([st] {
    asio::post(st->strand, [st] {
      if (st->finished) return;
      st->aborted = true;
      st->resolver.cancel();
      error_code ignored;
      st->sock.close(ignored);
    });
  });
}

// Which families `network` allows: `base` ("tcp", "udp") takes both.
struct Families {
  bool v4 = false, v6 = false;
};
// With base "tcp", the network "tcp" gives both families, "tcp4" gives v4 alone, and "udp" matches
// neither and returns nothing, which the dials report as an unknown network.
std::optional<Families> FamiliesOf(std::string_view network, std::string_view base) {
  Families f{network == base || network == fmt::format("{}4", base),
             network == base || network == fmt::format("{}6", base)};
  if (!f.v4 && !f.v6) return std::nullopt;
  return f;
}

// The addresses to try for `host`, in order: a literal as it is, a name as
// the resolver answers; only those of the wanted families.
asio::awaitable<Result<std::vector<asio::ip::address>>> AddressesOn(DialState& st, const core::Context& ctx,
                                                                    const std::string& host, uint16_t port,
                                                                    Families want) {
  std::vector<asio::ip::address> addrs;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addrs.push_back(literal);
  } else {
    auto [rec, results] = co_await st.resolver.async_resolve(host, std::to_string(port), kTuple);
    // Tested before `rec`, because cancelling the resolver also yields an error and the caller
    // should get the context's reason. `aborted` is set only once the context has ended, so Err()
    // is expected to hold a value here.
    if (st.aborted) co_return core::Fail(*ctx.Err());
    if (rec) co_return core::Fail(detail::AsioErr(rec, "lookup", host));
    for (const auto& r : results) addrs.push_back(r.endpoint().address());
  }
  // Literals are filtered too: "tcp4" with host "::1" leaves nothing and fails below. Success
  // therefore means at least one address, which the dial loops rely on.
  std::erase_if(addrs, [&](const asio::ip::address& a) { return a.is_v4() ? !want.v4 : !want.v6; });
  if (addrs.empty()) co_return core::Fail(fmt::format("no suitable address found for {}", host));
  co_return addrs;
}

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
  auto want = FamiliesOf(network, "tcp");
  if (!want) co_return fail(core::Err(fmt::format("unknown network {}", network)));
  auto hp = SplitHostPort(address);
  if (!hp) co_return fail(hp.error());
  if (auto e = ctx.Err()) co_return fail(*e);

  // Held in a named local so that it lasts until the coroutine ends, covering both resolving and
  // connecting.
  auto registration = AbortWith(ctx, st);
  auto addrs = co_await AddressesOn(*st, ctx, hp->first, hp->second, *want);
  if (!addrs) co_return fail(addrs.error());

  std::optional<core::Err> first;
  for (const auto& a : *addrs) {
    const tcp::endpoint ep(a, hp->second);
    // An abort closes the socket and open() would bring it back, so the flag is tested before each
    // attempt.
    if (st->aborted) co_return fail(*ctx.Err());
    error_code oec;
    st->sock.open(ep.protocol(), oec);
    if (oec) co_return fail(detail::AsioErr(oec, "socket"));
    if (hook) {
      auto h = hook(st->sock.native_handle());
      if (!h) co_return fail(h.error());  // nothing connects after a failed hook
    }
    auto [cec] = co_await st->sock.async_connect(ep, kTuple);
    // Tested before `cec`, because the abort may run after the connect succeeded but before this
    // coroutine resumes; the socket is then closed although `cec` shows no error.
    if (st->aborted) co_return fail(*ctx.Err());
    if (!cec) {
      // Nothing suspends between the test of `aborted` and this line, so an abort that comes later
      // finds `finished` set and leaves the moved socket alone.
      st->finished = true;
      st->sock.set_option(tcp::no_delay(true), oec);  // the data plane sends small frames
      co_return detail::NewTcpStream(ex, std::move(st->sock));
    }
    if (!first) first = detail::AsioErr(cec, "connect");
    error_code ignored;
    st->sock.close(ignored);
  }
  // `first` has a value here: the list is not empty, and each turn that does not return has
  // recorded an error.
  co_return fail(*first);
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> DialUdpOn(asio::any_io_executor ex, std::shared_ptr<DialState> st,
                                                               core::Context ctx, std::string network,
                                                               std::string address, SocketHook hook) {
  const std::string what = fmt::format("dial {} {}", network, address);
  auto fail = [&](const core::Err& e) -> Result<std::unique_ptr<PacketConn>> {
    st->finished = true;
    return core::Fail(core::Wrap(e, what));
  };
  auto want = FamiliesOf(network, "udp");
  if (!want) co_return fail(core::Err(fmt::format("unknown network {}", network)));
  auto hp = SplitHostPort(address);
  if (!hp) co_return fail(hp.error());
  if (auto e = ctx.Err()) co_return fail(*e);

  auto registration = AbortWith(ctx, st);
  auto addrs = co_await AddressesOn(*st, ctx, hp->first, hp->second, *want);
  if (!addrs) co_return fail(addrs.error());

  // A UDP connect only picks the route and the peer, so it never waits; an
  // address without a route fails here and the next one is tried.
  std::optional<core::Err> first;
  // This loop never suspends, so an abort posted meanwhile cannot run between its steps, and
  // `aborted` is not tested here as it is in the TCP loop.
  for (const auto& a : *addrs) {
    const udp::endpoint ep(a, hp->second);
    // No object owns this descriptor yet, so a refused hook or a failed connect has to close it by
    // hand.
    int fd = ::socket(a.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return fail(core::ErrnoErr(errno, "socket"));
    if (hook) {
      auto h = hook(fd);
      if (!h) {
        ::close(fd);
        co_return fail(h.error());
      }
    }
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
      st->finished = true;
      auto conn = detail::NewUdpConn(ex, fd);
      if (!conn) co_return fail(conn.error());
      co_return conn;
    }
    // errno is read before close, which may overwrite it.
    if (!first) first = core::ErrnoErr(errno, "connect");
    ::close(fd);
  }
  co_return fail(*first);
}

}  // namespace

// `executor` is copied into executor_ and then moved, which needs executor_ to be declared ahead
// of socket_executor_: members are initialized in declaration order, not in the order written
// here.
Dialer::Dialer(asio::any_io_executor executor, SocketHook hook)
    : executor_(executor), socket_executor_(std::move(executor)), hook_(std::move(hook)) {}

asio::awaitable<Result<std::unique_ptr<Stream>>> Dialer::DialContext(core::Context ctx, std::string network,
                                                                     std::string address) const {
  auto st = std::make_shared<DialState>(executor_);
  // The coroutine takes its arguments by value, so a dial that has started no longer refers to the
  // Dialer.
  co_return co_await asio::co_spawn(
      st->strand, DialOn(executor_, st, ctx, std::move(network), std::move(address), hook_), asio::use_awaitable);
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Dialer::DialUDP(core::Context ctx, std::string network,
                                                                     std::string address) const {
  auto st = std::make_shared<DialState>(executor_);
  co_return co_await asio::co_spawn(st->strand,
                                    DialUdpOn(socket_executor_, st, ctx, std::move(network), std::move(address), hook_),
                                    asio::use_awaitable);
}

Result<std::unique_ptr<PacketConn>> Dialer::ListenPacket(const core::Context& ctx, std::string_view destination) const {
  // The family follows the destination: a name or an IPv4 address gets an
  // IPv4 socket, an IPv6 address an IPv6 one.
  auto hp = SplitHostPort(destination);
  // A destination without a port is parsed whole: "2001:db8::1" fails to split because of its
  // colons, yet still gives an IPv6 socket.
  std::string host = hp ? hp->first : std::string(destination);
  auto ip = core::IPAddr::Parse(host);
  bool v6 = ip && ip->Is6() && !ip->Is4In6();
  const std::string what = v6 ? "listen udp6 :0" : "listen udp4 :0";
  if (auto e = ctx.Err()) return core::Fail(core::Wrap(*e, what));
  detail::LocalEndpoint local;
  local.ip = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  return detail::ListenUdp(socket_executor_, local, hook_, what);
}

// Wraps `protect` as the dialer's hook, so a dial calls it once per socket, before the connect: a
// host whose first two addresses fail and whose third connects makes three calls. An error from it
// ends the dial without trying further addresses.
Dialer ProtectedDialer(asio::any_io_executor executor, ProtectFunc protect) {
  return Dialer(std::move(executor), [protect = std::move(protect)](int fd) -> Result<void> {
    if (fd < 0) return core::Fail(core::Wrap(core::ErrnoErr(EBADF, "raw socket"), "protect socket"));
    auto r = protect(fd);
    if (!r) return core::Fail(core::Wrap(r.error(), "protect socket"));
    return core::Ok();
  });
}

}  // namespace zanthera::net
