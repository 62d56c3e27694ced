#pragma once
// The device's network changes as one coalesced signal for the daemon's main
// loop, the wait for a burst of them to end, and the resume-from-sleep test.
//
//   ZA_ASSIGN_OR_RETURN(auto w, clientnetwork::StartDefaultWatcher());
//   if (w->Updates().Receive(ctx) == clientnetwork::UpdateQueue::Got::kSignal) {
//     int more = clientnetwork::Settle(ctx, w->Updates(), 1s, 5s);
//     ...
//   }
//   w->Close();
//
// Time is core's clock seam, so a FakeClock drives Settle in tests.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"
#include "platform/netlink/monitor.h"

namespace zanthera::clientnetwork {

// A queue of empty signals with room for one: a signal offered while one is
// pending merges into it. Any number of senders, one receiver.
class UpdateQueue {
 public:
  enum class Got { kSignal, kDone, kClosed, kDue };

  // Never waits; false when the signal merged into a pending one (or the
  // queue is closed).
  bool Offer();
  // Takes the pending signal, waiting until one comes, `ctx` ends, the queue
  // is closed or `due` (MonoNow's time) is reached.
  Got Receive(const core::Context& ctx, std::optional<core::MonoTime> due = std::nullopt);
  bool Pending() const;
  void CloseQueue();
  // Also notifies `also` (null: nobody) whenever a signal is offered or the
  // queue is closed, for a receiver that waits on more than this queue.
  void Listen(core::Wakeup* also);

 private:
  void NotifyListeners();
  mutable std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
  core::Wakeup* also_ = nullptr;  // guarded by mu_
  core::Wakeup wake_;
};

class Watcher {
 public:
  Watcher(std::unique_ptr<netlink::NetworkUpdateMonitor> network,
          std::unique_ptr<netlink::DefaultInterfaceMonitor> defaults);
  ~Watcher();  // Close()
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  UpdateQueue& Updates() { return *updates_; }
  // Stops both monitors, once; later and concurrent calls do nothing more.
  void Close();

 private:
  std::shared_ptr<UpdateQueue> updates_;
  std::unique_ptr<netlink::NetworkUpdateMonitor> network_;
  std::unique_ptr<netlink::DefaultInterfaceMonitor> defaults_;
  std::once_flag close_;
};

// How the default-interface monitor starts; tests replace it.
extern core::Seam<core::Result<void>(netlink::DefaultInterfaceMonitor&)> StartDefaultMonitor;

// Both monitors started in the calling thread's network namespace, every
// default-interface change offered to Updates. A failed start leaves
// nothing running and no socket open.
core::Result<std::unique_ptr<Watcher>> StartDefaultWatcher();

// Absorbs the signals of a burst: returns once `quiet` passed without one,
// `max` passed in all, `done` ended or the queue closed, with the number of
// signals taken meanwhile. A quiet time of zero or less returns 0 at once.
int Settle(const core::Context& done, UpdateQueue& updates, std::chrono::nanoseconds quiet,
           std::chrono::nanoseconds max);

// The wall-clock gap between two looks of a running loop that means the
// process did not run meanwhile (suspend and resume).
inline constexpr std::chrono::seconds kResumeGap{5};

// True when the wall clock moved at least kResumeGap from `previous` to
// `now` (by their Unix nanoseconds); false for a zero previous time.
bool ResumeLikely(core::WallTime previous, core::WallTime now);

}  // namespace zanthera::clientnetwork
