/*
 * Creates the main window on first need, works out where it belongs on its monitor, and shows,
 * hides, resizes or reports on it. Both ways of showing it go to the loop thread, get the window
 * from ensure_main_window, place it, and then emit "shell-presented". Positions are calculated in
 * physical pixels and divided by the scale just before GTK moves the window. Closing and capturing
 * wait up to two seconds for an answer from the loop thread, so from another thread they need a
 * running loop. The configuration, window set and event sink come from Shell().
 */
#include "apps/desktop/main_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "apps/desktop/main_loop.h"
#include "apps/desktop/preferences.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/windows.h"

namespace zanthera::desktop {

namespace {

using namespace std::chrono_literals;

// Logical pixels, like the two sizes below. The margin is multiplied by the scale before use, so
// at scale 2 it is 16 physical pixels.
constexpr int kMargin = 8;
constexpr int kLoginWidth = 320;
constexpr int kLoginHeight = 440;

// A product truncated toward zero and held inside 32 bits (NaN as 0).
int Saturate(double v) {
  // NaN has to be caught first: both comparisons below are false for it, and converting it to int
  // is undefined.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(std::trunc(v));
}

// Bounds in 64 bits so a huge window or margin cannot wrap.
int ClampAxis(int start, int length, int size, int margin, int at) {
  // On a 1920-pixel axis starting at 0, with a 362-pixel window and a margin of 8, low is 8 and
  // high is 1920 - 362 - 8 = 1550, so a position of 1900 becomes 1550.
  const std::int64_t low = std::int64_t{start} + margin;
  const std::int64_t high = std::int64_t{start} + length - size - margin;
  // The outer max lets the low edge win when the window does not fit: length 600, size 620 and
  // margin 8 give high -28 and low 8, so the result is 8 and the top-left corner stays in view.
  // std::clamp would not do here, as it requires low <= high.
  const std::int64_t v = std::max(low, std::min(high, std::int64_t{at}));
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int ScaleOf(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

GdkMonitor* PrimaryMonitor(GdkDisplay* display) {
  if (!display) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // GDK may report no primary monitor even though some are connected; the first one then stands
  // in.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

std::optional<PixelRect> MonitorRect(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  // GDK gives the geometry in logical pixels, so all four values are scaled to physical ones.
  const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return PixelRect{g.x * s, g.y * s, g.width * s, g.height * s};
}

// The window's outer rectangle in physical pixels, when it is realised.
std::optional<PixelRect> FrameRect(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw || !gtk_widget_get_realized(GTK_WIDGET(window))) return std::nullopt;
  GdkRectangle r;
  gdk_window_get_frame_extents(gw, &r);
  const int s = ScaleOf(window);
  return PixelRect{r.x * s, r.y * s, r.width * s, r.height * s};
}

// Gathers everything clamp_position needs, so that the calculation itself makes no GTK calls.
// Without a realised frame outer_size stays empty, and the logical size times the scale is used
// instead.
ClampInput ReadClampInput(GtkWindow* window, int width, int height) {
  ClampInput in;
  in.scale = ScaleOf(window);
  in.logical_width = width;
  in.logical_height = height;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (display && gw) in.monitor = MonitorRect(gdk_display_get_monitor_at_window(display, gw));
  in.primary = MonitorRect(PrimaryMonitor(display));
  if (auto frame = FrameRect(window)) {
    in.outer_size = PixelPoint{frame->width, frame->height};
    in.position = PixelPoint{frame->x, frame->y};
  } else {
    // Not on screen yet: the position it was asked to take.
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    in.position = PixelPoint{x * ScaleOf(window), y * ScaleOf(window)};
  }
  return in;
}

// GTK takes logical coordinates, so the physical point is divided by the scale. The division drops
// the remainder: at scale 2, 17 becomes 8, which is physical 16.
void MoveTo(GtkWindow* window, PixelPoint p) {
  const int s = ScaleOf(window);
  gtk_window_move(window, p.x / s, p.y / s);
}

// Centres a window of that logical size on its monitor (the primary one
// before it is shown).
void Centre(GtkWindow* window, PixelPoint logical) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  std::optional<PixelRect> monitor;
  if (display && gw) monitor = MonitorRect(gdk_display_get_monitor_at_window(display, gw));
  if (!monitor) monitor = MonitorRect(PrimaryMonitor(display));
  if (!monitor) return;
  const int s = ScaleOf(window);
  const PixelPoint size{logical.x * s, logical.y * s};
  // A 362 by 620 window on a 1920 by 1080 monitor at the origin goes to (779, 230). A window
  // larger than the monitor gets a corner outside it, which the callers correct by clamping
  // afterwards.
  MoveTo(window, {monitor->x + (monitor->width - size.x) / 2, monitor->y + (monitor->height - size.y) / 2});
}

void EmitPresented() { Shell().emit("shell-presented", nullptr); }

void PlaceOnPresent(GtkWindow* window) {
  const PixelPoint size = configured_main_size();
  // The exchange lets just the first presentation centre the window. Later ones keep the place the
  // user gave it, apart from the clamp below.
  if (!MAIN_PRESENTED_ONCE.exchange(true)) Centre(window, size);
  clamp_to_monitor(window, size.x, size.y);
}

}  // namespace

std::optional<PixelPoint> clamp_position(const ClampInput& in) {
  double s = in.scale.value_or(1.0);
  // Written as !(s > 0) so that NaN is caught along with zero and negative scales; infinity needs
  // the second test.
  if (!(s > 0) || !std::isfinite(s)) s = 1.0;
  const PixelPoint size =
      in.outer_size.value_or(PixelPoint{Saturate(in.logical_width * s), Saturate(in.logical_height * s)});
  const int margin = Saturate(kMargin * s);
  const std::optional<PixelRect> monitor = in.monitor ? in.monitor : in.primary;
  if (!monitor || !in.position) return std::nullopt;
  const PixelPoint to{ClampAxis(monitor->x, monitor->width, size.x, margin, in.position->x),
                      ClampAxis(monitor->y, monitor->height, size.y, margin, in.position->y)};
  if (to == *in.position) return std::nullopt;
  return to;
}

PixelPoint configured_main_size() {
  const DesktopConfig* config = Shell().config;
  const WindowConfig* main = config ? config->Window("main") : nullptr;
  if (!main) return {362, 620};
  return {main->width, main->height};
}

// An existing window is returned before the configuration is looked at, without a new heartbeat or
// log entry. The rest runs for a creation, and a failed one leaves MAIN_WINDOW_CREATED as it was.
core::Result<GtkWindow*> ensure_main_window(std::string_view source) {
  WindowSet* windows = Shell().windows;
  if (windows) {
    if (GtkWindow* existing = windows->Find("main")) return existing;
  }
  if (!windows || !Shell().config || !Shell().config->Window("main"))
    return std::unexpected(core::Err("main window configuration is unavailable"));
  RENDERER_HEARTBEAT_AT = unix_seconds();
  const auto started = std::chrono::steady_clock::now();
  GtkWindow* window = windows->Ensure("main");
  if (!window) {
    const std::string error = "the main window could not be created";
    shell_event("error", "window.webview_create_failed", "source=" + std::string(source) + " error=" + error);
    return std::unexpected(core::Err(error));
  }
  MAIN_WINDOW_CREATED = true;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  shell_event("info", "window.webview_created",
              "source=" + std::string(source) + " duration_ms=" + std::to_string(took.count()));
  return window;
}

// Width and height are logical and count only while the window has no realised frame; after that
// its real outer size is used.
void clamp_to_monitor(GtkWindow* window, int width, int height) {
  if (auto to = clamp_position(ReadClampInput(window, width, height))) MoveTo(window, *to);
}

void present_main_window() {
  RunOnMainLoop([] {
    auto window = ensure_main_window("user");
    if (!window) return;
    PlaceOnPresent(*window);
    // Both flags are set again because show_main_window_without_focus may have cleared them less
    // than 150 ms ago.
    gtk_window_set_accept_focus(*window, TRUE);
    gtk_window_set_focus_on_map(*window, TRUE);
    gtk_window_present(*window);
    EmitPresented();
  });
}

void show_main_window_without_focus() {
  RunOnMainLoop([] {
    auto window = ensure_main_window("tray_unavailable");
    if (!window) return;
    PlaceOnPresent(*window);
    // Cleared before the window is shown, so that mapping it does not ask for the keyboard focus.
    gtk_window_set_accept_focus(*window, FALSE);
    gtk_window_set_focus_on_map(*window, FALSE);
    gtk_widget_show(GTK_WIDGET(*window));
    gtk_window_deiconify(*window);
    // The extra reference keeps the window object valid during the delay; the posted work releases
    // it on the loop thread.
    GtkWindow* held = GTK_WINDOW(g_object_ref(*window));
    // The wait happens on a thread of its own because sleeping here would stall the event loop.
    std::thread([held] {
      std::this_thread::sleep_for(150ms);
      PostToMainLoop([held] {
        gtk_window_set_accept_focus(held, TRUE);
        gtk_window_set_focus_on_map(held, TRUE);
        g_object_unref(held);
      });
    }).detach();
    EmitPresented();
  });
}

WindowCloseRequest window_close_request() {
  WindowCloseRequest r;
  r.resident = TRAY_AVAILABLE.load();
  auto path = preferences_path();
  // Without a preferences path the notice counts as due, and the test for it comes first so that
  // an empty path is not dereferenced.
  r.requires_notice = !path || load_preferences_from(*path).window_residency_notice_version == 0;
  return r;
}

core::Result<void> close_main_window(bool acknowledge_notice) {
  const WindowCloseRequest request = window_close_request();
  if (request.requires_notice) {
    // An unacknowledged notice stops the close before anything has changed. With acknowledgement,
    // the version is saved first, and a failed save also leaves the window open.
    if (!acknowledge_notice) return std::unexpected(core::Err("the first-close explanation has not been acknowledged"));
    ZA_ASSIGN_OR_RETURN(std::string path, preferences_path());
    ZA_RETURN_IF_ERROR(update_preferences(path, [](DesktopPreferences& p) {
      p.window_residency_notice_version = 1;
      return true;
    }));
  }
  // Without a tray entry a hidden window would have no icon to bring it back, so closing ends the
  // program instead.
  if (!request.resident) {
    shell_event("info", "window.closed_without_tray", "main window closed because no resident tray entry is available");
    Shell().request_exit(0);
    return {};
  }
  // These are the loop's own answers; an empty optional from the query means that the loop did not
  // answer in time.
  enum class Hidden { kNoWindow, kStillVisible, kHidden };
  auto hidden = QueryMainLoop<Hidden>(
      [] {
        GtkWindow* w = Shell().windows ? Shell().windows->Find("main") : nullptr;
        if (!w) return Hidden::kNoWindow;
        gtk_widget_hide(GTK_WIDGET(w));
        return gtk_widget_get_visible(GTK_WIDGET(w)) ? Hidden::kStillVisible : Hidden::kHidden;
      },
      2s);
  // The hide stays queued after a timeout, so the window may still disappear after this error has
  // been returned.
  if (!hidden) return std::unexpected(core::Err("the main window did not answer"));
  if (*hidden == Hidden::kNoWindow)
    return std::unexpected(core::Err(NATIVE_LOCALE ? "主窗口不可用" : "main window is unavailable"));
  if (*hidden == Hidden::kStillVisible)
    return std::unexpected(
        core::Err(NATIVE_LOCALE ? "无法确认主窗口已收起。" : "Could not confirm that the main window closed."));
  shell_event("info", "window.dismissed", "main window dismissed by explicit user action source=user-close");
  return {};
}

// A missing window and a timeout both give the default state, visible and without a position, so
// callers cannot tell them apart.
MainWindowState capture_main_window_state() {
  auto state = QueryMainLoop<MainWindowState>(
      [] {
        MainWindowState s;
        GtkWindow* w = Shell().windows ? Shell().windows->Find("main") : nullptr;
        if (!w) return s;
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        s.minimized = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        s.visible = gtk_widget_get_visible(GTK_WIDGET(w));
        s.focused = gtk_window_is_active(w);
        // A minimised window reports no position.
        if (!s.minimized) {
          if (auto frame = FrameRect(w)) s.position = PixelPoint{frame->x, frame->y};
        }
        return s;
      },
      2s);
  return state.value_or(MainWindowState{});
}

void set_login_frame(bool active) {
  RunOnMainLoop([active] {
    GtkWindow* w = Shell().windows ? Shell().windows->Find("main") : nullptr;
    if (!w) return;
    const PixelPoint target = active ? PixelPoint{kLoginWidth, kLoginHeight} : configured_main_size();
    // The window is unlocked for the resize and locked again afterwards. The size request matters
    // as well, because a GTK window that is not resizable takes its size from what it requests.
    gtk_window_set_resizable(w, TRUE);
    gtk_widget_set_size_request(GTK_WIDGET(w), target.x, target.y);
    gtk_window_resize(w, target.x, target.y);
    gtk_window_set_resizable(w, FALSE);
    // Entering the sign-in frame centres the window each time; leaving it keeps the position and
    // just clamps.
    if (active) Centre(w, target);
    clamp_to_monitor(w, target.x, target.y);
  });
}

void main_window_close_requested() {
  const WindowCloseRequest request = window_close_request();
  if (request.requires_notice) {
    // The window stays open here. The page shows the explanation and then calls
    // close_main_window(true).
    Shell().emit("window-close-requested", Json{{"requires_notice", true}, {"resident", request.resident}});
    return;
  }
  // Passing false is enough since no notice is due. The close reads the preferences again, so if
  // they changed in between it fails and is logged.
  auto closed = close_main_window(false);
  if (!closed) shell_error("main window close could not complete: " + closed.error().Message());
}

}  // namespace zanthera::desktop
