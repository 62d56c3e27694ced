#pragma once
// The program's clocks, as seams.
//
// Order events and measure intervals with MonoNow; use WallNow only for stamps
// that leave the process (file records, log lines). Code with timers takes
// its sleeps through Sleep so that tests can run it without waiting:
//
//   core::FakeClock clock;                 // tests: installs itself over the seams
//   clock.Advance(std::chrono::seconds(15));

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "packages/core/context.h"
#include "packages/core/seam.h"

namespace zanthera::core {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// The wall clock.
extern Seam<WallTime()> WallNow;

// The monotonic clock.
extern Seam<MonoTime()> MonoNow;

// Sleeps for `d` or until `ctx` ends. Returns true when the full time passed.
extern Seam<bool(const Context&, std::chrono::nanoseconds)> Sleep;

// Unix time helpers.
int64_t UnixSeconds(WallTime t);
int64_t UnixMillis(WallTime t);
int64_t UnixNanos(WallTime t);
WallTime FromUnixSeconds(int64_t s);
WallTime FromUnixMillis(int64_t ms);

// A clock that moves only when told. While alive it replaces WallNow, MonoNow
// and Sleep; Sleep returns once Advance has moved the clock past the sleeper's
// wake time (or at once when the context ends). Thread-safe.
class FakeClock {
 public:
  explicit FakeClock(WallTime wall_start = FromUnixSeconds(1'700'000'000));
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Advance(std::chrono::nanoseconds d);
  WallTime Wall() const;
  MonoTime Mono() const;
  // How many callers are blocked in Sleep right now.
  int Sleepers() const;

 private:
  bool SleepFake(const Context& ctx, std::chrono::nanoseconds d);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_;     // guarded by mu_
  MonoTime mono_;     // guarded by mu_
  int sleepers_ = 0;  // guarded by mu_
  Seam<WallTime()>::Fn saved_wall_;
  Seam<MonoTime()>::Fn saved_mono_;
  Seam<bool(const Context&, std::chrono::nanoseconds)>::Fn saved_sleep_;
};

}  // namespace zanthera::core
