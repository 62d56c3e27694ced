/*
 * Reads the wall clock in Unix seconds, hands the tray's Disconnect request over by swapping its
 * stored values back to empty, and snapshots three preference flags.
 */
#include "apps/desktop/shell_state.h"

#include <chrono>

#include "apps/desktop/shell_log.h"
#include "core/clock.h"

namespace zanthera::desktop {

std::uint64_t unix_seconds() {
  const std::int64_t s = core::UnixSeconds(core::WallNow());
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

TrayDisconnectRequest take_tray_disconnect_request() {
  const std::uint64_t stamp = PENDING_TRAY_DISCONNECT_AT.exchange(0);
  const bool quit = PENDING_TRAY_DISCONNECT_QUIT.exchange(false);
  const std::uint64_t now = TrayRequestClock();
  // A clock reading of 0 makes every stamp stale. Testing stamp <= now first keeps the unsigned
  // subtraction from wrapping.
  const bool pending = stamp != 0 && now != 0 && stamp <= now && now - stamp <= 90;
  if (stamp != 0 && !pending) {
    shell_event("warn", "disconnect_request.expired",
                "discarded a stale tray Disconnect request before renderer handoff");
  }
  return {pending, pending && quit};
}

ShellPreferencesStatus get_shell_preferences() {
  return {TRAY_AVAILABLE.load(), PLAIN_TERMINAL.load(), SHOW_IN_DOCK.load()};
}

}  // namespace zanthera::desktop
