#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/tcp_internal.h"
#include "platform/net/udp_internal.h"
#include "platform/udpgso/segmentation.h"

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
  udp::socket sock;  // waited on and closed on `strand` only
  // Held around each read or write from the caller's thread and around the
  // close, so that no datagram call uses a descriptor closed meanwhile.
  std::mutex fd_mu;
  std::atomic<bool> closed{false};
  // Receive coalescing (UDP_GRO), once CoalesceReceives turned it on: each
  // read then takes what the system coalesced into coalesced_, and its
  // segments go out one per datagram, the rest waiting there for the next
  // reads. All guarded by fd_mu.
  bool coalescing = false;
  std::vector<std::byte> coalesced;
  size_t coalesced_at = 0, coalesced_end = 0, coalesced_segment = 0;
  AddrPort coalesced_from;
  std::atomic<int64_t> read_timeout_ns{0};
  std::atomic<int64_t> write_timeout_ns{0};
  // Which destinations a send of several segments of one size
  // (UDP_SEGMENT) is tried to, after the system refused some.
  udpgso::Segmentation gso;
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

// The next segment waiting from a coalesced read, copied into `buf`
// (truncated as a read would be); nothing when none waits.
std::optional<Datagram> TakeSegmentLocked(UdpState& st, std::span<std::byte> buf) {
  if (st.coalesced_at >= st.coalesced_end) return std::nullopt;
  const size_t n = std::min(st.coalesced_segment, st.coalesced_end - st.coalesced_at);
  const size_t fit = std::min(n, buf.size());
  std::memcpy(buf.data(), st.coalesced.data() + st.coalesced_at, fit);
  st.coalesced_at += n;
  return Datagram{fit, st.coalesced_from, fit < n};
}

// With coalescing on: one read of what is waiting into st.coalesced, its
// segments then waiting there. True when it read; false when nothing
// waits (EAGAIN).
Result<bool> RecvCoalescedLocked(UdpState& st) {
  for (;;) {
    if (st.closed) return core::Fail(core::NetClosed());
    udp::endpoint from;
    iovec iov{st.coalesced.data(), st.coalesced.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n = ::recvmsg(st.sock.native_handle(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      from.resize(msg.msg_namelen);
      size_t segment = static_cast<size_t>(n);  // not coalesced: one datagram
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
      st.coalesced_at = 0;
      st.coalesced_end = static_cast<size_t>(n);
      st.coalesced_segment = segment;
      st.coalesced_from = Unmapped(from);
      return true;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return core::Fail(core::ErrnoErr(e, "read udp", st.path));
    return false;
  }
}

// With coalescing on: the next datagram, from what a coalesced read left
// or from a new read; nothing when none waits.
std::optional<Result<Datagram>> RecvCoalescedNowLocked(UdpState& st, std::span<std::byte> buf) {
  if (auto d = TakeSegmentLocked(st, buf)) return Result<Datagram>(*d);
  auto got = RecvCoalescedLocked(st);
  if (!got) return Result<Datagram>(core::Fail(got.error()));
  if (!*got) return std::nullopt;
  if (st.coalesced_end == 0) return Result<Datagram>(Datagram{0, st.coalesced_from, false});
  return Result<Datagram>(*TakeSegmentLocked(st, buf));
}

// One datagram if one is waiting, without waiting: nothing when the
// socket has none (EAGAIN).
std::optional<Result<Datagram>> RecvNow(UdpState& st, std::span<std::byte> buf) {
  std::lock_guard lock(st.fd_mu);
  if (st.coalescing) {
    if (st.closed) return core::Fail(core::NetClosed());
    return RecvCoalescedNowLocked(st, buf);
  }
  for (;;) {
    if (st.closed) return core::Fail(core::NetClosed());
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
    return std::nullopt;
  }
}

asio::awaitable<Result<Datagram>> RecvOn(std::shared_ptr<UdpState> st, std::span<std::byte> buf) {
  auto timer = TimerFor(*st, st->read_timeout_ns);
  for (;;) {
    if (auto d = RecvNow(*st, buf)) co_return std::move(*d);
    auto ready = co_await WaitReady(*st, udp::socket::wait_read, timer ? &*timer : nullptr, "read udp");
    if (!ready) co_return core::Fail(ready.error());
  }
}

constexpr size_t kMaxBatch = 64;  // datagrams per batched system call

// Up to kMaxBatch datagrams if some are waiting, in one recvmmsg: how
// many (0 when none is).
Result<size_t> RecvBatchNow(UdpState& st, std::span<const std::span<std::byte>> slots, std::span<Datagram> out) {
  const size_t m = std::min({slots.size(), out.size(), kMaxBatch});
  if (m == 0) return size_t{0};
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<udp::endpoint, kMaxBatch> from;
  for (size_t i = 0; i < m; ++i) {
    if (slots[i].empty()) return core::Fail("read: empty buffer");
    iov[i] = {slots[i].data(), slots[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = from[i].data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from[i].capacity());
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::lock_guard lock(st.fd_mu);
  if (st.coalescing) {
    // Each read may bring many segments: read until the slots are full or
    // nothing waits.
    size_t n = 0;
    for (; n < m; ++n) {
      if (st.closed) return core::Fail(core::NetClosed());
      auto d = RecvCoalescedNowLocked(st, slots[n]);
      if (!d) break;
      if (!*d) {
        if (n == 0) return core::Fail(d->error());
        break;
      }
      out[n] = **d;
    }
    return n;
  }
  for (;;) {
    if (st.closed) return core::Fail(core::NetClosed());
    int n = ::recvmmsg(st.sock.native_handle(), msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) {
        from[i].resize(msgs[i].msg_hdr.msg_namelen);
        out[i] = Datagram{msgs[i].msg_len, Unmapped(from[i]), (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0};
      }
      return static_cast<size_t>(n);
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return core::Fail(core::ErrnoErr(e, "read udp", st.path));
    return size_t{0};
  }
}

// Waits, on the strand, until a batch can be read, and reads it.
asio::awaitable<Result<size_t>> RecvBatchOn(std::shared_ptr<UdpState> st, std::span<const std::span<std::byte>> slots,
                                            std::span<Datagram> out) {
  auto timer = TimerFor(*st, st->read_timeout_ns);
  for (;;) {
    auto n = RecvBatchNow(*st, slots, out);
    if (!n || *n > 0) co_return n;
    auto ready = co_await WaitReady(*st, udp::socket::wait_read, timer ? &*timer : nullptr, "read udp");
    if (!ready) co_return core::Fail(ready.error());
  }
}

// Where a datagram goes: the socket's peer (no `to`), or `to`.
Result<std::optional<udp::endpoint>> Destination(const UdpState& st, const std::optional<AddrPort>& to) {
  if (!to) return std::optional<udp::endpoint>();
  if (st.remote.IsValid())
    return core::Fail(fmt::format("write udp {}: use of WriteTo with pre-connected connection", st.path));
  if (!to->IsValid()) return core::Fail(fmt::format("write udp {}: invalid address", st.path));
  return std::optional(EndpointFor(st, *to));
}

std::string SendPath(const UdpState& st, const std::optional<AddrPort>& to) {
  return to ? fmt::format("{}->{}", st.path, to->String()) : st.path;
}

// Sends the datagram if the socket takes it now: nothing when it is full
// (EAGAIN).
std::optional<Result<void>> SendNow(UdpState& st, std::span<const std::byte> data,
                                    const std::optional<udp::endpoint>& dst, const std::optional<AddrPort>& to) {
  std::lock_guard lock(st.fd_mu);
  for (;;) {
    if (st.closed) return core::Fail(core::NetClosed());
    ssize_t n = ::sendto(st.sock.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         dst ? dst->data() : nullptr, dst ? static_cast<socklen_t>(dst->size()) : 0);
    if (n >= 0) {
      if (static_cast<size_t>(n) != data.size())
        return core::Fail(fmt::format("write udp {}: short write", SendPath(st, to)));
      return core::Ok();
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return core::Fail(core::ErrnoErr(e, "write udp", SendPath(st, to)));
    return std::nullopt;
  }
}

// Sends datagrams from the front while the socket takes them, with as few
// system calls as it can: a run of datagrams of one size (the last may be
// shorter) as one send of segments (UDP_SEGMENT), which the stack splits
// into the same datagrams as separate sends would give, else up to
// kMaxBatch datagrams per sendmmsg. A run whose segmented send is refused
// goes again one datagram per message, and when that goes through, its
// destination gets smaller segments or none for a while (st.gso); other
// destinations keep segmentation. Returns how many went (0 when the socket
// is full); a failure only when none did.
constexpr size_t kMaxSegmentBytes = 65000;  // one send's payload, under the IP limit

Result<size_t> SendBatchNow(UdpState& st, std::span<const std::span<const std::byte>> data,
                            const std::optional<udp::endpoint>& dst, const std::optional<AddrPort>& to) {
  std::lock_guard lock(st.fd_mu);
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs;
  // A connected socket has one destination.
  const std::string_view key = dst ? std::string_view(reinterpret_cast<const char*>(dst->data()), dst->size()) : "";
  size_t seg_limit = st.gso.Limit(key);  // segments up to this size go segmented
  size_t done = 0;
  auto fail = [&](Result<size_t> e) -> Result<size_t> { return done > 0 ? Result<size_t>(done) : e; };
  while (done < data.size()) {
    if (st.closed) return fail(core::Fail(core::NetClosed()));
    const size_t seg = data[done].size();
    size_t k = 1, total = seg;
    if (seg > 0 && seg <= seg_limit) {
      while (done + k < data.size() && k < kMaxBatch && data[done + k].size() <= seg && data[done + k].size() > 0 &&
             total + data[done + k].size() <= kMaxSegmentBytes) {
        total += data[done + k].size();
        if (data[done + k++].size() < seg) break;  // a shorter one ends the run
      }
    }
    int refused = 0;  // the errno of this run's refused segmented send
    if (k >= 2) {
      for (size_t i = 0; i < k; ++i) iov[i] = {const_cast<std::byte*>(data[done + i].data()), data[done + i].size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = dst ? const_cast<sockaddr*>(dst->data()) : nullptr;
      msg.msg_namelen = dst ? static_cast<socklen_t>(dst->size()) : 0;
      msg.msg_iov = iov.data();
      msg.msg_iovlen = k;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      ssize_t n = ::sendmsg(st.sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += k;
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      // Segmentation refused on this route (segments over its MTU, no
      // offload on its device, an old system): this run one datagram per
      // message. Only if that goes was segmentation the trouble; a route
      // that refuses everything (a blackhole) refuses those too.
      if (!udpgso::IsRefusal(e)) return fail(core::Fail(core::ErrnoErr(e, "write udp", SendPath(st, to))));
      refused = e;
    }
    const size_t m = refused ? k : std::min(data.size() - done, kMaxBatch);
    for (size_t i = 0; i < m; ++i) {
      iov[i] = {const_cast<std::byte*>(data[done + i].data()), data[done + i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = dst ? const_cast<sockaddr*>(dst->data()) : nullptr;
      msgs[i].msg_hdr.msg_namelen = dst ? static_cast<socklen_t>(dst->size()) : 0;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(st.sock.native_handle(), msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // The rest of this batch keeps to the new limit: its next runs would
      // be refused alike.
      if (refused) seg_limit = std::min(seg_limit, st.gso.Refused(key, seg, refused).limit);
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    return fail(core::Fail(core::ErrnoErr(e, "write udp", SendPath(st, to))));
  }
  return done;
}

asio::awaitable<Result<void>> SendOn(std::shared_ptr<UdpState> st, std::span<const std::byte> data,
                                     std::optional<AddrPort> to) {
  auto dst = Destination(*st, to);
  if (!dst) co_return core::Fail(dst.error());
  auto timer = TimerFor(*st, st->write_timeout_ns);
  for (;;) {
    if (auto r = SendNow(*st, data, *dst, to)) co_return std::move(*r);
    auto ready = co_await WaitReady(*st, udp::socket::wait_write, timer ? &*timer : nullptr, "write udp");
    if (!ready) co_return core::Fail(ready.error());
  }
}

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(std::shared_ptr<UdpState> st) : st_(std::move(st)) {}
  ~UdpConn() override { Close(); }

  // A datagram already waiting (or room to send one) is taken on the
  // caller's thread; only a wait goes to the socket's strand, so a busy
  // socket costs no thread hops per datagram. Every kNowBeforeYield-th call
  // goes by the strand all the same, so that a flood of datagrams lets the
  // caller's thread run its other work.
  asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::byte> buf) override { return Recv(buf); }
  asio::awaitable<Result<void>> WriteTo(std::span<const std::byte> data, AddrPort to) override {
    return Send(data, to);
  }
  asio::awaitable<Result<Datagram>> Read(std::span<std::byte> buf) override { return Recv(buf); }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override { return Send(data, std::nullopt); }

  void Close() override {
    if (st_->closed.exchange(true)) return;
    // Closing on the strand aborts a pending wait, which reports NetClosed.
    asio::post(st_->strand, [st = st_] {
      std::lock_guard lock(st->fd_mu);
      error_code ec;
      st->sock.close(ec);
    });
  }

  Result<std::optional<Datagram>> TryRead(std::span<std::byte> buf) override {
    if (buf.empty()) return core::Fail("read: empty buffer");
    auto d = RecvNow(*st_, buf);
    if (!d) return std::optional<Datagram>();
    if (!*d) return core::Fail(d->error());
    return std::optional<Datagram>(std::move(**d));
  }
  Result<size_t> TryReadBatch(std::span<const std::span<std::byte>> slots, std::span<Datagram> out) override {
    return RecvBatchNow(*st_, slots, out);
  }
  // As Recv: a batch already waiting is read on the caller's thread.
  asio::awaitable<Result<size_t>> ReadBatch(std::span<const std::span<std::byte>> slots,
                                            std::span<Datagram> out) override {
    if (slots.empty() || out.empty()) co_return core::Fail("read: empty buffer");
    if (++reads_now_ < kNowBeforeYield) {
      auto n = RecvBatchNow(*st_, slots, out);
      if (!n || *n > 0) co_return n;
    }
    reads_now_ = 0;
    co_return co_await asio::co_spawn(st_->strand, RecvBatchOn(st_, slots, out), asio::use_awaitable);
  }
  bool CoalesceReceives() override {
    std::lock_guard lock(st_->fd_mu);
    if (st_->coalescing) return true;
    if (st_->closed) return false;
    const int one = 1;
    if (::setsockopt(st_->sock.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one) != 0) return false;
    st_->coalesced.resize(kMaxDatagram);
    st_->coalescing = true;
    return true;
  }
  Result<bool> TryWrite(std::span<const std::byte> data) override { return TrySend(data, std::nullopt); }
  Result<bool> TryWriteTo(std::span<const std::byte> data, AddrPort to) override { return TrySend(data, to); }
  Result<size_t> TryWriteBatch(std::span<const std::span<const std::byte>> datagrams) override {
    return SendBatchNow(*st_, datagrams, std::nullopt, std::nullopt);
  }
  Result<size_t> TryWriteBatchTo(std::span<const std::span<const std::byte>> datagrams, AddrPort to) override {
    auto dst = Destination(*st_, to);
    if (!dst) return core::Fail(dst.error());
    return SendBatchNow(*st_, datagrams, *dst, to);
  }

  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->read_timeout_ns = d.count() > 0 ? d.count() : 0; }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { st_->write_timeout_ns = d.count() > 0 ? d.count() : 0; }
  AddrPort LocalAddr() const override { return st_->local; }
  AddrPort RemoteAddr() const override { return st_->remote; }

 private:
  static constexpr int kNowBeforeYield = 16;

  Result<bool> TrySend(std::span<const std::byte> data, const std::optional<AddrPort>& to) {
    auto dst = Destination(*st_, to);
    if (!dst) return core::Fail(dst.error());
    auto r = SendNow(*st_, data, *dst, to);
    if (!r) return false;
    if (!*r) return core::Fail(r->error());
    return true;
  }

  asio::awaitable<Result<Datagram>> Recv(std::span<std::byte> buf) {
    if (buf.empty()) co_return core::Fail("read: empty buffer");
    if (++reads_now_ < kNowBeforeYield) {
      if (auto d = RecvNow(*st_, buf)) co_return std::move(*d);
    }
    reads_now_ = 0;
    co_return co_await asio::co_spawn(st_->strand, RecvOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<Result<void>> Send(std::span<const std::byte> data, std::optional<AddrPort> to) {
    auto dst = Destination(*st_, to);
    if (!dst) co_return core::Fail(dst.error());
    if (++writes_now_ < kNowBeforeYield) {
      if (auto r = SendNow(*st_, data, *dst, to)) co_return std::move(*r);
    }
    writes_now_ = 0;
    co_return co_await asio::co_spawn(st_->strand, SendOn(st_, data, to), asio::use_awaitable);
  }

  std::shared_ptr<UdpState> st_;
  // Calls served on the caller's thread since the last by the strand (one
  // read and one write pending at a time: each counter has one user).
  int reads_now_ = 0, writes_now_ = 0;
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

asio::awaitable<core::Result<size_t>> PacketConn::ReadBatch(std::span<const std::span<std::byte>> slots,
                                                            std::span<Datagram> out) {
  if (slots.empty() || out.empty()) co_return core::Fail("read: empty buffer");
  auto first = co_await ReadFrom(slots[0]);
  if (!first) co_return core::Fail(first.error());
  out[0] = *first;
  const size_t m = std::min(slots.size(), out.size());
  if (m == 1) co_return size_t{1};
  auto more = TryReadBatch(slots.subspan(1, m - 1), out.subspan(1, m - 1));
  co_return 1 + more.value_or(0);  // a failure there is met by the next read
}

core::Result<std::unique_ptr<PacketConn>> ListenPacket(asio::any_io_executor executor, std::string_view network,
                                                       std::string_view address) {
  const std::string what = fmt::format("listen {} {}", network, address);
  auto local = detail::ListenAddress(network, "udp", address);
  if (!local) return core::Fail(core::Wrap(local.error(), what));
  return detail::ListenUdp(std::move(executor), *local, {}, what);
}

}  // namespace zanthera::net
