/*
 * Judges whether IPv6 works on a link, so that callers can leave it out when it doesn't. Probes
 * race TCP dials to a set of targets and cache a verdict per interface; separately, the results of
 * direct connections can convict the link without a probe. Verdict looks at the conviction first,
 * then at the cache, and then either blocks on a fresh probe or returns the old answer while a
 * background one runs. mu_ must not be held when a probe starts, as it may finish inline and come
 * back through Store.
 */
#include "device/engine/ipv6_prober.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/net/errors.h"
#include "platform/net/stream.h"

namespace zanthera::clientengine {

using namespace std::chrono_literals;

std::string_view VerdictText(IPv6PathVerdict v) {
  switch (v) {
    case IPv6PathVerdict::kAlive:
      return "alive";
    case IPv6PathVerdict::kDead:
      return "dead";
    default:
      return "unknown";
  }
}

const std::vector<ProbeTarget>& DefaultProbeTargets() {
  // Anycast IPv6 addresses of three public DNS resolver services, each on
  // its DNS-over-TLS/HTTPS port and its DNS port.
  static const std::vector<ProbeTarget> targets = [] {
    std::vector<ProbeTarget> t;
    for (const char* a : {"2606:4700:4700::1111", "2001:4860:4860::8888", "2620:fe::fe"}) {
      core::IPAddr addr = *core::IPAddr::Parse(a);
      t.push_back({addr, 443});
      t.push_back({addr, 53});
    }
    return t;
  }();
  return targets;
}

IPv6PathVerdict ClassifyIPv6DialError(const core::Err* err) {
  if (!err) return IPv6PathVerdict::kAlive;
  // A refusal or reset is an answer, so packets travel both ways and the path is alive although
  // the dial failed.
  if (core::IsErrno(*err, ECONNREFUSED) || core::IsErrno(*err, ECONNRESET)) return IPv6PathVerdict::kAlive;
  if (err->Is(net::Timeout()) || core::IsErrno(*err, ETIMEDOUT)) return IPv6PathVerdict::kDead;
  if (err->Is(core::DeadlineExceeded()) || core::IsErrno(*err, ENETUNREACH) || core::IsErrno(*err, EHOSTUNREACH) ||
      core::IsErrno(*err, EADDRNOTAVAIL)) {
    return IPv6PathVerdict::kDead;
  }
  // Other errors say nothing about the path, such as EPERM from binding the socket.
  return IPv6PathVerdict::kUnknown;
}

// Narrower than the kDead cases above: EADDRNOTAVAIL is left out, so a missing local address isn't
// counted against a destination.
bool SilentFailure(const core::Err& err) {
  return err.Is(net::Timeout()) || core::IsErrno(err, ETIMEDOUT) || err.Is(core::DeadlineExceeded()) ||
         core::IsErrno(err, ENETUNREACH) || core::IsErrno(err, EHOSTUNREACH);
}

asio::awaitable<core::Result<void>> DialIPv6ProbeTarget(core::Context ctx, ProbeTarget target, ProbeInterface iface) {
  auto executor = co_await asio::this_coro::executor;
  net::SocketHook bind;
  // A name takes precedence over an index; with neither, no hook is set and routing picks the
  // interface.
  if (!iface.name.empty() || iface.index > 0) {
    bind = [name = iface.name, index = iface.index](int fd) -> core::Result<void> {
      if (!name.empty()) {
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0) {
          return core::Fail(core::ErrnoErr(errno, "bind to device", name));
        }
        return core::Ok();
      }
      int i = index;
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &i, sizeof i) != 0) {
        return core::Fail(core::ErrnoErr(errno, "bind to interface", std::to_string(index)));
      }
      return core::Ok();
    };
  }
  net::Dialer dialer(executor, std::move(bind));
  std::string address = fmt::format("[{}]:{}", target.addr.String(), target.port);
  auto conn = co_await dialer.DialContext(ctx, "tcp6", address);
  if (!conn) co_return core::Fail(conn.error());
  (*conn)->Close();
  co_return core::Ok();
}

// One probe: six dials racing, the first alive or the last outcome decides.
struct ProbeRun {
  std::mutex mu;
  size_t outstanding = 0;
  bool decided = false;
  bool any_dead = false;
  std::function<void()> cancel;
  std::function<void(IPv6PathVerdict)> done;
};

namespace {

void Outcome(const std::shared_ptr<ProbeRun>& run, IPv6PathVerdict v) {
  std::function<void(IPv6PathVerdict)> done;
  IPv6PathVerdict final_verdict = IPv6PathVerdict::kUnknown;
  {
    std::lock_guard lock(run->mu);
    // Dials ended by the cancel below may still report, and must not change the verdict.
    if (run->decided) return;
    if (v == IPv6PathVerdict::kDead) run->any_dead = true;
    --run->outstanding;
    if (v == IPv6PathVerdict::kAlive) {
      final_verdict = IPv6PathVerdict::kAlive;
    } else if (run->outstanding == 0) {
      // One dead dial outweighs the unknown ones: five kUnknown and one kDead give kDead, six
      // kUnknown give kUnknown.
      final_verdict = run->any_dead ? IPv6PathVerdict::kDead : IPv6PathVerdict::kUnknown;
    } else {
      return;
    }
    run->decided = true;
    done = std::move(run->done);
  }
  // Both calls are made outside the lock: done may take the prober's locks, and a cancelled dial
  // reports back into this function.
  run->cancel();  // ends the dials still running
  done(final_verdict);
}

asio::awaitable<void> ProbeOne(ProbeDial dial, core::Context ctx, ProbeTarget target, ProbeInterface iface,
                               std::shared_ptr<ProbeRun> run) {
  auto pending = dial(ctx, target, iface);
  core::Result<void> r = co_await std::move(pending);
  IPv6PathVerdict v = r ? IPv6PathVerdict::kAlive : ClassifyIPv6DialError(&r.error());
  Outcome(run, v);
}

}  // namespace

// Counts the background probes the destructor waits for. It is held apart from the prober so that
// the last callback can still notify and unlock while the destructor finishes.
struct IPv6PathProber::Shared {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};

IPv6PathProber::IPv6PathProber() : IPv6PathProber(Options{}) {}

IPv6PathProber::IPv6PathProber(Options options) : o_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (!o_.executor) o_.executor = net::Runtime::Process().Executor();
}

IPv6PathProber::~IPv6PathProber() {
  // Background probes call back into this prober: let them end (each ends
  // within the probe budget).
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, 5s, [&] { return shared_->running == 0; });
}

size_t IPv6PathProber::Inflight() {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

void IPv6PathProber::StartProbe(const ProbeInterface& iface, std::function<void(IPv6PathVerdict)> done) {
  auto run = std::make_shared<ProbeRun>();
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kProbeBudget);
  run->cancel = cancel;
  run->done = std::move(done);
  // Set to the full count before the first spawn; counting up in the loop would let an early
  // failure see zero left and decide too soon.
  run->outstanding = o_.targets.size();
  if (o_.targets.empty()) {
    // With no targets no dial would ever report, so the verdict is delivered right here, before
    // StartProbe returns.
    run->decided = true;
    cancel();
    run->done(IPv6PathVerdict::kUnknown);
    return;
  }
  for (const ProbeTarget& t : o_.targets) {
    asio::co_spawn(o_.executor, ProbeOne(o_.dial, ctx, t, iface, run), asio::detached);
  }
}

void IPv6PathProber::Store(const std::string& key, IPv6PathVerdict v) {
  std::chrono::seconds life = v == IPv6PathVerdict::kAlive  ? kAliveLife
                              : v == IPv6PathVerdict::kDead ? kDeadLife
                                                            : kUnknownLife;
  bool had = false;
  IPv6PathVerdict before = IPv6PathVerdict::kUnknown;
  {
    std::lock_guard lock(mu_);
    const core::MonoTime now = o_.now();
    auto it = entries_.find(key);
    // Read before the pruning, which may drop this very entry.
    if (it != entries_.end()) {
      had = true;
      before = it->second.verdict;
    }
    if (entries_.size() > kPruneAbove) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.expires < now; });
    }
    entries_[key] = Entry{v, core::Later(now, life)};
    inflight_.erase(key);
  }
  if (!had || before != v) {
    o_.logf(fmt::format("engine: ipv6 path probe: {} is {} (was {})", key, VerdictText(v), VerdictText(before)));
  }
}

// Blocks the calling thread, so the dials need another thread to run on. With no answer in time
// the verdict is kUnknown, and it is cached as such.
IPv6PathVerdict IPv6PathProber::Refresh(const std::string& key, const ProbeInterface& iface) {
  // Shared because std::function needs a copyable callable and a promise can't be copied, and
  // because a verdict arriving after the wait gave up still needs a live promise.
  auto result = std::make_shared<std::promise<IPv6PathVerdict>>();
  auto answer = result->get_future();
  StartProbe(iface, [result](IPv6PathVerdict v) { result->set_value(v); });
  // Every dial ends with the probe's deadline; the margin covers a busy
  // runtime.
  IPv6PathVerdict v = IPv6PathVerdict::kUnknown;
  if (answer.wait_for(kProbeBudget + 2s) == std::future_status::ready) v = answer.get();
  Store(key, v);
  return v;
}

IPv6PathVerdict IPv6PathProber::Verdict(bool synchronous, const ProbeInterface& iface) {
  const std::string key = fmt::format("{}#{}", iface.name, iface.index);
  std::unique_lock lock(mu_);
  const core::MonoTime now = o_.now();
  // Evidence gathered on one link must not condemn another, so a change of interface starts over
  // with an empty window.
  if (traffic_.link != key) {
    traffic_ = Witness{};
    traffic_.link = key;
    traffic_.started = now;
    traffic_.has_window = true;
  }
  if (DeadLocked(now)) return IPv6PathVerdict::kDead;
  auto it = entries_.find(key);
  if (it != entries_.end() && now < it->second.expires) return it->second.verdict;
  if (synchronous) {
    lock.unlock();
    return Refresh(key, iface);
  }
  // A first call gets kUnknown; after an expiry it is the old verdict. It is copied before the
  // unlock, since Store may then change the map.
  IPv6PathVerdict stale = it != entries_.end() ? it->second.verdict : IPv6PathVerdict::kUnknown;
  if (inflight_.insert(key).second) {
    {
      std::lock_guard running(shared_->mu);
      ++shared_->running;
    }
    lock.unlock();
    std::shared_ptr<Shared> shared = shared_;
    StartProbe(iface, [this, key, shared](IPv6PathVerdict v) {
      // Store uses the prober, so it must finish before the count drops: at zero the destructor
      // may go on and destroy the members.
      Store(key, v);
      std::lock_guard running(shared->mu);
      --shared->running;
      shared->cv.notify_all();
    });
  }
  return stale;
}

void IPv6PathProber::RollLocked(core::MonoTime now) {
  // A window exactly kWitnessWindow old still counts. The reset below leaves a conviction alone,
  // so that one can outlast the window that led to it.
  if (traffic_.has_window && now - traffic_.started <= kWitnessWindow) return;
  traffic_.has_window = true;
  traffic_.started = now;
  traffic_.silent.clear();
  traffic_.v4_ok = traffic_.v6_ok = false;
}

bool IPv6PathProber::DeadLocked(core::MonoTime now) {
  if (now < traffic_.convicted_until) return true;
  RollLocked(now);
  // An IPv4 success shows that the link itself is up; without it, IPv6 silence could be a general
  // outage. One IPv6 success in the window is enough to acquit.
  if (traffic_.v6_ok || !traffic_.v4_ok) return false;
  if (traffic_.silent.size() <= kConvictAbove) return false;
  traffic_.convicted_until = core::Later(now, kConviction);
  return true;
}

void IPv6PathProber::ObserveDirect(const core::IPAddr& raw, const core::Err* err) {
  core::IPAddr addr = raw.Unmap();
  if (!addr.IsGlobalUnicast() || addr.IsPrivate() || addr.IsLinkLocalUnicast()) return;
  std::lock_guard lock(mu_);
  RollLocked(o_.now());
  if (err) {
    // Repeated failures to one address count once. IPv4 failures and IPv6 refusals leave the
    // evidence as it is.
    if (addr.Is6() && SilentFailure(*err) && traffic_.silent.size() < kSilentCap) traffic_.silent.insert(addr);
    return;
  }
  if (addr.Is4()) traffic_.v4_ok = true;
  if (addr.Is6()) traffic_.v6_ok = true;
}

IPv6PathProber& ProcessIPv6Prober() {
  static IPv6PathProber* prober = new IPv6PathProber();  // lives as long as the process
  return *prober;
}

bool IPv6PathUsable(IPv6PathProber* prober, const std::vector<core::IPPrefix>& addresses, bool synchronous,
                    const ProbeInterface& iface) {
  if (!prober) return true;
  bool has_v4 = false;
  for (const core::IPPrefix& p : addresses) {
    core::IPAddr a = p.Addr().Unmap();
    if (a.Is4() && a.IsGlobalUnicast()) has_v4 = true;
  }
  // Without a global IPv4 address there is nothing to fall back on, so IPv6 stays in use whatever
  // its state. Below, kUnknown counts as usable too.
  if (!has_v4) return true;
  return prober->Verdict(synchronous, iface) != IPv6PathVerdict::kDead;
}

}  // namespace zanthera::clientengine
