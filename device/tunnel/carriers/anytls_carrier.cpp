/*
 * Checks a carrier configuration, dials one AnyTLS stream to its server and ties the client's
 * lifetime to that stream. Both ways in meet in dialAnyTLS, which does not validate: DialAnyTLS
 * checks first and dials once, while the bind gives its base class a function that dials with a
 * copy of the stored, already checked configuration. The bind and that function share one locked
 * configuration, so an update reaches the next dial.
 */
#include "device/tunnel/carriers/anytls_carrier.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "device/tunnel/carriers/route_ticket.h"
#include "platform/net/addr.h"
#include "platform/net/tls.h"
#include "third_party/anytls/anytls/client.h"
#include "third_party/anytls/session/stream.h"

namespace zanthera::zantheraclient {

namespace {

using namespace std::chrono_literals;

// cfg.ServerName replaces whatever name the optional TLSConfig carries, while a minimum version
// set there is kept, even one below TLS 1.3.
net::TLSConfig CarrierTLS(const WGTLSConfig& cfg) {
  net::TLSConfig tls = cfg.TLSConfig.value_or(net::TLSConfig{});
  tls.ServerName = cfg.ServerName;
  if (tls.MinVersion == 0) tls.MinVersion = net::kVersionTLS13;
  return tls;
}

}  // namespace

// Concurrent callers wait in call_once until the first close has finished, so err_ is set before
// it is read and needs no lock.
core::Result<void> anyTLSStream::CloseResult() {
  std::call_once(once_, [&] {
    stream_->Close();
    std::optional<core::Err> stream_err;
    // Close returns nothing, so the result has to come from the concrete type's CloseStream. With
    // another stream type stream_err stays empty and the client's result is returned.
    if (auto* s = dynamic_cast<anytls::session::Stream*>(stream_.get())) {
      auto r = s->CloseStream();
      // A stream the peer or its session closed first has nothing to report.
      if (!r && !r.error().Is(net::ClosedPipe()) && !r.error().Is(core::NetClosed())) stream_err = r.error();
    }
    // Runs even after a stream error, or the client would stay open; an empty function counts as
    // success.
    core::Result<void> client = closeClient_ ? closeClient_() : core::Ok();
    if (stream_err)
      err_ = core::Fail(*stream_err);
    else
      err_ = client;
  });
  return err_;
}

core::Result<void> validateAnyTLSConfig(const WGTLSConfig& cfg) {
  if (cfg.ProfileID != "anytls-v2")
    return core::Fail(fmt::format("anytls: unsupported profile {}", core::Quote(cfg.ProfileID)));
  if (cfg.Server.empty()) return core::Fail("anytls: server is empty");
  if (cfg.ServerName.empty()) return core::Fail("anytls: TLS server name is empty");
  if (cfg.CarrierPassword.empty()) return core::Fail("anytls: carrier password is empty");
  if (cfg.RouteTicket.empty()) return core::Fail("anytls: route ticket is empty");
  if (cfg.RouteKind > 2) return core::Fail(fmt::format("anytls: unsupported route kind {}", int(cfg.RouteKind)));
  auto hp = net::SplitHostPort(cfg.Server);
  if (!hp || hp->first.empty()) return core::Fail(fmt::format("anytls: invalid server {}", core::Quote(cfg.Server)));
  return core::Ok();
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> dialAnyTLS(core::Context ctx, WGTLSConfig cfg) {
  // This limit spans session, stream and ticket. Every way out below must call release.
  auto [limited, release] = core::WithTimeout(ctx, cfg.DialTimeout.count() > 0 ? cfg.DialTimeout : 10s);
  std::shared_ptr<const net::Dialer> dialer = cfg.Dialer;
  if (!dialer) dialer = std::make_shared<const net::Dialer>(CarrierRuntime().Executor());
  anytls::ClientConfig ccfg;
  ccfg.Password = cfg.CarrierPassword;
  ccfg.DialOut = anytls::TLSDialOut(dialer, cfg.Server, CarrierTLS(cfg));
  // Bound to the dial's own context: the session outlives the limited one.
  auto client_r = anytls::NewClient(ctx, std::move(ccfg));
  if (!client_r) {
    release();
    co_return core::Fail(core::Wrap(client_r.error(), "anytls: create client"));
  }
  // Shared because std::function needs a copyable closure; the copy held by the returned stream
  // keeps the client alive.
  std::shared_ptr<anytls::Client> client(std::move(*client_r));
  auto proxy =
      client->CreateProxy(limited, anytls::Destination{std::string(kAnyTLSPlaceholderHost), kAnyTLSPlaceholderPort});
  auto stream = co_await std::move(proxy);
  if (!stream) {
    (void)client->Close();
    release();
    co_return core::Fail(core::Wrap(stream.error(), "anytls: create stream"));
  }
  // The ticket write takes no context, so the time left becomes a stream deadline: 3 s spent out
  // of 10 s leaves 7 s. It must be cleared on success, or later frames would fail.
  if (auto left = limited.Remaining()) (*stream)->SetWriteDeadline(std::chrono::steady_clock::now() + *left);
  auto preface = WriteRouteTicketForKind(**stream, cfg.RouteKind, cfg.RouteTicket);
  auto w = co_await std::move(preface);
  release();
  if (!w) {
    (*stream)->Close();
    (void)client->Close();
    co_return core::Fail(core::Wrap(w.error(), "anytls: send route ticket"));
  }
  (*stream)->SetWriteDeadline(std::nullopt);
  co_return std::make_unique<anyTLSStream>(*stream, [client] { return client->Close(); });
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialAnyTLS(core::Context ctx, WGTLSConfig cfg) {
  auto v = validateAnyTLSConfig(cfg);
  if (!v) co_return core::Fail(v.error());
  auto dial = dialAnyTLS(std::move(ctx), std::move(cfg));
  co_return co_await std::move(dial);
}

struct AnyTLSBind::Shared {
  mutable std::shared_mutex mu;
  WGTLSConfig config;  // guarded by mu
};

namespace {

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialShared(std::shared_ptr<AnyTLSBind::Shared> shared,
                                                                       core::Context ctx);

}  // namespace

// The base is initialised before shared_, so the lambda copies the pointer before the move empties
// it. It captures no this, as the bind is not built yet.
AnyTLSBind::AnyTLSBind(const WGTLSConfig& cfg, std::shared_ptr<Shared> shared)
    : StreamCarrierBase(cfg.Server, [shared](core::Context ctx) { return DialShared(shared, std::move(ctx)); }),
      shared_(std::move(shared)) {
  bind_.Dials().describe("wg_tls", cfg.Server);
}

core::Result<void> AnyTLSBind::UpdateConfig(const WGTLSConfig& cfg) {
  ZA_RETURN_IF_ERROR(validateAnyTLSConfig(cfg));
  std::unique_lock lock(shared_->mu);
  // The base and the dial description took the server at construction, so it cannot change here. A
  // refused update leaves the stored configuration as it was.
  if (cfg.Server != shared_->config.Server)
    return core::Fail(fmt::format("anytls: server changed from {} to {}", core::Quote(shared_->config.Server),
                                  core::Quote(cfg.Server)));
  shared_->config = cfg;
  return core::Ok();
}

namespace {

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialShared(std::shared_ptr<AnyTLSBind::Shared> shared,
                                                                       core::Context ctx) {
  WGTLSConfig cfg;
  {
    // The lock must end before the co_await: the coroutine may resume on another thread, and a
    // shared_mutex has to be unlocked by the thread that locked it.
    std::shared_lock lock(shared->mu);
    cfg = shared->config;
  }
  auto dial = dialAnyTLS(std::move(ctx), std::move(cfg));
  co_return co_await std::move(dial);
}

}  // namespace

core::Result<std::shared_ptr<AnyTLSBind>> NewAnyTLSBind(const WGTLSConfig& cfg) {
  ZA_RETURN_IF_ERROR(validateAnyTLSConfig(cfg));
  auto shared = std::make_shared<AnyTLSBind::Shared>();
  shared->config = cfg;
  return std::make_shared<AnyTLSBind>(cfg, std::move(shared));
}

}  // namespace zanthera::zantheraclient
