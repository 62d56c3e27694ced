#pragma once
// The argument list a detached daemon was started with, daemon-args.json,
// so that an update or a handoff can start it again the same way.
//
//   auto args = clientdaemon::BuildDaemonArgs(dir.Path(), command_line);
//   ZA_RETURN_IF_ERROR(clientdaemon::SaveArgs(dir, args));
//   auto again = clientdaemon::LoadArgs(dir);   // {"connect", "--state", D, "--foreground"}
//
// Only the flags a daemon is started with are accepted, so a tampered record
// cannot make the program run anything else. Stateless and thread-safe.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "device/statefile/state_dir.h"

namespace zanthera::clientdaemon {

// Checks a recorded list against the state directory `state_dir`: "connect"
// first, then only --foreground, --json, --state/--device/--name with a value
// (--state must name `state_dir` once both are cleaned), ending with
// --foreground somewhere. A value starting with "-" is accepted only as
// "--name=VALUE"; a device or state value never starts with one. Plain
// errors, for example
//   "recorded daemon arguments must start with connect"
//   "recorded daemon argument --state has an invalid value"
//   "recorded daemon argument \"--restart\" is not allowed"
//   "recorded daemon arguments must include --foreground"
[[nodiscard]] core::Result<void> ValidateArgs(const std::string& state_dir, const std::vector<std::string>& args);

// Validates against dir.Path(), then replaces daemon-args.json (0600) with
// the list as a compact JSON array, handed to the invoking user.
[[nodiscard]] core::Result<void> SaveArgs(const clientstatefile::StateDir& dir, const std::vector<std::string>& args);

// The recorded list. Read (bounded) and decoding failures are returned as
// they are; "no recorded daemon arguments" for an empty list; a list failing
// ValidateArgs returns that failure.
[[nodiscard]] core::Result<std::vector<std::string>> LoadArgs(const clientstatefile::StateDir& dir);

// The argument list of a detached daemon, built from a connect command line
// (this process's arguments after the program name): "connect", "--state"
// and `state_dir`, then "--device" and "--name" with the values the command
// line gives them (the last one of each; "--flag value" and "--flag=value"
// alike; written as AppendFlagValue does), then "--foreground". Nothing else is carried: global flags such as
// --json or --restart, and whatever the command line says about --state,
// do not reach the daemon, so the same connect gives the same daemon however
// it was spelt. A flag without a value is kept without one, for
// ValidateArgs to refuse.
std::vector<std::string> BuildDaemonArgs(const std::string& state_dir, const std::vector<std::string>& command_line);

// Appends "FLAG VALUE", or "FLAG=VALUE" when the value starts with "-", so
// that the value is never read as a flag of its own.
void AppendFlagValue(std::vector<std::string>& args, std::string_view flag, const std::string& value);

}  // namespace zanthera::clientdaemon
