/*
 * Watches for a desktop tray host from a background thread and acts when the answer changes. In
 * each round Loop calls run_bounded_probe, which runs the D-Bus query on a detached thread and
 * takes the answer back through a shared ProbeSlot; an empty optional means a host is there, a
 * text says why it is not. TRAY_AVAILABLE holds the last answer, so comparing against it turns
 * repeated answers into single log events and a single fallback call. The members mu_, wake_ and
 * stopping_ carry the stop request alone, while each slot has its own lock.
 */
#include "apps/desktop/tray_monitor.h"

#include <cstdlib>

#include <gio/gio.h>

#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/windows.h"

namespace zanthera::desktop {

namespace {
constexpr const char* kProbeTimedOut = "StatusNotifierWatcher probe timed out";
}  // namespace

// Opening the connection takes no time limit; the 500 ms below covers just the property call. A
// caller that must not block goes through run_bounded_probe.
std::optional<std::string> linux_status_notifier_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return "DBUS_SESSION_BUS_ADDRESS is missing";
  GError* err = nullptr;
  // A private connection for this probe, closed after it.
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &err);
  if (!conn) {
    std::string text = std::string("session bus connection failed: ") + (err ? err->message : "unknown error");
    g_clear_error(&err);
    return text;
  }
  // Asking for reply type (v) makes GLib report any other shape as an error, so the unpacking
  // below can rely on it.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &err);
  std::optional<std::string> result;
  if (!reply && err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    // The call's own limit is the probe's: the same outcome as the bound.
    result = kProbeTimedOut;
    g_clear_error(&err);
  } else if (!reply) {
    result = std::string("StatusNotifierWatcher probe failed: ") + (err ? err->message : "unknown error");
    g_clear_error(&err);
  } else {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) {
      result = std::string("StatusNotifierWatcher probe failed: reply is of type ") + g_variant_get_type_string(inner) +
               ", not a boolean";
    } else if (!g_variant_get_boolean(inner)) {
      result = "StatusNotifierWatcher has no registered host";
    }
    // Unpacking "v" hands out a new reference, so inner is released as well as the reply that
    // contained it.
    g_variant_unref(inner);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return result;
}

BoundedProbe run_bounded_probe(std::function<std::optional<std::string>()> probe, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<ProbeSlot>();
  // Detached on purpose: a probe stuck on the bus is left to finish; the
  // slot it fills is shared, and the monitor waits for it before the next.
  std::thread([slot, probe = std::move(probe)] {
    // The probe runs before the lock is taken; holding it here would keep the waiter from waking
    // at its limit.
    std::optional<std::string> r = probe();
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  // The predicate covers a probe that finishes before the wait begins, whose notification nobody
  // hears. With a limit of 500 ms, an answer after 120 ms returns at about 120 ms.
  if (slot->cv.wait_for(lock, limit, [&] { return slot->done; })) return {slot->result, nullptr};
  return {std::string(kProbeTimedOut), slot};
}

std::optional<std::string> linux_status_notifier_reachable_bounded() {
  return run_bounded_probe(linux_status_notifier_reachable, std::chrono::milliseconds(500)).error;
}

TrayMonitor::TrayMonitor(Options options) : options_(std::move(options)) {}

TrayMonitor::~TrayMonitor() { Stop(); }

void TrayMonitor::Start() {
  // Owned by this object; joined by Stop.
  thread_ = std::thread([this] { Loop(); });
}

void TrayMonitor::Stop() {
  {
    // Setting the flag under mu_ keeps the wake-up from falling between Pause's check and its
    // sleep. It is not reset, so a stopped monitor cannot be started again for regular probing.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TrayMonitor::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void TrayMonitor::Loop() {
  for (;;) {
    BoundedProbe probe = run_bounded_probe(options_.probe, options_.probe_limit);
    if (!probe.error) {
      if (!TRAY_AVAILABLE.exchange(true))
        shell_event("info", "window.tray_available", "status notifier host is reachable");
      if (!Pause(options_.period)) return;
      continue;
    }
    // exchange returns the previous value, so a host that stays away is reported once, and a flag
    // already false at the first probe triggers nothing.
    if (TRAY_AVAILABLE.exchange(false)) {
      shell_event("warn", "window.tray_unavailable", "status notifier entry is unreachable: " + *probe.error);
      if (options_.window_fallback) options_.window_fallback();
    }
    if (probe.abandoned) {
      // Wait for the abandoned probe, so that at most one hangs on the bus,
      // then give the bus time before asking again.
      for (;;) {
        std::unique_lock lock(probe.abandoned->mu);
        // Stop does not signal the slot's condition variable, so this wait is cut into 100 ms
        // pieces with a look at stopping_ between them.
        if (probe.abandoned->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return probe.abandoned->done; }))
          break;
        // The slot must be unlocked before Pause, or the returning probe could be held up storing
        // its answer.
        lock.unlock();
        if (!Pause(std::chrono::milliseconds(0))) return;
      }
      if (!Pause(options_.after_timeout)) return;
      continue;
    }
    if (!Pause(options_.period)) return;
  }
}

void tray_window_fallback(WindowSet& windows, const std::function<void()>& shown, const std::function<void()>& show) {
  if (windows.Visible("main")) return;
  if (show) {
    show();
  } else if (!windows.ShowWithoutFocus("main")) {
    return;
  }
  if (shown) shown();
  if (windows.Visible("main"))
    shell_event("info", "window.tray_fallback_shown", "source=host_loss visible=true focused=false");
}

void start_linux_tray_monitor(std::function<void()> window_fallback) {
  if (!TRAY_BUILT.load()) return;
  static TrayMonitor* monitor = nullptr;
  // A second call does nothing, and the callback passed to it is dropped.
  if (monitor) return;
  TrayMonitor::Options options;
  options.window_fallback = std::move(window_fallback);
  // Lives as long as the process.
  monitor = new TrayMonitor(std::move(options));
  monitor->Start();
}

}  // namespace zanthera::desktop
