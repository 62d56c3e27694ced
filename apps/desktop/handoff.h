#pragma once

// The two files that carry the shell's state into the next shell process
// after an update or a renderer restart, in the application configuration
// directory: desktop-update-handoff.json (a new version must take the
// tunnel over) and desktop-update-window.json (how the main window was). A
// reader accepts a file only for its own version, at most 30 minutes old
// and at most 60 s in the future; the window file is consumed exactly once
// (renamed away before it is read, so of two processes only one reads it).
//
//   auto path = desktop_update_window_handoff_path();
//   if (auto h = consume_desktop_update_window_handoff(*path, version, unix_seconds()))
//     restore_post_update_main_window(*h, TRAY_BUILT);
//
// Files are written atomically, compact, mode 0600. Thread-safe, except the
// restore (loop thread).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/ipc.h"
#include "apps/desktop/main_window.h"
#include "core/err.h"

namespace zanthera::desktop {

inline constexpr std::string_view kUpdateHandoffSchema = "zanthera.desktop-update-handoff/v1";
inline constexpr std::string_view kWindowHandoffSchema = "zanthera.desktop-update-window/v1";

struct DesktopUpdateHandoff {
  std::string target_version;
  std::uint64_t created_unix = 0;
};

struct DesktopUpdateWindowHandoff {
  std::string target_version;
  std::uint64_t created_unix = 0;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  std::optional<PixelPoint> position;
  std::optional<std::string> origin;
};

core::Result<std::string> desktop_update_handoff_path();
core::Result<std::string> desktop_update_window_handoff_path();

// The files' texts, and their readers (nullopt: not a valid record, before
// the version and time are looked at).
std::string encode_update_handoff(const DesktopUpdateHandoff& h);
std::string encode_window_handoff(const DesktopUpdateWindowHandoff& h);
std::optional<DesktopUpdateHandoff> decode_update_handoff(std::string_view text);
std::optional<DesktopUpdateWindowHandoff> decode_window_handoff(std::string_view text);

// Whether a file of that version and time is for this shell now.
bool handoff_current(std::string_view target_version, std::uint64_t created_unix, std::string_view running_version,
                     std::uint64_t now);

core::Result<void> write_desktop_update_handoff(const std::string& path, std::string_view target_version,
                                                std::uint64_t created_unix);
core::Result<void> write_desktop_update_window_handoff(const std::string& path, const DesktopUpdateWindowHandoff& h);

// The window as it is now, for the shell the watchdog restarts.
core::Result<void> write_recovery_window_handoff_file(std::uint64_t now);

// Takes the window file away and answers it when it is valid.
std::optional<DesktopUpdateWindowHandoff> consume_desktop_update_window_handoff(const std::string& path,
                                                                                std::string_view running_version,
                                                                                std::uint64_t now);

// "post-update window intent=... focused=... target=... origin=...", what
// start-up logs of a consumed handoff.
std::string window_handoff_consumed_text(const DesktopUpdateWindowHandoff& h);

// Shows (or keeps hidden) the main window as the handoff says (loop thread).
void restore_post_update_main_window(const DesktopUpdateWindowHandoff& h, bool tray_available);

struct DesktopUpdateHandoffStatus {
  bool recovering = false;
  std::string target_version;
};
// The IPC commands' work.
DesktopUpdateHandoffStatus desktop_update_handoff(std::string_view running_version, std::uint64_t now);
core::Result<void> desktop_update_handoff_complete(std::string_view outcome);

}  // namespace zanthera::desktop
