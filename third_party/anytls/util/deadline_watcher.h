#pragma once
// A one-shot timer whose callback can be called off.
//
//   auto cancel = util::NewDeadlineWatcher(3s, [s] { s->Close(); });
//   ...            // the awaited answer came
//   cancel();      // from here on the callback never runs
//
// The time runs on core's clock (core/clock.h), so a test's FakeClock fires
// it. The callback runs on the clock's timer thread (FakeClock::Advance's
// thread under a fake clock) and must not wait on the clock. The cancel
// function may be called any number of times from any thread; the first call
// counts. Dropping the cancel function without calling it stops the watcher
// as well: the watcher lives as long as its cancel function.

#include <chrono>
#include <functional>

namespace zanthera::anytls::util {

std::function<void()> NewDeadlineWatcher(std::chrono::nanoseconds d, std::function<void()> callback);

}  // namespace zanthera::anytls::util
