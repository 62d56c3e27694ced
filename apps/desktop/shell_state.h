#pragma once

// Process-wide flags of the shell, each read and written atomically, and the
// pending tray Disconnect request that the page takes.
//
//   TRAY_AVAILABLE.exchange(false);
//   TrayDisconnectRequest r = take_tray_disconnect_request();
//
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/seam.h"

namespace zanthera::desktop {

inline std::atomic<bool> TRAY_BUILT{false};
inline std::atomic<bool> TRAY_AVAILABLE{false};
inline std::atomic<bool> NATIVE_LOCALE{false};
inline std::atomic<bool> PLAIN_TERMINAL{false};
inline std::atomic<bool> SHOW_IN_DOCK{false};
inline std::atomic<std::uint8_t> TRAY_STATE{0};
inline std::atomic<std::uint8_t> TRAY_STATE_APPLIED{0};

// Unix seconds of the tray's Disconnect request (0: none) and whether it also
// asks to quit; written by the tray.
inline std::atomic<std::uint64_t> PENDING_TRAY_DISCONNECT_AT{0};
inline std::atomic<bool> PENDING_TRAY_DISCONNECT_QUIT{false};

// The wall clock in whole Unix seconds, 0 before the epoch.
std::uint64_t unix_seconds();
// The clock the tray requests are judged by; tests set it.
inline core::Seam<std::uint64_t()> TrayRequestClock{unix_seconds};

struct TrayDisconnectRequest {
  bool pending = false;
  bool quit = false;
};

// Takes the tray's Disconnect request (at most once): pending while it is at
// most 90 seconds old and not in the future; a stale or future one is
// dropped with "disconnect_request.expired".
TrayDisconnectRequest take_tray_disconnect_request();

struct ShellPreferencesStatus {
  bool tray_available = false;
  bool plain_terminal = false;
  bool show_in_dock = false;
};
ShellPreferencesStatus get_shell_preferences();

}  // namespace zanthera::desktop
