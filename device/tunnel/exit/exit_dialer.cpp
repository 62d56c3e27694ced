/*
 * Opens public flows through the authority held in route_ and judges the exit by how the latest
 * flow ended. ApplyDeferred validates a new authority, swaps it in with a matching set of
 * providers and bumps routeEpoch_ when the route or ticket changed. DialContext snapshots that
 * state and goes down through dialExitEndpoints, dialEndpoint and openExitFlow, which runs the
 * exchange on a provider's stream. The outcome returns to recordExitFlow, where epoch and flow
 * number decide whether it still counts, and the state getters report from the result. No lock is
 * held while a dial is suspended.
 */
#include "device/tunnel/exit/exit_dialer.h"

#include <charconv>

#include <fmt/format.h>

#include "core/format.h"
#include "device/tunnel/carriers/route_ticket.h"
#include "device/tunnel/carriers/tls_carrier.h"
#include "device/tunnel/exit/exit_wire.h"
#include "platform/net/addr.h"

namespace zanthera::zantheraclient {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kIncomplete = "device Internet Exit: ready route has incomplete authority";
constexpr std::string_view kNoTLSEndpoint = "device Internet Exit: ready route has no usable TLS endpoint";

// Endpoints, ticket, password, expiry and status are left out, so a renewal by the same owner in
// the same generation is still the same route.
bool SameRoute(const ExitAuthority& a, const ExitAuthority& b) {
  return a.OwnerID == b.OwnerID && a.DesiredMode == b.DesiredMode && a.ActualMode == b.ActualMode &&
         a.Generation == b.Generation && a.DesiredRegion == b.DesiredRegion && a.ActualRegion == b.ActualRegion;
}

std::string DesiredRegionOf(const ExitAuthority& a) {
  if (a.DesiredMode != kExitModeWorker && !a.DesiredRegion.empty()) return a.DesiredRegion;
  return "worker";
}

std::string ReadyActualRegion(const ExitAuthority& a) {
  if (a.ActualRegion.empty() && a.ActualMode == kExitModeWorker) return "worker";
  return a.ActualRegion;
}

// Splits "host:port" ("[v6]:port"); the port must be 1 to 65535.
core::Result<std::pair<std::string, uint16_t>> SplitDestination(const std::string& address) {
  // The last colon splits, so "[::1]:443" gives "::1" and "443", while a bare "::1:443" leaves a
  // host with colons and no brackets and is refused.
  const size_t colon = address.rfind(':');
  std::string host, port;
  bool ok = colon != std::string::npos;
  if (ok) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
      ok = false;
    if (host.find_first_of("[]") != std::string::npos) ok = false;
  }
  if (!ok) {
    auto r = net::SplitHostPort(address);
    core::Err cause = r ? core::Err("address " + address + ": too many colons in address") : r.error();
    return core::Fail(core::Wrap(cause, fmt::format("device exit: invalid destination {}", core::Quote(address))));
  }
  unsigned value = 0;
  // The whole port must be a decimal number: "https" and "443x" do not parse to the end, and 0 and
  // 65536 fall outside the range.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return core::Fail(fmt::format("device exit: invalid destination port {}", core::Quote(port)));
  return std::pair{host, static_cast<uint16_t>(value)};
}

std::string Millis(std::chrono::nanoseconds d) {
  return core::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The flow owns the carrier stream from here.
struct FlowStream final : net::Stream {
  explicit FlowStream(std::shared_ptr<net::Stream> s) : s(std::move(s)) {}
  // A caller that merely drops the stream still ends the carrier stream; after an explicit Close,
  // the wrapped stream sees Close a second time.
  ~FlowStream() override { s->Close(); }
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> b) override { return s->ReadSome(b); }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> d) override { return s->Write(d); }
  asio::awaitable<core::Result<void>> CloseWrite() override { return s->CloseWrite(); }
  void Close() override { s->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { s->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { s->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return s->LocalAddr(); }
  std::string RemoteAddr() const override { return s->RemoteAddr(); }
  std::shared_ptr<net::Stream> s;
};

}  // namespace

ExitDialer::ExitDialer(ExitDialerOptions opts) : opts_(std::move(opts)) {
  route_.Status = "unavailable";
  route_.StatusMessage = "waiting for Internet Exit authority";
}

ExitDialer::~ExitDialer() {
  for (auto& [k, p] : providers_) (void)p->Close();
}

std::shared_ptr<ExitDialer> NewExitDialer(ExitDialerOptions opts) {
  return std::make_shared<ExitDialer>(std::move(opts));
}

int64_t ExitDialer::nowUnix() const {
  const core::WallTime t = opts_.now ? opts_.now() : core::WallNow();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

core::Result<void> ExitDialer::Apply(ExitAuthority a) {
  std::vector<std::shared_ptr<ExitCarrierProvider>> dropped;
  auto r = ApplyDeferred(std::move(a), dropped);
  // ApplyDeferred has released mu_ by now, so closing a provider cannot hold up dials or reverse
  // the lock order.
  for (auto& p : dropped) (void)p->Close();
  return r;
}

core::Result<void> ExitDialer::ApplyDeferred(ExitAuthority a,
                                             std::vector<std::shared_ptr<ExitCarrierProvider>>& dropped) {
  const int64_t now = nowUnix();
  std::optional<core::Err> err;
  bool ready_error = false;
  if (a.Status == "ready") {
    // Expiry is exclusive: with ExpiresUnix 1000, second 999 passes and second 1000 is refused.
    if (a.OwnerID.empty() || a.RouteTicket.empty() || a.CarrierPassword.empty() || now >= a.ExpiresUnix ||
        a.Endpoints.empty()) {
      err = core::Err(std::string(kIncomplete));
      ready_error = true;
    } else if (ExitStreamEndpoints(a).empty()) {
      err = core::Err(std::string(kNoTLSEndpoint));
      ready_error = true;
    }
  } else {
    err = ExitUnavailableError();
  }
  // A refused authority is still installed, but without its route and secrets. Its status must
  // leave "ready" before reconcileProvidersLocked runs, since that is what makes the old providers
  // drop.
  if (err) {
    a.OwnerID.clear();
    a.Endpoints.clear();
    a.RouteTicket.clear();
    a.ExpiresUnix = 0;
    a.CarrierPassword.clear();
    if (a.Status != "connecting") a.Status = "unavailable";
    if (a.StatusMessage.empty())
      a.StatusMessage = ready_error ? err->Message() + "; traffic is blocked" : ExitUnavailableError().Message();
  }
  {
    std::unique_lock lock(mu_);
    const bool same = SameRoute(route_, a);
    const bool ticket_changed = route_.RouteTicket != a.RouteTicket;
    route_ = std::move(a);
    reconcileProvidersLocked(route_, dropped);
    // The new epoch stops flows still dialing under the old route or ticket from recording their
    // outcome. A new ticket alone clears the error too, yet Observed goes on reporting, because
    // flowAttempted_ is reset only for a different route.
    if (!same || ticket_changed) {
      ++routeEpoch_;
      flowError_.clear();
      flowErrorSince_.reset();
    }
    if (!same) {
      flowAttempted_ = false;
      flowObserved_ = false;
    }
  }
  if (err) return core::Fail(*err);
  return core::Ok();
}

// Call with mu_ held exclusively. A key is looked up first in the new map, so endpoints with equal
// keys share one provider, then among the old providers, which are carried over and given the new
// ticket and password; only then is one made. newProvider runs under the lock, so it must not call
// back into the dialer.
void ExitDialer::reconcileProvidersLocked(const ExitAuthority& a,
                                          std::vector<std::shared_ptr<ExitCarrierProvider>>& dropped) {
  std::map<ExitProviderKey, std::shared_ptr<ExitCarrierProvider>> next;
  if (a.Status == "ready") {
    for (const auto& ep : ExitStreamEndpoints(a)) {
      ExitProviderKey key = NewExitProviderKey(&ep);
      std::shared_ptr<ExitCarrierProvider> p;
      if (auto it = next.find(key); it != next.end())
        p = it->second;
      else if (auto old = providers_.find(key); old != providers_.end())
        p = old->second;
      else if (opts_.newProvider)
        p = opts_.newProvider(key);
      else if (key.profileID == kExitProfileAnyTLS)
        p = NewAnyTLSExitProvider(key, opts_.anytls);
      else if (key.profileID == kExitProfileShadowTLS) {
        ExitStreamDial dial = opts_.dial;
        if (!dial)
          dial = [](core::Context c, WGTLSConfig cfg) { return DialWGTLSStream(std::move(c), std::move(cfg)); };
        p = std::make_shared<ShadowTLSExitProvider>(key, std::move(dial));
      }
      // An endpoint without a provider stays in the authority; openExitFlow fails on it and the
      // dial moves on to the next try.
      if (!p) continue;
      p->Update(a.RouteTicket, a.CarrierPassword);
      next[key] = p;
    }
  }
  for (auto& [k, p] : providers_)
    if (!next.contains(k)) dropped.push_back(p);
  providers_ = std::move(next);
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ExitDialer::DialContext(core::Context ctx,
                                                                                    std::string network,
                                                                                    std::string address) {
  // Keeps the dialer alive while the coroutine is suspended, since the steps below use its
  // members. It needs a dialer owned by a shared_ptr, as NewExitDialer makes.
  auto self = shared_from_this();
  ExitAuthority a;
  uint64_t epoch = 0;
  {
    std::shared_lock lock(mu_);
    a = route_;
    epoch = routeEpoch_;
  }
  // Expiry does not change route_, so each dial tests the time itself.
  if (a.Status != "ready" || nowUnix() >= a.ExpiresUnix) co_return core::Fail(ExitUnavailableError());
  auto dest = SplitDestination(address);
  if (!dest) co_return core::Fail(dest.error());
  uint8_t exit_network = 0;
  if (network == "tcp")
    exit_network = kExitNetworkTCP;
  else if (network == "udp")
    exit_network = kExitNetworkUDP;
  else
    co_return core::Fail(fmt::format("device exit: unsupported network {}", core::Quote(network)));
  std::vector<v1::Endpoint> endpoints = ExitStreamEndpoints(a);
  if (endpoints.empty()) co_return core::Fail(ExitUnavailableError());
  uint64_t flow = 0;
  {
    std::unique_lock lock(mu_);
    // An Apply since the copy may have replaced the route or ticket; such a dial is refused before
    // it opens anything.
    if (routeEpoch_ != epoch) co_return core::Fail(ExitUnavailableError());
    // The highest number marks the latest flow: if flow 5 fails after flow 6 has started, its
    // result is ignored.
    flow = ++latestFlowSequence_;
  }
  auto dial = dialExitEndpoints(ctx, exit_network, dest->first, dest->second, std::move(a), std::move(endpoints));
  auto r = co_await std::move(dial);
  if (!r) {
    // Whether the caller gave up is read from its context, not from the error, because
    // dialExitEndpoints reports DeadlineExceeded when it never got to a try. A caller's
    // cancellation and a destination's refusal say nothing about the exit, so they neither set nor
    // clear the flow error.
    const bool owner_cancelled = ctx.Err() && ctx.Err()->Is(core::Canceled());
    if (!owner_cancelled && !IsExitDestinationFailure(r.error())) recordExitFlow(epoch, flow, r.error().Message());
    co_return core::Fail(r.error());
  }
  recordExitFlow(epoch, flow, "");
  co_return std::move(*r);
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ExitDialer::dialExitEndpoints(
    core::Context ctx, uint8_t network, std::string host, uint16_t port, ExitAuthority a,
    std::vector<v1::Endpoint> endpoints) {
  // The budget is split evenly over as many endpoints as can each get 1.5 s, or half the budget if
  // that is less. With the defaults, three Worker endpoints give 3 s / 1.5 s = 2 tries of 1.5 s
  // and the third is not tried; three edge endpoints get 12 s / 3 = 4 s each, and a lone endpoint
  // gets the full budget.
  const std::chrono::nanoseconds budget =
      a.ActualMode == kExitModeEdge ? opts_.managedEdgeDialTimeout : opts_.dialTimeout;
  auto [bctx, release] = core::WithTimeout(ctx, budget);
  const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(budget / 2, 1500ms);
  const int64_t n = static_cast<int64_t>(endpoints.size());
  int64_t tries = n;
  // A tiny or zero budget can round the step to 0, which must not become a divisor.
  if (step.count() > 0) {
    const int64_t q = budget / step;
    if (q > 0) tries = std::min(q, n);
  }
  const std::chrono::nanoseconds per_try = tries > 0 ? budget / tries : budget;
  std::optional<core::Err> last;
  for (int64_t i = 0; i < tries; ++i) {
    if (bctx.Done()) break;  // an ended context opens nothing
    auto [tctx, tcancel] = core::WithTimeout(bctx, per_try);
    auto one = dialEndpoint(tctx, network, host, port, a.ActualMode, endpoints[static_cast<size_t>(i)]);
    auto r = co_await std::move(one);
    tcancel();
    if (r) {
      release();
      co_return std::move(*r);
    }
    last = r.error();
    if (bctx.Done()) break;
  }
  release();
  const core::Err cause = last ? *last : core::DeadlineExceeded();
  co_return core::Fail(
      core::WrapAs(cause, fmt::format("device Worker exit: all {} of {} endpoint(s) failed, {} each of a {} budget: {}",
                                      tries, n, Millis(per_try), core::FormatDuration(budget), cause.Message())));
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ExitDialer::dialEndpoint(core::Context ctx, uint8_t network,
                                                                                     std::string host, uint16_t port,
                                                                                     int actualMode, v1::Endpoint ep) {
  // An AnyTLS endpoint gets a second attempt when a reused carrier fails the exchange;
  // openExitFlow has already discarded that stream. Both attempts share the try's context, so the
  // second has only the time the first left.
  auto first = openExitFlow(ctx, network, host, port, actualMode, ep);
  auto r = co_await std::move(first);
  if (r || ExitEndpointProfile(ep) != kExitProfileAnyTLS || !r.error().Is(ReusableCarrierError()) || ctx.Done())
    co_return r;
  auto again = openExitFlow(ctx, network, host, port, actualMode, ep);
  co_return co_await std::move(again);
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ExitDialer::openExitFlow(core::Context ctx, uint8_t network,
                                                                                     std::string host, uint16_t port,
                                                                                     int actualMode, v1::Endpoint ep) {
  std::shared_ptr<ExitCarrierProvider> provider;
  {
    // The shared_ptr keeps the provider object alive after the lock is released, even if an Apply
    // drops it meanwhile. If an Apply has already removed it, this endpoint fails.
    std::shared_lock lock(mu_);
    if (auto it = providers_.find(NewExitProviderKey(&ep)); it != providers_.end()) provider = it->second;
  }
  if (!provider) co_return core::Fail("device exit: endpoint provider is unavailable");
  const HostRouteKind kind = actualMode == kExitModeEdge ? kRouteKindEdgeExit : kRouteKindWorkerExit;
  auto open = provider->Open(ctx, opts_.carrier, kind);
  auto opened = co_await std::move(open);
  if (!opened) co_return core::Fail(opened.error());
  std::shared_ptr<net::Stream> stream(std::move(*opened));
  const bool reused = ExitStreamReused(*stream);

  // An ended try breaks the exchange at once.
  std::optional<core::CancelRegistration> watch;
  watch.emplace(ctx.OnDone([stream] { stream->Close(); }));
  enum class Step { kDeadline, kWrite, kRead };
  Step failed_at = Step::kDeadline;
  std::optional<core::Err> failure;
  if (auto left = ctx.Remaining()) {
    if (left->count() <= 0) {
      failure = core::DeadlineExceeded();
    } else {
      stream->SetReadTimeout(*left);
      stream->SetWriteTimeout(*left);
    }
  }
  if (!failure) {
    auto write = WriteExitRequest(*stream, network, host, port);
    auto w = co_await std::move(write);
    if (!w) {
      failure = w.error();
      failed_at = Step::kWrite;
    }
  }
  if (!failure) {
    auto read = ReadExitResponse(*stream);
    auto rr = co_await std::move(read);
    if (!rr) {
      failure = rr.error();
      failed_at = Step::kRead;
    }
  }
  watch.reset();  // waits for a close in progress

  if (!failure) {
    // The callback may have closed the stream just as the exchange succeeded. With the
    // registration gone, the context's error settles that, and a later cancellation can no longer
    // close the caller's stream.
    if (auto e = ctx.Err()) {
      (void)provider->Discard(*stream);
      co_return core::Fail(*e);
    }
    // These timeouts were sized for the try and would otherwise follow the stream into the
    // caller's flow.
    stream->SetReadTimeout(0ns);
    stream->SetWriteTimeout(0ns);
    std::unique_ptr<net::Stream> out = std::make_unique<FlowStream>(std::move(stream));
    if (network == kExitNetworkTCP && actualMode == kExitModeWorker)
      out = std::make_unique<WorkerExitTCPConn>(std::move(out));
    co_return std::move(out);
  }

  // An ended context explains the failure better than the I/O error its close may have provoked,
  // and it goes out without ReusableCarrierError so that it brings no second attempt.
  if (auto e = ctx.Err()) {
    (void)provider->Discard(*stream);
    co_return core::Fail(*e);
  }
  // A destination's refusal came from a carrier that answered properly:
  // only this flow's stream ends, a pooled session serves other flows.
  if (failed_at == Step::kRead && IsExitDestinationFailure(*failure)) {
    stream->Close();
    co_return core::Fail(*failure);
  }
  (void)provider->Discard(*stream);
  // A failure on a fresh stream goes out as it is. On a reused one it carries
  // ReusableCarrierError, the mark dialEndpoint looks for before trying again.
  if (!reused) co_return core::Fail(*failure);
  const char* what = failed_at == Step::kDeadline ? "set application preface deadline"
                     : failed_at == Step::kWrite  ? "write application preface"
                                                  : "read application preface";
  co_return core::Fail(core::Err(fmt::format("{}: {}: {}", ReusableCarrierError().Message(), what, failure->Message()),
                                 {ReusableCarrierError()}));
}

void ExitDialer::recordExitFlow(uint64_t epoch, uint64_t flow, std::string error) {
  const core::MonoTime mono = core::MonoNow();
  std::unique_lock lock(mu_);
  if (epoch != routeEpoch_ || flow != latestFlowSequence_) return;
  // flowErrorSince_ keeps the start of a run of failures: failures at 0 s and 8 s mature at 12 s,
  // not 20 s, and one success ends the run.
  if (error.empty())
    flowErrorSince_.reset();
  else if (flowError_.empty())
    flowErrorSince_ = mono;
  flowObserved_ = error.empty();
  flowError_ = std::move(error);
  flowAttempted_ = true;
}

// Call with mu_ held. An error aged exactly 12 s already counts.
std::optional<std::string> ExitDialer::maturedFlowErrorLocked(core::MonoTime mono) const {
  if (flowError_.empty() || !flowErrorSince_) return std::nullopt;
  if (mono - *flowErrorSince_ < kExitFlowErrorMaturity) return std::nullopt;
  return flowError_;
}

std::tuple<std::string, std::string, std::string> ExitDialer::State() const {
  const int64_t now = nowUnix();
  const core::MonoTime mono = core::MonoNow();
  std::shared_lock lock(mu_);
  const ExitAuthority& a = route_;
  std::string desired = DesiredRegionOf(a);
  if (a.Status == "ready" && now < a.ExpiresUnix && !maturedFlowErrorLocked(mono))
    return {desired, ReadyActualRegion(a), "ready"};
  return {desired, "", a.Status == "connecting" ? "connecting" : "unavailable"};
}

clientstate::InternetExit ExitDialer::InternetExit() const {
  const int64_t now = nowUnix();
  const core::MonoTime mono = core::MonoNow();
  std::shared_lock lock(mu_);
  const ExitAuthority& a = route_;
  clientstate::InternetExit out;
  out.desired_region = DesiredRegionOf(a);
  out.observed_unix = now;
  // The mode in use decides; when neither is granted the desired mode does, so an edge request
  // still connecting shows "edge".
  out.via = a.ActualMode == kExitModeEdge || (a.ActualMode != kExitModeWorker && a.DesiredMode == kExitModeEdge)
                ? "edge"
                : "worker";
  const auto matured = maturedFlowErrorLocked(mono);
  if (a.Status == "ready" && now < a.ExpiresUnix) {
    if (!matured) {
      out.status = "ready";
      out.actual_region = ReadyActualRegion(a);
      out.message = a.StatusMessage;
    } else {
      out.status = "unavailable";
      out.message = "the latest Internet Exit application flow failed; public traffic remains blocked: " + *matured;
    }
    return out;
  }
  out.status = a.Status == "connecting" ? "connecting" : "unavailable";
  // ApplyDeferred fills in an empty message for every authority it refuses, so one still empty
  // here belongs to a ready authority that has since expired.
  out.message =
      a.StatusMessage.empty() ? "Internet Exit authority expired; new public flows are blocked" : a.StatusMessage;
  return out;
}

std::optional<v1::InternetExitObserved> ExitDialer::Observed() const {
  const int64_t now = nowUnix();
  std::shared_lock lock(mu_);
  // Reports the latest recorded outcome at once, without the 12 s wait that State applies, and
  // nothing while the generation is 0 or no flow has been recorded for this route.
  if (route_.Generation == 0 || !flowAttempted_) return std::nullopt;
  v1::InternetExitObserved o;
  o.set_generation(route_.Generation);
  o.set_actual_mode(static_cast<v1::InternetExitMode>(route_.ActualMode));
  o.set_actual_region(route_.ActualRegion);
  if (flowObserved_) {
    o.set_status("ready");
  } else {
    o.set_status("unavailable");
    o.set_status_message(flowError_);
  }
  o.set_observed_unix(now);
  return o;
}

std::string ExitDialer::targetRegion() const {
  std::shared_lock lock(mu_);
  return DesiredRegionOf(route_);
}

ExitAuthority ExitDialer::Authority() const {
  std::shared_lock lock(mu_);
  return route_;
}

// The map is a copy but the providers are shared, so the caller holds the live ones the dialer
// uses.
std::map<ExitProviderKey, std::shared_ptr<ExitCarrierProvider>> ExitDialer::Providers() const {
  std::shared_lock lock(mu_);
  return providers_;
}

}  // namespace zanthera::zantheraclient
