#pragma once
// The resident daemon's main loop and its reconcile pass. After set-up the
// main-loop task waits for the first of six events and, for most of them,
// runs one pass: poll the control plane, apply the engine configuration,
// probe health, let the path state choose endpoints, decide the connection
// state, publish the snapshot and re-arm the reconcile timer.
//
//   auto steps = cmd::daemonLoopSteps(st, ctx);
//   auto end = cmd::runMainLoop(ctx, st, {.network = &watcher->Updates(), .flow = &flow_failed,
//                                         .takeObservation = take}, steps);
//   if (!end) return handleTerminalFailure(end.error());   // the device is no longer recognized
//
// Events and what they do (one main-loop task runs every pass):
//
//   network   a default-path change: settle (quiet 1 s, at most 5 s), then a
//             pass with network change
//   reconcile the reconcile timer: a pass (resume when the wall clock jumped)
//   tick      every 250 ms: a pass only for a refresh request addressed to
//             this process or a resume, else lastTick = now
//   flow      the exit server's failure signal: publish
//   exit      an Internet-exit observation: acknowledge (20 s at most), publish
//   stop      the context ended: return success
//
// The flow signal wakes the loop at once; a network change or an exit
// observation waits in its own queue and is taken at the next 250 ms tick at
// the latest, so no ready event is lost. All timing goes through core's
// clock seams, so a FakeClock drives the loop in tests.
//
// With a loopWatch and notifying sources (the daemon's) every source wakes
// the loop, and the watch reports a refresh request written into the state
// directory and every discontinuous change of the wall clock (which the
// kernel also reports after a suspend). The 250 ms tick still bounds every
// wait, since a process that did not run while both clocks ran (stopped, a
// paused machine) shows only as a gap between two looks: at every wake-up
// the loop takes a wall-clock gap of 5 s since its last look, the wall clock
// running ahead of the monotonic one by 4.75 s or more, or a wake-up 5 s or
// more after its due time as a resume. The tick itself only compares clocks.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/netchange/watcher.h"
#include "device/path/state.h"

namespace zanthera::v1 {
class InternetExitObserved;
}  // namespace zanthera::v1

namespace zanthera::cmd {

inline constexpr std::chrono::milliseconds kLoopTick{250};
inline constexpr std::chrono::seconds kSettleQuiet{1};
inline constexpr std::chrono::seconds kSettleLimit{5};
// Fetches during the first 30 s of a recovery episode are bounded at 2 s.
inline constexpr std::chrono::seconds kRecoveryFetchBound{2};
inline constexpr std::chrono::seconds kRecoveryFetchWindow{30};
inline constexpr std::chrono::seconds kExitAckTimeout{20};
inline constexpr std::chrono::seconds kRecoveryFirstInterval{3};
inline constexpr std::chrono::seconds kRecoveryMaxInterval{60};

inline constexpr char kPassResume[] = "resume recovery";
inline constexpr char kPassNetworkChange[] = "network-change recovery";
inline constexpr char kPassPeriodic[] = "periodic reconciliation";

// The current network line's fingerprint (clientreach::LineFingerprint).
extern core::Seam<std::string()> lineFingerprint;

// Why a pass runs.
struct reconcileTrigger {
  bool networkChange = false;
  bool resume = false;
  bool refresh = false;
  bool operator==(const reconcileTrigger&) const = default;
};

// The label the progress watchdog shows for a pass.
std::string reconcilePassLabel(const reconcileTrigger& t);

// The next reconcile interval: during a recovery episode 3 s doubled per
// recorded attempt, at most 60 s; else the policy's busy interval while the
// tracker is connecting, reconnecting or connected but not yet verified, or
// a path failure is pending; else its reconcile interval.
std::chrono::nanoseconds nextReconcileInterval(const deviceLoopState& st, const clientpath::RuntimePolicy& policy);

// What the recovery control of a pass reports.
struct underlayRecovery {
  bool rebound = false;
  std::optional<core::Err> rebindError;
  core::Result<bool> poll = false;
};

// Rebinds the carriers, then rebuilds the control client and polls under one
// 2 s bound derived from `ctx`.
underlayRecovery runUnderlayRecoveryControl(const core::Context& ctx,
                                            const std::function<std::pair<bool, core::Result<void>>()>& rebind,
                                            const std::function<void(const core::Context&)>& rebuild,
                                            const std::function<core::Result<bool>(const core::Context&)>& poll);

// RebindUserspace of the applier when it offers it: (true, its result);
// else (false, success).
std::pair<bool, core::Result<void>> rebindUnderlay(deviceLoopState& st);

// Replaces the client with the factory's, when there is a factory and it
// gives one.
void rebuildControlClient(deviceLoopState& st, const core::Context& ctx);

// The tracker moves to searching for a path; the transition is logged and a
// move to "reconnecting" counted. Returns whether the state changed.
bool searchingPath(deviceLoopState& st, core::WallTime now);
// searchingPath, then a full publication (the path step's callback).
void markPathSearching(deviceLoopState& st);

// A network change or a resume: lanes told, path back-offs cleared, the
// recovery episode (re)started, the tracker recovering (a move to
// "reconnecting" counted once), a publication and the log line.
void beginRecovery(deviceLoopState& st, const clientpath::Now& now);

// Acknowledges one Internet-exit observation with the current client under
// a 20 s bound derived from `ctx`, logging the outcome.
void acknowledgeExitObservation(deviceLoopState& st, const core::Context& ctx, const v1::InternetExitObserved& o);

// One reconcile pass. The error is the poll's terminal one (the control
// plane no longer recognizes this device); everything else is logged.
[[nodiscard]] core::Result<void> reconcilePass(deviceLoopState& st, const core::Context& ctx, reconcileTrigger t);

// Change notification for the main loop: a refresh request written into
// the state directory (inotify) and a discontinuous change of the wall
// clock, reported by the kernel for clock_settime and after a suspend (a
// CLOCK_REALTIME timerfd that is cancelled on set). Each sets its flag and
// notifies the listener. One task of its own, woken only by these events.
class loopWatch {
 public:
  // Fails when the directory cannot be watched or the timer not made.
  static core::Result<std::unique_ptr<loopWatch>> Start(const std::string& stateDir);
  ~loopWatch();  // Close()
  loopWatch(const loopWatch&) = delete;
  loopWatch& operator=(const loopWatch&) = delete;

  // Notified at every event from now on (null: nobody).
  void Listen(core::Wakeup* wake);
  // Whether the refresh request file was written since the last call (or
  // the watch lost events); true on the first call.
  bool TakeRefresh();
  // Whether the wall clock was set since the last call.
  bool TakeClockSet();
  // Stops the task; later calls do nothing.
  void Close();

 private:
  loopWatch() = default;
  void Run();
  void Fire(std::atomic<bool>& flag);
  bool ArmClock();

  int inotify_ = -1;
  int clock_ = -1;
  int stop_ = -1;
  std::atomic<bool> refresh_{true};
  std::atomic<bool> clockSet_{false};
  std::mutex mu_;
  core::Wakeup* listener_ = nullptr;  // guarded by mu_
  std::thread task_;
  std::once_flag closed_;
};

// Where the loop's events come from; each may be absent.
struct mainLoopSources {
  clientnetwork::UpdateQueue* network = nullptr;
  // The exit server's flow-failure signal.
  core::Wakeup* flow = nullptr;
  // The oldest queued Internet-exit observation, if any.
  std::function<std::optional<v1::InternetExitObserved>()> takeObservation;
  // Notified when an observation is queued; without it (and with
  // takeObservation) the queue is polled at the 250 ms tick.
  core::Wakeup* observed = nullptr;
  // The state directory and wall clock watch; without it the loop ticks.
  loopWatch* watch = nullptr;
};

// What the loop does for its events (the daemon's: daemonLoopSteps).
struct mainLoopSteps {
  std::function<core::Result<void>(reconcileTrigger)> pass;
  std::function<void()> publish;
  std::function<void(const v1::InternetExitObserved&)> ack;
  // The reconcile interval after a pass.
  std::function<std::chrono::nanoseconds()> interval;
};

// reconcilePass, publishSnapshot, acknowledgeExitObservation and
// nextReconcileInterval over `st` and `ctx`.
mainLoopSteps daemonLoopSteps(deviceLoopState& st, const core::Context& ctx);

// Runs until `ctx` ends (success) or a pass fails (its error). The reconcile
// timer starts at the policy's reconcile interval; lastTick starts at now.
[[nodiscard]] core::Result<void> runMainLoop(const core::Context& ctx, deviceLoopState& st,
                                             const mainLoopSources& sources, const mainLoopSteps& steps);

}  // namespace zanthera::cmd
