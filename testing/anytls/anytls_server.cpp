/*
 * Runs an AnyTLS server inside the test process and records what clients send it. Each accepted
 * connection passes through a TLS handshake into the anytls service, which hands every stream to a
 * handler. The handler reads a short preamble holding a ticket, stores it, then echoes the stream
 * or relays it to a TCP target. The coroutines share one Impl through a raw pointer, so the
 * runtime has to stop before any member is destroyed.
 */
#include "testing/anytls/anytls_server.h"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/net/tls.h"
#include "testing/anytls/self_signed.h"
#include "third_party/anytls/anytls/service.h"
#include "third_party/anytls/padding/padding.h"

namespace zanthera::anytlsserver {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds the state behind the public class. The counters are atomic and the tickets locked because
// coroutines on the runtime change them while the test reads them.
struct AnyTLSServer::Impl {
  Options opts;
  CertAndKey cert;
  std::unique_ptr<anytls::Service> svc;
  std::unique_ptr<net::Listener> listener;
  mutable std::mutex mu;
  std::vector<Ticket> tickets;  // guarded by mu
  std::atomic<int> sessions{0};
  // Counts sessions whose NewConnection ended in an error. They are counted in sessions too.
  std::atomic<int> refused{0};
  std::atomic<int> unrouted{0};
  std::once_flag stopped;
  std::unique_ptr<net::Runtime> rt;

  // The runtime stops first, so that nothing runs on the members any more,
  // and goes last: its io_context must outlive every socket and strand made
  // on it (the listener's among them).
  ~Impl() {
    Stop();
    listener.reset();
    svc.reset();
    rt.reset();
  }

  // Loops because one read may return fewer bytes than asked for. A read of zero bytes counts as
  // end of stream and fails. An empty span succeeds without reading, so a ticket of length 0 is
  // accepted.
  static asio::awaitable<core::Result<void>> ReadFull(net::Stream& s, std::span<std::byte> out) {
    size_t have = 0;
    while (have < out.size()) {
      auto r = co_await s.ReadSome(out.subspan(have));
      if (!r) co_return core::Fail(r.error());
      if (*r == 0) co_return core::Fail("EOF");
      have += *r;
    }
    co_return core::Ok();
  }

  // Copies `from` to `to` until either fails, then closes both.
  static asio::awaitable<void> Pump(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto r = co_await from->ReadSome(buf);
      if (!r || *r == 0) break;
      auto w = co_await to->Write(std::span(buf).first(*r));
      if (!w) break;
    }
    // Closing both ends means that when one direction of a relay finishes, the other ends too;
    // there is no half-close.
    from->Close();
    to->Close();
  }

  // The preamble is six bytes kept as they are, a two-byte big-endian length, then the ticket.
  // Length bytes 0x01 0x2C give 256 + 44 = 300; the largest ticket is 65535 bytes.
  static asio::awaitable<void> ServeStream(Impl* self, std::shared_ptr<anytls::session::Stream> s) {
    std::byte head[8];
    s->SetReadTimeout(10s);
    auto h = co_await ReadFull(*s, head);
    if (!h) {
      s->Close();
      co_return;
    }
    const size_t len = (std::to_integer<size_t>(head[6]) << 8) | std::to_integer<size_t>(head[7]);
    std::string ticket(len, '\0');
    auto t = co_await ReadFull(*s, std::as_writable_bytes(std::span(ticket.data(), ticket.size())));
    if (!t) {
      s->Close();
      co_return;
    }
    // The ten-second limit is meant for the preamble; a relay may sit idle for longer.
    s->SetReadTimeout(0s);
    {
      std::lock_guard lock(self->mu);
      // Stored before routing, so tickets without a route are listed as well. The lock's scope
      // ends before the next co_await, as a coroutine may resume on another thread.
      self->tickets.push_back({std::string(reinterpret_cast<const char*>(head), 6), ticket});
    }
    std::shared_ptr<net::Stream> back = s;
    std::string target = self->opts.Relay;
    // Once Routes has entries, Relay is no fallback: an unknown ticket is refused. A route with an
    // empty target leads to the echo below.
    if (!self->opts.Routes.empty()) {
      auto route = self->opts.Routes.find(ticket);
      if (route == self->opts.Routes.end()) {
        ++self->unrouted;
        auto report = s->HandshakeFailure(core::Err("anytls server: unknown route ticket"));
        (void)co_await std::move(report);
        s->Close();
        co_return;
      }
      target = route->second;
    }
    if (target.empty()) {
      auto echo = Pump(back, back);
      co_await std::move(echo);
      co_return;
    }
    net::Dialer d(self->rt->Executor());
    auto dial = d.DialContext(core::Background(), "tcp", target);
    auto relay = co_await std::move(dial);
    if (!relay) {
      auto report = s->HandshakeFailure(relay.error());
      (void)co_await std::move(report);
      s->Close();
      co_return;
    }
    (void)co_await s->HandshakeSuccess();
    // Shared because two pumps use it, one detached and one awaited here; the stream lives until
    // the later one lets go.
    std::shared_ptr<net::Stream> r(std::move(*relay));
    asio::co_spawn(self->rt->Executor(), Pump(r, back), asio::detached);
    auto pump = Pump(back, r);
    co_await std::move(pump);
  }

  static asio::awaitable<void> Serve(Impl* self, std::unique_ptr<net::Stream> c) {
    // Read now, because c is moved into the TLS handshake below.
    const std::string source = c->RemoteAddr();
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    net::TLSServerConfig cfg{
        .CertificatePEM = self->cert.CertificatePEM, .KeyPEM = self->cert.KeyPEM, .MinVersion = net::kVersionTLS13};
    auto hs = net::TLSServer(ctx, std::move(c), cfg);
    auto tls = co_await std::move(hs);
    // The timeout covers the handshake alone; the session then runs on a background context. A
    // failed handshake changes no counter.
    cancel();
    if (!tls) co_return;
    ++self->sessions;
    auto serve = self->svc->NewConnection(core::Background(), std::move(*tls), source, nullptr);
    auto r = co_await std::move(serve);
    if (!r) ++self->refused;
  }

  static asio::awaitable<void> AcceptLoop(Impl* self) {
    for (;;) {
      auto c = co_await self->listener->Accept();
      // Any accept error ends the loop, including the one caused by Stop closing the listener.
      if (!c) co_return;
      asio::co_spawn(self->rt->Executor(), Serve(self, std::move(*c)), asio::detached);
    }
  }

  void Stop() {
    // Runs once although both destructors and the public Stop lead here. The null checks matter
    // when Start fails early and Impl is destroyed without a listener or runtime.
    std::call_once(stopped, [&] {
      if (listener) listener->Close();
      if (rt) rt->Stop();
    });
  }
};

AnyTLSServer::AnyTLSServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnyTLSServer::~AnyTLSServer() { Stop(); }

core::Result<std::unique_ptr<AnyTLSServer>> AnyTLSServer::Start(Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  auto host = net::SplitHostPort(impl->opts.Listen);
  std::vector<std::string> ips = {"127.0.0.1"};
  if (host && !host->first.empty() && host->first != "127.0.0.1") ips.push_back(host->first);
  if (!impl->opts.CertificatePEM.empty()) {
    if (impl->opts.KeyPEM.empty()) return core::Fail("anytls server: a certificate without its key");
    impl->cert = {impl->opts.CertificatePEM, impl->opts.KeyPEM};
  } else {
    auto cert = SelfSigned({impl->opts.ServerName}, ips);
    if (!cert) return std::unexpected(cert.error());
    impl->cert = *cert;
  }
  impl->rt = std::make_unique<net::Runtime>(2);
  anytls::ServiceConfig cfg;
  cfg.PaddingScheme =
      impl->opts.PaddingScheme.empty() ? std::string(anytls::padding::DefaultPaddingScheme) : impl->opts.PaddingScheme;
  cfg.Users = {{"test", impl->opts.Password}};
  cfg.Executor = impl->rt->Executor();
  cfg.Logger.Error = [](std::string_view) {};
  // A raw pointer, because Impl owns the service that holds this handler; a shared_ptr here would
  // form a cycle and Impl would never be destroyed.
  Impl* self = impl.get();
  cfg.Handler = [self](std::shared_ptr<anytls::session::Stream> s, anytls::ConnMetadata, anytls::CloseCallback) {
    asio::co_spawn(self->rt->Executor(), Impl::ServeStream(self, std::move(s)), asio::detached);
  };
  if (!impl->opts.UncheckedPaddingScheme.empty()) {
    // Built by hand, past NewPaddingFactory's caps. A server only sends a
    // scheme's text and compares its digest, so that is all it holds.
    const std::string& text = impl->opts.UncheckedPaddingScheme;
    auto scheme = std::make_shared<anytls::padding::PaddingFactory>();
    scheme->RawScheme = text;
    scheme->Md5 = anytls::padding::Md5Hex(text);
    impl->svc = std::make_unique<anytls::Service>(std::move(cfg), std::move(scheme));
  } else {
    auto svc = anytls::NewService(std::move(cfg));
    if (!svc) return std::unexpected(svc.error());
    impl->svc = std::move(*svc);
  }
  // Listening comes after the service is built, since Serve uses svc for each connection.
  auto l = net::Listen(impl->rt->Executor(), "tcp", impl->opts.Listen);
  if (!l) return std::unexpected(l.error());
  impl->listener = std::move(*l);
  asio::co_spawn(impl->rt->Executor(), Impl::AcceptLoop(self), asio::detached);
  return std::unique_ptr<AnyTLSServer>(new AnyTLSServer(std::move(impl)));
}

std::string AnyTLSServer::Addr() const { return impl_->listener->Addr().String(); }
const std::string& AnyTLSServer::CertificatePEM() const { return impl_->cert.CertificatePEM; }
std::vector<Ticket> AnyTLSServer::Tickets() const {
  // Returns a copy made under the lock, so the caller can read it while streams add more.
  std::lock_guard lock(impl_->mu);
  return impl_->tickets;
}
int AnyTLSServer::Sessions() const { return impl_->sessions.load(); }
int AnyTLSServer::Refused() const { return impl_->refused.load(); }
int AnyTLSServer::Unrouted() const { return impl_->unrouted.load(); }
void AnyTLSServer::Stop() { impl_->Stop(); }

}  // namespace zanthera::anytlsserver
