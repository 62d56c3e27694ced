/*
 * Two dialers carry the state: the active one, which serves new flows, and a candidate under test.
 * ApplyResponse decides under mu_ what a config response changes and may start a probe thread;
 * runProbe then either swaps the candidate in or refuses its generation, and queues the outcome
 * for TakeObservation. Methods holding mu_ collect the providers they drop in a vector, and the
 * caller closes them after unlocking. Close ends life_, the parent context of the probe and the
 * drain wait. The packet connection and ExitFlowDialer at the end offer the switcher's flows as
 * TCP streams and connected datagram sockets.
 */
#include "device/tunnel/exit/exit_switcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "device/tunnel/exit/exit_wire.h"

namespace zanthera::zantheraclient {

namespace asio = boost::asio;

namespace {

// An authority with status and message alone, its generation left at the default. Applying it is
// how a dialer is put out of use here: on discard, after the drain, and on Close.
ExitAuthority Unavailable(std::string message) {
  ExitAuthority a;
  a.Status = "unavailable";
  a.StatusMessage = std::move(message);
  return a;
}

// Call with mu_ released. Close results are ignored because the providers are already out of use.
void CloseAll(std::vector<std::shared_ptr<ExitCarrierProvider>>& dropped) {
  for (auto& p : dropped) (void)p->Close();
  dropped.clear();
}

}  // namespace

// active_ gets a dialer at once, so readers need no null check; until an authority is applied that
// dialer refuses flows.
ExitSwitcher::ExitSwitcher(ExitSwitcherOptions opts) : opts_(std::move(opts)) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  life_ = ctx;
  endLife_ = cancel;
  active_ = makeDialer(true);
}

ExitSwitcher::~ExitSwitcher() { Close(); }

// Shared ownership is required: ApplyResponse calls shared_from_this for the probe, which throws
// std::bad_weak_ptr on an object no shared_ptr owns.
std::shared_ptr<ExitSwitcher> NewExitSwitcher(ExitSwitcherOptions opts) {
  return std::make_shared<ExitSwitcher>(std::move(opts));
}

// opts_.newDialer takes precedence, and protectedCarrier then has no effect. Reads just the const
// opts_, so it may be called with or without mu_.
std::shared_ptr<ExitDialer> ExitSwitcher::makeDialer(bool protectedCarrier) const {
  if (opts_.newDialer) return opts_.newDialer();
  ExitDialerOptions d;
  if (protectedCarrier && opts_.protect) d.carrier = NewProtectedDialer(opts_.protect);
  return NewExitDialer(std::move(d));
}

// Runs on callers' threads and, through retireLater, on the probe's own thread, so the vector has
// its own mutex instead of relying on mu_.
void ExitSwitcher::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

// Generation, mode and region come from the authority, while status and message are the switcher's
// verdict on it, which can differ from the authority's own status.
v1::InternetExitObserved ExitSwitcher::observationForRoute(std::string status, std::string message,
                                                           const ExitAuthority& a) const {
  v1::InternetExitObserved o;
  o.set_generation(a.Generation);
  o.set_actual_mode(static_cast<v1::InternetExitMode>(a.ActualMode));
  o.set_actual_region(a.ActualRegion);
  o.set_status(std::move(status));
  o.set_status_message(std::move(message));
  o.set_observed_unix(std::chrono::duration_cast<std::chrono::seconds>(core::WallNow().time_since_epoch()).count());
  return o;
}

// A full queue loses its oldest entry: with 8, 9, 10 and 11 queued, adding 12 drops 8. The wakeup
// comes after the unlock so a woken reader does not run straight into obsMu_.
void ExitSwitcher::publish(v1::InternetExitObserved o) {
  {
    std::lock_guard lock(obsMu_);
    if (observations_.size() >= kExitObservationQueue) observations_.pop_front();
    observations_.push_back(std::move(o));
  }
  observationWake_.Notify();
}

std::optional<v1::InternetExitObserved> ExitSwitcher::TakeObservation() {
  std::lock_guard lock(obsMu_);
  if (observations_.empty()) return std::nullopt;
  auto o = std::move(observations_.front());
  observations_.pop_front();
  return o;
}

// The caller holds mu_ exclusively and closes what lands in dropped after unlocking. With no
// candidate this changes nothing, so it can be called on each response.
void ExitSwitcher::discardCandidateLocked(std::vector<std::shared_ptr<ExitCarrierProvider>>& dropped) {
  if (probeCancel_) {
    probeCancel_();
    probeCancel_ = nullptr;
  }
  if (candidate_) {
    (void)candidate_->ApplyDeferred(Unavailable("Internet Exit candidate discarded"), dropped);
    candidate_.reset();
  }
  // Together with the reset of candidate_, this makes a probe still running fail its stale check,
  // so a late success cannot cut over.
  candidateGeneration_ = 0;
}

// Makes two separate decisions under one lock: whether the authority in force reaches the active
// dialer, and what becomes of the candidate. A candidate's failure goes to the observation queue,
// not into the result.
core::Result<void> ExitSwitcher::ApplyResponse(const v1::GetNetworkConfigResponse* resp) {
  ExitAuthority inforce = ExitAuthorityFromResponse(resp);
  std::optional<ExitAuthority> cand = ExitCandidateAuthorityFromResponse(resp);
  std::vector<std::shared_ptr<ExitCarrierProvider>> dropped;
  std::optional<v1::InternetExitObserved> failed;
  std::optional<Probe> probe;
  core::Result<void> result = core::Ok();
  {
    std::unique_lock lock(mu_);
    if (closed_) return core::Ok();
    // Read before the authority in force is applied, so the candidate is compared with the
    // generation in place when the call began.
    const uint64_t activeGeneration = active_->Authority().Generation;
    // Holds a cutover until it is confirmed. With committed 8 and active 8, a response naming 7 is
    // skipped; one naming 8 is applied and clears the hold, after which 7 would apply again.
    bool apply = committedGeneration_ == 0 || activeGeneration != committedGeneration_;
    if (committedGeneration_ != 0 && committedGeneration_ == inforce.Generation) {
      apply = true;
      committedGeneration_ = 0;  // the control plane caught up with the cutover
    }
    if (apply) result = active_->ApplyDeferred(inforce, dropped);

    // Generation 0 counts as no candidate.
    if (!cand || cand->Generation == 0 || cand->Generation == activeGeneration) {
      discardCandidateLocked(dropped);
    } else if (cand->Generation != failedGeneration_) {
      // The same generation offered again keeps its dialer and running probe and just gets the
      // newer authority; a different one starts over.
      if (cand->Generation != candidateGeneration_) {
        discardCandidateLocked(dropped);
        candidate_ = makeDialer(true);
        candidateGeneration_ = cand->Generation;
      }
      if (auto r = candidate_->ApplyDeferred(*cand, dropped); !r) {
        // One number is remembered, so a later refusal of 9 replaces 8.
        failedGeneration_ = cand->Generation;
        discardCandidateLocked(dropped);
        // Reports the authority's own message rather than the apply error.
        failed = observationForRoute("unavailable", cand->StatusMessage, *cand);
      } else if (!probeCancel_) {
        auto [pctx, pcancel] = core::WithCancel(life_);
        probeCancel_ = pcancel;
        probe = Probe{cand->Generation, candidate_, pctx, *cand};
      }
    }
  }
  CloseAll(dropped);
  if (failed) publish(std::move(*failed));
  if (probe) {
    // The probe holds a reference, so the switcher outlives it even if its owner lets go
    // meanwhile.
    auto self = shared_from_this();
    // Owner: the switcher (Close cancels it through probeCancel_ and joins it).
    spawn([self, p = std::move(*probe)]() mutable { self->runProbe(std::move(p)); });
  }
  return result;
}

// Runs on its own thread and blocks on each dial. It ends on the first success, when
// candidateTimeout is over, or when the candidate is discarded.
void ExitSwitcher::runProbe(Probe p) {
  auto [ctx, cancel] = core::WithTimeout(p.ctx, opts_.candidateTimeout);
  asio::any_io_executor ex = opts_.executor ? opts_.executor : net::Runtime::Process().Executor();
  std::optional<core::Err> last;
  for (;;) {
    // The first attempt is made even if the context is already done, so there is a result to
    // judge. With the defaults, 15 s at 500 ms spacing allows 30 attempts that fail at once.
    if (ctx.Done() && last) break;  // the time is over: the last real failure stands
    // Dials the candidate directly; the switcher's DialContext would test the active exit instead.
    auto fut = asio::co_spawn(ex, p.candidate->DialContext(ctx, "tcp", opts_.readinessAddress), asio::use_future);
    auto r = fut.get();
    if (r) {
      (*r)->Close();
      // Clears earlier failures: an empty last is what means success below.
      last.reset();
      break;
    }
    last = r.error();
    if (!ctx.SleepFor(opts_.candidateRetry)) break;
  }
  cancel();

  std::vector<std::shared_ptr<ExitCarrierProvider>> dropped;
  std::shared_ptr<ExitDialer> old;
  std::shared_ptr<ExitDialer> now_active;
  {
    std::unique_lock lock(mu_);
    // The pointer is compared too, because a generation can be withdrawn and offered again: the
    // number is 8 once more, but the dialer is a new one with its own probe. A stale probe
    // publishes nothing.
    if (p.generation != candidateGeneration_ || candidate_ != p.candidate) return;  // stale
    probeCancel_ = nullptr;
    if (last) {
      failedGeneration_ = p.generation;
      discardCandidateLocked(dropped);
    } else {
      // The swap and committedGeneration_ change under one lock, so ApplyResponse cannot put the
      // old generation's authority on the new dialer in between.
      old = active_;
      active_ = candidate_;
      now_active = active_;
      candidate_.reset();
      candidateGeneration_ = 0;
      committedGeneration_ = p.generation;
      // A cutover lifts the refusal, so a generation that failed before may be tried again.
      failedGeneration_ = 0;
    }
  }
  CloseAll(dropped);
  if (last) {
    publish(observationForRoute("unavailable", last->Message(), p.authority));
    return;
  }
  publish(observationForRoute("ready", "", p.authority));
  if (old && old != now_active) retireLater(std::move(old));
}

// The task captures the context and the old dialer, not the switcher, so a pending drain does not
// keep the switcher alive.
void ExitSwitcher::retireLater(std::shared_ptr<ExitDialer> old) {
  // Owner: the switcher; Close ends the wait early and joins it.
  spawn([life = life_, drain = opts_.drainTimeout, old = std::move(old)] {
    (void)life.SleepFor(drain);  // Close retires at once
    (void)old->Apply(Unavailable("Internet Exit generation retired after cutover"));
  });
}

// Marks the switcher closed, retires both dialers, then wakes and joins the tasks. A second call
// skips the retirement.
void ExitSwitcher::Close() {
  std::vector<std::shared_ptr<ExitCarrierProvider>> dropped;
  std::shared_ptr<ExitDialer> old;
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      discardCandidateLocked(dropped);
      old = active_;
      // A fresh dialer without authority keeps active_ non-null and refuses later flows.
      active_ = makeDialer(false);
    }
  }
  CloseAll(dropped);
  if (old) (void)old->Apply(Unavailable("Internet Exit switcher closed"));
  // Comes after the candidate is discarded, so a probe woken by it finds itself stale instead of
  // reporting a failure.
  endLife_();
  // Joined outside tasksMu_, since a finishing probe may need that mutex in spawn and would
  // otherwise block the join.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) {
      // The probe may drop the last reference, which runs the destructor on the probe's own
      // thread; a thread cannot join itself.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ExitSwitcher::DialContext(core::Context ctx,
                                                                                      std::string network,
                                                                                      std::string address) {
  std::shared_ptr<ExitDialer> d;
  {
    // The lock covers just the pointer copy. Held across the co_await it would stall cutovers and
    // might be released on another thread. A dial under way stays with the dialer it started on.
    std::shared_lock lock(mu_);
    d = active_;
  }
  auto dial = d->DialContext(std::move(ctx), std::move(network), std::move(address));
  co_return co_await std::move(dial);
}

std::shared_ptr<ExitDialer> ExitSwitcher::Active() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::shared_ptr<ExitDialer> ExitSwitcher::Candidate() const {
  std::shared_lock lock(mu_);
  return candidate_;
}

std::tuple<std::string, std::string, std::string> ExitSwitcher::State() const { return Active()->State(); }

std::optional<v1::InternetExitObserved> ExitSwitcher::Observed() const { return Active()->Observed(); }

// Both pointers are copied under one lock, so a cutover cannot fall between them. A candidate for
// another region shows as pending; a wanted region that differs from the actual one with no
// candidate shows as pending and failed.
clientstate::InternetExit ExitSwitcher::InternetExit() const {
  std::shared_ptr<ExitDialer> active, candidate;
  {
    std::shared_lock lock(mu_);
    active = active_;
    candidate = candidate_;
  }
  clientstate::InternetExit rec = active->InternetExit();
  if (candidate) {
    const std::string target = candidate->targetRegion();
    if (!target.empty() && target != rec.actual_region) rec.pending_region = target;
  } else if (!rec.actual_region.empty() && !rec.desired_region.empty() && rec.actual_region != rec.desired_region) {
    rec.pending_region = rec.desired_region;
    rec.pending_failed = true;
  }
  return rec;
}

namespace {

// Exit datagrams to one destination as a connected packet socket.
class ExitDatagramPacketConn final : public net::PacketConn {
 public:
  ExitDatagramPacketConn(std::unique_ptr<net::Stream> s, net::AddrPort remote) : conn_(std::move(s)), remote_(remote) {}
  // Frames on the stream carry no address, so each datagram is reported as coming from the fixed
  // remote.
  asio::awaitable<core::Result<net::Datagram>> ReadFrom(std::span<std::byte> buf) override {
    auto read = conn_.Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return core::Fail(n.error());
    co_return net::Datagram{.n = *n, .from = remote_};
  }
  // The destination was fixed when the flow was dialed; senders use Write.
  asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte>, net::AddrPort) override {
    co_return core::Fail("use of WriteTo with pre-connected connection");
  }
  asio::awaitable<core::Result<net::Datagram>> Read(std::span<std::byte> buf) override { return ReadFrom(buf); }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    auto write = conn_.Write(data);
    auto r = co_await std::move(write);
    if (!r) co_return core::Fail(r.error());
    co_return core::Ok();
  }
  void Close() override { conn_.Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { conn_.Upstream().SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { conn_.Upstream().SetWriteTimeout(d); }
  net::AddrPort LocalAddr() const override { return {}; }
  net::AddrPort RemoteAddr() const override { return remote_; }

 private:
  ExitDatagramConn conn_;
  net::AddrPort remote_;
};

}  // namespace

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> ExitFlowDialer::DialTCP(core::Context ctx,
                                                                                    std::string address, std::string) {
  auto dial = sw_->DialContext(std::move(ctx), "tcp", std::move(address));
  co_return co_await std::move(dial);
}

asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> ExitFlowDialer::DialUDP(core::Context ctx,
                                                                                        std::string address,
                                                                                        std::string) {
  net::AddrPort remote;
  // Parsed before address is moved into the dial. A host name does not parse and leaves remote at
  // its default, while the dial still gets the name.
  if (auto parsed = net::AddrPort::Parse(address)) remote = *parsed;
  auto dial = sw_->DialContext(std::move(ctx), "udp", std::move(address));
  auto s = co_await std::move(dial);
  if (!s) co_return core::Fail(s.error());
  co_return std::unique_ptr<net::PacketConn>(std::make_unique<ExitDatagramPacketConn>(std::move(*s), remote));
}

}  // namespace zanthera::zantheraclient
