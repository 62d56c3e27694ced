#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/time_source.h"

namespace zanthera::core {

// Sentinel errors are allocated once and never destroyed: runtime threads may
// still copy them while static destructors run at process exit.
const Err& Canceled() {
  static const Err& e = *new Err("context canceled");
  return e;
}

const Err& DeadlineExceeded() {
  static const Err& e = *new Err("context deadline exceeded");
  return e;
}

struct Context::State {
  ~State() {
    if (timer != 0) clock->Cancel(timer);
  }

  // Whether the deadline has been reached. Needs no lock: both are fixed
  // before the context is shared.
  bool PastDeadline() const { return deadline && clock->Now() >= *deadline; }

  std::shared_ptr<detail::TimeSource> clock;  // the deadline's time; fixed at creation
  std::optional<SteadyTime> deadline;         // fixed at creation

  std::mutex mu;
  // Why the context ended. Set by Finish, or by Err() when it sees the
  // deadline before the timer has fired; the first reason stays.
  std::optional<core::Err> err;                       // guarded by mu
  bool finished = false;                              // guarded by mu: callbacks taken
  std::map<uint64_t, std::function<void()>> on_done;  // guarded by mu
  uint64_t next_id = 1;                               // guarded by mu
  std::thread::id running_callbacks;                  // guarded by mu
  bool callbacks_running = false;                     // guarded by mu
  std::condition_variable callbacks_done;
  CancelRegistration parent_reg;  // guarded by mu: our callback on the parent, dropped once we end
  uint64_t timer = 0;             // guarded by mu: our deadline's timer, cancelled once we end
};

std::pair<Context, std::function<void()>> Derive(const Context& parent, std::optional<SteadyTime> deadline);

namespace {

// Ends the context (the first reason stays) and runs its callbacks on this
// thread, unless another call already took them.
void Finish(const std::shared_ptr<Context::State>& s, const Err& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parent_reg;
  uint64_t timer = 0;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) s->err = why;
    if (s->finished) return;
    s->finished = true;
    callbacks.swap(s->on_done);
    parent_reg = std::move(s->parent_reg);
    timer = std::exchange(s->timer, 0);
    s->callbacks_running = true;
    s->running_callbacks = std::this_thread::get_id();
  }
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(s->mu);
    s->callbacks_running = false;
  }
  s->callbacks_done.notify_all();
  // This context can never fire again: drop its link to the parent and its
  // timer now rather than when they would have fired.
  parent_reg = CancelRegistration();
  if (timer != 0) s->clock->Cancel(timer);
}

}  // namespace

size_t detail::PendingDeadlines() { return CurrentTimeSource()->Pending(); }

Context::Context() = default;

bool Context::Done() const { return Err().has_value(); }

std::optional<core::Err> Context::Err() const {
  if (!state_) return std::nullopt;
  bool past = state_->PastDeadline();
  std::lock_guard lock(state_->mu);
  // The callbacks are left to the timer, which runs them as soon as it sees
  // the same deadline: the caller may hold locks they take.
  if (!state_->err && past) state_->err = DeadlineExceeded();
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_ || !state_->deadline) return std::nullopt;
  auto left = *state_->deadline - state_->clock->Now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::WaitUntil(SteadyTime until) const {
  Wait(*this, until);
  return Done();
}

bool Context::SleepFor(std::chrono::nanoseconds d) const { return Wait(*this, Later(MonoNow(), d)) == Woke::kDue; }

CancelRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  bool past = state_->PastDeadline();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err && past) state_->err = DeadlineExceeded();
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->on_done.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  s->on_done.erase(id_);
  id_ = 0;
  // If the callbacks are running on another thread, wait so that the caller
  // can destroy what its callback touches.
  if (s->callbacks_running && s->running_callbacks != std::this_thread::get_id()) {
    s->callbacks_done.wait(lock, [&] { return !s->callbacks_running; });
  }
}

// The one way children are made. The child's state is complete before the
// parent or the timer can reach it; its links to them are stored under its
// mutex, so that ending it concurrently (from the parent's cancel, on
// another thread) finds them or never needs them.
std::pair<Context, std::function<void()>> Derive(const Context& parent, std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<Context::State>();
  s->clock = detail::CurrentTimeSource();
  const auto& p = parent.state_;
  // A deadline on another clock (a context made before or after a FakeClock)
  // has no meaning on ours; it still ends the child through the parent.
  if (p && p->deadline && p->clock == s->clock) s->deadline = p->deadline;
  bool own_deadline = deadline && *deadline != SteadyTime::max() && (!s->deadline || *deadline < *s->deadline);
  if (own_deadline) s->deadline = deadline;

  std::weak_ptr<Context::State> weak = s;
  if (p) {
    std::weak_ptr<Context::State> weak_parent = p;
    CancelRegistration reg = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Err> why;
      if (auto ps = weak_parent.lock()) {
        std::lock_guard lock(ps->mu);
        why = ps->err;
      }
      Finish(child, why ? *why : Canceled());
    });
    std::unique_lock lock(s->mu);
    if (!s->finished) s->parent_reg = std::move(reg);
    // else the parent had ended already: `reg` is empty or dropped below, unlocked.
    lock.unlock();
  }
  if (own_deadline) {
    if (s->PastDeadline()) {
      Finish(s, DeadlineExceeded());
    } else {
      uint64_t id = s->clock->Schedule(*deadline, [weak] {
        if (auto st = weak.lock()) Finish(st, DeadlineExceeded());
      });
      std::unique_lock lock(s->mu);
      if (!s->finished) {
        s->timer = id;
      } else {
        lock.unlock();
        s->clock->Cancel(id);
      }
    }
  }
  auto cancel = [weak] {
    if (auto st = weak.lock()) Finish(st, Canceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return Derive(parent, Later(MonoNow(), timeout));
}

Result<void> CheckContext(const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

}  // namespace zanthera::core
