#pragma once

// The main window ("main"): created on first need, presented with or
// without the keyboard focus, kept inside its monitor, switched between the
// normal and the sign-in frame, and what its close button means (hide to the
// tray, ask the page to explain first, or quit).
//
//   present_main_window();                    // any thread
//   WindowCloseRequest r = window_close_request();
//   auto closed = close_main_window(true);    // from the page, after the notice
//
// Window changes run on the loop thread (posted from other threads); the
// questions about the window are answered there and waited for.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "core/err.h"

namespace zanthera::desktop {

inline std::atomic<bool> MAIN_PRESENTED_ONCE{false};
// Set once the main window exists (it is never destroyed).
inline std::atomic<bool> MAIN_WINDOW_CREATED{false};

struct PixelPoint {
  int x = 0;
  int y = 0;
  bool operator==(const PixelPoint&) const = default;
};
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// What clamp_to_monitor reads of a window, physical pixels throughout.
struct ClampInput {
  std::optional<double> scale;           // 1 when unknown
  std::optional<PixelPoint> outer_size;  // else the logical size × scale
  int logical_width = 0;
  int logical_height = 0;
  std::optional<PixelRect> monitor;  // the window's, else the primary
  std::optional<PixelRect> primary;
  std::optional<PixelPoint> position;  // the outer top-left corner
};

// Where the window must go to lie inside its monitor less an 8-pixel margin
// (scaled); nullopt when it stays (no monitor, no position, or already
// inside).
std::optional<PixelPoint> clamp_position(const ClampInput& in);

struct WindowCloseRequest {
  bool requires_notice = true;
  bool resident = false;
};

struct MainWindowState {
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  std::optional<PixelPoint> position;
};

// The main window (loop thread only), created hidden when needed; logs its
// creation with the source ("user", "tray_unavailable", "captive_portal",
// "post_update").
core::Result<GtkWindow*> ensure_main_window(std::string_view source);

// Shows, restores and focuses the window and tells the page (any thread).
void present_main_window();
// Shows the window without taking the focus; it accepts the focus again
// 150 ms later (any thread).
void show_main_window_without_focus();

// Moves the window into its monitor (loop thread).
void clamp_to_monitor(GtkWindow* window, int width, int height);

WindowCloseRequest window_close_request();
core::Result<void> close_main_window(bool acknowledge_notice);
MainWindowState capture_main_window_state();
void set_login_frame(bool active);

// The close button of the main window (loop thread): asks the page to show
// the first-close notice when it is due, else closes.
void main_window_close_requested();

// The configured size of "main" (362 by 620 without an entry).
PixelPoint configured_main_size();

}  // namespace zanthera::desktop
