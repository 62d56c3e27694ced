/*
 * Opens WireGuard stream connections carried inside ShadowTLS. A configuration is validated,
 * turned into TLS handshake settings and dialled, and the new stream gets the route ticket written
 * to it before the caller receives it. The bind and its dial callback hold the same Shared block,
 * so UpdateConfig changes what the next dial reads while a running session goes on. dialWGTLS does
 * not repeat the field checks; NewWGTLSBind, UpdateConfig and DialWGTLSStream make them
 * beforehand.
 */
#include "device/tunnel/carriers/tls_carrier.h"

#include <arpa/inet.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "device/tunnel/carriers/route_ticket.h"
#include "platform/tls13/shadowtls.h"

namespace zanthera::zantheraclient {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProfile = "stls-go-v1";

// "host:port" or "[host]:port" as a host and a port text; nothing when
// the text has no such form. The port is not checked here.
std::optional<std::pair<std::string, std::string>> SplitServer(std::string_view s) {
  std::string_view host, port;
  if (s.starts_with('[')) {
    // With "[2001:db8::1]:443" the host is the text between the brackets and the port is what
    // follows "]:". A bracket that never closes, or one not followed by a colon, yields nothing.
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return {};
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    // The last colon splits the text, so "2001:db8::1:443" first gives the host "2001:db8::1",
    // which the colon check below then refuses.
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return {};  // an IPv6 address needs brackets
  }
  // Catches stray brackets that both branches let through, such as "a]b:443" or "[::1]:[443".
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return {};
  return std::pair{std::string(host), std::string(port)};
}

// The handshake's settings from the carrier's TLS settings.
core::Result<tls13::ClientConfig> HandshakeSettings(const net::TLSConfig& tls) {
  // A MaxVersion of 0 means no upper limit was set, so it must not be compared as if it were a
  // very old version.
  if (tls.MaxVersion != 0 && tls.MaxVersion < net::kVersionTLS13)
    return core::Fail("shadowtls: the TLS settings rule out TLS 1.3, the only version this client speaks");
  return tls13::ClientConfig{.server_name = tls.ServerName,
                             .root_certificates_pem = tls.RootCAs,
                             .insecure_skip_verify = tls.InsecureSkipVerify,
                             .alpn = tls.NextProtos};
}

}  // namespace

core::Result<void> validateWGTLSConfig(const WGTLSConfig& cfg) {
  if (!cfg.ProfileID.empty() && cfg.ProfileID != kProfile)
    return core::Fail(fmt::format("wgtls: unsupported profile {}", core::Quote(cfg.ProfileID)));
  if (cfg.Server.empty()) return core::Fail("wgtls: server is empty");
  if (cfg.ServerName.empty()) return core::Fail("wgtls: TLS server name is empty");
  if (cfg.CarrierPassword.empty()) return core::Fail("wgtls: carrier password is empty");
  if (cfg.RouteTicket.empty()) return core::Fail("wgtls: route ticket is empty");
  if (cfg.RouteKind > kRouteKindWorkerExit)
    return core::Fail(fmt::format("wgtls: unsupported route kind {}", cfg.RouteKind));
  auto hp = SplitServer(cfg.Server);
  if (!hp || hp->first.empty()) return core::Fail(fmt::format("wgtls: invalid server {}", core::Quote(cfg.Server)));
  return core::Ok();
}

net::TLSConfig wgtlsTLSSettings(const WGTLSConfig& cfg) {
  net::TLSConfig tls = cfg.TLSConfig.value_or(net::TLSConfig{});
  tls.ServerName = cfg.ServerName;
  // Only an unset minimum is raised; a caller's own minimum, even TLS 1.2, stays as given.
  if (tls.MinVersion == 0) tls.MinVersion = net::kVersionTLS13;
  return tls;
}

boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> dialWGTLS(core::Context ctx, WGTLSConfig cfg) {
  // One deadline covers the connection, the handshake and the preface together, so a slow early
  // step leaves less time for the later ones.
  auto [dctx, cancel] = core::WithTimeout(ctx, cfg.DialTimeout.count() > 0 ? cfg.DialTimeout : 10s);
  auto hs = HandshakeSettings(wgtlsTLSSettings(cfg));
  tls13::ShadowTLSConfig stls{.password = cfg.CarrierPassword, .strict = cfg.StrictMode};
  if (hs) stls.tls = std::move(*hs);
  // A settings error and a ShadowTLS configuration error meet in one result here, so both leave
  // through the same branch with the same prefix.
  auto ok = hs ? tls13::CheckShadowTLSConfig(stls) : core::Result<void>(core::Fail(hs.error()));
  if (!ok) {
    cancel();
    co_return core::Fail(core::Wrap(ok.error(), "wgtls: create ShadowTLS client"));
  }
  std::shared_ptr<const net::Dialer> dialer = cfg.Dialer;
  if (!dialer) dialer = std::make_shared<const net::Dialer>(CarrierRuntime().Executor());
  auto s = co_await tls13::DialShadowTLS(dctx, *dialer, cfg.Server, std::move(stls));
  if (!s) {
    cancel();
    co_return core::Fail(s.error());
  }
  std::unique_ptr<net::Stream> stream = std::move(*s);
  // The preface goes out under the dial's deadline.
  net::Stream* raw = stream.get();
  // Zero is the value that lifts the limit further down, so a deadline that has just run out is
  // raised to one nanosecond instead.
  if (auto left = dctx.Remaining()) raw->SetWriteTimeout(std::max(*left, std::chrono::nanoseconds(1)));
  // Closing the stream when the context ends breaks off a preface write in progress. The callback
  // holds a bare pointer, so it must be dropped before the stream changes hands.
  auto reg = dctx.OnDone([raw] { raw->Close(); });
  auto w = co_await WriteRouteTicketForKind(*raw, cfg.RouteKind, cfg.RouteTicket);
  // The callback has to go before cancel() below, which ends dctx and would otherwise close a
  // stream that has just succeeded.
  reg = core::CancelRegistration();
  // Read before cancel(), because afterwards the context would report an error even for a good
  // dial.
  const auto ended = dctx.Err();
  cancel();
  // The write can succeed just as the context ends, and the callback may have closed the stream by
  // then, so both outcomes are tested.
  if (!w || ended) {
    stream->Close();
    co_return core::Fail(core::Wrap(w ? *ended : w.error(), "wgtls: send route ticket"));
  }
  raw->SetWriteTimeout(std::chrono::nanoseconds(0));
  co_return stream;
}

boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialWGTLSStream(core::Context ctx, WGTLSConfig cfg) {
  if (auto bad = validateWGTLSConfig(cfg); !bad) co_return core::Fail(bad.error());
  co_return co_await dialWGTLS(std::move(ctx), std::move(cfg));
}

// The configuration the dials read; shared with dial tasks that may outlive
// the carrier by a moment.
struct WGTLSBind::Shared {
  mutable std::shared_mutex mu;
  WGTLSConfig config;  // guarded by mu
};

namespace {

boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialCurrent(
    std::shared_ptr<WGTLSBind::Shared> shared, core::Context ctx) {
  WGTLSConfig cfg;
  {
    // The configuration is copied and the lock released before the co_await, so no lock is held
    // while the coroutine is suspended and UpdateConfig never waits for a dial.
    std::shared_lock lock(shared->mu);
    cfg = shared->config;
  }
  co_return co_await dialWGTLS(std::move(ctx), std::move(cfg));
}

}  // namespace

// The base is initialised before shared_, so the callback copies the pointer first and the move
// afterwards leaves nothing null.
WGTLSBind::WGTLSBind(const WGTLSConfig& cfg, std::shared_ptr<Shared> shared)
    : StreamCarrierBase(cfg.Server, [shared](core::Context ctx) { return DialCurrent(shared, std::move(ctx)); }),
      shared_(std::move(shared)) {
  bind_.Dials().describe("wg_tls", cfg.Server);
}

core::Result<void> WGTLSBind::UpdateConfig(const WGTLSConfig& cfg) {
  if (auto bad = validateWGTLSConfig(cfg); !bad) return bad;
  // Comparing the server and replacing the configuration happen under one exclusive lock, so a
  // concurrent dial copies either the old configuration or the new one whole.
  std::unique_lock lock(shared_->mu);
  if (cfg.Server != shared_->config.Server)
    return core::Fail(fmt::format("wgtls: server changed from {} to {}", core::Quote(shared_->config.Server),
                                  core::Quote(cfg.Server)));
  shared_->config = cfg;
  return core::Ok();
}

core::Result<std::shared_ptr<WGTLSBind>> NewWGTLSBind(const WGTLSConfig& cfg) {
  if (auto bad = validateWGTLSConfig(cfg); !bad) return core::Fail(bad.error());
  auto shared = std::make_shared<WGTLSBind::Shared>();
  shared->config = cfg;
  return std::make_shared<WGTLSBind>(cfg, std::move(shared));
}

core::Result<std::shared_ptr<streamCarrier>> newWGTLSStreamCarrier(const WGTLSConfig& cfg) {
  auto b = NewWGTLSBind(cfg);
  if (!b) return core::Fail(b.error());
  return std::shared_ptr<streamCarrier>(*b);
}

void RegisterWGTLSCarrier() { RegisterStreamCarrier(std::string(kProfile), newWGTLSStreamCarrier); }

}  // namespace zanthera::zantheraclient
