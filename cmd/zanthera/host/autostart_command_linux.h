#pragma once
// What `autostart` does: install the command-line client's boot
// registration (moving a running tunnel under the supervisor), remove it,
// and report it.
//
//   ZA_RETURN_IF_ERROR(cmd::installAutostart(state_dir, force, out));
//   auto st = cmd::collectAutostartStatus();
//   out(cmd::autostartStatusLine(st) + "\n");
//
// The caller holds the tunnel-action lock of `state_dir` for install and
// uninstall; status takes none. Thread-safe.

#include <sys/types.h>

#include <string>

#include "core/err.h"
#include "core/json.h"
#include "core/output.h"

namespace zanthera::cmd {

inline constexpr char kAutostartSchema[] = "zanthera.cli.autostart/v1";

// The status record of `autostart status`.
struct bootAutostartStatus {
  bool supported = true;
  bool installed = false;
  bool active = false;
  std::string supervisor;
  std::string state = "not-installed";  // "active", "disabled", "inactive"
  pid_t pid = 0;
  std::string registration;
  bool broken = false;
  std::string program;
  bool owned = false;
  std::string owned_by;
  bool operator==(const bootAutostartStatus&) const = default;
};

// The record in its key order, leaving out pid 0 and an empty
// registration, broken false, an empty program and an empty owned_by.
core::ordered_json ToJSON(const bootAutostartStatus& st);

// The registration as it is now, with its owner seen from this program.
bootAutostartStatus collectAutostartStatus();

// The one line `autostart status` prints (without a newline).
std::string autostartStatusLine(const bootAutostartStatus& st);

// The install: checks in order, each refusing before any change (root;
// the boot slot, unless `force`; the state directory; session.json; this
// program's path; a program others can modify; a tunnel of another
// install), then the move of a running tunnel under procd or systemd, the
// registration applied and started, and the desktop service's files
// removed when it owned the slot. A failure after the running direct
// tunnel was stopped starts it again from its recorded arguments.
[[nodiscard]] core::Result<void> installAutostart(const std::string& state_dir, bool force, const core::Output& out);

// The uninstall: the desktop product's own service is removed as
// `desktop-service remove` does; otherwise the boot slot claim and the
// removal of whichever registration is in place.
[[nodiscard]] core::Result<void> uninstallAutostart(const std::string& state_dir, bool force, const core::Output& out);

}  // namespace zanthera::cmd
