#pragma once

// The tray icon "main": a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, under a bus name of its own and registered with
// the StatusNotifierWatcher (again whenever the watcher's owner changes).
// Its picture, tooltip and menu follow TRAY_STATE and the interface
// language; menu clicks and a primary activation never run a command line:
// they record a pending request, present the main window and tell the page.
//
//   auto built = create_tray_icon(version);   // loop thread, at set-up
//   TRAY_STATE = tray_state_from_text("connected");
//   request_tray_state_refresh();             // any thread
//
// The icon and menu live on the loop thread; the pending requests and the
// state are atomics.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::desktop {

// Unix seconds of the tray's last Connect click; 0 when none is pending.
inline std::atomic<std::uint64_t> PENDING_TRAY_CONNECT_AT{0};

// The state a set_tray_state text selects (exact comparison): 1 connected,
// 2 connecting, 3 Wi-Fi sign-in required, 4 reconnecting, 5 disconnecting,
// 0 anything else.
std::uint8_t tray_state_from_text(std::string_view text);

enum class TrayPicture { kGrey, kGreen, kBlue, kAmber };
TrayPicture tray_picture(std::uint8_t state);
// The embedded PNG of a picture.
std::string_view tray_picture_png(TrayPicture picture);
std::string tray_tooltip(std::uint8_t state, bool chinese);

struct TrayMenuItem {
  std::string id;  // "" for a separator
  std::string label;
  bool enabled = true;
};
// The menu for a state and language, entries in order; `speed` is the
// speed row's text. Labels are literal (no mnemonics).
std::vector<TrayMenuItem> tray_menu_items(std::uint8_t state, bool chinese, std::string_view version,
                                          std::string_view speed);

// Exports the icon and its menu (grey, the current state's menu); fails only
// when the session bus or the export fails.
core::Result<void> create_tray_icon(std::string version);

// Rebuilds the menu for TRAY_STATE and the language (loop thread); nothing
// without an icon.
void apply_tray_menu();
// Sets the picture and tooltip for `state` (loop thread).
void apply_tray_state(std::uint8_t state);
// Posts one task that applies TRAY_STATE when it differs from
// TRAY_STATE_APPLIED (any thread).
void request_tray_state_refresh();
// Sets the speed row's text (loop thread); nothing before the first menu.
void apply_tray_speed_text(const std::string& text);

void request_tray_connect();
void request_tray_disconnect(bool quit);
// A click on the menu entry with that id (loop thread).
void tray_menu_event(std::string_view id);

// Takes the pending Connect request (at most once): true while it is at most
// 90 seconds old and not in the future; a stale or future one is dropped with
// "connect_request.expired".
bool take_tray_connect_request();

// The layout revision of the exported menu (tests).
std::uint32_t tray_layout_revision();

}  // namespace zanthera::desktop
