#pragma once
// Where core's waits and deadlines take their time from: the real monotonic
// clock, or a FakeClock while one is alive. Internal to core; other packages
// use clock.h and context.h.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zanthera::core::detail {

using Mono = std::chrono::steady_clock::time_point;

// One blocked Wait. The sources that may end it set their bit in `fired`.
struct Waiter {
  static constexpr unsigned kDone = 1;
  static constexpr unsigned kDue = 2;
  static constexpr unsigned kNotified = 4;

  void Fire(unsigned bit) {
    {
      std::lock_guard lock(mu);
      fired |= bit;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  unsigned fired = 0;  // guarded by mu
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual Mono Now() = 0;

  // Runs `fn` once when this clock reaches `due`, never on the calling
  // thread. Returns an id for Cancel (never 0).
  virtual uint64_t Schedule(Mono due, std::function<void()> fn) = 0;

  // Drops a timer that has not started; one already running is left to end.
  virtual void Cancel(uint64_t id) = 0;

  // How many timers wait to run.
  virtual size_t Pending() = 0;

  // Blocks until a bit of `w.fired` is set, setting kDue itself once `due`
  // passes (never without one).
  virtual void Block(Waiter& w, std::optional<Mono> due) = 0;
};

// The source in use now.
std::shared_ptr<TimeSource> CurrentTimeSource();

// Installs `source`; returns the one it replaces.
std::shared_ptr<TimeSource> SwapTimeSource(std::shared_ptr<TimeSource> source);

}  // namespace zanthera::core::detail
