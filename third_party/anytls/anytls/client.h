#pragma once
// Client: opens proxied streams to an AnyTLS server. Every new TLS
// connection first carries the authentication preface (the password's
// SHA-256 and the zero padding of record 0); every stream first carries its
// destination. Sessions are pooled (session/client.h).
//
//   auto c = anytls::NewClient(ctx, {.Password = pw, .DialOut = dial_tls});
//   auto [stream, reused] = co_await c->CreateProxyWithReuse(ctx, {"sp.invalid", 1});
//   c->Close();
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/net/stream.h"
#include "platform/net/tls_config.h"
#include "third_party/anytls/anytls/address.h"
#include "third_party/anytls/padding/padding.h"
#include "third_party/anytls/session/client.h"
#include "third_party/anytls/util/errors.h"

namespace zanthera::anytls {

// Returns a TLS connection to the server with its handshake done.
using DialOutFunc = session::DialOutFunc;

// The usual DialOut: net::DialTLS to `server` through `dialer` with `tls`,
// under the context each call is given.
DialOutFunc TLSDialOut(std::shared_ptr<const net::Dialer> dialer, std::string server, net::TLSConfig tls);

// The preface is built in a buffer of this size; record 0's padding is
// clamped so that all of it fits.
inline constexpr size_t kPrefaceBuffer = 16384;
inline constexpr size_t kMaxPrefacePadding = kPrefaceBuffer - 32 - 2;

struct ClientConfig {
  std::string Password;  // only its SHA-256 is kept
  std::chrono::nanoseconds IdleSessionCheckInterval{0};
  std::chrono::nanoseconds IdleSessionTimeout{0};
  int MinIdleSession = 0;
  bool DisableReuse = false;
  DialOutFunc DialOut;
  util::Logger Logger;
  // Where sessions run; unset: the process's runtime.
  boost::asio::any_io_executor Executor;
};

// The preface for `password` under `scheme`: the digest, the padding length
// and that many zero bytes. The length is record 0's first size clamped to 0
// to 16,350 (a check mark counts as 0), so it always says what follows.
std::vector<std::byte> BuildPreface(std::string_view password, const padding::PaddingFactory& scheme);

class Client {
 public:
  Client(const core::Context& ctx, ClientConfig cfg);
  ~Client();

  // A stream to `dest` and whether a pooled session carried it. Failures:
  // the pool's ("failed to create session: ...", "failed to create stream:
  // ..."), or the destination's write ("fqdn too long", "unsupported
  // address", a connection error), after which the whole session is closed.
  boost::asio::awaitable<session::StreamWithReuse> CreateProxyWithReuse(core::Context ctx, Destination dest);
  boost::asio::awaitable<core::Result<std::shared_ptr<session::Stream>>> CreateProxy(core::Context ctx,
                                                                                     Destination dest);

  // Closes the session under a stream of this layer (net::ClosedPipe() when
  // it was closed already); any other connection: "use of closed network
  // connection", untouched.
  core::Result<void> DiscardSession(net::Stream& conn);

  core::Result<void> Close();

  // The client's current scheme (replaced when a server sends its own).
  const std::shared_ptr<padding::Holder>& Padding() const { return padding_; }
  const std::shared_ptr<session::Client>& Pool() const { return sessionClient_; }

 private:
  static boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> createOutboundConnection(
      std::array<uint8_t, 32> digest, DialOutFunc dial, std::shared_ptr<padding::Holder> padding, core::Context ctx);

  std::array<uint8_t, 32> passwordSha256_{};
  DialOutFunc dialOut_;
  std::shared_ptr<padding::Holder> padding_;
  std::shared_ptr<session::Client> sessionClient_;
};

// Never fails; returned as a Result for the callers' symmetry.
core::Result<std::unique_ptr<Client>> NewClient(const core::Context& ctx, ClientConfig cfg);

}  // namespace zanthera::anytls
