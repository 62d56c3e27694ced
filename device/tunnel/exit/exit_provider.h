#pragma once
// Carrier providers of the exit dialer: each makes carrier streams to one
// exit endpoint, the route-ticket preface already written, for the exit
// request that follows.
//
//   "stls-go-v1": ShadowTLSExitProvider, a new ShadowTLS stream per flow;
//   "anytls-v2":  AnyTLSExitProvider, a pool of AnyTLS sessions with one
//                 multiplexed stream per flow, idle sessions reused.
//
//   auto p = NewAnyTLSExitProvider(NewExitProviderKey(&ep));
//   p->Update(ticket, password);
//   auto s = co_await p->Open(ctx, carrier_dialer, kRouteKindWorkerExit);
//   ... exit request and response; on a broken exchange: p->Discard(**s);
//
// Thread-safe. Providers never close pools under their own lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"
#include "device/tunnel/exit/exit_authority.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/stream.h"
#include "platform/net/tls_config.h"

namespace zanthera::anytls {
class Client;
}
namespace zanthera::anytls::session {
class Stream;
}

namespace zanthera::zantheraclient {

// The ShadowTLS stream dial (DialWGTLSStream in the daemon).
using ExitStreamDial =
    std::function<boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>>(core::Context, WGTLSConfig)>;

// "device exit: reusable carrier session failed": a stream taken from an
// idle pooled session broke before its exchange ended. Match with Is.
const core::Err& ReusableCarrierError();

class ExitCarrierProvider {
 public:
  virtual ~ExitCarrierProvider() = default;
  // Releases everything the provider holds.
  virtual core::Result<void> Close() = 0;
  // Gets rid of a stream whose carrier must not serve again, with whatever
  // it shares (an AnyTLS stream's whole session).
  virtual core::Result<void> Discard(net::Stream& stream) = 0;
  // A new carrier stream with its route-ticket preface written; `carrier`
  // dials the outer socket (null: the system's dialer).
  virtual boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Open(
      core::Context ctx, std::shared_ptr<const net::Dialer> carrier, HostRouteKind kind) = 0;
  virtual void Update(std::string routeTicket, std::string carrierPassword) = 0;
};

// What a stream says about its carrier session: opened on an idle pooled
// one rather than a new one. Streams without it count as not reused.
class ExitReuseReport {
 public:
  virtual ~ExitReuseReport() = default;
  virtual bool reusedRawSession() const = 0;
};
bool ExitStreamReused(const net::Stream& s);

class ShadowTLSExitProvider final : public ExitCarrierProvider {
 public:
  ShadowTLSExitProvider(ExitProviderKey key, ExitStreamDial dial) : key_(std::move(key)), dial_(std::move(dial)) {}
  // Closes nothing: its streams belong to their flows.
  core::Result<void> Close() override { return core::Ok(); }
  core::Result<void> Discard(net::Stream& stream) override;
  // Wrong profile: "device exit: endpoint profile %q is not enabled";
  // otherwise the dial's stream or error unchanged.
  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Open(core::Context ctx,
                                                                          std::shared_ptr<const net::Dialer> carrier,
                                                                          HostRouteKind kind) override;
  void Update(std::string routeTicket, std::string carrierPassword) override;

 private:
  const ExitProviderKey key_;
  const ExitStreamDial dial_;
  mutable std::shared_mutex mu_;
  std::string routeTicket_;      // guarded by mu_
  std::string carrierPassword_;  // guarded by mu_
};

// Settings the daemon leaves at their defaults; tests set them.
struct AnyTLSExitOptions {
  // The TLS template (server name and TLS 1.3 minimum are always set);
  // none: verification against the system's roots.
  std::optional<net::TLSConfig> tls;
};

class AnyTLSExitProvider final : public ExitCarrierProvider, public std::enable_shared_from_this<AnyTLSExitProvider> {
 public:
  AnyTLSExitProvider(ExitProviderKey key, AnyTLSExitOptions opts);
  ~AnyTLSExitProvider() override;
  core::Result<void> Close() override;
  core::Result<void> Discard(net::Stream& stream) override;
  // Failures: "device exit: endpoint profile %q is not AnyTLS v2",
  // "device exit: AnyTLS pool does not accept route kind %d", after Close
  // the closed-connection error, "device exit: AnyTLS authority is
  // incomplete", "anytls: create endpoint pool: %w", "anytls: create
  // Worker Exit stream: %w", "anytls: send Worker Exit route ticket: %w"
  // (one more attempt when the failed one had reused an idle session).
  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Open(core::Context ctx,
                                                                          std::shared_ptr<const net::Dialer> carrier,
                                                                          HostRouteKind kind) override;
  // A new password drops the pool; a new ticket alone keeps it.
  void Update(std::string routeTicket, std::string carrierPassword) override;

  // Whether a pool exists right now (for tests and diagnostics).
  bool HasPool() const;

 private:
  struct ClientAndTicket {
    std::shared_ptr<anytls::Client> client;
    std::string ticket;
  };
  core::Result<ClientAndTicket> clientFor(std::shared_ptr<const net::Dialer> carrier);

  const ExitProviderKey key_;
  const AnyTLSExitOptions opts_;
  mutable std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  std::string routeTicket_;                 // guarded by mu_
  std::string carrierPassword_;             // guarded by mu_
  std::string clientPassword_;              // guarded by mu_
  std::shared_ptr<anytls::Client> client_;  // guarded by mu_
};

std::shared_ptr<AnyTLSExitProvider> NewAnyTLSExitProvider(ExitProviderKey key, AnyTLSExitOptions opts = {});

// The stream an AnyTLS provider hands out.
class ExitCarrierStream final : public net::ForwardingStream, public ExitReuseReport {
 public:
  ExitCarrierStream(std::shared_ptr<anytls::session::Stream> s, bool reused);
  ~ExitCarrierStream() override;
  net::Stream* Upstream() override;

  bool reusedRawSession() const override { return reused_; }
  const std::shared_ptr<anytls::session::Stream>& inner() const { return s_; }

 private:
  std::shared_ptr<anytls::session::Stream> s_;
  bool reused_;
};

}  // namespace zanthera::zantheraclient
