#include "packages/core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zanthera::core {

const Err& Canceled() {
  static const Err e("context canceled");
  return e;
}

const Err& DeadlineExceeded() {
  static const Err e("context deadline exceeded");
  return e;
}

void DisarmDeadline(Context::State* s);

struct Context::State {
  ~State() {
    if (timer_armed.load()) DisarmDeadline(this);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Err> err;                       // guarded by mu
  std::optional<SteadyTime> deadline;                 // fixed at creation
  std::map<uint64_t, std::function<void()>> on_done;  // guarded by mu
  uint64_t next_id = 1;                               // guarded by mu
  std::thread::id running_callbacks;                  // guarded by mu
  bool callbacks_running = false;                     // guarded by mu
  std::condition_variable callbacks_done;
  CancelRegistration parent_reg;  // our callback on the parent, dropped once we end
  // Our entry in the deadline timer, so that ending early frees it at once
  // instead of when the deadline passes. Changed only under the timer's
  // mutex; the flag is also read without it by the destructor's fast path.
  struct TimerRef {
    std::weak_ptr<State> weak;
    State* raw;  // for clearing the flag of a state that is being destroyed
  };
  std::atomic<bool> timer_armed{false};
  std::multimap<SteadyTime, TimerRef>::iterator timer_entry;
};

namespace {

void Finish(const std::shared_ptr<Context::State>& s, const Err& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = why;
    callbacks.swap(s->on_done);
    s->callbacks_running = true;
    s->running_callbacks = std::this_thread::get_id();
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(s->mu);
    s->callbacks_running = false;
  }
  s->callbacks_done.notify_all();
  // Drop the link to the parent and the timer entry now that this context
  // can never fire again.
  s->parent_reg = CancelRegistration();
  DisarmDeadline(s.get());
}

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: lives past exit
    return *timer;
  }

  void Add(SteadyTime when, const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    state->timer_entry = queue_.emplace(when, Context::State::TimerRef{state, state.get()});
    state->timer_armed = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();  // owned by the process; lives until exit
    }
    cv_.notify_one();
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void Remove(Context::State* state) {
    std::lock_guard lock(mu_);
    if (!state->timer_armed) return;
    queue_.erase(state->timer_entry);
    state->timer_armed = false;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // Copy the time: the entry may be erased while the wait has the lock released.
      SteadyTime when = first->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = first->second.weak.lock();
      // A state whose last owner is in its destructor is still in memory: that
      // destructor waits for our mutex before it looks at its entry.
      first->second.raw->timer_armed = false;
      queue_.erase(first);
      if (!state) continue;
      lock.unlock();
      Finish(state, DeadlineExceeded());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, Context::State::TimerRef> queue_;  // guarded by mu_
  bool started_ = false;                                           // guarded by mu_
};

}  // namespace

void DisarmDeadline(Context::State* s) { DeadlineTimer::Get().Remove(s); }

size_t detail::PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

Context::Context() = default;

bool Context::Done() const { return Err().has_value(); }

std::optional<core::Err> Context::Err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
  }
  // The timer thread may lag a little behind the clock; the deadline itself
  // is authoritative.
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    Finish(state_, DeadlineExceeded());
    std::lock_guard lock(state_->mu);
    return state_->err;
  }
  return std::nullopt;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::WaitUntil(SteadyTime until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    SteadyTime limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    state_->cv.wait_until(lock, limit, [&] { return state_->err.has_value(); });
    if (state_->err) return true;
  }
  return Done();
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  return !WaitUntil(std::chrono::steady_clock::now() + d);
}

CancelRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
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

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.state_) {
    s->deadline = parent.state_->deadline;
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> weak_parent = parent.state_;
    s->parent_reg = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Err> why;
      if (auto p = weak_parent.lock()) {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      Finish(child, why ? *why : Canceled());
    });
  }
  std::weak_ptr<Context::State> weak = s;
  auto cancel = [weak] {
    if (auto st = weak.lock()) Finish(st, Canceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Result<void> CheckContext(const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

}  // namespace zanthera::core
