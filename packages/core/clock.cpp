/*
 * Holds the replaceable time functions with their real defaults, and a fake clock that swaps
 * itself into them. Fake sleepers wait on a condition variable until Advance moves the monotonic
 * time far enough or their context ends. One mutex guards both times and the sleeper count.
 */
#include "packages/core/clock.h"

#include <thread>

namespace zanthera::core {

Seam<WallTime()> WallNow{[] { return std::chrono::system_clock::now(); }};
Seam<MonoTime()> MonoNow{[] { return std::chrono::steady_clock::now(); }};
Seam<bool(const Context&, std::chrono::nanoseconds)> Sleep{
    [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); }};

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

FakeClock::FakeClock(WallTime wall_start) : wall_(wall_start), mono_(MonoTime(std::chrono::hours(1000))) {
  saved_wall_ = WallNow.Swap([this] { return Wall(); });
  saved_mono_ = MonoNow.Swap([this] { return Mono(); });
  saved_sleep_ = Sleep.Swap([this](const Context& ctx, std::chrono::nanoseconds d) { return SleepFake(ctx, d); });
}

// The swapped-in lambdas point to this object, so nested fake clocks must end in reverse order of
// creation, or a dead clock's functions would be put back.
FakeClock::~FakeClock() {
  Sleep.Swap(std::move(saved_sleep_));
  MonoNow.Swap(std::move(saved_mono_));
  WallNow.Swap(std::move(saved_wall_));
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  cv_.notify_all();
}

WallTime FakeClock::Wall() const {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime FakeClock::Mono() const {
  std::lock_guard lock(mu_);
  return mono_;
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::SleepFake(const Context& ctx, std::chrono::nanoseconds d) {
  // Wake on the context through a registration, since the fake time never
  // reaches a real deadline.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    // Passing through mu_ first means a sleeper is not caught between its check and its wait,
    // where this notification would be lost.
    cv_.notify_all();
  });
  // Declared after reg so that it unlocks first: reg's destructor may wait for a running callback,
  // which needs mu_.
  std::unique_lock lock(mu_);
  MonoTime wake = mono_ + d;
  ++sleepers_;
  for (;;) {
    if (mono_ >= wake) break;
    if (ctx.Done()) break;
    // Real-time bound so a missed wake-up cannot hang a test.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --sleepers_;
  // Reached time wins, even if the context ended as well.
  return mono_ >= wake;
}

}  // namespace zanthera::core
