#include "platform/netstack/stream.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"

namespace zanthera::netstack {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using net::kTuple;

// A wake-up on a strand that the stack's thread may raise at any time: the
// flag keeps a raise that comes before the wait, the posted cancel ends a
// wait in progress.
struct Event {
  explicit Event(asio::strand<asio::any_io_executor>& strand) : timer(strand, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // on the strand only
  std::atomic<bool> raised{false};
};

// Waits on the strand for `ev`, at most until `deadline` (none: no limit).
// True when the deadline passed first.
asio::awaitable<bool> WaitFor(Event& ev, std::optional<asio::steady_timer::time_point> deadline) {
  if (ev.raised.exchange(false)) co_return false;
  ev.timer.expires_at(asio::steady_timer::time_point::max());
  if (!deadline) {
    co_await ev.timer.async_wait(kTuple);
    ev.raised = false;
    co_return false;
  }
  asio::steady_timer limit(ev.timer.get_executor(), *deadline);
  auto r = co_await (ev.timer.async_wait(kTuple) || limit.async_wait(kTuple));
  ev.raised = false;
  co_return r.index() == 1;
}

std::optional<asio::steady_timer::time_point> DeadlineOf(int64_t timeout_ns) {
  if (timeout_ns <= 0) return std::nullopt;
  return asio::steady_timer::clock_type::now() + std::chrono::nanoseconds(timeout_ns);
}

struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(asio::any_io_executor ex, std::unique_ptr<TCPConn> c)
      : strand(asio::make_strand(ex)), conn(std::move(c)), rd(strand), wr(strand) {}

  void Raise() {
    rd.raised = true;
    wr.raised = true;
    asio::post(strand, [self = shared_from_this()] {
      self->rd.timer.cancel();
      self->wr.timer.cancel();
    });
  }

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<TCPConn> conn;
  Event rd, wr;
  std::atomic<int64_t> read_timeout_ns{0}, write_timeout_ns{0};
  std::atomic<bool> closed{false};
  std::string local, remote;
};

asio::awaitable<core::Result<size_t>> ReadOn(std::shared_ptr<StreamState> st, std::span<std::byte> buf) {
  const auto deadline = DeadlineOf(st->read_timeout_ns);
  for (;;) {
    if (st->closed) co_return core::Fail(core::NetClosed());
    auto r = st->conn->TryRead(buf);
    if (r || !r.error().Is(WouldBlock())) co_return r;
    if (co_await WaitFor(st->rd, deadline)) co_return core::Fail(net::Timeout());
  }
}

asio::awaitable<core::Result<void>> WriteOn(std::shared_ptr<StreamState> st, std::span<const std::byte> data) {
  const auto deadline = DeadlineOf(st->write_timeout_ns);
  while (!data.empty()) {
    if (st->closed) co_return core::Fail(core::NetClosed());
    auto r = st->conn->TryWrite(data);
    if (r) {
      data = data.subspan(*r);
      continue;
    }
    if (core::IsErrno(r.error(), EPIPE)) co_return core::Fail(net::ClosedPipe());
    if (!r.error().Is(WouldBlock())) co_return core::Fail(r.error());
    if (co_await WaitFor(st->wr, deadline)) co_return core::Fail(net::Timeout());
  }
  co_return core::Ok();
}

class NetstackStream final : public net::Stream {
 public:
  explicit NetstackStream(std::shared_ptr<StreamState> st) : st_(std::move(st)) {}
  ~NetstackStream() override {
    Close();
    st_->conn->SetNotify(nullptr);
  }

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return core::Fail("read: empty buffer");
    co_return co_await asio::co_spawn(st_->strand, ReadOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    co_return co_await asio::co_spawn(st_->strand, WriteOn(st_, data), asio::use_awaitable);
  }
  asio::awaitable<core::Result<void>> CloseWrite() override {
    if (st_->closed) co_return core::Fail(core::NetClosed());
    co_return st_->conn->CloseWrite();
  }
  void Close() override {
    if (st_->closed.exchange(true)) return;
    st_->conn->Close();
    st_->Raise();
  }
  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->read_timeout_ns = std::max<int64_t>(d.count(), 0); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { st_->write_timeout_ns = std::max<int64_t>(d.count(), 0); }
  std::string LocalAddr() const override { return st_->closed ? "" : st_->local; }
  std::string RemoteAddr() const override { return st_->closed ? "" : st_->remote; }

 private:
  std::shared_ptr<StreamState> st_;
};

struct PacketState : std::enable_shared_from_this<PacketState> {
  PacketState(asio::any_io_executor ex, std::unique_ptr<UDPConn> c)
      : strand(asio::make_strand(ex)), conn(std::move(c)), rd(strand) {}

  void Raise() {
    rd.raised = true;
    asio::post(strand, [self = shared_from_this()] { self->rd.timer.cancel(); });
  }

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<UDPConn> conn;
  Event rd;
  std::atomic<int64_t> read_timeout_ns{0}, write_timeout_ns{0};
  std::atomic<bool> closed{false};
  net::AddrPort local, remote;
};

net::AddrPort ToAddrPort(const Endpoint& e) { return net::AddrPort{e.addr, e.port}; }

asio::awaitable<core::Result<net::Datagram>> ReadFromOn(std::shared_ptr<PacketState> st, std::span<std::byte> buf) {
  const auto deadline = DeadlineOf(st->read_timeout_ns);
  for (;;) {
    if (st->closed) co_return core::Fail(core::NetClosed());
    auto r = st->conn->TryReadFrom(buf);
    if (r) co_return net::Datagram{.n = r->n, .from = ToAddrPort(r->from), .truncated = r->truncated};
    if (!r.error().Is(WouldBlock())) co_return core::Fail(r.error());
    if (co_await WaitFor(st->rd, deadline)) co_return core::Fail(net::Timeout());
  }
}

// Sends never wait in the stack (a datagram that finds no room is dropped
// there, as on a real link), so writes need no strand.
class NetstackPacketConn final : public net::PacketConn {
 public:
  explicit NetstackPacketConn(std::shared_ptr<PacketState> st) : st_(std::move(st)) {}
  ~NetstackPacketConn() override {
    Close();
    st_->conn->SetNotify(nullptr);
  }

  asio::awaitable<core::Result<net::Datagram>> ReadFrom(std::span<std::byte> buf) override {
    if (buf.empty()) co_return core::Fail("read: empty buffer");
    co_return co_await asio::co_spawn(st_->strand, ReadFromOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte> data, net::AddrPort to) override {
    if (st_->closed) co_return core::Fail(core::NetClosed());
    if (st_->remote.IsValid()) {
      co_return core::Fail("write udp " + st_->local.String() + ": use of WriteTo with pre-connected connection");
    }
    co_return st_->conn->WriteTo(data, Endpoint{to.ip, to.port});
  }
  asio::awaitable<core::Result<net::Datagram>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return core::Fail("read: empty buffer");
    co_return co_await asio::co_spawn(st_->strand, ReadFromOn(st_, buf), asio::use_awaitable);
  }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    if (st_->closed) co_return core::Fail(core::NetClosed());
    co_return st_->conn->Write(data);
  }
  void Close() override {
    if (st_->closed.exchange(true)) return;
    st_->conn->Close();
    st_->Raise();
  }
  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->read_timeout_ns = std::max<int64_t>(d.count(), 0); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { st_->write_timeout_ns = std::max<int64_t>(d.count(), 0); }
  net::AddrPort LocalAddr() const override { return st_->local; }
  net::AddrPort RemoteAddr() const override { return st_->remote; }

 private:
  std::shared_ptr<PacketState> st_;
};

}  // namespace

std::unique_ptr<net::PacketConn> NewPacketConn(asio::any_io_executor executor, std::unique_ptr<UDPConn> conn) {
  auto st = std::make_shared<PacketState>(std::move(executor), std::move(conn));
  st->local = ToAddrPort(st->conn->Local());
  st->remote = ToAddrPort(st->conn->Remote());
  st->conn->SetNotify([w = std::weak_ptr<PacketState>(st)] {
    if (auto s = w.lock()) s->Raise();
  });
  return std::make_unique<NetstackPacketConn>(std::move(st));
}

std::unique_ptr<net::Stream> NewStream(asio::any_io_executor executor, std::unique_ptr<TCPConn> conn) {
  auto st = std::make_shared<StreamState>(std::move(executor), std::move(conn));
  st->local = st->conn->Local().String();
  st->remote = st->conn->Remote().String();
  st->conn->SetNotify([w = std::weak_ptr<StreamState>(st)] {
    if (auto s = w.lock()) s->Raise();
  });
  return std::make_unique<NetstackStream>(std::move(st));
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> AcceptStream(asio::any_io_executor executor,
                                                                         TCPListener& listener) {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : strand(asio::make_strand(ex)), ev(strand) {}
    asio::strand<asio::any_io_executor> strand;
    Event ev;
  };
  auto w = std::make_shared<Waiter>(executor);
  listener.SetNotify([weak = std::weak_ptr<Waiter>(w)] {
    auto s = weak.lock();
    if (!s) return;
    s->ev.raised = true;
    asio::post(s->strand, [s] { s->ev.timer.cancel(); });
  });
  // The spawned function captures a plain pointer (`w` holds the waiter
  // past this co_await) and is named before it. Built with GCC 12, an owner
  // captured by this lambda inside the co_await was released once more than
  // it was taken, and the heap corrupted after a few dozen accepts.
  Waiter* waiter = w.get();
  auto accept = [&listener, waiter]() -> asio::awaitable<core::Result<std::unique_ptr<TCPConn>>> {
    for (;;) {
      auto r = listener.TryAccept();
      if (r || !r.error().Is(WouldBlock())) co_return r;
      co_await WaitFor(waiter->ev, std::nullopt);
    }
  };
  auto result = co_await asio::co_spawn(w->strand, std::move(accept), asio::use_awaitable);
  listener.SetNotify(nullptr);
  if (!result) co_return core::Fail(result.error());
  co_return NewStream(std::move(executor), std::move(*result));
}

}  // namespace zanthera::netstack
