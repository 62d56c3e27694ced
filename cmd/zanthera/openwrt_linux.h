#pragma once
// The tunnel's boot registration under procd on OpenWrt: the init script
// /etc/init.d/zanthera, procd's listing of its instances, and confirmed
// stops and starts.
//
//   std::string script = cmd::procdInitScript(self, "/root/.zanthera");
//   auto pids = cmd::procdDaemonPIDs();       // ascending, e.g. [812 907]
//
// procd may respawn or stop instances at any time, so every decision reads
// the listing afresh. The init script and ubus are reached through
// replaceable function values. Thread-safe; takes no lock.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/autostart_linux.h"
#include "packages/core/err.h"
#include "packages/core/seam.h"

namespace zanthera::cmd {

// The init script's path (kProcdInitPath; tests point it elsewhere).
extern core::Seam<std::string()> ProcdInitPath;

// Runs the init script with one action; its combined output or the failure.
extern core::Seam<core::Result<std::string>(const std::string& action)> runProcdInit;

// Runs `ubus call service list {"name":"zanthera"}`; the combined output.
extern core::Seam<core::Result<std::string>()> procdServiceState;

// `value` as one single-quoted shell word.
std::string shellSingleQuote(std::string_view value);

// The init script that runs `program` with `state_dir` (cleaned).
std::string procdInitScript(const std::string& program, const std::string& state_dir);

// The value of the first `name=` line, unquoted, or "".
std::string parseProcdAssignment(std::string_view script, std::string_view name);
std::string unquoteShellLiteral(std::string_view word);
// The program and --state value of a script written by older versions.
std::string parseLegacyProcdProgram(std::string_view script);
std::string parseLegacyProcdState(std::string_view script);

[[nodiscard]] bootRegistration procdRegistrationState();
// The state directory the installed script records, or "".
std::string procdRegistrationStateDir();

// The running instances' pids, ascending; "parse procd service state" for
// a listing that does not decode.
[[nodiscard]] core::Result<std::vector<pid_t>> procdDaemonPIDs();
// The pid when exactly one instance runs, else 0.
pid_t procdDaemonPID();

// Stops the service and confirms it: only a listing without instances
// (polled every 100 ms for 5 s) counts as stopped.
[[nodiscard]] bootDaemonStopResult procdDaemonStop();
[[nodiscard]] core::Result<void> procdDaemonStart();
bool procdServiceOK(const std::string& action);

// Stops, disables and deletes the registration; refuses a script that
// names no program.
[[nodiscard]] core::Result<void> removeProcdRegistration();

// Both paths resolved through links (unresolvable ones used as given) and
// cleaned, then compared byte for byte.
bool samePath(const std::string& a, const std::string& b);

// "[812 907]".
std::string FormatPIDs(const std::vector<pid_t>& pids);

}  // namespace zanthera::cmd
