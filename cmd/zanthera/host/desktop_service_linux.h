#pragma once
// The desktop app's boot service: a root-owned copy of the desktop app's
// command-line program (the helper, /opt/zanthera/desktop/zanthera) that the
// systemd unit starts with "connect --foreground --desktop-service", and the
// root-only configuration /etc/zanthera/desktop-service.json that tells it
// the desktop user's state directory.
//
//   ZA_ASSIGN_OR_RETURN(std::string source, cmd::validateLinuxDesktopSource(flag));
//   ZA_RETURN_IF_ERROR(cmd::installLinuxDesktopService(state_dir, source, force, out));
//   if (cmd::desktopServiceOwnsSlot()) ...
//
// Nothing here takes the tunnel-action lock: the commands that call it hold
// it (the handoff replaces the service while it holds the lock). Every
// change needs root. Thread-safe.

#include <string>

#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"

namespace zanthera::cmd {

inline constexpr char kDesktopServiceSchema[] = "zanthera.desktop-service/v1";

struct desktopServiceConfig {
  std::string schema;
  std::string state_dir;
  std::string program;
  std::string source_program;
  bool operator==(const desktopServiceConfig&) const = default;
};

// The configuration's path and the helper program's (both under
// detail::DesktopArtifactRoot, "" on a real machine).
std::string desktopServiceConfigPath();
std::string desktopServiceHelperPath();

// The configuration when it is valid. The file is examined without
// following a link (its absence or a failed examination is returned as
// is); then: "<path> must be a root-only regular file" (not a regular file,
// or any group or other permission bit), "<path> must be owned by root",
// read and decoding failures as they are, "invalid Desktop service
// configuration" (a key missing or not a string, another schema, a program
// other than the helper path, a relative state_dir or source_program), and
// last ValidatePrivilegedDir of state_dir (its failure as it is).
[[nodiscard]] core::Result<desktopServiceConfig> readDesktopServiceConfig();

// Writes the configuration compactly (keys schema, state_dir, program,
// source_program) with mode 0600 through the root file writer.
[[nodiscard]] core::Result<void> writeDesktopServiceConfig(const std::string& state_dir, const std::string& program,
                                                           const std::string& source_program);

// Whether a valid configuration names the program of the installed systemd
// unit (bootRegistrationStateWithoutDesktopOwnership). The default of the
// desktopServiceConfigOwnsSlot seam.
bool desktopServiceOwnsSlot();

// The state directory of `connect --desktop-service`: code 3 "the Desktop
// system service must run as root" unless euid 0; code 5 with the reading
// failure's text for an invalid configuration; code 5 "the Desktop service
// configuration belongs to a different program" when this program is not
// the configured one.
[[nodiscard]] core::Result<std::string> configuredDesktopServiceStateDir();

// The --source-program of `install`, cleaned, or code 5: "the Desktop
// source program must be an absolute path" (empty, relative, or holding a
// carriage return or line feed), "the Desktop source program is not a
// regular file", "the Desktop service must be installed by Zanthera Desktop
// or its AppImage" (its name, in any case, is neither "zanthera-desktop"
// nor ends in ".appimage").
[[nodiscard]] core::Result<std::string> validateLinuxDesktopSource(const std::string& path);

// Copies this program to the helper path (0755), writes the configuration
// for `state_dir` and `source_program` and applies the unit that starts the
// helper, started. Refuses before any change: code 3 for a state directory
// unsafe for root or without session.json; code 5 for a unit systemd loads
// from another file than the managed one; code 2 "the boot registration
// belongs to a standalone CLI; Desktop left it unchanged" over another
// program's working registration unless `force`. A failure after the
// helper was written puts the helper and the configuration back byte for
// byte (or removes them when they were new); the unit restores itself.
[[nodiscard]] core::Result<void> installLinuxDesktopService(const std::string& state_dir,
                                                            const std::string& source_program, bool force);

// Removes the unit, then the desktop files; prints "removed: the Desktop
// tunnel no longer starts at boot" to `out`. Code 5 "the boot service was
// removed, but Desktop service files remain: ..." when only the unit went.
// The default of the removeDesktopServiceRegistration seam (to stdout).
[[nodiscard]] core::Result<void> removeLinuxDesktopServiceRegistration(const core::Output& out);

// `desktop-service remove` once the caller holds the lock: root ("removing
// the Desktop boot service needs root"); the desktop service's own
// registration is removed with its files; another install's only with
// `force` (else code 2 "the boot registration is not owned by Zanthera
// Desktop"), then the desktop files; with no registration, the files.
[[nodiscard]] core::Result<void> removeDesktopService(bool force, const core::Output& out);

namespace detail {
// The bytes of the running program (read through /proc/self/exe).
extern core::Seam<core::Result<std::string>()> BundledProgramBytes;
}  // namespace detail

}  // namespace zanthera::cmd
