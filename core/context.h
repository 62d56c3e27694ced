#pragma once
// Context: a deadline and a cancel signal that every blocking call honours.
//
//   auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
//   while (!ctx.Done()) { ...; if (!ctx.SleepFor(25ms)) break; }
//   cancel();
//   if (auto e = ctx.Err()) return Fail(*e);   // "context deadline exceeded"
//
// A Context is a cheap handle; copies share one state. Cancelling a parent
// cancels every context derived from it. All methods are thread-safe.
//
// Deadlines are times of core::MonoNow and run on core's clock (clock.h), so
// a test's FakeClock ends a WithTimeout context when it passes the deadline,
// with no real time passing. A deadline counts from the moment the clock
// reaches it, even if the timer that runs the callbacks is a little late.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/err.h"

namespace zanthera::core {

// Sentinels: ctx.Err()->Is(Canceled()) / Is(DeadlineExceeded()).
const Err& Canceled();          // "context canceled"
const Err& DeadlineExceeded();  // "context deadline exceeded"

using SteadyTime = std::chrono::steady_clock::time_point;

class CancelRegistration;

class Context {
 public:
  // Background: never cancelled, no deadline.
  Context();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;

  // Why the context ended, or nothing while it has not.
  std::optional<core::Err> Err() const;

  // The deadline, if any (the earliest of this context's and its parents'
  // made on the same clock), in the time of the clock it was made on. Use
  // Remaining to compare it with the present.
  std::optional<SteadyTime> Deadline() const;

  // Time left until the deadline (zero when past), or nothing without one.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks for `d` or until the context ends, whichever is first, on core's
  // clock. Returns true when the full time passed, false when the context
  // ended. A `d` too large for the clock waits for the context alone.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // Blocks until the context ends or MonoNow reaches `until`. Returns true
  // when the context has ended.
  bool WaitUntil(SteadyTime until) const;

  // Calls `fn` once when the context ends: on the thread that cancels it (or
  // its parent), on a timer thread for a deadline (FakeClock::Advance's
  // thread under a fake clock), or at once on this thread when it has already
  // ended. Done() and Err() never run callbacks, so a caller may hold locks
  // that callbacks take. Destroying the registration before then unregisters
  // it; after it returns, `fn` is not running.
  [[nodiscard]] CancelRegistration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> Derive(const Context&, std::optional<SteadyTime>);
  friend class CancelRegistration;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null for Background
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<Context::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  void Reset();
  std::weak_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

inline Context Background() { return Context(); }

// A child that ends when `parent` ends or when the returned function is called.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

// A child that also ends at `deadline` (with "context deadline exceeded").
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline);

// A child that also ends after `timeout` (never, when MonoNow + timeout is
// beyond what the clock can hold).
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

namespace detail {
// How many deadlines the current clock is waiting for (for tests).
size_t PendingDeadlines();
}  // namespace detail

// Ok while the context runs, else its failure.
Result<void> CheckContext(const Context& ctx);

}  // namespace zanthera::core
