#include "core/clock.h"

#include <deque>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time_source.h"

namespace zanthera::core {

using detail::Waiter;

namespace detail {
namespace {

using TimerKey = std::pair<Mono, uint64_t>;  // due, then order of scheduling

// The pending timers of a time source, ordered by due time. Not locked: each
// source guards its table with its own mutex.
class TimerTable {
 public:
  using Node = std::map<TimerKey, std::function<void()>>::node_type;

  // Adds a timer.
  uint64_t Add(Mono due, std::function<void()> fn) {
    uint64_t id = next_id_++;
    timers_.emplace(TimerKey{due, id}, std::move(fn));
    due_of_.emplace(id, due);
    return id;
  }

  // Takes a timer out; the caller destroys the node (and what its callback
  // holds) after releasing its lock.
  Node Remove(uint64_t id) {
    auto it = due_of_.find(id);
    if (it == due_of_.end()) return {};
    Node node = timers_.extract(TimerKey{it->second, id});
    due_of_.erase(it);
    return node;
  }

  size_t Size() const { return timers_.size(); }

  std::optional<Mono> NextDue() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
  }

  // Takes out the earliest timer if it is due at `now`.
  std::function<void()> PopDue(Mono now) {
    if (timers_.empty() || timers_.begin()->first.first > now) return nullptr;
    auto node = timers_.extract(timers_.begin());
    due_of_.erase(node.key().second);
    return std::move(node.mapped());
  }

 private:
  std::map<TimerKey, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Mono> due_of_;
  uint64_t next_id_ = 1;
};

// A time source with a table of timers under one mutex.
class TimerSource : public TimeSource {
 public:
  void Cancel(uint64_t id) override {
    TimerTable::Node node;
    std::lock_guard lock(mu_);
    node = timers_.Remove(id);
    // `node` (and what its callback holds) goes after the lock is released.
  }

  size_t Pending() override {
    std::lock_guard lock(mu_);
    return timers_.Size();
  }

 protected:
  std::mutex mu_;
  TimerTable timers_;  // guarded by mu_
};

// The real clock. Timers wait on one thread and run on a small pool, so that
// a slow callback never delays another's deadline.
class RealTimeSource final : public TimerSource {
 public:
  Mono Now() override { return std::chrono::steady_clock::now(); }

  uint64_t Schedule(Mono due, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = timers_.Add(due, std::move(fn));
    if (!timer_started_) {
      timer_started_ = true;
      std::thread([this] { RunTimers(); }).detach();  // owned by the process's clock; lives until exit
    }
    // The timer thread wakes only for a timer due before the time it sleeps
    // until: a time-out set again and again (one per read of a transfer)
    // lands behind the one cancelled before it and wakes nobody; the thread
    // finds the cancelled one gone when it wakes for it.
    if (due < sleeping_until_) timer_cv_.notify_one();
    return id;
  }

  void Block(Waiter& w, std::optional<Mono> due) override {
    std::unique_lock lock(w.mu);
    if (!due) {
      w.cv.wait(lock, [&] { return w.fired != 0; });
    } else if (!w.cv.wait_until(lock, *due, [&] { return w.fired != 0; })) {
      w.fired |= Waiter::kDue;
    }
  }

 private:
  static constexpr size_t kMaxWorkers = 32;
  static constexpr std::chrono::seconds kIdleExit{30};

  void RunTimers() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<Mono> due = timers_.NextDue();
      if (!due) {
        sleeping_until_ = Mono::max();
        timer_cv_.wait(lock);
        continue;
      }
      auto fn = timers_.PopDue(std::chrono::steady_clock::now());
      if (!fn) {
        sleeping_until_ = *due;
        timer_cv_.wait_until(lock, *due);
        continue;
      }
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && workers_ < kMaxWorkers) {
        ++workers_;
        std::thread([this] { Work(); }).detach();  // ends after kIdleExit without work
      } else {
        work_cv_.notify_one();
      }
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = work_cv_.wait_for(lock, kIdleExit, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --workers_;
        return;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::condition_variable timer_cv_;
  std::condition_variable work_cv_;
  bool timer_started_ = false;              // guarded by mu_
  Mono sleeping_until_ = Mono::max();       // guarded by mu_: when the timer thread wakes by itself
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  size_t workers_ = 0;                      // guarded by mu_
};

std::mutex& SourceMu() {
  static auto* mu = new std::mutex();  // never destroyed: used until exit
  return *mu;
}

std::shared_ptr<TimeSource>& SourceSlot() {
  static auto* slot = new std::shared_ptr<TimeSource>(std::make_shared<RealTimeSource>());
  return *slot;
}

}  // namespace

std::shared_ptr<TimeSource> CurrentTimeSource() {
  std::lock_guard lock(SourceMu());
  return SourceSlot();
}

std::shared_ptr<TimeSource> SwapTimeSource(std::shared_ptr<TimeSource> source) {
  std::lock_guard lock(SourceMu());
  std::swap(SourceSlot(), source);
  return source;
}

// The time of a FakeClock. See clock.h for what Advance promises.
class FakeTimeSource final : public TimerSource, public std::enable_shared_from_this<FakeTimeSource> {
 public:
  explicit FakeTimeSource(Mono start) : now_(start) {}

  Mono Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  uint64_t Schedule(Mono due, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    return timers_.Add(due, std::move(fn));
  }

  void Block(Waiter& w, std::optional<Mono> due) override {
    auto me = std::this_thread::get_id();
    std::list<Blocked>::iterator entry;
    {
      std::lock_guard lock(mu_);
      running_.erase(me);
      entry = blocked_.insert(blocked_.end(), Blocked{&w, due});
      if (due && *due <= now_) w.Fire(Waiter::kDue);
    }
    cv_.notify_all();
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return w.fired != 0; });
    }
    {
      std::lock_guard lock(mu_);
      blocked_.erase(entry);
      if (advancing_) {
        running_.insert(me);
        WatchThreadExit();
      }
    }
    cv_.notify_all();
  }

  void Advance(std::chrono::nanoseconds d, bool jump) {
    std::lock_guard serial(advance_mu_);
    std::unique_lock lock(mu_);
    running_.erase(std::this_thread::get_id());
    advancing_ = true;
    Mono target = Later(now_, std::max(d, std::chrono::nanoseconds::zero()));
    if (jump) now_ = target;
    for (;;) {
      std::optional<Mono> next = timers_.NextDue();
      for (const auto& b : blocked_) {
        if (b.due && (!next || *b.due < *next)) next = b.due;
      }
      if (!next || *next > target) break;
      if (*next > now_) now_ = *next;
      std::vector<std::function<void()>> due_fns;
      while (auto fn = timers_.PopDue(now_)) due_fns.push_back(std::move(fn));
      for (const auto& b : blocked_) {
        if (b.due && *b.due <= now_) b.w->Fire(Waiter::kDue);
      }
      lock.unlock();
      for (auto& fn : due_fns) fn();
      due_fns.clear();
      lock.lock();
      Settle(lock);
    }
    now_ = std::max(now_, target);
    advancing_ = false;
  }

  int Sleepers() {
    std::lock_guard lock(mu_);
    return static_cast<int>(blocked_.size());
  }

  bool AwaitSleepers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<int>(blocked_.size()) >= n; });
  }

 private:
  struct Blocked {
    Waiter* w;
    std::optional<Mono> due;
  };

  // Waits until every sleeper woken so far has left its wait and every thread
  // that left one during this Advance waits on the clock again or has ended.
  void Settle(std::unique_lock<std::mutex>& lock) {
    auto none_fired = [&] {
      for (const auto& b : blocked_) {
        std::lock_guard wl(b.w->mu);
        if (b.w->fired) return false;
      }
      return true;
    };
    // Leaving a wait takes no more than the two mutexes, so this one needs no bound.
    cv_.wait(lock, none_fired);
    // A woken thread that blocks elsewhere (a socket, a join) is given up on.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    cv_.wait_until(lock, limit, [&] { return running_.empty() && none_fired(); });
    running_.clear();
  }

  void ThreadEnded(std::thread::id id) {
    {
      std::lock_guard lock(mu_);
      running_.erase(id);
    }
    cv_.notify_all();
  }

  // Tells this clock when the calling thread ends, so that Advance stops
  // waiting for it at once. Called with mu_ held.
  void WatchThreadExit() {
    struct Watch {
      ~Watch() {
        for (auto& weak : sources) {
          if (auto s = weak.lock()) s->ThreadEnded(id);
        }
      }
      std::thread::id id = std::this_thread::get_id();
      std::vector<std::weak_ptr<FakeTimeSource>> sources;
    };
    thread_local Watch watch;
    for (auto& weak : watch.sources) {
      if (weak.lock().get() == this) return;
    }
    watch.sources.push_back(weak_from_this());
  }

  std::mutex advance_mu_;              // one Advance at a time
  std::condition_variable cv_;         // a sleeper came or left, a thread ended
  Mono now_;                           // guarded by mu_
  std::list<Blocked> blocked_;         // guarded by mu_
  std::set<std::thread::id> running_;  // guarded by mu_
  bool advancing_ = false;             // guarded by mu_
};

}  // namespace detail

Seam<WallTime()> WallNow{[] { return std::chrono::system_clock::now(); }};
Seam<MonoTime()> MonoNow{[] { return std::chrono::steady_clock::now(); }};
Seam<bool(const Context&, std::chrono::nanoseconds)> Sleep{
    [](const Context& ctx, std::chrono::nanoseconds d) { return Wait(ctx, Later(MonoNow(), d)) == Woke::kDue; }};

MonoTime Later(MonoTime t, std::chrono::nanoseconds d) {
  using Dur = MonoTime::duration;
  Dur since = t.time_since_epoch();
  Dur step = std::chrono::duration_cast<Dur>(d);
  if (step > Dur::zero() && since > Dur::max() - step) return MonoTime::max();
  if (step < Dur::zero() && since < Dur::min() - step) return MonoTime::min();
  return t + step;
}

void Wakeup::Notify() {
  std::lock_guard lock(mu_);
  if (waiter_) {
    waiter_->Fire(Waiter::kNotified);
  } else {
    pending_ = true;
  }
}

Woke Wait(const Context& ctx, std::optional<MonoTime> due, Wakeup* wake) {
  if (ctx.Done()) return Woke::kDone;
  if (due && *due == MonoTime::max()) due.reset();
  auto source = detail::CurrentTimeSource();
  if (due && source->Now() >= *due) return Woke::kDue;
  auto w = std::make_shared<Waiter>();
  if (wake) {
    std::lock_guard lock(wake->mu_);
    if (wake->pending_) {
      wake->pending_ = false;
      return Woke::kNotified;
    }
    wake->waiter_ = w;
  }
  {
    auto reg = ctx.OnDone([w] { w->Fire(Waiter::kDone); });
    if (due && source->Now() >= *due) w->Fire(Waiter::kDue);
    bool fired;
    {
      std::lock_guard lock(w->mu);
      fired = w->fired != 0;
    }
    if (!fired) source->Block(*w, due);
  }
  if (wake) {
    std::lock_guard lock(wake->mu_);
    wake->waiter_.reset();
  }
  unsigned fired;
  {
    std::lock_guard lock(w->mu);
    fired = w->fired;
  }
  Woke result = (fired & Waiter::kDone) ? Woke::kDone : (fired & Waiter::kDue) ? Woke::kDue : Woke::kNotified;
  if (wake && result != Woke::kNotified && (fired & Waiter::kNotified)) {
    std::lock_guard lock(wake->mu_);
    wake->pending_ = true;
  }
  return result;
}

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(std::max(period, std::chrono::nanoseconds(1))), next_(Later(MonoNow(), period_)) {}

void Ticker::Reset() { next_ = Later(MonoNow(), period_); }

Woke Ticker::Wait(const Context& ctx, Wakeup* wake) {
  Woke r = core::Wait(ctx, next_, wake);
  if (r != Woke::kDue) return r;
  MonoTime now = MonoNow();
  next_ = Later(next_, period_);
  if (next_ <= now) {
    // Late: skip the ticks that passed, keeping the phase.
    auto missed = (now - next_) / period_ + 1;
    next_ = Later(next_, period_ * missed);
  }
  return r;
}

int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
WallTime FromUnixSeconds(int64_t s) { return WallTime(std::chrono::seconds(s)); }
WallTime FromUnixMillis(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

namespace {
const MonoTime kFakeMonoStart = MonoTime(std::chrono::hours(1000));
}  // namespace

FakeClock::FakeClock(WallTime wall_start)
    : wall_start_(wall_start), source_(std::make_shared<detail::FakeTimeSource>(kFakeMonoStart)) {
  saved_source_ = detail::SwapTimeSource(source_);
  // The seams keep these functions past the clock's end, and a thread that
  // took one just before may call it after: they hold the time weakly and
  // answer with the real clock's once it is gone.
  std::weak_ptr<detail::FakeTimeSource> weak = source_;
  saved_wall_ = WallNow.Swap([weak, wall_start] {
    auto source = weak.lock();
    if (!source) return std::chrono::system_clock::now();
    return wall_start + std::chrono::duration_cast<WallTime::duration>(source->Now() - kFakeMonoStart);
  });
  saved_mono_ = MonoNow.Swap([weak] {
    auto source = weak.lock();
    return source ? source->Now() : std::chrono::steady_clock::now();
  });
}

FakeClock::~FakeClock() {
  MonoNow.Swap(std::move(saved_mono_));
  WallNow.Swap(std::move(saved_wall_));
  detail::SwapTimeSource(std::move(saved_source_));
}

void FakeClock::Advance(std::chrono::nanoseconds d) { source_->Advance(d, false); }

void FakeClock::Jump(std::chrono::nanoseconds d) { source_->Advance(d, true); }

WallTime FakeClock::Wall() const {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(source_->Now() - kFakeMonoStart);
}

MonoTime FakeClock::Mono() const { return source_->Now(); }

int FakeClock::Sleepers() const { return source_->Sleepers(); }

bool FakeClock::AwaitSleepers(int n) const { return source_->AwaitSleepers(n); }

}  // namespace zanthera::core
