#pragma once

// Privileged runs of the command line through pkexec: the narrow allowlist
// of what may be elevated, the run itself with everything it prints caught
// in a private temporary log and classified as "ok", "denied" or "error",
// the copy of the sidecar staged outside a mounted AppImage (root cannot
// enter a FUSE mount), and the program's --elevated-run mode.
//
//   ElevateOutcome o = run_elevated({"network", "tun"}, &blocking_pool);
//   // pkexec <sidecar> network tun --state <the user's state directory>
//
// Thread-safe; every run has its own log file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/ipc.h"
#include "apps/desktop/task_pool.h"
#include "core/err.h"

namespace zanthera::desktop {

inline constexpr std::uint64_t kElevatedDisconnectTimeoutMs = 180000;

struct ElevateOutcome {
  std::string status;  // "ok", "denied" or "error"
  std::string detail;
  bool operator==(const ElevateOutcome&) const = default;
};
Json elevate_outcome_json(const ElevateOutcome& o);

// Nothing when the list is one of the rows that may be elevated, else
// "refusing to elevate `...`".
std::optional<std::string> validate_elevated_request(const std::vector<std::string>& args);

// How a finished pkexec run reads: 0 is "ok"; pkexec's own refusals (126 for
// a dismissed prompt, 127 with its "Not authorized" line) are "denied";
// anything else is the command line's own failure, "error". `log` is what
// the run printed; the detail is it trimmed.
ElevateOutcome classify_elevated_exit(std::optional<int> code, std::string_view log);

// The sidecar path to run as root: unchanged outside an AppImage, else a
// copy in $XDG_RUNTIME_DIR/zanthera.
core::Result<std::string> stage_outside_appimage(const std::string& sidecar);

// Runs pkexec <sidecar> ARGS (checked by the caller) and waits for it.
ElevateOutcome elevate(const std::vector<std::string>& args);

// pkexec <program> <args>, its output caught in a private log and classified
// like elevate's.
ElevateOutcome run_with_pkexec(const std::string& program, const std::vector<std::string>& args);

// The IPC command's work: the allowlist, the disconnect deadline, the user's
// state directory, elevate.
ElevateOutcome run_elevated(std::vector<std::string> args, TaskPool* blocking);

// The --elevated-run mode (the arguments after it): runs one allowed list
// ending in --state DIR directly; the exit status (2 for a refusal).
int elevated_run(const std::vector<std::string>& args);

}  // namespace zanthera::desktop
