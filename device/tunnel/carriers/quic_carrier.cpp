#include "device/tunnel/carriers/quic_carrier.h"

#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "device/tunnel/carriers/carrier_internal.h"
#include "device/tunnel/carriers/stream_bind.h"
#include "platform/hysteria2/client.h"
#include "platform/hysteria2/udp.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

namespace {

using namespace std::chrono_literals;
using core::Result;
using platform::wireguard::BindOpen;
using platform::wireguard::EndpointPtr;

constexpr auto kDialTimeout = 10s;
constexpr auto kReadTimeout = 60s;
constexpr char kStillConnecting[] = "wgquic: carrier is still connecting";

core::Err PreflightError(const std::string& stage, const core::Err& cause) {
  return core::Err::WithPayload("wgquic preflight " + stage + ": " + cause.Message(), WGQUICPreflightError{stage},
                                {cause});
}

// The thread every QUIC carrier session runs on, with its socket: the
// connection's reads, decryption, writes and timers, and the waits of the
// bind's readers, then follow one another without waking other threads, as
// they would on a strand of the process pool. Lasting: sessions and the
// readers' waits may outlive any one bind.
net::Runtime& SessionRuntime() {
  static net::Runtime& rt = net::Runtime::Lasting(1);
  return rt;
}

// Signalled when one dial ends; waiters hold it by shared_ptr.
struct DialDone {
  bool done = false;  // guarded by State::mu
};

}  // namespace

struct WGQUICBind::State : std::enable_shared_from_this<WGQUICBind::State> {
  explicit State(WGQUICConfig cfg) : config(std::move(cfg)) {}

  const asio::any_io_executor ex = SessionRuntime().Executor();
  WGQUICDialFunc dial = dialWGQUIC;
  std::chrono::nanoseconds dialTimeout = kDialTimeout;
  carrierDialState dials;
  EndpointPtr from;  // the source of every received packet

  mutable std::mutex mu;
  std::condition_variable cv;                           // a dial ended, Close, or a background task ended
  WGQUICConfig config;                                  // guarded by mu
  std::shared_ptr<WGQUICSession> session;               // guarded by mu
  std::function<void()> sessionCancel;                  // guarded by mu
  detail::BindLifetime life;                            // guarded by mu
  bool dialing = false;                                 // guarded by mu
  std::function<void()> dialCancel;                     // guarded by mu
  std::shared_ptr<DialDone> dialDone;                   // guarded by mu
  bool backgroundDial = false;                          // guarded by mu: a task started by Send runs
  detail::HeldPackets held;                             // guarded by mu; sent once a session is up
  int tasks = 0;                                        // guarded by mu
  std::chrono::nanoseconds readTimeout = kReadTimeout;  // guarded by mu
  std::mutex wmu;                                       // writes; taken before mu
  std::mutex prepareMu;                                 // Prepare; taken before wmu

  void closeSessionLocked() {
    if (sessionCancel) sessionCancel();
    if (session) session->conn->Close();
    session.reset();
    sessionCancel = nullptr;
  }

  Result<std::shared_ptr<WGQUICSession>> ensureConnContext(const core::Context& ctx) {
    for (;;) {
      if (auto e = ctx.Err()) return core::Fail(*e);
      // Registered before mu is taken and dropped after it is released: the
      // callback takes mu.
      auto reg = ctx.OnDone([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      if (life.Closed()) return core::Fail(core::NetClosed());
      if (session) return session;
      if (!dialing) return dialLocked(ctx, lock);
      auto done = dialDone;
      cv.wait(lock, [&] { return done->done || life.Closed() || ctx.Done(); });
      if (auto e = ctx.Err()) return core::Fail(*e);
    }
  }

  Result<std::shared_ptr<WGQUICSession>> dialLocked(const core::Context& ctx, std::unique_lock<std::mutex>& lock) {
    dialing = true;
    auto done = std::make_shared<DialDone>();
    dialDone = done;
    const WGQUICConfig cfg = config;
    auto [sctx, scancel] = core::WithCancel(core::Background());
    auto [dctx, dcancel] = core::WithTimeout(sctx, dialTimeout);
    dialCancel = scancel;
    const auto dial_fn = dial;
    lock.unlock();

    Result<WGQUICSession> r = core::Fail(core::Canceled());
    std::optional<core::Err> dial_ended;
    {
      // The caller's end cancels the session context while the dial runs.
      auto tie = ctx.OnDone(scancel);
      r = dial_fn(sctx, dctx, cfg);
      dial_ended = dctx.Err();
    }
    dcancel();

    lock.lock();
    dialing = false;
    dialCancel = nullptr;
    done->done = true;
    dialDone.reset();
    cv.notify_all();
    if (life.Closed()) {
      lock.unlock();
      scancel();
      if (r) r->conn->Close();
      return core::Fail(core::NetClosed());
    }
    if (!r) {
      lock.unlock();
      scancel();
      if (auto e = ctx.Err()) return core::Fail(*e);
      dials.dialFailed(r.error());
      return std::unexpected(r.error());
    }
    if (dial_ended) {
      lock.unlock();
      r->conn->Close();
      scancel();
      dials.dialFailed(*dial_ended);
      return core::Fail(*dial_ended);
    }
    session = std::make_shared<WGQUICSession>(std::move(*r));
    sessionCancel = scancel;
    auto s = session;
    lock.unlock();
    dials.dialSucceeded();
    return s;
  }

  Result<std::shared_ptr<WGQUICSession>> ensureConn() { return ensureConnContext(core::Background()); }

  // The session when there is one, with the packets held for it; otherwise
  // holds `bufs`, starts one background dial (unless closed or one is under
  // way) and gives none. Never waits.
  std::shared_ptr<WGQUICSession> readySession(std::span<const std::span<const uint8_t>> bufs,
                                              std::vector<std::vector<uint8_t>>& held_out) {
    std::lock_guard lock(mu);
    if (life.Closed()) return nullptr;
    if (session) {
      if (!held.Empty()) held_out = held.Take(core::MonoNow());
      return session;
    }
    held.Hold(bufs, core::MonoNow());
    if (!dialing && !backgroundDial) {
      backgroundDial = true;
      ++tasks;
      // A thread, not the runtime: the dial blocks on the runtime's work.
      std::thread([self = shared_from_this()] {
        if (auto s = self->ensureConn()) self->sendHeld(*s);
        std::lock_guard l(self->mu);
        self->backgroundDial = false;
        --self->tasks;
        self->cv.notify_all();
      }).detach();
    }
    return nullptr;
  }

  // Writes what Send held while the dial ran. After any Prepare's check of
  // the route, so that no answer to these packets is taken for its reply.
  // Nobody waits on these packets here: a failed write has dropped the
  // session, so the next Send dials again and the tunnel resends what it
  // still needs.
  void sendHeld(const std::shared_ptr<WGQUICSession>& s) {
    std::lock_guard plock(prepareMu);
    (void)writeHeld(s);
  }
  // As sendHeld, for a caller that holds the prepare lock; a failure has
  // dropped the session.
  Result<void> writeHeld(const std::shared_ptr<WGQUICSession>& s) {
    std::lock_guard wlock(wmu);
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(mu);
      if (session != s) return core::Ok();
      out = held.Take(core::MonoNow());
    }
    return writeAll(s, out);
  }

  // Writes each packet in order; a failure drops the session and is returned.
  template <class Packets>
  Result<void> writeAll(const std::shared_ptr<WGQUICSession>& s, const Packets& packets) {
    for (const auto& b : packets) {
      auto w = s->conn->WriteTo(std::as_bytes(std::span<const uint8_t>(b)), s->destination);
      if (!w) {
        dropConn(s);
        return w;
      }
    }
    return core::Ok();
  }

  void dropConn(const std::shared_ptr<WGQUICSession>& s) {
    dials.disconnected();
    std::lock_guard lock(mu);
    if (session == s)
      closeSessionLocked();
    else
      s->conn->Close();
  }

  bool waitBackoff(std::chrono::nanoseconds d) { return detail::WaitBackoffWhileOpen(mu, life, d); }

  // The packets the session has already received, into the rest of a
  // batch, without waiting: one wait on the session's thread then brings a
  // burst, not one packet. A failure is left for the next wait to meet.
  size_t takeWaiting(WGQUICSession& s, std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                     std::span<EndpointPtr> eps) {
    size_t n = 0;
    while (n < bufs.size() && n < sizes.size() && n < eps.size()) {
      auto d = s.conn->TryReadFrom(std::as_writable_bytes(bufs[n]));
      if (!d || !*d) break;
      if ((*d)->truncated) continue;  // larger than any WireGuard message: not ours
      sizes[n] = (*d)->n;
      eps[n] = from;
      ++n;
    }
    return n;
  }

  Result<size_t> receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    std::chrono::nanoseconds delay = detail::kFirstBackoff;
    for (;;) {
      auto s = ensureConn();
      if (!s && s.error().Is(core::NetClosed())) return core::Fail(core::NetClosed());
      if (s) {
        std::chrono::nanoseconds timeout;
        bool held_waiting;
        {
          std::lock_guard lock(mu);
          timeout = readTimeout;
          held_waiting = !held.Empty();
        }
        // This loop's dial brought the session up while Send held packets.
        if (held_waiting) sendHeld(*s);
        if (timeout.count() < 0) timeout = std::chrono::nanoseconds(0);
        auto d = detail::Block(ex, (*s)->conn->ReadFrom(std::as_writable_bytes(bufs[0]), timeout));
        if (d && !d->truncated) {
          sizes[0] = d->n;
          eps[0] = from;
          return size_t{1} + takeWaiting(**s, bufs.subspan(1), sizes.subspan(1), eps.subspan(1));
        }
        if (d) continue;  // larger than any WireGuard message: not ours
        dropConn(*s);
      }
      if (!waitBackoff(delay)) return core::Fail(core::NetClosed());
      delay = detail::NextBackoff(delay);
    }
  }
};

Result<WGQUICSession> dialWGQUIC(const core::Context& session, const core::Context& dial, const WGQUICConfig& cfg) {
  static const net::Dialer system_dialer(net::Runtime::Process().Executor());
  const net::Dialer& dialer = cfg.Dialer ? *cfg.Dialer : system_dialer;
  hysteria2::ClientConfig cc{
      .server = cfg.Server,
      .server_name = cfg.ServerName,
      .ca_file = cfg.TLSConfig ? cfg.TLSConfig->RootCAFile : "",
      .password = cfg.CarrierPassword,
      .salamander = cfg.SalamanderPassword,
  };
  auto s = detail::Block(SessionRuntime().Executor(), hysteria2::Dial(dial, dialer, std::move(cc)));
  if (!s) return std::unexpected(s.error());
  std::shared_ptr<hysteria2::UDPConn> conn = hysteria2::OpenUDP(std::shared_ptr<hysteria2::Session>(std::move(*s)));
  // The session context is the client's lifetime.
  auto reg = std::make_shared<core::CancelRegistration>(session.OnDone([conn] { conn->Close(); }));
  return WGQUICSession{.conn = conn, .destination = cfg.RouteTicket + ":1", .lifetime = reg};
}

Result<std::shared_ptr<WGQUICBind>> NewWGQUICBind(const WGQUICConfig& cfg) {
  ZA_RETURN_IF_ERROR(validateWGQUICConfig(cfg));
  auto st = std::make_shared<WGQUICBind::State>(cfg);
  st->dials.describe("wg_quic", cfg.Server);
  auto a = ParseNumericAddrPort(cfg.Server);
  st->from = a ? std::make_shared<wgStreamEndpoint>(a->first, a->second) : std::make_shared<wgStreamEndpoint>();
  return std::shared_ptr<WGQUICBind>(new WGQUICBind(cfg.Server, std::move(st)));
}

Result<std::shared_ptr<datagramCarrier>> NewWGQUICCarrier(const WGQUICConfig& cfg) {
  auto b = NewWGQUICBind(cfg);
  if (!b) return std::unexpected(b.error());
  return std::shared_ptr<datagramCarrier>(*b);
}

void RegisterWGQUICCarriers() {
  RegisterDatagramCarrier("hy2-h3-v1", NewWGQUICCarrier);
  RegisterDatagramCarrier("hy2-salamander-v1", NewWGQUICCarrier);
}

WGQUICBind::~WGQUICBind() {
  (void)Close();
  std::unique_lock lock(st_->mu);
  // A background dial ends with its own limit; the state outlives it.
  st_->cv.wait_for(lock, 1s, [&] { return st_->tasks == 0; });
}

Result<BindOpen> WGQUICBind::Open(uint16_t) {
  {
    std::lock_guard lock(st_->mu);
    st_->life.Reopen();
  }
  BindOpen out;
  out.receivers.push_back([st = st_](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                     std::span<EndpointPtr> eps) { return st->receive(bufs, sizes, eps); });
  out.port = 0;
  return out;
}

Result<void> WGQUICBind::Close() {
  {
    std::lock_guard lock(st_->mu);
    st_->life.Close();
    st_->held.Clear();
    if (st_->dialCancel) st_->dialCancel();
    st_->closeSessionLocked();
  }
  st_->cv.notify_all();
  return core::Ok();
}

Result<void> WGQUICBind::Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr&) {
  std::vector<std::vector<uint8_t>> held;
  auto s = st_->readySession(bufs, held);
  if (!s) return core::Fail(kStillConnecting);
  std::lock_guard wlock(st_->wmu);
  if (auto w = st_->writeAll(s, held); !w) return w;
  return st_->writeAll(s, bufs);
}

Result<EndpointPtr> WGQUICBind::ParseEndpoint(std::string_view text) {
  auto a = ParseNumericAddrPort(text);
  if (!a) return std::unexpected(a.error());
  return std::make_shared<wgStreamEndpoint>(a->first, a->second);
}

Result<void> WGQUICBind::Prepare(const core::Context& ctx) {
  std::lock_guard plock(st_->prepareMu);
  {
    std::lock_guard lock(st_->mu);
    st_->life.Reopen();
  }
  auto s = st_->ensureConnContext(ctx);
  if (!s) return core::Fail(PreflightError("dial", s.error()));
  auto req = NewWGQUICPreflightRequest();
  if (!req) {
    st_->dropConn(*s);
    return core::Fail(PreflightError("nonce", req.error()));
  }
  // The caller's deadline bounds the exchange; without one, the read timeout.
  std::chrono::nanoseconds limit;
  {
    std::lock_guard lock(st_->mu);
    limit = st_->readTimeout;
  }
  if (auto left = ctx.Remaining()) limit = std::max(*left, std::chrono::nanoseconds(1));
  {
    std::lock_guard wlock(st_->wmu);
    if (auto w = (*s)->conn->WriteTo(std::as_bytes(std::span(*req)), (*s)->destination); !w) {
      st_->dropConn(*s);
      return core::Fail(PreflightError("write", w.error()));
    }
  }
  // Room for more than a reply, so that a longer one is seen as wrong.
  std::vector<uint8_t> buf(kWGQUICPreflightResponseSize + 1);
  auto d = detail::Block(st_->ex, (*s)->conn->ReadFrom(std::as_writable_bytes(std::span(buf)), limit));
  if (!d) {
    st_->dropConn(*s);
    return core::Fail(PreflightError("ack", d.error()));
  }
  if (d->truncated || !VerifyWGQUICPreflightResponse(*req, std::span(buf).first(d->n))) {
    st_->dropConn(*s);
    return core::Fail(PreflightError("ack", core::Err("invalid response")));
  }
  // What Send held while this dial ran goes out now that the route answered;
  // a failed write has dropped the session this Prepare would report.
  if (auto w = st_->writeHeld(*s); !w) return core::Fail(PreflightError("write", w.error()));
  return core::Ok();
}

void WGQUICBind::RebindUnderlay() {
  std::shared_ptr<WGQUICSession> s;
  std::function<void()> cancel;
  {
    std::lock_guard lock(st_->mu);
    if (st_->dialCancel) st_->dialCancel();
    cancel = std::exchange(st_->sessionCancel, nullptr);
    s = std::exchange(st_->session, nullptr);
  }
  st_->dials.underlayChanged();
  // Closing only queues the connection's close; nothing here waits for the
  // network.
  if (cancel) cancel();
  if (s) s->conn->Close();
}

Result<void> WGQUICBind::UpdateConfig(const WGQUICConfig& cfg) {
  ZA_RETURN_IF_ERROR(validateWGQUICConfig(cfg));
  std::lock_guard lock(st_->mu);
  if (cfg.Server != remote_)
    return core::Fail(
        fmt::format("wgquic: server changed from {} to {}", core::Quote(remote_), core::Quote(cfg.Server)));
  st_->config = cfg;
  return core::Ok();
}

clientstate::CarrierDial WGQUICBind::dialReport(const std::string& route) const { return st_->dials.snapshot(route); }

void WGQUICBind::SetReadTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(st_->mu);
  st_->readTimeout = d;
}

void WGQUICBind::SetDialForTest(WGQUICDialFunc dial, std::chrono::nanoseconds timeout) {
  std::lock_guard lock(st_->mu);
  st_->dial = std::move(dial);
  st_->dialTimeout = timeout;
}

WGQUICConfig WGQUICBind::ConfigForTest() const {
  std::lock_guard lock(st_->mu);
  return st_->config;
}

bool WGQUICBind::HasSession() const {
  std::lock_guard lock(st_->mu);
  return st_->session != nullptr;
}

}  // namespace zanthera::zantheraclient
