#pragma once
// The program's clocks and its one way to wait, as seams.
//
// Order events and measure intervals with MonoNow; use WallNow only for stamps
// that leave the process (file records, log lines). Everything that waits for
// time goes through Wait (or Sleep, Ticker, Context deadlines, which are built
// on it), so that a test's FakeClock drives it without real time passing:
//
//   core::Wakeup wake;                       // another thread: wake.Notify()
//   for (;;) {
//     switch (core::Wait(ctx, next_due, &wake)) {
//       case core::Woke::kDone: return;      // ctx ended
//       case core::Woke::kDue: ...;          // next_due reached
//       case core::Woke::kNotified: ...;     // something changed; recompute next_due
//     }
//   }
//
//   core::FakeClock clock;                   // tests: installs itself over the seams
//   auto [ctx, cancel] = core::WithTimeout(core::Background(), 5s);
//   clock.Advance(5s);                       // ctx.Done() is true now
//
// Times passed to Wait and Ticker are MonoNow's; computing them with Later
// saturates instead of overflowing, so a huge duration means "never".

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/seam.h"

namespace zanthera::core {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

namespace detail {
struct Waiter;
class TimeSource;
class FakeTimeSource;
}  // namespace detail

// The wall clock.
extern Seam<WallTime()> WallNow;

// The monotonic clock.
extern Seam<MonoTime()> MonoNow;

// Sleeps for `d` or until `ctx` ends. Returns true when the full time passed.
// By default Wait(ctx, Later(MonoNow(), d)); tests may replace it.
extern Seam<bool(const Context&, std::chrono::nanoseconds)> Sleep;

// `t + d`, held at the ends of MonoTime instead of wrapping around.
MonoTime Later(MonoTime t, std::chrono::nanoseconds d);

// What ended a Wait.
enum class Woke {
  kDone,      // the context ended
  kDue,       // the due time was reached
  kNotified,  // the Wakeup was notified
};

// A wake-up for one waiter at a time. Notify before the Wait starts is kept,
// so a change made between computing a due time and waiting is never missed;
// several notifications before a Wait count as one. Thread-safe.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();

 private:
  friend Woke Wait(const Context&, std::optional<MonoTime>, Wakeup*);
  std::mutex mu_;
  bool pending_ = false;                    // guarded by mu_
  std::shared_ptr<detail::Waiter> waiter_;  // guarded by mu_
};

// Blocks until `ctx` ends, `due` is reached (never without one) or `wake` is
// notified, whichever is first; when several are, the context's end wins,
// then the due time (a notification that loses stays pending). Returns at
// once when one of them already holds.
Woke Wait(const Context& ctx, std::optional<MonoTime> due, Wakeup* wake = nullptr);

// A tick every `period`, counted from its construction. Ticks that pass while
// the owner is busy are dropped, not queued: after a late tick the next one
// keeps the original phase. One owner; not thread-safe.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);

  // Waits for the next tick (kDue), the context's end or the wake-up.
  Woke Wait(const Context& ctx, Wakeup* wake = nullptr);

  // When the next tick is due.
  MonoTime Due() const { return next_; }

  // Starts counting again from now.
  void Reset();

 private:
  std::chrono::nanoseconds period_;
  MonoTime next_;
};

// Unix time helpers.
int64_t UnixSeconds(WallTime t);
int64_t UnixMillis(WallTime t);
int64_t UnixNanos(WallTime t);
WallTime FromUnixSeconds(int64_t s);
WallTime FromUnixMillis(int64_t ms);

// A clock that moves only when told. While alive it replaces WallNow, MonoNow
// and the time every Wait, Sleep, Ticker and Context deadline runs on.
// Contexts made while it is alive keep its time for their deadlines; those
// made before keep the real clock's.
//
// Advance moves the clock forward through every due time it passes, in
// order. At each one it runs the deadline callbacks that fall due (on the
// calling thread) and wakes the sleepers that fall due, then waits until each
// thread it woke has run on: until it waits on this clock again or ends. A
// woken thread that blocks on something else instead holds Advance for at
// most a second of real time. So after
//
//   std::thread t([&] { while (core::Sleep(ctx, 1s)) ++n; });
//   clock.AwaitSleepers(1);
//   clock.Advance(3s);
//
// n is exactly 3. Callbacks run by Advance must not wait on this clock.
// Sleepers still blocked when the clock is destroyed stay blocked until their
// context ends. Thread-safe.
class FakeClock {
 public:
  explicit FakeClock(WallTime wall_start = FromUnixSeconds(1'700'000'000));
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Advance(std::chrono::nanoseconds d);
  // Moves the clock forward by `d` at once, as when the process is
  // suspended: what falls due within `d` then runs and wakes in due order,
  // all seeing the new time, and Jump waits for it as Advance does.
  void Jump(std::chrono::nanoseconds d);
  WallTime Wall() const;
  MonoTime Mono() const;
  // How many callers are blocked in a wait on this clock right now.
  int Sleepers() const;
  // Waits (up to ten seconds of real time) until at least `n` callers are
  // blocked on this clock; false when they never were.
  bool AwaitSleepers(int n) const;

 private:
  WallTime wall_start_;
  std::shared_ptr<detail::FakeTimeSource> source_;
  std::shared_ptr<detail::TimeSource> saved_source_;
  Seam<WallTime()>::Fn saved_wall_;
  Seam<MonoTime()>::Fn saved_mono_;
};

}  // namespace zanthera::core
