#pragma once
// ExitDialer: opens public flows through one Internet-exit authority. Every
// flow gets a carrier stream of its own to one of the authority's endpoints
// (exit_provider.h), on which the dialer writes the exit request and reads
// the "ZAX" response (exit_wire.h) before the caller gets the stream.
// Fail-closed: without a ready, unexpired authority it dials nothing.
//
//   auto d = NewExitDialer({});
//   (void)d->Apply(ExitAuthorityFromResponse(&resp));
//   auto s = co_await d->DialContext(ctx, "tcp", "example.com:443");
//   auto [desired, actual, status] = d->State();
//
// It also keeps the outcome of the latest flow: a failed latest flow turns
// the published state "unavailable" only after 12 s (monotonic clock)
// without a success, and a destination's refusal never counts.
//
// Thread-safe; lock order is the switcher's lock, then this dialer's, then
// a provider's. Providers dropped by Apply are closed after the lock is
// released.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/state/snapshot.h"
#include "device/tunnel/exit/exit_authority.h"
#include "device/tunnel/exit/exit_provider.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {

struct ExitDialerOptions {
  std::function<core::WallTime()> now;  // null: core::WallNow
  ExitStreamDial dial;                  // null: DialWGTLSStream
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds managedEdgeDialTimeout = std::chrono::seconds(12);
  std::shared_ptr<const net::Dialer> carrier;  // null: the system's dialer
  AnyTLSExitOptions anytls;
  // Makes the provider of an endpoint; null: by profile (AnyTLS for
  // "anytls-v2", ShadowTLS for "stls-go-v1", none otherwise).
  std::function<std::shared_ptr<ExitCarrierProvider>(const ExitProviderKey&)> newProvider;
};

// Failed latest flows count against the exit after this long.
inline constexpr std::chrono::seconds kExitFlowErrorMaturity{12};

class ExitDialer : public std::enable_shared_from_this<ExitDialer> {
 public:
  explicit ExitDialer(ExitDialerOptions opts);
  ~ExitDialer();

  // Installs the authority (reduced to an unavailable one when it cannot
  // carry traffic) and returns why it cannot: "device Internet Exit: ready
  // route has incomplete authority", "device Internet Exit: ready route has
  // no usable TLS endpoint", or ExitUnavailableError().
  core::Result<void> Apply(ExitAuthority a);
  // Apply without closing the dropped providers: the caller closes them
  // once it holds no lock.
  core::Result<void> ApplyDeferred(ExitAuthority a, std::vector<std::shared_ptr<ExitCarrierProvider>>& dropped);

  // One public flow: "tcp" or "udp" and "host:port". A "udp" stream carries
  // exit datagrams (ExitDatagramConn); a "tcp" stream carries bytes.
  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context ctx, std::string network,
                                                                                 std::string address);

  // Desired region, actual region, status.
  std::tuple<std::string, std::string, std::string> State() const;
  clientstate::InternetExit InternetExit() const;
  std::optional<v1::InternetExitObserved> Observed() const;
  bool RequiresPerFlow() const { return true; }
  std::string targetRegion() const;

  // The authority in force (for the switcher and tests).
  ExitAuthority Authority() const;
  // Providers by key (for tests).
  std::map<ExitProviderKey, std::shared_ptr<ExitCarrierProvider>> Providers() const;

 private:
  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> dialExitEndpoints(
      core::Context ctx, uint8_t network, std::string host, uint16_t port, ExitAuthority a,
      std::vector<v1::Endpoint> endpoints);
  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> dialEndpoint(core::Context ctx, uint8_t network,
                                                                                  std::string host, uint16_t port,
                                                                                  int actualMode, v1::Endpoint ep);
  boost::asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> openExitFlow(core::Context ctx, uint8_t network,
                                                                                  std::string host, uint16_t port,
                                                                                  int actualMode, v1::Endpoint ep);
  void recordExitFlow(uint64_t epoch, uint64_t flow, std::string error);
  void reconcileProvidersLocked(const ExitAuthority& a, std::vector<std::shared_ptr<ExitCarrierProvider>>& dropped);
  std::optional<std::string> maturedFlowErrorLocked(core::MonoTime mono) const;
  int64_t nowUnix() const;

  const ExitDialerOptions opts_;
  mutable std::shared_mutex mu_;
  ExitAuthority route_;                                                        // guarded by mu_
  std::map<ExitProviderKey, std::shared_ptr<ExitCarrierProvider>> providers_;  // guarded by mu_
  uint64_t routeEpoch_ = 0;                                                    // guarded by mu_
  uint64_t latestFlowSequence_ = 0;                                            // guarded by mu_
  std::string flowError_;                                                      // guarded by mu_
  std::optional<core::MonoTime> flowErrorSince_;                               // guarded by mu_
  bool flowAttempted_ = false;                                                 // guarded by mu_
  bool flowObserved_ = false;                                                  // guarded by mu_
};

std::shared_ptr<ExitDialer> NewExitDialer(ExitDialerOptions opts);

}  // namespace zanthera::zantheraclient
