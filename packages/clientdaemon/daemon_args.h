#pragma once
// The argument list a detached daemon was started with, daemon-args.json,
// so that an update or a handoff can start it again the same way.
//
//   ZA_RETURN_IF_ERROR(clientdaemon::SaveArgs(state_dir, args, clientstatefile::AtomicWrite));
//   auto args = clientdaemon::LoadArgs(state_dir);   // {"connect", "--state", dir, "--foreground"}
//
// Only the flags a daemon is started with are accepted, so a tampered record
// cannot make the program run anything else. Stateless and thread-safe.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/err.h"

namespace zanthera::clientdaemon {

// Writes `data` to `path` with `mode` (clientstatefile::AtomicWrite or Write).
using WriteFunc = std::function<core::Result<void>(const std::string& path, std::string_view data, mode_t mode)>;

// Checks a recorded list against the state directory `state_dir`: "connect"
// first, then only --foreground, --json, --state/--device/--name with a value
// (--state must name `state_dir` once both are cleaned), ending with
// --foreground somewhere. Plain errors, for example
//   "recorded daemon arguments must start with connect"
//   "recorded daemon argument --state has an invalid value"
//   "recorded daemon argument \"--restart\" is not allowed"
//   "recorded daemon arguments must include --foreground"
[[nodiscard]] core::Result<void> ValidateArgs(const std::string& state_dir, const std::vector<std::string>& args);

// Validates, then writes the list as a compact JSON array (0600) with `write`.
[[nodiscard]] core::Result<void> SaveArgs(const std::string& state_dir, const std::vector<std::string>& args,
                            const WriteFunc& write);

// The recorded list. Read and decoding failures are returned as they are;
// "no recorded daemon arguments" for an empty list; a list failing
// ValidateArgs returns that failure.
[[nodiscard]] core::Result<std::vector<std::string>> LoadArgs(const std::string& state_dir);

}  // namespace zanthera::clientdaemon
