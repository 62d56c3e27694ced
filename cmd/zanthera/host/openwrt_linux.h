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

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/host/boot_registration.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::cmd {

// The init script's path (kProcdInitPath; tests point it elsewhere).
extern core::Seam<std::string()> ProcdInitPath;

// Runs the init script with one action; its combined output or the failure.
extern core::Seam<core::Result<std::string>(const std::string& action)> runProcdInit;

// Runs `ubus call service list {"name":"zanthera"}`; the combined output.
extern core::Seam<core::Result<std::string>()> procdServiceState;

// The root file writer the registration uses (atomicRootFile).
extern core::Seam<core::Result<void>(const std::string& path, std::string_view content, mode_t mode)> writeRootFile;

// Proves that procd runs exactly one fresh daemon of `program` for
// `state_dir` whose pid is not `previous_pid`; fails at the deadline.
using ProcdStartCheck = core::Result<void>(const std::string& program, const std::string& state_dir, pid_t previous_pid,
                                           std::chrono::nanoseconds timeout);
// verifyOpenWrtProcdRegistrationStart and its implicit form by default.
extern core::Seam<ProcdStartCheck> verifyProcdStart;
extern core::Seam<ProcdStartCheck> verifyImplicitProcdStart;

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

// The pids of the running instances (running true, pid above 0) of the
// service `name` in ubus's service listing, ascending; none when the
// service or its instances are not listed. Fails for a listing, an entry
// or an instance that does not decode.
[[nodiscard]] core::Result<std::vector<pid_t>> decodeProcdServicePIDs(std::string_view listing, std::string_view name);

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

// Installs `script` as the init script and enables it; with `start` it also
// starts it and proves the new daemon came up. Any failure after the
// previous daemon was stopped puts the previous script (bytes and mode),
// its enablement and its verified daemon back. Refuses, changing nothing,
// when procd runs several instances or when a running previous daemon
// could not be verified again after a rollback.
[[nodiscard]] core::Result<void> applyProcdRegistration(const std::string& script, bool start);

// Waits (checking every 250 ms) until procd runs one instance, not
// `previous_pid`, whose fresh snapshot in `state_dir` names it as running,
// and the installed script starts `program` with `state_dir` (or, when
// `implicit`, records no state directory at all).
[[nodiscard]] core::Result<void> verifyOpenWrtProcdRegistrationStartMode(const std::string& program,
                                                                         const std::string& state_dir,
                                                                         pid_t previous_pid, bool implicit,
                                                                         std::chrono::nanoseconds timeout);
[[nodiscard]] core::Result<void> verifyOpenWrtProcdRegistrationStart(const std::string& program,
                                                                     const std::string& state_dir, pid_t previous_pid,
                                                                     std::chrono::nanoseconds timeout);
[[nodiscard]] core::Result<void> verifyOpenWrtImplicitProcdRegistrationStart(const std::string& program,
                                                                             const std::string& state_dir,
                                                                             pid_t previous_pid,
                                                                             std::chrono::nanoseconds timeout);

// Starts the installed registration only when it matches `program` and
// `state_dir`, then verifies the start as above.
[[nodiscard]] core::Result<void> startVerifiedProcdRegistrationMode(const std::string& program,
                                                                    const std::string& state_dir, pid_t previous_pid,
                                                                    bool implicit, std::chrono::nanoseconds timeout);
[[nodiscard]] core::Result<void> startVerifiedProcdRegistration(const std::string& program,
                                                                const std::string& state_dir, pid_t previous_pid,
                                                                std::chrono::nanoseconds timeout);
[[nodiscard]] core::Result<void> startVerifiedImplicitProcdRegistration(const std::string& program,
                                                                        const std::string& state_dir,
                                                                        pid_t previous_pid,
                                                                        std::chrono::nanoseconds timeout);

// The time every caller gives a procd start to prove itself.
inline constexpr std::chrono::seconds kProcdStartTimeout{45};

// Stops, disables and deletes the registration; refuses a script that
// names no program.
[[nodiscard]] core::Result<void> removeProcdRegistration();

// Both paths resolved through links (unresolvable ones used as given) and
// cleaned, then compared byte for byte.
bool samePath(const std::string& a, const std::string& b);

// "[812 907]".
std::string FormatPIDs(const std::vector<pid_t>& pids);

// ---- Moving a running tunnel under a new procd registration -------------
//
//   ZA_ASSIGN_OR_RETURN(bool moved, cmd::migrateOpenWrtAutostart(state_dir, self));
//   if (moved) ... "moved the running tunnel under procd" ...
//
// The caller holds the tunnel-action lock of the state directory.

// The steps of the move, in the order runOpenWrtAutostartMigration runs them.
struct openWrtMigrationSteps {
  std::function<pid_t()> procdPID;                                        // the procd-run daemon, 0 for none
  std::function<std::optional<core::Err>()> procdStop;                    // stop it, confirmed
  std::function<core::Result<bool>()> sweep;                              // stop detached daemons; whether any ran
  std::function<core::Result<void>()> portWait;                           // the engine port becomes free
  std::function<core::Result<void>()> apply;                              // install and start the new registration
  std::function<core::Result<void>(bool procd_ran, bool swept)> restore;  // put the previous tunnel back
};

// Stops the procd-run daemon (if any), sweeps the detached ones, waits for
// the engine port while a tunnel was stopped, then applies. A failed step
// after something was stopped runs the restore; its failure is appended as
// "<step's error>; restoring the previous tunnel also failed: <restore's>"
// (the step's error stays the one callers test). A failed procd stop
// changes nothing and restores nothing. Returns whether a running tunnel
// was moved (procd ran one, or the sweep stopped one).
[[nodiscard]] core::Result<bool> runOpenWrtAutostartMigration(const openWrtMigrationSteps& steps);

// The procd instances before the move: refuses, changing nothing, on a
// listing failure ("read procd state before autostart migration: ..."),
// several instances ("refusing autostart migration while procd reports
// multiple Zanthera daemons: [812 907]") or one instance whose script does
// not name both its program and state ("cannot verify rollback for the
// active previous procd registration"). Then runs the steps above with the
// real procd, the resident runtime's sweep of `state_dir`, a 5 s wait for
// 127.0.0.1:9918 and procdInitScript(program, state_dir) applied with start.
// The restore starts and verifies the remembered procd registration (45 s),
// or respawns the swept detached daemon from its recorded arguments.
[[nodiscard]] core::Result<bool> migrateOpenWrtAutostart(const std::string& state_dir, const std::string& program);

}  // namespace zanthera::cmd
