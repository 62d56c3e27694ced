#pragma once
// A loopback world for exit tests: nginx as the destination, the scripted
// exit peer in front of it, and both carrier test servers (AnyTLS, and
// ShadowTLS over openssl s_server) relaying their streams to the peer.
// Dialers made here trust the world's certificates.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "device/tunnel/carriers/tls_carrier.h"
#include "device/tunnel/exit/exit_dialer.h"
#include "testing/anytls/anytls_server.h"
#include "testing/anytls/self_signed.h"
#include "testing/exitpeer/exit_peer.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/shadowtls/shadowtls_server.h"
#include "testing/support/temp_dir.h"

namespace zanthera::zantheraclient::exittest {

inline constexpr char kCarrierPassword[] = "carrier-pw";

inline boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTrusting(std::string roots,
                                                                                       core::Context ctx,
                                                                                       WGTLSConfig cfg) {
  cfg.TLSConfig = net::TLSConfig{.RootCAs = std::move(roots)};
  auto dial = DialWGTLSStream(std::move(ctx), std::move(cfg));
  co_return co_await std::move(dial);
}

struct PeerWorld {
  testsupport::TempDir tmp;
  std::unique_ptr<exitpeer::NginxLight> nginx;
  std::unique_ptr<exitpeer::ExitPeer> peer;
  std::unique_ptr<anytlsserver::AnyTLSServer> anytls;
  std::unique_ptr<shadowtls::OpensslServer> target;
  std::unique_ptr<shadowtls::ShadowTLSServer> stls;
  std::string stls_cert;
  std::string error;                     // why the world is incomplete
  std::atomic<int64_t> clock_offset{0};  // seconds added to the dialers' wall clock

  PeerWorld() {
    auto n = exitpeer::NginxLight::Start(tmp.Path(), "hello through the exit\n");
    if (!n) {
      error = n.error().Message();
      return;
    }
    nginx = std::move(*n);
    auto p = exitpeer::ExitPeer::Start(
        {.Codes = {{"refused.test", 5}, {"gone.test", 2}, {"broken.test", 7}}, .Garbled = {"garbled.test"}});
    if (!p) {
      error = p.error().Message();
      return;
    }
    peer = std::move(*p);
    auto a = anytlsserver::AnyTLSServer::Start({.Relay = peer->Addr(), .Password = kCarrierPassword});
    if (!a) {
      error = a.error().Message();
      return;
    }
    anytls = std::move(*a);
    auto cert = anytlsserver::SelfSigned({"stls.test"}, {});
    if (!cert) {
      error = cert.error().Message();
      return;
    }
    stls_cert = cert->CertificatePEM;
    std::ofstream(tmp.Path() + "/stls.pem") << cert->CertificatePEM;
    std::ofstream(tmp.Path() + "/stls.key") << cert->KeyPEM;
    auto t = shadowtls::OpensslServer::Start(
        {.cert = tmp.Path() + "/stls.pem", .key = tmp.Path() + "/stls.key", .extra = {"-tls1_3", "-quiet"}});
    if (!t) {
      error = t.error().Message();
      return;
    }
    target = std::move(*t);
    auto s = shadowtls::ShadowTLSServer::Start({.handshake_target = target->Addr(),
                                                .password = kCarrierPassword,
                                                .routes = {{"ticket-1", peer->Addr()}, {"ticket-2", peer->Addr()}}});
    if (!s) {
      error = s.error().Message();
      return;
    }
    stls = std::move(*s);
  }

  // Every peer ends, except the AnyTLS server: it can corrupt the heap when
  // destroyed (its listener outlives its runtime), so it is stopped and
  // left to the process's end.
  ~PeerWorld() {
    stls.reset();
    target.reset();
    if (anytls) anytls->Stop();  // its threads end here; the object is left
    (void)anytls.release();
    peer.reset();
    nginx.reset();
  }

  static std::pair<std::string, uint32_t> HostPort(const std::string& addr) {
    const size_t c = addr.rfind(':');
    return {addr.substr(0, c), static_cast<uint32_t>(std::stoul(addr.substr(c + 1)))};
  }
  v1::Endpoint AnyTLSEndpoint(std::string sni = "anytls.test") const {
    auto [h, p] = HostPort(anytls->Addr());
    return TLSEndpoint(h, p, "anytls-v2", std::move(sni));
  }
  v1::Endpoint ShadowTLSEndpoint() const {
    auto [h, p] = HostPort(stls->Addr());
    return TLSEndpoint(h, p, "stls-go-v1", "stls.test");
  }
  ExitDialerOptions DialerOptions() {
    ExitDialerOptions o;
    o.now = [this] { return core::WallNow() + std::chrono::seconds(clock_offset.load()); };
    o.dial = [roots = stls_cert](core::Context c, WGTLSConfig cfg) {
      return DialTrusting(roots, std::move(c), std::move(cfg));
    };
    o.anytls.tls = net::TLSConfig{.RootCAs = anytls->CertificatePEM()};
    return o;
  }
};

}  // namespace zanthera::zantheraclient::exittest
