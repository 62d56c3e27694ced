/*
 * Opens carrier streams to one exit endpoint and sees that the route ticket goes out ahead of the
 * exit request. The ShadowTLS provider copies its credentials under a lock and hands them to the
 * injected dial, so each flow has its own connection. The AnyTLS provider builds a client pool on
 * the first Open, draws a stream from it and writes the ticket itself. Update must supply a ticket
 * and password before an AnyTLS Open can succeed. Pools are detached under the mutex and closed
 * after it is released.
 */
#include "device/tunnel/exit/exit_provider.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "device/tunnel/carriers/route_ticket.h"
#include "platform/net/tls.h"
#include "third_party/anytls/anytls/client.h"
#include "third_party/anytls/session/stream.h"

namespace zanthera::zantheraclient {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The exit request names the real destination; the stream's own is a
// placeholder nothing resolves.
inline constexpr std::string_view kExitPlaceholderHost = "worker-exit.invalid";

// The error is allocated once and never freed, so the reference stays valid even while other
// statics are being destroyed at exit.
const core::Err& ReusableCarrierError() {
  static const core::Err& e = *new core::Err("device exit: reusable carrier session failed");
  return e;
}

bool ExitStreamReused(const net::Stream& s) {
  const auto* c = dynamic_cast<const ExitReuseReport*>(&s);
  return c != nullptr && c->reusedRawSession();
}

// The stream shares its carrier with no other flow, so closing it is all the disposal needed.
core::Result<void> ShadowTLSExitProvider::Discard(net::Stream& stream) {
  stream.Close();
  return core::Ok();
}

void ShadowTLSExitProvider::Update(std::string routeTicket, std::string carrierPassword) {
  std::unique_lock lock(mu_);
  routeTicket_ = std::move(routeTicket);
  carrierPassword_ = std::move(carrierPassword);
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ShadowTLSExitProvider::Open(
    core::Context ctx, std::shared_ptr<const net::Dialer> carrier, HostRouteKind kind) {
  WGTLSConfig cfg;
  {
    // Both values are copied under one lock, so an Update running alongside cannot pair a new
    // ticket with an old password. The lock is gone before the dial suspends.
    std::shared_lock lock(mu_);
    cfg.RouteTicket = routeTicket_;
    cfg.CarrierPassword = carrierPassword_;
  }
  if (key_.profileID != kExitProfileShadowTLS)
    co_return core::Fail(fmt::format("device exit: endpoint profile {} is not enabled", core::Quote(key_.profileID)));
  cfg.ProfileID = key_.profileID;
  cfg.Server = ExitServerAddress(key_.host, key_.port);
  cfg.ServerName = key_.serverName;
  cfg.RouteKind = kind;
  cfg.StrictMode = key_.strictMode;
  cfg.Dialer = std::move(carrier);
  auto dial = dial_(std::move(ctx), std::move(cfg));
  co_return co_await std::move(dial);
}

ExitCarrierStream::ExitCarrierStream(std::shared_ptr<anytls::session::Stream> s, bool reused)
    : s_(std::move(s)), reused_(reused) {}
// Closes the session's stream, not the session, which the pool may use again. The constructor must
// therefore be given a non-null stream.
ExitCarrierStream::~ExitCarrierStream() { s_->Close(); }
net::Stream* ExitCarrierStream::Upstream() { return s_.get(); }

AnyTLSExitProvider::AnyTLSExitProvider(ExitProviderKey key, AnyTLSExitOptions opts)
    : key_(std::move(key)), opts_(std::move(opts)) {}

AnyTLSExitProvider::~AnyTLSExitProvider() { (void)Close(); }

std::shared_ptr<AnyTLSExitProvider> NewAnyTLSExitProvider(ExitProviderKey key, AnyTLSExitOptions opts) {
  return std::make_shared<AnyTLSExitProvider>(std::move(key), std::move(opts));
}

// The answer can be stale once the lock is released. It is false before the first successful pool
// creation, and again after a password change or Close.
bool AnyTLSExitProvider::HasPool() const {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}

// The mutex is held through creation, so concurrent Opens share one pool. The carrier matters only
// to the call that builds the pool; later calls get the existing client whatever carrier they
// pass.
core::Result<AnyTLSExitProvider::ClientAndTicket> AnyTLSExitProvider::clientFor(
    std::shared_ptr<const net::Dialer> carrier) {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(core::NetClosed());
  if (routeTicket_.empty() || carrierPassword_.empty())
    return core::Fail("device exit: AnyTLS authority is incomplete");
  if (!client_) {
    net::TLSConfig tls = opts_.tls.value_or(net::TLSConfig{});
    tls.ServerName = key_.serverName;
    tls.MinVersion = net::kVersionTLS13;
    if (!carrier) carrier = std::make_shared<const net::Dialer>(net::Runtime::Process().Executor());
    anytls::ClientConfig cfg;
    cfg.Password = carrierPassword_;
    cfg.IdleSessionCheckInterval = 30s;
    cfg.IdleSessionTimeout = 120s;
    cfg.MinIdleSession = 0;
    cfg.DisableReuse = false;
    cfg.DialOut = anytls::TLSDialOut(carrier, ExitServerAddress(key_.host, key_.port), tls);
    // The pool serves later flows too, so it takes the background context rather than that of the
    // Open that happened to create it.
    auto made = anytls::NewClient(core::Background(), std::move(cfg));
    if (!made) return core::Fail(core::Wrap(made.error(), "anytls: create endpoint pool"));
    client_ = std::shared_ptr<anytls::Client>(std::move(*made));
    clientPassword_ = carrierPassword_;
  }
  return ClientAndTicket{client_, routeTicket_};
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> AnyTLSExitProvider::Open(
    core::Context ctx, std::shared_ptr<const net::Dialer> carrier, HostRouteKind kind) {
  if (key_.profileID != kExitProfileAnyTLS)
    co_return core::Fail(fmt::format("device exit: endpoint profile {} is not AnyTLS v2", core::Quote(key_.profileID)));
  if (kind != kRouteKindEdgeExit && kind != kRouteKindWorkerExit)
    co_return core::Fail(fmt::format("device exit: AnyTLS pool does not accept route kind {}", int(kind)));
  auto got = clientFor(std::move(carrier));
  if (!got) co_return core::Fail(got.error());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto create = got->client->CreateProxyWithReuse(ctx, anytls::Destination{std::string(kExitPlaceholderHost), 1});
    anytls::session::StreamWithReuse sw = co_await std::move(create);
    if (!sw.stream) co_return core::Fail(core::Wrap(sw.stream.error(), "anytls: create Worker Exit stream"));
    std::shared_ptr<anytls::session::Stream> s = *sw.stream;
    // Bounds the ticket write by the caller's remaining time: with 3 s left, it must finish within
    // 3 s. The deadline is cleared on success, or it would cut off the flow's later writes.
    if (auto left = ctx.Remaining()) s->SetWriteDeadline(std::chrono::steady_clock::now() + *left);
    auto preface = WriteRouteTicketForKind(*s, kind, got->ticket);
    auto w = co_await std::move(preface);
    if (w) {
      s->SetWriteDeadline(std::nullopt);
      co_return std::unique_ptr<net::Stream>(std::make_unique<ExitCarrierStream>(std::move(s), sw.reused));
    }
    (void)s->DiscardSession();
    // A reused session may have died while idle, so its failure earns another try; a failure on a
    // new session, or a finished context, is returned at once.
    if (!sw.reused || ctx.Done()) co_return core::Fail(core::Wrap(w.error(), "anytls: send Worker Exit route ticket"));
  }
  co_return core::Fail(ReusableCarrierError());  // not reached: the second attempt returns
}

void AnyTLSExitProvider::Update(std::string routeTicket, std::string carrierPassword) {
  std::shared_ptr<anytls::Client> old;
  {
    std::lock_guard lock(mu_);
    routeTicket_ = std::move(routeTicket);
    carrierPassword_ = std::move(carrierPassword);
    // Compares with the password the pool was built with. Going from ticket A to B under the same
    // password keeps the client, and the next Open writes B; a changed password leaves client_
    // null, so the next Open builds a new pool.
    if (client_ && clientPassword_ != carrierPassword_) {
      old = std::move(client_);
      client_.reset();
      clientPassword_.clear();
    }
  }
  if (old) (void)old->Close();
}

core::Result<void> AnyTLSExitProvider::Discard(net::Stream& stream) {
  net::Stream* inner = &stream;
  // Unwraps the stream handed out by Open; a bare session stream is accepted as well. Any other
  // type yields the closed-connection error and is left untouched.
  if (auto* c = dynamic_cast<ExitCarrierStream*>(&stream)) inner = c->inner().get();
  auto* s = dynamic_cast<anytls::session::Stream*>(inner);
  if (s == nullptr) return core::Fail(core::NetClosed());
  std::shared_ptr<anytls::Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  // With the pool already dropped by Update or Close, only the stream is closed.
  if (!client) {
    s->Close();
    return core::Ok();
  }
  return s->DiscardSession();
}

// closed_ is never cleared, so later Opens fail in clientFor even after another Update. A second
// Close finds no client and returns Ok.
core::Result<void> AnyTLSExitProvider::Close() {
  std::shared_ptr<anytls::Client> old;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    old = std::move(client_);
    client_.reset();
    clientPassword_.clear();
  }
  if (old) return old->Close();
  return core::Ok();
}

}  // namespace zanthera::zantheraclient
