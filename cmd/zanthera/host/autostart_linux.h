#pragma once
// Files that root relies on at boot, and the systemd unit of the tunnel.
//
//   ZA_RETURN_IF_ERROR(cmd::atomicRootFile(cmd::SystemdUnitPath(), unit, 0644));
//   std::string unit = cmd::systemdUnit(self, {"connect", "--foreground", "--state", dir});
//   std::string program = cmd::parseSystemdProgram(text);   // self, byte for byte
//
// atomicRootFile is the one writer of such files: it refuses a directory
// that anyone but root could change (so no other user can swap the file
// between our write and the supervisor's read) and replaces the target by a
// rename, so a reader sees the old file or the complete new one.
//
// systemctl is reached through replaceable function values; the fixed unit
// path is a seam too, so tests never touch the machine's own.
// Thread-safe.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/host/boot_registration.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::cmd {

inline constexpr char kSystemdUnitPath[] = "/etc/systemd/system/zanthera-tunnel.service";
inline constexpr char kProductSite[] = "https://zanthera.app";
inline constexpr char kProcdInitPath[] = "/etc/init.d/zanthera";

// The managed unit path (kSystemdUnitPath; tests point it elsewhere).
extern core::Seam<std::string()> SystemdUnitPath;

// Writes `content` to `path` with `mode`, owned by 0:0, through a temporary
// ".zanthera-<random digits>" file in the same directory and a rename. The
// directory is created (0755) when missing and must then be a real
// directory owned by user 0 without group or other write permission, else
// "<dir> must be a root-owned directory not writable by group or others".
// On failure the target is unchanged and no temporary file is left.
[[nodiscard]] core::Result<void> atomicRootFile(const std::string& path, std::string_view content, mode_t mode);

// One ExecStart= argument: enclosed in double quotes, with \ " % $ newline
// and carriage return escaped so systemd passes the word through unchanged.
std::string systemdQuote(std::string_view word);

// The unit text that runs `program` with `args`. The program is quoted the
// same way except that "$" stays as it is: systemd expands variables in the
// arguments only, never in the program's path.
std::string systemdUnit(const std::string& program, const std::vector<std::string>& args);

// The program of the first ExecStart= line, or "" (no such line, an empty
// value, or an unterminated quote). Undoes systemdQuote exactly.
std::string parseSystemdProgram(std::string_view unit_text);

// systemd's own rule for the program of ExecStart=: an absolute path that
// does not end in "/" and holds no quote, backslash or control character
// (systemd refuses such a unit with "Executable name contains special
// characters"). Failure: code 2 "systemd cannot run a program at <quoted
// path>: <why>", with a hint to install it at a plain path.
[[nodiscard]] core::Result<void> checkSystemdProgram(std::string_view program);

// Runs systemctl from the search path; the combined output, or the failure
// (a non-zero exit is one; core::ProcessFailure carries the output).
extern core::Seam<core::Result<std::string>(const std::vector<std::string>& args)> systemctl;

// Runs systemctl the same way and tells whether it exited 0.
extern core::Seam<bool(const std::vector<std::string>& args)> systemctlOK;

// The unit file systemd has loaded for zanthera-tunnel.service, or "".
std::string systemdFragmentPath();

namespace detail {
// The write and sync steps of atomicRootFile, for tests of their failures.
extern core::Seam<core::Result<void>(int fd, const std::string& name, std::string_view data)> RootFileWrite;
extern core::Seam<core::Result<void>(int fd, const std::string& name)> RootFileSync;
}  // namespace detail

}  // namespace zanthera::cmd

// ---- The boot registration, whichever supervisor holds it ----------------
//
//   auto reg = cmd::bootRegistrationState();
//   if (reg.Usable() && !reg.CarriesTunnel()) ZA_RETURN_IF_ERROR(cmd::bootDaemonStart());
//
// Every change needs effective user id 0 (an Error of code 3, reason
// "elevation-required"); an install is a transaction that puts the previous
// unit, its enablement and its running state back when a step fails.

namespace zanthera::cmd {

// The running program's own path, or "" when it cannot be resolved.
extern core::Seam<std::string()> selfPath;

// Whether the desktop service configuration owns the registration
// (desktopServiceOwnsSlot of desktop_service_linux.h).
extern core::Seam<bool()> desktopServiceConfigOwnsSlot;

// The desktop service's own removal of a registration it owns
// (removeLinuxDesktopServiceRegistration, printing to standard output).
extern core::Seam<core::Result<void>()> removeDesktopServiceRegistration;

[[nodiscard]] bootRegistration bootRegistrationState();

// The systemd unit as bootRegistrationState reads it, with desktopOwned
// always false and never the procd registration: the desktop service's
// own slot test reads this, so the two never call each other.
[[nodiscard]] bootRegistration bootRegistrationStateWithoutDesktopOwnership();

// Installs `unit` at the managed path, enables it and, with `start`, starts
// it. Any failure after the unit was written restores the previous unit
// (or removes it), its enablement and its running state.
[[nodiscard]] core::Result<void> applySystemdRegistration(const std::string& unit, bool start);

[[nodiscard]] core::Result<void> removeSystemdRegistration();

// Removes whichever registration is in place; prints one line on success.
[[nodiscard]] core::Result<void> removeBootRegistration();

// Rewrites the registration for this program and `state_dir`, enabled and
// not started.
[[nodiscard]] core::Result<void> repairBootRegistration(const std::string& state_dir);

[[nodiscard]] bootDaemonStopResult bootDaemonStop(const std::string& state_dir);
[[nodiscard]] core::Result<void> bootDaemonStart();

std::string linuxBootRegistrationPath();
const std::string& linuxBootSupervisorName();
bool linuxBootEnabled();

// "<what> needs root" (code 3, reason "elevation-required") unless euid 0.
[[nodiscard]] core::Result<void> requireLinuxSupervisorRoot(const std::string& what);
[[nodiscard]] inline core::Result<void> requireSystemdRoot(const std::string& what) {
  return requireLinuxSupervisorRoot(what);
}

// Refuses (code 3) a program that other users could modify or replace: the
// file, reached without symbolic links, must be root's and not writable by
// group or others, and so must every directory above it (a root-owned
// sticky directory such as /tmp counts: others cannot rename root's entries
// there).
[[nodiscard]] core::Result<void> requireRootOwnedProgram(const std::string& path);

// Removes the desktop service's configuration and helper program; leaves
// the boot registration alone.
[[nodiscard]] core::Result<void> removeDesktopServiceArtifacts();

namespace detail {
// Prefix of the desktop service's fixed paths ("" on a real machine).
extern core::Seam<std::string()> DesktopArtifactRoot;
}  // namespace detail

}  // namespace zanthera::cmd
