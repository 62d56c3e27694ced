#pragma once

// Watches whether the desktop session has a StatusNotifier host, which a
// tray icon needs to be seen: one probe of the session bus's
// StatusNotifierWatcher a second. TRAY_AVAILABLE follows the answer; when the
// host goes away the main window is brought back (without focus), so a
// program living in the tray never becomes unreachable.
//
// A probe that does not answer within 500 ms is abandoned (its thread left to
// finish). Once it has returned and 30 s more have passed, probing resumes:
// at most one abandoned probe exists at a time.
//
//   TrayMonitor monitor({.window_fallback = [] { PostToMainLoop(...); }});
//   monitor.Start();   // only when the tray icon was built
//
// Thread-safe; the monitor thread is owned by the object and joined by Stop
// or the destructor.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zanthera::desktop {

// One probe: nullopt when a host is registered, else the error text.
std::optional<std::string> linux_status_notifier_reachable();

// One probe of a slot that a thread fills.
struct ProbeSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> result;
};

struct BoundedProbe {
  std::optional<std::string> error;      // the probe's answer, or the time-out text
  std::shared_ptr<ProbeSlot> abandoned;  // set on a time-out: the probe still running
};

// Runs `probe` on a new thread and waits for it at most `limit`; on a
// time-out answers "StatusNotifierWatcher probe timed out".
BoundedProbe run_bounded_probe(std::function<std::optional<std::string>()> probe, std::chrono::milliseconds limit);

std::optional<std::string> linux_status_notifier_reachable_bounded();

class TrayMonitor {
 public:
  struct Options {
    std::function<std::optional<std::string>()> probe = linux_status_notifier_reachable;
    // Brings the main window back; called on the monitor thread (it posts).
    std::function<void()> window_fallback;
    std::chrono::milliseconds probe_limit{500};
    std::chrono::milliseconds period{1000};
    std::chrono::milliseconds after_timeout{30000};
  };

  explicit TrayMonitor(Options options);
  ~TrayMonitor();
  TrayMonitor(const TrayMonitor&) = delete;
  TrayMonitor& operator=(const TrayMonitor&) = delete;

  void Start();
  void Stop();

 private:
  void Loop();
  // Sleeps up to `d`; false when stopping.
  bool Pause(std::chrono::milliseconds d);

  Options options_;
  std::mutex mu_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class WindowSet;

// What the loss of the tray host does on the loop thread: unless the main
// window is already shown, show it without focus (through `show` when set,
// else the set's own request; then `shown`) and log
// "window.tray_fallback_shown".
void tray_window_fallback(WindowSet& windows, const std::function<void()>& shown,
                          const std::function<void()>& show = nullptr);

// Starts the process's monitor when the tray was built (TRAY_BUILT); it
// lives as long as the process.
void start_linux_tray_monitor(std::function<void()> window_fallback);

}  // namespace zanthera::desktop
