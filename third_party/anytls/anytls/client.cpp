/*
 * Turns a password and a dial function into proxied streams. The constructor gives the session
 * pool a callback that runs createOutboundConnection, which dials and writes the preface before
 * the connection is returned, so that session frames can only follow it. CreateProxyWithReuse then
 * takes a stream from the pool and writes the encoded destination on it before the caller sees it.
 * The padding holder is shared by the callback, the pool and this object, so a scheme stored there
 * shapes later prefaces.
 */
#include "third_party/anytls/anytls/client.h"

#include <openssl/evp.h>

#include "core/os_error.h"
#include "platform/net/tls.h"
#include "third_party/anytls/session/session.h"
#include "third_party/anytls/session/stream.h"

namespace zanthera::anytls {

namespace {

// Takes its arguments by value so that the coroutine frame owns them while the dial is suspended.
boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTLSAsStream(
    core::Context ctx, std::shared_ptr<const net::Dialer> dialer, std::string server, net::TLSConfig tls) {
  co_return co_await net::DialTLS(std::move(ctx), std::move(dialer), std::move(server), std::move(tls));
}

}  // namespace

DialOutFunc TLSDialOut(std::shared_ptr<const net::Dialer> dialer, std::string server, net::TLSConfig tls) {
  return [dialer = std::move(dialer), server = std::move(server), tls = std::move(tls)](core::Context ctx) {
    // The lambda can be called many times, so the captures are copied for each dial; only the
    // context is moved.
    return DialTLSAsStream(std::move(ctx), dialer, server, tls);
  };
}

namespace {

std::array<uint8_t, 32> Sha256(std::string_view s) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // SHA-256 writes exactly 32 bytes, the size of `out`; `len` receives the count and is not read
  // again.
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::vector<std::byte> Preface(const std::array<uint8_t, 32>& digest, const padding::PaddingFactory& scheme) {
  const std::vector<int> sizes = scheme.GenerateRecordPayloadSizes(0);
  // A negative size has to become 0 before the cast, or it would wrap to a huge value and be
  // clamped to the maximum padding instead of none.
  size_t n = sizes.empty() || sizes[0] < 0 ? 0 : size_t(sizes[0]);
  // Announcing more than fits would promise bytes that never come and break
  // every later frame of the session.
  n = std::min(n, kMaxPrefacePadding);
  std::vector<std::byte> out;
  out.reserve(32 + 2 + n);
  const auto* d = reinterpret_cast<const std::byte*>(digest.data());
  out.insert(out.end(), d, d + digest.size());
  // The length goes out high byte first, as Service::NewConnection reads it: 300 becomes 0x01
  // 0x2C. The clamp keeps it within 16 bits.
  out.push_back(std::byte(n >> 8));
  out.push_back(std::byte(n & 0xff));
  out.resize(out.size() + n, std::byte{0});
  return out;
}

}  // namespace

std::vector<std::byte> BuildPreface(std::string_view password, const padding::PaddingFactory& scheme) {
  return Preface(Sha256(password), scheme);
}

Client::Client(const core::Context& ctx, ClientConfig cfg)
    : passwordSha256_(Sha256(cfg.Password)),
      dialOut_(std::move(cfg.DialOut)),
      padding_(std::make_shared<padding::Holder>(padding::NewPaddingFactory(padding::DefaultPaddingScheme))) {
  boost::asio::any_io_executor ex = cfg.Executor ? cfg.Executor : net::Runtime::Process().Executor();
  // Captures copies and the shared holder, not `this`, because Pool() lets the pool outlive this
  // object and it may still dial then.
  DialOutFunc dial = [digest = passwordSha256_, out = dialOut_, pad = padding_](core::Context c) {
    return createOutboundConnection(digest, out, pad, std::move(c));
  };
  sessionClient_ =
      session::Client::NewClient(ctx, std::move(cfg.Logger), std::move(dial), padding_, cfg.IdleSessionCheckInterval,
                                 cfg.IdleSessionTimeout, cfg.MinIdleSession, cfg.DisableReuse, ex);
}

Client::~Client() { (void)Close(); }

boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Client::createOutboundConnection(
    std::array<uint8_t, 32> digest, DialOutFunc dial, std::shared_ptr<padding::Holder> padding, core::Context ctx) {
  auto dialing = dial(std::move(ctx));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return core::Fail(conn.error());
  // The scheme is loaded after the dial, so one that was replaced during the handshake already
  // applies to this preface.
  const std::vector<std::byte> preface = Preface(digest, *padding->Load());
  auto w = co_await (*conn)->Write(preface);
  if (!w) {
    (*conn)->Close();
    co_return core::Fail(w.error());
  }
  co_return std::move(*conn);
}

boost::asio::awaitable<session::StreamWithReuse> Client::CreateProxyWithReuse(core::Context ctx, Destination dest) {
  auto create = sessionClient_->CreateStreamWithReuse(std::move(ctx));
  session::StreamWithReuse r = co_await std::move(create);
  if (!r.stream) co_return r;
  auto addr = EncodeAddrPort(dest);
  // An address that cannot be encoded is folded into the write result, so both failures take the
  // discard path below.
  core::Result<void> w = addr ? core::Result<void>() : core::Result<void>(core::Fail(addr.error()));
  if (addr) {
    auto write = (*r.stream)->Write(*addr);
    w = co_await std::move(write);
  }
  // The server expects a destination first on each stream, so one that failed to send it cannot be
  // handed out.
  if (!w) {
    (void)(*r.stream)->DiscardSession();
    co_return session::StreamWithReuse{core::Fail(w.error()), r.reused};
  }
  co_return r;
}

boost::asio::awaitable<core::Result<std::shared_ptr<session::Stream>>> Client::CreateProxy(core::Context ctx,
                                                                                           Destination dest) {
  auto create = CreateProxyWithReuse(std::move(ctx), std::move(dest));
  auto r = co_await std::move(create);
  co_return std::move(r.stream);
}

core::Result<void> Client::DiscardSession(net::Stream& conn) {
  // The cast looks at the object itself, so a session stream wrapped in another kind of stream is
  // refused too.
  auto* s = dynamic_cast<session::Stream*>(&conn);
  if (!s) return core::Fail(core::NetClosed());
  return s->DiscardSession();
}

core::Result<void> Client::Close() { return sessionClient_->Close(); }

core::Result<std::unique_ptr<Client>> NewClient(const core::Context& ctx, ClientConfig cfg) {
  return std::make_unique<Client>(ctx, std::move(cfg));
}

}  // namespace zanthera::anytls
