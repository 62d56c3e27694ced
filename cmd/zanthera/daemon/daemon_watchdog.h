#pragma once
// The reconcile progress watchdog: a task of its own that notices a pass
// running for too long, logs the stacks of every thread and, when a boot
// supervisor owns the daemon, ends the process with status 70 so that the
// supervisor starts a fresh one.
//
//   cmd::reconcileProgressState progress;
//   cmd::progressWatchdog dog(progress, cmd::kReconcileStallLimit, cmd::kReconcileCheckInterval, supervised);
//   ...
//   uint64_t g = progress.begin(core::MonoNow(), "periodic reconciliation");
//   runPass();
//   progress.complete(g);
//
// The watchdog runs on core's clock (a Ticker), so a test's FakeClock drives
// it. Passes are timed on the monotonic clock: a wall-clock step (NTP, a
// device without a hardware clock) neither fires it nor hides a hang. It
// fires at most once per process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/context.h"

namespace zanthera::cmd {

inline constexpr std::chrono::seconds kReconcileStallLimit{120};
inline constexpr std::chrono::seconds kReconcileCheckInterval{1};
inline constexpr int kStalledReconcileExitStatus = 70;
// The stack dump of a stalled pass is cut at this size.
inline constexpr size_t kStallStackDumpLimit = 1 << 20;

// The running pass of the main loop. Thread-safe: mu_ guards every field;
// the main-loop task calls begin and complete, the watchdog task stalled.
class reconcileProgressState {
 public:
  // Starts pass number generation+1 labelled `label`; returns its number.
  uint64_t begin(core::MonoTime now, std::string label);
  // Ends the pass `generation`; an older generation changes nothing.
  void complete(uint64_t generation);

  struct stall {
    uint64_t generation = 0;
    core::MonoTime started{};
    std::string label;
    std::chrono::nanoseconds elapsed{};
    bool stalled = false;
  };
  // Whether a pass has begun and not completed.
  bool running() const;
  // Whether the running pass has run for `limit` or more at `now`.
  stall stalled(core::MonoTime now, std::chrono::nanoseconds limit) const;

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  bool running_ = false;
  core::MonoTime startedAt_{};
  std::string label_;
};

using stalledReconcileHandler = std::function<void(const reconcileProgressState::stall&)>;

// Every `interval` (a core::Ticker) asks `state` whether the running pass
// has run for `limit` at core::MonoNow(); the first time it has, calls
// `handler` once with what stalled returned and returns. After a tick that
// finds no pass running it sleeps for `limit` (a pass begun meanwhile cannot
// be due before), so an idle daemon wakes for it once per `limit`. Returns
// earlier when `stop` ends. Blocks the calling thread.
void watchReconcileProgress(const core::Context& stop, reconcileProgressState& state, std::chrono::nanoseconds limit,
                            std::chrono::nanoseconds interval, const stalledReconcileHandler& handler);

// The stall handler. Takes the stacks of all threads of the process (cut at
// kStallStackDumpLimit), then:
//  - supervised: logs "fatal: reconciliation pass G (LABEL) made no progress
//    for ELAPSED; exiting for supervisor restart" and the dump, and ends the
//    process at once with status 70, running no shutdown step, no atexit
//    handler and no destructor (wg.pid, wg.iface, the snapshot and the
//    interface stay for the next daemon);
//  - otherwise: logs the matching "error: ..." line with the dump and
//    returns; the stalled pass keeps running.
// ELAPSED is rounded to the second ("2m1s").
void handleStalledReconcile(uint64_t generation, core::MonoTime started, const std::string& label,
                            std::chrono::nanoseconds elapsed, bool supervised);

// The stacks of every thread of this process, one block per thread headed
// by "thread TID (NAME)", cut at `limit` bytes. Each other thread is asked
// through a real-time signal and given a bounded time to answer; one that
// does not (it blocks the signal, or is stuck in the kernel with it masked)
// is listed with "no answer". Safe to call from any thread; calls are
// serialised.
std::string dumpAllThreadStacks(size_t limit = kStallStackDumpLimit);

// The watchdog task of the daemon, from set-up to the return path. The
// constructor starts watchReconcileProgress on a thread of its own (owned by
// this object) with handleStalledReconcile as the handler; the destructor
// stops the task and waits for it to end. Not copyable or movable.
class progressWatchdog {
 public:
  progressWatchdog(reconcileProgressState& state, std::chrono::nanoseconds limit, std::chrono::nanoseconds interval,
                   bool supervised);
  // The same with another handler (tests).
  progressWatchdog(reconcileProgressState& state, std::chrono::nanoseconds limit, std::chrono::nanoseconds interval,
                   stalledReconcileHandler handler);
  ~progressWatchdog();
  progressWatchdog(const progressWatchdog&) = delete;
  progressWatchdog& operator=(const progressWatchdog&) = delete;

  // Stops the task and waits for it; later calls do nothing.
  void stop();

 private:
  core::Context ctx_;
  std::function<void()> cancel_;
  std::thread task_;
};

}  // namespace zanthera::cmd
