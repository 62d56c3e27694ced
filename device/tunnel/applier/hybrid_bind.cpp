/*
 * Spreads one WireGuard bind over several carriers, one per named route. Parsing a peer's endpoint
 * text activates the route and gives the device a hybridEndpoint, which later tells Send which
 * carrier takes the packets. On the way in, Open wraps the carriers' receivers in a loop that
 * sleeps until its route is active, reads from the carrier, and reopens it after a failure. The
 * maps, flags and signals sit in a State that these receivers share with the bind, so it can
 * outlive the bind. Where both locks are needed, mu is taken before sigMu.
 */
#include "device/tunnel/applier/hybrid_bind.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"

namespace zanthera::zantheraclient {

namespace {

using core::Result;
using platform::wireguard::BindOpen;
using platform::wireguard::EndpointPtr;
using platform::wireguard::ReceiveFunc;

// A broadcast signal: closed once, never written; waiters re-read the state
// under the lock after it fires.
struct Signal {
  // Goes from false to true once. A later event gets a new Signal instead of a reset, so a waiter
  // that wakes late still sees that its own one fired.
  bool fired = false;  // guarded by the bind's signal mutex
};

core::Err RouteErr(const std::string& route, const core::Err& cause) {
  return core::WrapAs(cause, fmt::format("route {}: {}", core::Quote(route), cause.Message()));
}

}  // namespace

struct WGHybridBind::State {
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<streamCarrier>> streams;      // guarded by mu
  std::map<std::string, std::shared_ptr<datagramCarrier>> datagrams;  // guarded by mu
  // Has an entry for each route of either map: false makes its receiver sleep, true lets it read,
  // and a missing entry tells it that the route was removed and it must end.
  std::map<std::string, bool> active;                                 // guarded by mu
  std::shared_ptr<Signal> changed = std::make_shared<Signal>();       // guarded by mu
  // Stays fired from Close until Open puts a new one here.
  std::shared_ptr<Signal> done = std::make_shared<Signal>();          // guarded by mu
  // Starts false although nothing is open yet, so the destructor also closes the carriers of a
  // bind that was never opened.
  bool closed = false;                                                // guarded by mu

  // Waiters block on this pair; a signal fires under sigMu so that no
  // waiter misses it between reading the state and waiting.
  std::mutex sigMu;
  std::condition_variable sigCv;

  void fire(const std::shared_ptr<Signal>& s) {
    {
      std::lock_guard l(sigMu);
      s->fired = true;
    }
    // One condition variable serves the waiters of all routes and both signals, so waking a single
    // thread could pick one that this signal does not concern.
    sigCv.notify_all();
  }

  // With mu held for writing.
  void changedLocked() {
    // Fires before replacing: sleeping waiters hold the old signal, and those who come later get
    // the new, unfired one.
    fire(changed);
    changed = std::make_shared<Signal>();
  }

  // Blocks until the route is active (true), or until it is gone or the bind closes (false). The
  // flag and the signals are read under one lock on mu; a writer that changes the flag afterwards
  // fires the very signal copied here, so the change cannot be missed.
  bool waitRoute(const std::string& route) {
    for (;;) {
      std::shared_ptr<Signal> ch, dn;
      {
        std::shared_lock lock(mu);
        auto it = active.find(route);
        ch = changed;
        dn = done;
        std::lock_guard l(sigMu);
        if (dn->fired || it == active.end()) return false;
        if (it->second) return true;
      }
      // mu is released by now. Sleeping with it held would keep activate from getting the write
      // lock and setting the flag this waits for.
      std::unique_lock l(sigMu);
      sigCv.wait(l, [&] { return ch->fired || dn->fired; });
      // The changed signal covers all routes, so the wake may concern another one: go round and
      // read the flag again.
      if (dn->fired) return false;
    }
  }

  void activate(const std::string& route) {
    std::unique_lock lock(mu);
    auto it = active.find(route);
    // Unknown and already active routes stop here, so parsing the same endpoint again wakes
    // nobody.
    if (it == active.end() || it->second) return;
    it->second = true;
    changedLocked();
  }

  // The carrier's receive function after a failure; the write lock is held
  // while it opens.
  Result<ReceiveFunc> reopenCarrier(platform::wireguard::Bind& carrier) {
    // Close sets the closed flag under this lock too. Either the flag is seen here and nothing
    // opens, or the carrier opens first and Close, coming later, closes it with the others.
    std::unique_lock lock(mu);
    if (closed) return core::Fail(core::NetClosed());
    auto opened = carrier.Open(0);
    if (!opened) return std::unexpected(opened.error());
    if (opened->receivers.empty()) return core::Fail(core::NetClosed());
    return opened->receivers.front();
  }

  // What one route's receive function keeps between calls; touched only by
  // the one thread that calls it at a time.
  struct RouteReceiver {
    ReceiveFunc current;
    // The carrier hands out the same endpoint for every packet of a session:
    // its wrapped form is made once, not once per packet.
    EndpointPtr inner;
    EndpointPtr wrapped;
  };

  // Owner: the device's receive task for this carrier, which calls it.
  static ReceiveFunc routeReceive(std::shared_ptr<State> self, std::string route,
                                  std::shared_ptr<platform::wireguard::Bind> carrier, ReceiveFunc inner) {
    // Held by pointer so that copies of the returned function share one state: after a reopen they
    // all read from the new receiver.
    auto rs = std::make_shared<RouteReceiver>(RouteReceiver{std::move(inner), nullptr, nullptr});
    return
        [self, route = std::move(route), carrier = std::move(carrier), rs](
            std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps) -> Result<size_t> {
          for (;;) {
            if (!self->waitRoute(route)) return core::Fail(core::NetClosed());
            // Runs without mu, since it may block until a packet comes.
            auto n = rs->current(bufs, sizes, eps);
            if (n) {
              for (size_t i = 0; i < *n; ++i) {
                // Compares pointers, and with the last endpoint alone: sources a, a, b, a are
                // wrapped three times, at the first, third and fourth packet.
                if (!rs->wrapped || eps[i] != rs->inner) {
                  rs->inner = eps[i];
                  rs->wrapped = std::make_shared<hybridEndpoint>(route, eps[i]);
                }
                eps[i] = rs->wrapped;
              }
              return n;
            }
            // Deactivating a route closes its carrier, which makes the read fail. Asking again
            // tells the cases apart: an active route goes on to reopen, an inactive one sleeps
            // until it is activated, and a removed route or closed bind ends here.
            if (!self->waitRoute(route)) return core::Fail(core::NetClosed());
            auto again = self->reopenCarrier(*carrier);
            // Reports the read failure together with the one that kept the carrier from reopening.
            if (!again) return core::Fail(core::Join({n.error(), again.error()}));
            rs->current = std::move(*again);
          }
        };
  }
};

WGHybridBind::WGHybridBind() : st_(std::make_shared<State>()) {}

// The shared lock is let go before Close, which takes the same lock for writing.
WGHybridBind::~WGHybridBind() {
  bool closed;
  {
    std::shared_lock lock(st_->mu);
    closed = st_->closed;
  }
  if (!closed) (void)Close();
}

Result<std::shared_ptr<WGHybridBind>> newCarrierHybridBind(const StreamRoutes& streams, const QUICRoutes& datagrams) {
  if (streams.empty() && datagrams.empty()) return core::Fail("wghybrid: no Transport Gateway routes");
  auto bind = std::make_shared<WGHybridBind>();
  auto& st = *bind->st_;
  for (const auto& [route, cfg] : streams) {
    auto c = newStreamCarrier(cfg);
    if (!c) {
      (void)bind->Close();
      return core::Fail(RouteErr(route, c.error()));
    }
    // Taken after the failure branch and for one round at a time, since Close in that branch needs
    // the same lock.
    std::unique_lock lock(st.mu);
    st.streams[route] = *c;
    st.active[route] = false;
  }
  for (const auto& [route, cfg] : datagrams) {
    auto c = newDatagramCarrier(cfg);
    if (!c) {
      (void)bind->Close();
      return core::Fail(RouteErr(route, c.error()));
    }
    std::unique_lock lock(st.mu);
    st.datagrams[route] = *c;
    st.active[route] = false;
  }
  return bind;
}

Result<BindOpen> WGHybridBind::Open(uint16_t) {
  auto& st = *st_;
  std::map<std::string, std::shared_ptr<streamCarrier>> streams;
  std::map<std::string, std::shared_ptr<datagramCarrier>> datagrams;
  {
    std::unique_lock lock(st.mu);
    if (st.closed) {
      // The old signal has fired for good. If it stayed, waitRoute would return false at once and
      // the new receivers would end.
      st.done = std::make_shared<Signal>();
      st.closed = false;
    }
    // Copied because the carriers open below without the lock: when one fails, add calls Close,
    // which locks mu itself.
    streams = st.streams;
    datagrams = st.datagrams;
  }
  BindOpen out;
  auto add = [&](const std::string& route, std::shared_ptr<platform::wireguard::Bind> carrier) -> Result<void> {
    auto opened = carrier->Open(0);
    if (!opened) {
      (void)Close();
      return std::unexpected(opened.error());
    }
    for (auto& recv : opened->receivers)
      out.receivers.push_back(State::routeReceive(st_, route, carrier, std::move(recv)));
    return core::Ok();
  };
  for (auto& [route, c] : streams) ZA_RETURN_IF_ERROR(add(route, c));
  for (auto& [route, c] : datagrams) ZA_RETURN_IF_ERROR(add(route, c));
  out.port = 0;
  return out;
}

Result<void> WGHybridBind::Close() {
  auto& st = *st_;
  {
    std::unique_lock lock(st.mu);
    if (!st.closed) {
      // A second Close skips this but still calls Close on the carriers.
      st.fire(st.done);
      st.closed = true;
    }
  }
  std::shared_lock lock(st.mu);
  std::optional<core::Err> first;
  // Goes on after a failure, so that one carrier's error does not keep the rest from being closed.
  for (auto& [route, c] : st.streams)
    if (auto r = c->Close(); !r && !first) first = r.error();
  for (auto& [route, c] : st.datagrams)
    if (auto r = c->Close(); !r && !first) first = r.error();
  if (first) return core::Fail(*first);
  return core::Ok();
}

// Stops at the first failure, leaving the carriers after it unmarked. Inactive routes are marked
// too.
Result<void> WGHybridBind::SetMark(uint32_t mark) {
  std::shared_lock lock(st_->mu);
  for (auto& [route, c] : st_->streams) ZA_RETURN_IF_ERROR(c->SetMark(mark));
  for (auto& [route, c] : st_->datagrams) ZA_RETURN_IF_ERROR(c->SetMark(mark));
  return core::Ok();
}

Result<void> WGHybridBind::Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  // Gives null for an endpoint of another type and also for an empty pointer; both are refused.
  auto* he = dynamic_cast<const hybridEndpoint*>(ep.get());
  if (!he) return core::Fail("wghybrid: endpoint is not a Transport Gateway route");
  std::shared_ptr<streamCarrier> s;
  std::shared_ptr<datagramCarrier> d;
  {
    // Takes a reference under the lock and sends after releasing it: SetRoutes may drop the route
    // meanwhile without destroying the carrier in use, and a slow send does not hold up writers.
    std::shared_lock lock(st_->mu);
    if (auto it = st_->streams.find(he->route()); it != st_->streams.end())
      s = it->second;
    else if (auto jt = st_->datagrams.find(he->route()); jt != st_->datagrams.end())
      d = jt->second;
  }
  if (s) return s->Send(bufs, he->inner());
  if (d) return d->Send(bufs, he->inner());
  return core::Fail(fmt::format("wghybrid: unknown route {}", core::Quote(he->route())));
}

Result<EndpointPtr> WGHybridBind::ParseEndpoint(std::string_view text) {
  const std::string route(text);
  std::shared_ptr<platform::wireguard::Bind> carrier;
  std::string remote;
  {
    std::shared_lock lock(st_->mu);
    if (auto it = st_->streams.find(route); it != st_->streams.end()) {
      carrier = it->second;
      remote = it->second->Remote();
    } else if (auto jt = st_->datagrams.find(route); jt != st_->datagrams.end()) {
      carrier = jt->second;
      remote = jt->second->Remote();
    }
  }
  if (!carrier) return core::Fail(fmt::format("wghybrid: unknown Transport Gateway route {}", core::Quote(route)));
  // Called after the lock above is released, because activate takes it for writing.
  st_->activate(route);
  // The carrier parses its own remote address, not the route name that the device passed in.
  auto inner = carrier->ParseEndpoint(remote);
  if (!inner) return std::unexpected(inner.error());
  return std::make_shared<hybridEndpoint>(route, *inner);
}

bool WGHybridBind::HasRoute(const std::string& route) const {
  std::shared_lock lock(st_->mu);
  return st_->streams.contains(route) || st_->datagrams.contains(route);
}

// Updates or creates the wanted carriers, then drops the rest, all under one write lock, so
// receivers wake once and see the finished set. The factories and UpdateConfig run with that lock
// held and must not call back into the bind.
HybridRoutesChange WGHybridBind::SetRoutes(const StreamRoutes& streams, const QUICRoutes& datagrams) {
  auto& st = *st_;
  std::optional<core::Err> first;
  bool added = false, removed = false;
  std::vector<std::shared_ptr<platform::wireguard::Bind>> to_close;
  {
    std::unique_lock lock(st.mu);
    for (const auto& [route, cfg] : streams) {
      if (auto it = st.streams.find(route); it != st.streams.end()) {
        if (auto r = it->second->UpdateConfig(cfg); !r && !first) first = RouteErr(route, r.error());
        continue;
      }
      auto c = newStreamCarrier(cfg);
      if (!c) {
        if (!first) first = RouteErr(route, c.error());
        continue;
      }
      st.streams[route] = *c;
      st.active[route] = false;
      added = true;
    }
    for (const auto& [route, cfg] : datagrams) {
      if (auto it = st.datagrams.find(route); it != st.datagrams.end()) {
        if (auto r = it->second->UpdateConfig(cfg); !r && !first) first = RouteErr(route, r.error());
        continue;
      }
      auto c = newDatagramCarrier(cfg);
      if (!c) {
        if (!first) first = RouteErr(route, c.error());
        continue;
      }
      st.datagrams[route] = *c;
      st.active[route] = false;
      added = true;
    }
    for (auto it = st.streams.begin(); it != st.streams.end();) {
      if (streams.contains(it->first)) {
        ++it;
        continue;
      }
      to_close.push_back(it->second);
      it = st.streams.erase(it);
      removed = true;
    }
    for (auto it = st.datagrams.begin(); it != st.datagrams.end();) {
      if (datagrams.contains(it->first)) {
        ++it;
        continue;
      }
      to_close.push_back(it->second);
      it = st.datagrams.erase(it);
      removed = true;
    }
    // Runs once both maps are final, so a name that is still in one of them keeps its flag. The
    // missing entry is what makes waitRoute end a removed route's receiver.
    std::erase_if(st.active,
                  [&](const auto& kv) { return !st.streams.contains(kv.first) && !st.datagrams.contains(kv.first); });
    if (added || removed) st.changedLocked();
  }
  // Comes after the flags are gone: a read that breaks because of this finds its route missing and
  // ends instead of reopening the carrier.
  for (auto& c : to_close) (void)c->Close();
  return {added, std::move(first)};
}

// With A active and B idle, a call with {B} clears A, sets B, wakes the receivers once and then
// closes A's carrier.
void WGHybridBind::SetActiveRoutes(const std::vector<std::string>& routes) {
  auto& st = *st_;
  const std::set<std::string> want(routes.begin(), routes.end());
  std::vector<std::shared_ptr<platform::wireguard::Bind>> to_close;
  {
    std::unique_lock lock(st.mu);
    bool any = false;
    for (auto& [route, flag] : st.active) {
      const bool now = want.contains(route);
      if (now == flag) continue;
      if (flag && !now) {
        if (auto it = st.streams.find(route); it != st.streams.end()) to_close.push_back(it->second);
        if (auto it = st.datagrams.find(route); it != st.datagrams.end()) to_close.push_back(it->second);
      }
      flag = now;
      any = true;
    }
    if (any) st.changedLocked();
  }
  // The flags were cleared first, so a read broken by this goes to sleep in waitRoute instead of
  // reopening the carrier.
  for (auto& c : to_close) (void)c->Close();
}

void WGHybridBind::RebindUnderlay() {
  std::vector<std::shared_ptr<streamCarrier>> streams;
  std::vector<std::shared_ptr<datagramCarrier>> datagrams;
  {
    std::shared_lock lock(st_->mu);
    auto is_active = [&](const std::string& route) {
      auto it = st_->active.find(route);
      return it != st_->active.end() && it->second;
    };
    for (auto& [route, c] : st_->streams)
      if (is_active(route)) streams.push_back(c);
    for (auto& [route, c] : st_->datagrams)
      if (is_active(route)) datagrams.push_back(c);
  }
  for (auto& c : streams) c->RebindUnderlay();
  for (auto& c : datagrams) c->RebindUnderlay();
}

Result<void> WGHybridBind::UpdateWGTLS(const std::string& route, const WGTLSConfig& config) {
  std::shared_ptr<streamCarrier> c;
  {
    std::shared_lock lock(st_->mu);
    if (auto it = st_->streams.find(route); it != st_->streams.end()) c = it->second;
  }
  if (!c) return core::Fail(fmt::format("wghybrid: unknown route {}", core::Quote(route)));
  return c->UpdateConfig(config);
}

Result<void> WGHybridBind::UpdateWGQUIC(const std::string& route, const WGQUICConfig& config) {
  std::shared_ptr<datagramCarrier> c;
  {
    std::shared_lock lock(st_->mu);
    if (auto it = st_->datagrams.find(route); it != st_->datagrams.end()) c = it->second;
  }
  if (!c) return core::Fail(fmt::format("wghybrid: unknown route {}", core::Quote(route)));
  return c->UpdateConfig(config);
}

// The active flag is a snapshot: the lock is released before Prepare runs, so a peer may activate
// the route in the meantime.
Result<void> WGHybridBind::PrepareCarrier(const core::Context& ctx, const std::string& route) {
  std::shared_ptr<streamCarrier> s;
  std::shared_ptr<datagramCarrier> d;
  bool active = false;
  {
    std::shared_lock lock(st_->mu);
    if (auto it = st_->streams.find(route); it != st_->streams.end()) s = it->second;
    if (auto it = st_->datagrams.find(route); it != st_->datagrams.end()) d = it->second;
    if (auto it = st_->active.find(route); it != st_->active.end()) active = it->second;
  }
  if (!s && !d) return core::Fail(fmt::format("wghybrid: unknown carrier route {}", core::Quote(route)));
  if (active) return core::Fail(fmt::format("wghybrid: carrier route {} is already active", core::Quote(route)));
  return s ? s->Prepare(ctx) : d->Prepare(ctx);
}

Result<void> WGHybridBind::PrepareWGQUIC(const core::Context& ctx, const std::string& route) {
  {
    std::shared_lock lock(st_->mu);
    if (!st_->datagrams.contains(route))
      return core::Fail(fmt::format("wghybrid: unknown QUIC route {}", core::Quote(route)));
  }
  // Called outside the block above, as PrepareCarrier locks mu again and one thread must not lock
  // a shared_mutex twice.
  return PrepareCarrier(ctx, route);
}

CarrierSessionRefresh WGHybridBind::RefreshStreamSession(const core::Context& ctx, const std::string& route) {
  std::shared_ptr<streamCarrier> s;
  bool active = false;
  {
    std::shared_lock lock(st_->mu);
    if (auto it = st_->streams.find(route); it != st_->streams.end()) s = it->second;
    if (auto it = st_->active.find(route); it != st_->active.end()) active = it->second;
  }
  // The kind is checked before the activity, so an inactive QUIC route is reported as not being a
  // stream carrier.
  if (!s) return {0, 0, core::Err(fmt::format("wghybrid: route {} is not a stream carrier", core::Quote(route)))};
  if (!active) return {0, 0, core::Err(fmt::format("wghybrid: stream route {} is not active", core::Quote(route)))};
  return s->RefreshSession(ctx);
}

std::pair<uint64_t, bool> WGHybridBind::StreamSessionGeneration(const std::string& route) const {
  std::shared_ptr<streamCarrier> s;
  {
    std::shared_lock lock(st_->mu);
    auto it = st_->streams.find(route);
    auto at = st_->active.find(route);
    if (it == st_->streams.end() || at == st_->active.end() || !at->second) return {0, false};
    s = it->second;
  }
  return s->activeSessionGeneration();
}

std::vector<clientstate::CarrierDial> WGHybridBind::CarrierDials() const {
  // Held across all the reports, so the list describes one set of routes; a concurrent SetRoutes
  // waits until it is complete.
  std::shared_lock lock(st_->mu);
  std::vector<clientstate::CarrierDial> out;
  out.reserve(st_->streams.size() + st_->datagrams.size());
  for (auto& [route, c] : st_->streams) out.push_back(c->dialReport(route));
  for (auto& [route, c] : st_->datagrams) out.push_back(c->dialReport(route));
  return out;
}

}  // namespace zanthera::zantheraclient
