/*
 * Carries WireGuard packets to one fixed server over bare TCP or plain UDP. The TCP carrier hands
 * its stream base a dial function that reads a lock-guarded configuration. The UDP carrier keeps
 * its socket in a state object shared with the coroutines that open it: the receive loop and
 * Prepare wait for an open, while Send only starts one and fails. A failed read or write drops the
 * socket, and a later call opens another. Close cancels a running open and any back-off, and Open
 * or Prepare brings the state back to life.
 */
#include "device/tunnel/carriers/carrier_plain.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "device/tunnel/carriers/carrier_internal.h"
#include "device/tunnel/carriers/stream_bind.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

namespace {

using namespace std::chrono_literals;

// The configuration the dials read; shared with dial tasks that may
// outlive the carrier by a moment.
struct PlainConfig {
  std::mutex mu;
  WGTLSConfig cfg;  // guarded by mu
};

class PlainTCPCarrier final : public StreamCarrierBase {
 public:
  // The dial function copies the pointer because the base is initialised before shared_ takes it
  // by move. It captures the shared configuration, not cfg, so that later updates reach later
  // dials.
  PlainTCPCarrier(const WGTLSConfig& cfg, std::shared_ptr<PlainConfig> shared)
      : StreamCarrierBase(cfg.Server, [shared](core::Context ctx) { return DialSession(shared, std::move(ctx)); }),
        shared_(std::move(shared)) {
    bind_.Dials().describe("wg_tls", cfg.Server);
  }

  // Comparison and assignment share one lock, so a dial copies either the whole old configuration
  // or the whole new one. The server is fixed because the base and the dial record were given it
  // at construction.
  core::Result<void> UpdateConfig(const WGTLSConfig& cfg) override {
    std::lock_guard lock(shared_->mu);
    if (cfg.Server != shared_->cfg.Server)
      return core::Fail(fmt::format("plain carrier: server changed from {} to {}", core::Quote(shared_->cfg.Server),
                                    core::Quote(cfg.Server)));
    shared_->cfg = cfg;
    return core::Ok();
  }

 private:
  static asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialSession(std::shared_ptr<PlainConfig> shared,
                                                                                 core::Context ctx) {
    // Works on a copy, so the mutex is released before the coroutine suspends; an update during
    // the dial counts from the next one.
    WGTLSConfig cfg;
    {
      std::lock_guard lock(shared->mu);
      cfg = shared->cfg;
    }
    // The limit is derived from the caller's ctx. A DialTimeout of 0 gives 10 s, one of 3 s stays
    // 3 s.
    auto [dctx, cancel] = core::WithTimeout(ctx, cfg.DialTimeout.count() > 0 ? cfg.DialTimeout : 10s);
    std::shared_ptr<const net::Dialer> dialer = cfg.Dialer;
    if (!dialer) dialer = std::make_shared<const net::Dialer>(CarrierRuntime().Executor());
    auto s = co_await dialer->DialContext(dctx, "tcp", cfg.Server);
    cancel();
    co_return s;
  }

  std::shared_ptr<PlainConfig> shared_;
};

// The UDP carrier's state; its background socket opens hold it too.
struct UDPState : std::enable_shared_from_this<UDPState> {
  explicit UDPState(const WGQUICConfig& c) : cfg(c), ex(net::Runtime::Process().Executor()) {
    std::tie(closeCtx, closeCancel) = core::WithCancel(core::Background());
  }

  std::mutex mu;
  std::condition_variable cv;  // an open ended, or Close
  WGQUICConfig cfg;            // guarded by mu
  const asio::any_io_executor ex;
  std::shared_ptr<net::PacketConn> conn;  // guarded by mu
  bool closed = false;                    // guarded by mu
  // True from startOpenLocked until OpenTask records its outcome, which keeps opens to one at a
  // time.
  bool opening = false;                   // guarded by mu
  std::function<void()> openCancel;       // guarded by mu
  core::Context closeCtx;                 // guarded by mu
  std::function<void()> closeCancel;      // guarded by mu
  // Opens not yet finished; the carrier's destructor waits for zero.
  int tasks = 0;                          // guarded by mu
  std::optional<core::Err> openErr;       // guarded by mu: the last open's failure
  carrierDialState dials;

  static asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> Dial(std::shared_ptr<UDPState> self,
                                                                              core::Context ctx) {
    WGQUICConfig cfg;
    {
      std::lock_guard lock(self->mu);
      cfg = self->cfg;
    }
    std::shared_ptr<const net::Dialer> dialer = cfg.Dialer;
    if (!dialer) dialer = std::make_shared<const net::Dialer>(self->ex);
    co_return co_await dialer->DialUDP(ctx, "udp", cfg.Server);
  }

  // Opens the socket (one open at a time) and records the outcome.
  static asio::awaitable<void> OpenTask(std::shared_ptr<UDPState> self, core::Context ctx,
                                        std::function<void()> cancel) {
    auto r = co_await Dial(self, ctx);
    cancel();
    {
      // Close may have run during the dial. Testing closed and storing conn in one lock section
      // means a late socket is either closed here or visible for Close to take.
      std::lock_guard lock(self->mu);
      self->opening = false;
      self->openCancel = nullptr;
      --self->tasks;
      // Cleared on every outcome, so a socket that was opened or discarded leaves no older failure
      // for ensureConn to return.
      self->openErr.reset();
      if (!r) {
        self->openErr = r.error();
        self->dials.dialFailed(r.error());
      } else if (self->closed) {
        (*r)->Close();
      } else {
        self->conn = std::shared_ptr<net::PacketConn>(std::move(*r));
        self->dials.dialSucceeded();
      }
    }
    self->cv.notify_all();
  }

  // Call with mu held and opening false. The flag is set before the coroutine is spawned, so
  // callers that follow join this open. shared_from_this requires that a shared_ptr owns the
  // state, as the carrier's constructor arranges.
  void startOpenLocked() {
    opening = true;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    openCancel = cancel;
    ++tasks;
    // Owner: this state; Close cancels it.
    asio::co_spawn(ex, OpenTask(shared_from_this(), ctx, cancel), asio::detached);
  }

  // Waits for the socket; NetClosed once closed; the open's failure as
  // recorded otherwise.
  core::Result<std::shared_ptr<net::PacketConn>> ensureConn() {
    std::unique_lock lock(mu);
    if (closed) return core::Fail(core::NetClosed());
    if (conn) return conn;
    if (!opening) startOpenLocked();
    // Close also ends this wait, without waiting for the cancelled open to finish.
    cv.wait(lock, [&] { return !opening || closed; });
    if (closed) return core::Fail(core::NetClosed());
    if (conn) return conn;
    // openErr is empty when the open worked but its socket was gone before this waiter got the
    // lock, for instance after a rebind; the general text covers that.
    return core::Fail(openErr ? *openErr : core::Err("plain carrier: socket open failed"));
  }

  // A reader and a writer can fail on the same socket, or on one already replaced. Only the caller
  // whose socket is still current clears conn and reports the disconnect: once B has replaced A, a
  // late failure on A leaves B in place and just closes A.
  void dropConn(const std::shared_ptr<net::PacketConn>& c) {
    bool current = false;
    {
      std::lock_guard lock(mu);
      if (conn == c) {
        conn = nullptr;
        current = true;
      }
    }
    if (current) dials.disconnected();
    c->Close();
  }

  // Copies the signal under mu because a reopen replaces closeCtx, then waits without the lock.
  // The receive loop takes false to mean closed.
  bool waitBackoff(std::chrono::nanoseconds d) {
    core::Context ctx;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      ctx = closeCtx;
    }
    return detail::WaitBackoff(ctx, d);
  }

  // Fills slot 0 only, which matches a BatchSize of 1. Failed opens and reads are retried in here;
  // the caller sees an error only once the carrier is closed.
  core::Result<size_t> receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               std::span<platform::wireguard::EndpointPtr> eps) {
    // Local to the call, so a delivered datagram resets it: three failures in a row wait 1, 2 and
    // 4 s, and the next call begins at 1 s again.
    std::chrono::nanoseconds delay = detail::kFirstBackoff;
    for (;;) {
      auto c = ensureConn();
      if (!c && c.error().Is(core::NetClosed())) return core::Fail(core::NetClosed());
      // c holds its own reference, so the socket object outlives a Close, rebind or dropConn that
      // comes during the blocking read.
      if (c) {
        (*c)->SetReadTimeout(60s);
        auto d = detail::Block(ex, (*c)->Read(std::as_writable_bytes(bufs[0])));
        if (d && !d->truncated) {
          sizes[0] = d->n;
          auto remote = (*c)->RemoteAddr();
          eps[0] = std::make_shared<wgStreamEndpoint>(remote.ip, remote.port);
          return size_t{1};
        }
        // A failed read, the 60 s timeout included, drops the socket and goes on to the back-off;
        // a truncated datagram keeps it and reads again at once.
        if (!d)
          dropConn(*c);
        else
          continue;  // an oversized datagram is no WireGuard message
      }
      if (!waitBackoff(delay)) return core::Fail(core::NetClosed());
      delay = detail::NextBackoff(delay);
    }
  }
};

class PlainUDPCarrier final : public datagramCarrier {
 public:
  explicit PlainUDPCarrier(const WGQUICConfig& cfg) : remote_(cfg.Server), st_(std::make_shared<UDPState>(cfg)) {
    st_->dials.describe("wg_quic", cfg.Server);
  }
  // Gives a cancelled open up to 5 s to finish. One that takes longer still has its state, because
  // the coroutine holds a reference to it.
  ~PlainUDPCarrier() override {
    (void)Close();
    std::unique_lock lock(st_->mu);
    st_->cv.wait_for(lock, 5s, [&] { return st_->tasks == 0; });
  }

  // Opens no socket and ignores the port. A cancelled context stays cancelled, so after a Close a
  // new one is made before closed is cleared.
  core::Result<platform::wireguard::BindOpen> Open(uint16_t) override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) {
        std::tie(st_->closeCtx, st_->closeCancel) = core::WithCancel(core::Background());
        st_->closed = false;
      }
    }
    platform::wireguard::BindOpen out;
    // The receiver holds the state and not the carrier, so it can outlive the carrier object.
    out.receivers.push_back(
        [st = st_](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   std::span<platform::wireguard::EndpointPtr> eps) { return st->receive(bufs, sizes, eps); });
    return out;
  }
  // Sets closed and takes conn in one step, so no open can store a socket afterwards while the
  // carrier stays closed. The socket itself is closed outside the lock. A second call finds
  // nothing left to cancel or close.
  core::Result<void> Close() override {
    std::shared_ptr<net::PacketConn> c;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->closed) st_->closeCancel();
      st_->closed = true;
      if (st_->openCancel) st_->openCancel();
      c = std::exchange(st_->conn, nullptr);
    }
    st_->cv.notify_all();
    if (c) c->Close();
    return core::Ok();
  }
  core::Result<void> SetMark(uint32_t) override { return core::Ok(); }
  // Never waits for an open: with no socket it starts one, unless closed or already opening, and
  // fails the whole batch. The endpoint is ignored because the socket is connected to the server.
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                          const platform::wireguard::EndpointPtr&) override {
    std::shared_ptr<net::PacketConn> c;
    {
      std::lock_guard lock(st_->mu);
      c = st_->conn;
      if (!c && !st_->closed && !st_->opening) st_->startOpenLocked();
    }
    if (!c) return core::Fail("plain carrier: carrier is still connecting");
    std::lock_guard wlock(wmu_);
    for (const auto& b : bufs) {
      auto w = detail::Block(st_->ex, c->Write(std::as_bytes(b)));
      if (!w) {
        // The rest of the batch is not tried: if the second of three packets fails, the first has
        // gone out and the third is left.
        st_->dropConn(c);
        return w;
      }
    }
    return core::Ok();
  }
  core::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto a = ParseNumericAddrPort(text);
    if (!a) return std::unexpected(a.error());
    return std::make_shared<wgStreamEndpoint>(a->first, a->second);
  }
  size_t BatchSize() const override { return 1; }
  // Reopens a closed carrier as Open does, then blocks until the socket is there. ctx is looked at
  // on entry; the wait ends with the open, which has its own 10 s limit, or with Close.
  core::Result<void> Prepare(const core::Context& ctx) override {
    if (auto e = ctx.Err()) return core::Fail(*e);
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) {
        std::tie(st_->closeCtx, st_->closeCancel) = core::WithCancel(core::Background());
        st_->closed = false;
      }
    }
    auto c = st_->ensureConn();
    if (!c) return std::unexpected(c.error());
    return core::Ok();
  }
  // Leaves closed as it is and opens nothing itself; the next Send or pass of the receive loop
  // does. Since conn is already empty, the reader's failure on the old socket is not reported as a
  // second disconnect.
  void RebindUnderlay() override {
    std::shared_ptr<net::PacketConn> c;
    {
      std::lock_guard lock(st_->mu);
      if (st_->openCancel) st_->openCancel();
      c = std::exchange(st_->conn, nullptr);
    }
    st_->dials.underlayChanged();
    if (c) c->Close();
  }
  std::string Remote() const override { return remote_; }
  core::Result<void> UpdateConfig(const WGQUICConfig& cfg) override {
    std::lock_guard lock(st_->mu);
    if (cfg.Server != remote_)
      return core::Fail(
          fmt::format("plain carrier: server changed from {} to {}", core::Quote(remote_), core::Quote(cfg.Server)));
    st_->cfg = cfg;
    return core::Ok();
  }
  clientstate::CarrierDial dialReport(const std::string& route) const override { return st_->dials.snapshot(route); }

 private:
  // Const, so Remote can read it without the lock.
  const std::string remote_;
  std::shared_ptr<UDPState> st_;
  std::mutex wmu_;  // one datagram write at a time
};

}  // namespace

core::Result<std::shared_ptr<streamCarrier>> NewPlainTCPCarrier(const WGTLSConfig& cfg) {
  // Refused here because UpdateConfig could not supply a server later.
  if (cfg.Server.empty()) return core::Fail("plain carrier: server is required");
  auto shared = std::make_shared<PlainConfig>();
  shared->cfg = cfg;
  return std::make_shared<PlainTCPCarrier>(cfg, std::move(shared));
}

}  // namespace zanthera::zantheraclient

namespace zanthera::zantheraclient {

core::Result<std::shared_ptr<datagramCarrier>> NewPlainUDPCarrier(const WGQUICConfig& cfg) {
  if (cfg.Server.empty()) return core::Fail("plain carrier: server is required");
  return std::make_shared<PlainUDPCarrier>(cfg);
}

}  // namespace zanthera::zantheraclient
