/*
 * Checks the service path in stages and turns every broken stage into a result. ProbeServicePath
 * settles what needs no network, then starts a coroutine on the process's runtime and blocks on
 * its future. The coroutine opens a proxy connection for the Worker request and a new one for each
 * canary, until one canary succeeds. After each network step it looks at `stop` before the step's
 * own outcome, because a stop makes that step fail as well and would otherwise pass for a broken
 * path.
 */
#include "device/recovery/service_probe.h"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.h"
#include "device/doctor/egress_probe.h"
#include "device/networkpolicy/rules.h"
#include "platform/net/stream.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrecovery {

namespace {

namespace asio = boost::asio;

// The other fields keep their defaults: not verified, health "unknown", reason "link_unavailable",
// latency 0.
ServicePathResult Broken(std::string stage) {
  ServicePathResult r;
  r.Stage = std::move(stage);
  return r;
}

// The dial ends at the earlier of `stop` and the proxy time limit. The arguments are taken by
// value because a coroutine can outlive its caller's temporaries.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialProxy(core::Context stop, std::string proxy) {
  net::Dialer dialer(co_await asio::this_coro::executor);
  auto [ctx, cancel] = core::WithTimeout(stop, clientdoctor::kProxyDialTimeout);
  auto conn = co_await dialer.DialContext(ctx, "tcp", std::move(proxy));
  cancel();
  co_return conn;
}

// A stop while `conn` is in use closes it, so that the exchange on it ends
// at once; the registration ends with the returned value.
core::CancelRegistration CloseOnStop(const core::Context& stop, net::Stream& conn) {
  // The exchanges take a time limit but no context, so closing the stream is the way to interrupt
  // them.
  return stop.OnDone([&conn] { conn.Close(); });
}

// Steps 3 to 7 on the runtime: the proxy, the Worker request, the canaries.
// A stop ends the step under way, and the probe with it (kStopped).
asio::awaitable<ServicePathResult> ProbeThroughProxy(core::Context stop, std::string proxy, std::string worker,
                                                     std::chrono::nanoseconds timeout,
                                                     std::vector<clientdoctor::EgressCanary> canaries) {
  auto conn = co_await DialProxy(stop, proxy);
  if (stop.Done()) co_return Broken(kStopped);
  if (!conn) co_return Broken("starting_engine");
  // Taken after the dial, so the latency covers the Worker request alone.
  const core::MonoTime started = core::MonoNow();
  bool worker_ok = false;
  {
    // The reader borrows the connection: it ends before the close.
    const auto closing = CloseOnStop(stop, **conn);
    auto socks = co_await clientdoctor::openWorkerSOCKS(**conn, worker, timeout);
    worker_ok = socks.has_value();
  }
  (*conn)->Close();
  if (stop.Done()) co_return Broken(kStopped);
  if (!worker_ok) co_return Broken("verifying_data");

  ServicePathResult r;
  // From here on the canaries affect just the egress fields; only a stop can still take the
  // verification back.
  r.Verified = true;
  r.Latency = core::MonoNow() - started;
  r.EgressReason = "not_observed";
  if (canaries.empty()) co_return r;
  for (auto& canary : canaries) {
    auto c = co_await DialProxy(stop, proxy);
    if (stop.Done()) co_return Broken(kStopped);
    // Losing the proxy says nothing about the Worker's egress, so the health stays "unknown", even
    // if an earlier canary has failed.
    if (!c) {
      r.EgressReason = "probe_indeterminate";
      co_return r;
    }
    core::Result<void> ok;
    {
      const auto closing = CloseOnStop(stop, **c);
      ok = co_await clientdoctor::ProbeEgressViaProxy(**c, std::move(canary), timeout);
    }
    (*c)->Close();
    if (stop.Done()) co_return Broken(kStopped);
    // One success is enough: a failing canary followed by a good one gives "healthy".
    if (ok) {
      r.EgressHealth = "healthy";
      r.EgressReason = "";
      co_return r;
    }
  }
  // Reached when every canary was tried through a working proxy and failed.
  r.EgressHealth = "degraded";
  r.EgressReason = "canaries_failed";
  co_return r;
}

}  // namespace

ServicePathResult ProbeServicePath(const v1::NetworkConfig* doc, const zantheraclient::Identity& identity,
                                   std::string_view proxy, std::chrono::nanoseconds timeout,
                                   const std::vector<clientdoctor::EgressCanary>& canaries) {
  return ProbeServicePath(core::Background(), doc, identity, proxy, timeout, canaries);
}

ServicePathResult ProbeServicePath(const core::Context& stop, const v1::NetworkConfig* doc,
                                   const zantheraclient::Identity& identity, std::string_view proxy,
                                   std::chrono::nanoseconds timeout,
                                   const std::vector<clientdoctor::EgressCanary>& canaries) {
  if (stop.Done()) return Broken(kStopped);
  if (!doc) return Broken("fetching_config");
  auto egress = networkpolicy::WorkerEgressFor(*doc, identity.WorkerID);
  if (!egress) return Broken("worker_unavailable");
  const std::string worker = net::AddrPort{egress->Addr, egress->Port}.String();
  // A shorter budget is raised and a longer one kept: 2 s becomes 4 s, 10 s stays 10 s. It applies
  // to the Worker request and to each canary separately.
  timeout = std::max<std::chrono::nanoseconds>(timeout, kMinWorkerProbeTimeout);
  auto& rt = net::Runtime::Process();
  // Every step inside is bounded by its own time limit.
  auto done = asio::co_spawn(rt.Executor(), ProbeThroughProxy(stop, std::string(proxy), worker, timeout, canaries),
                             asio::use_future);
  return done.get();
}

}  // namespace zanthera::clientrecovery
