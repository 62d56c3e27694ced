#pragma once
// What the boot supervisor (systemd or procd) holds of the tunnel: the
// registration as read, and the outcome of stopping its daemon. The records
// alone, so that each supervisor's code and the ownership rules share them
// without depending on one another (autostart_linux.h reads and changes
// the registration).
//
//   auto reg = cmd::bootRegistrationState();
//   if (reg.Usable() && !reg.CarriesTunnel()) ...
//
// Plain values; thread-compatible.

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/err.h"

namespace zanthera::cmd {

struct bootRegistration {
  bool installed = false;
  bool active = false;
  bool desktopOwned = false;
  std::string program;  // "" when it could not be read
  bool broken = false;  // program is set and no longer exists
  bool unreadable = false;

  bool Usable() const { return installed && !broken; }
  bool CarriesTunnel() const { return active && !broken; }
  bool operator==(const bootRegistration&) const = default;
};

struct bootDaemonStopResult {
  bool wasRunning = false;
  bool stopped = false;
  pid_t pid = 0;  // the supervised pid before the stop, 0 when none
  std::optional<core::Err> err;
  bool needsRoot = false;  // failed, and not running as root
};

}  // namespace zanthera::cmd
