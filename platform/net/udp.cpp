#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "packages/core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/tcp_internal.h"
#include "platform/net/udp_internal.h"

namespace zanthera::net {

namespace detail {

namespace {

using asio::ip::udp;
using boost::system::error_code;
using core::Result;
using namespace asio::experimental::awaitable_operators;
using net::kTuple;

// Shared by the connection and every operation and close in flight. The
// socket is only waited on through Asio; the reads and writes themselves
// are recvmsg/sendto, so that a datagram longer than the buffer is seen as
// such (MSG_TRUNC) instead of being cut silently.
struct UdpState {
  explicit UdpState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(strand) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket sock;  // touched on `strand` only
  std::atomic<bool> closed{false};
  // Held by the calls that use the descriptor off the strand (TryRead,
  // TryWrite) and by the close, so that they never meet a closed or reused
  // descriptor.
  std::mutex fd_mu;
  std::atomic<int64_t> read_timeout_ns{0};
  std::atomic<int64_t> write_timeout_ns{0};
  bool v6 = false;         // the socket's family
  AddrPort local, remote;  // fixed at construction; remote invalid unless connected
  std::string path;        // "local" or "local->remote", for errors
};

AddrPort Unmapped(const udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return ToAddrPort(a, ep.port());
}

// The socket address for `to` in the socket's family.
udp::endpoint EndpointFor(const UdpState& st, const AddrPort& to) {
  core::IPAddr ip = to.ip.Unmap();
  auto a = ToAsio(ip);
  if (st.v6 && a.is_v4()) a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  return udp::endpoint(a, to.port);
}

// Waits until the socket is ready for `w` or the timer fires. Returns
// Timeout(), NetClosed() or a wait failure; Ok when ready.
asio::awaitable<Result<void>> WaitReady(UdpState& st, udp::socket::wait_type w, asio::steady_timer* timer,
                                        std::string_view op) {
  error_code ec;
  if (timer) {
    auto r = co_await (st.sock.async_wait(w, kTuple) || timer->async_wait(kTuple));
    if (r.index() == 1) {
      if (st.closed) co_return core::Fail(core::NetClosed());
      co_return core::Fail(Timeout());
    }
    ec = std::get<0>(std::get<0>(r));
  } else {
    std::tie(ec) = co_await st.sock.async_wait(w, kTuple);
  }
  if (st.closed) co_return core::Fail(core::NetClosed());
  if (ec) co_return core::Fail(AsioErr(ec, op, st.path));
  co_return core::Ok();
}

std::optional<asio::steady_timer> TimerFor(UdpState& st, const std::atomic<int64_t>& timeout) {
  std::optional<asio::steady_timer> t;
  if (int64_t ns = timeout.load(); ns > 0) t.emplace(st.strand, std::chrono::nanoseconds(ns));
  return t;
}

// One recvmsg without waiting: the datagram, nullopt when none is queued.
Result<std::optional<Datagram>> RecvNow(UdpState& st, std::span<std::byte> buf) {
  for (;;) {
    udp::endpoint from;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(st.sock.native_handle(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      from.resize(msg.msg_namelen);
      return Datagram{static_cast<size_t>(n), Unmapped(from), (msg.msg_flags & MSG_TRUNC) != 0};
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return core::Fail(core::ErrnoErr(e, "read udp", st.path));
    return std::optional<Datagram>{};
  }
}

// One sendto without waiting: true when sent, false when the socket is full.
// Errors name `path`, and `to` after it when given.
Result<bool> SendNow(UdpState& st, std::span<const std::byte> data, const udp::endpoint* dst, const std::string& path,
                     const AddrPort* to = nullptr) {
  auto where = [&] { return to ? fmt::format("{}->{}", path, to->String()) : path; };
  for (;;) {
    ssize_t n = ::sendto(st.sock.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         dst ? dst->data() : nullptr, dst ? static_cast<socklen_t>(dst->size()) : 0);
    if (n >= 0) {
      if (static_cast<size_t>(n) != data.size()) return core::Fail(fmt::format("write udp {}: short write", where()));
      return true;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return core::Fail(core::ErrnoErr(e, "write udp", where()));
    return false;
  }
}

asio::awaitable<Result<Datagram>> RecvOn(std::shared_ptr<UdpState> st, std::span<std::byte> buf) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (buf.empty()) co_return core::Fail("read: empty buffer");
  auto timer = TimerFor(*st, st->read_timeout_ns);
  for (;;) {
    if (st->closed) co_return core::Fail(core::NetClosed());
    auto d = RecvNow(*st, buf);
    if (!d) co_return core::Fail(d.error());
    if (*d) co_return **d;
    auto ready = co_await WaitReady(*st, udp::socket::wait_read, timer ? &*timer : nullptr, "read udp");
    if (!ready) co_return core::Fail(ready.error());
  }
}

asio::awaitable<Result<void>> SendOn(std::shared_ptr<UdpState> st, std::span<const std::byte> data,
                                     std::optional<AddrPort> to) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  std::string path = st->path;
  std::optional<udp::endpoint> dst;
  if (to) {
    if (st->remote.IsValid())
      co_return core::Fail(fmt::format("write udp {}: use of WriteTo with pre-connected connection", path));
    if (!to->IsValid()) co_return core::Fail(fmt::format("write udp {}: invalid address", path));
    dst = EndpointFor(*st, *to);
    path = fmt::format("{}->{}", st->path, to->String());
  }
  auto timer = TimerFor(*st, st->write_timeout_ns);
  for (;;) {
    if (st->closed) co_return core::Fail(core::NetClosed());
    auto sent = SendNow(*st, data, dst ? &*dst : nullptr, path);
    if (!sent) co_return core::Fail(sent.error());
    if (*sent) co_return core::Ok();
    auto ready = co_await WaitReady(*st, udp::socket::wait_write, timer ? &*timer : nullptr, "write udp");
    if (!ready) co_return core::Fail(ready.error());
  }
}

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(std::shared_ptr<UdpState> st) : st_(std::move(st)) {}
  ~UdpConn() override { Close(); }

  asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(st_->strand, RecvOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<Result<void>> WriteTo(std::span<const std::byte> data, AddrPort to) override {
    co_return co_await asio::co_spawn(st_->strand, SendOn(st_, data, to), asio::use_awaitable);
  }
  asio::awaitable<Result<Datagram>> Read(std::span<std::byte> buf) override {
    co_return co_await asio::co_spawn(st_->strand, RecvOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    co_return co_await asio::co_spawn(st_->strand, SendOn(st_, data, std::nullopt), asio::use_awaitable);
  }

  void Close() override {
    if (st_->closed.exchange(true)) return;
    // Closing on the strand aborts a pending wait, which reports NetClosed.
    asio::post(st_->strand, [st = st_] {
      std::lock_guard lk(st->fd_mu);
      error_code ec;
      st->sock.close(ec);
    });
  }

  Result<std::optional<Datagram>> TryRead(std::span<std::byte> buf) override {
    if (buf.empty()) return core::Fail("read: empty buffer");
    std::lock_guard lk(st_->fd_mu);
    if (st_->closed) return core::Fail(core::NetClosed());
    return RecvNow(*st_, buf);
  }
  Result<bool> TryWrite(std::span<const std::byte> data) override {
    std::lock_guard lk(st_->fd_mu);
    if (st_->closed) return core::Fail(core::NetClosed());
    return SendNow(*st_, data, nullptr, st_->path);
  }
  Result<bool> TryWriteTo(std::span<const std::byte> data, AddrPort to) override {
    if (st_->remote.IsValid())
      return core::Fail(fmt::format("write udp {}: use of WriteTo with pre-connected connection", st_->path));
    if (!to.IsValid()) return core::Fail(fmt::format("write udp {}: invalid address", st_->path));
    const udp::endpoint dst = EndpointFor(*st_, to);
    std::lock_guard lk(st_->fd_mu);
    if (st_->closed) return core::Fail(core::NetClosed());
    return SendNow(*st_, data, &dst, st_->path, &to);
  }

  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->read_timeout_ns = d.count() > 0 ? d.count() : 0; }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { st_->write_timeout_ns = d.count() > 0 ? d.count() : 0; }
  AddrPort LocalAddr() const override { return st_->local; }
  AddrPort RemoteAddr() const override { return st_->remote; }

 private:
  std::shared_ptr<UdpState> st_;
};

}  // namespace

Result<std::unique_ptr<PacketConn>> NewUdpConn(asio::any_io_executor executor, int fd) {
  auto st = std::make_shared<UdpState>(executor);
  udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &len) != 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(core::ErrnoErr(e, "getsockname"));
  }
  local.resize(len);
  st->v6 = local.protocol() == udp::v6();
  error_code ec;
  st->sock.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return core::Fail(AsioErr(ec, "socket"));
  }
  st->local = ToAddrPort(local.address(), local.port());
  st->path = st->local.String();
  udp::endpoint peer;
  len = static_cast<socklen_t>(peer.capacity());
  if (::getpeername(fd, peer.data(), &len) == 0) {
    peer.resize(len);
    st->remote = Unmapped(peer);
    st->path = fmt::format("{}->{}", st->local.String(), st->remote.String());
  }
  return std::make_unique<UdpConn>(std::move(st));
}

Result<std::unique_ptr<PacketConn>> ListenUdp(asio::any_io_executor executor, LocalEndpoint local,
                                              const SocketHook& hook, std::string_view what) {
  auto fail = [&](const core::Err& e) { return core::Fail(core::Wrap(e, what)); };
  auto fd = OpenSocket(local, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  if (hook) {
    auto h = hook(*fd);
    if (!h) {
      ::close(*fd);
      return fail(h.error());  // nothing is bound after a failed hook
    }
  }
  udp::endpoint ep(local.ip, local.port);
  if (::bind(*fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    int e = errno;
    ::close(*fd);
    return fail(core::ErrnoErr(e, "bind"));
  }
  auto conn = NewUdpConn(std::move(executor), *fd);
  if (!conn) return fail(conn.error());
  return conn;
}

}  // namespace detail

core::Result<std::unique_ptr<PacketConn>> ListenPacket(asio::any_io_executor executor, std::string_view network,
                                                       std::string_view address) {
  const std::string what = fmt::format("listen {} {}", network, address);
  auto local = detail::ListenAddress(network, "udp", address);
  if (!local) return core::Fail(core::Wrap(local.error(), what));
  return detail::ListenUdp(std::move(executor), *local, {}, what);
}

}  // namespace zanthera::net
