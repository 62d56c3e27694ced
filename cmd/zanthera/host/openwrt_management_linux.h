#pragma once
// The key-only management SSH service of an OpenWrt router: a second
// Dropbear that procd runs only on the overlay address of za0 (started and
// stopped with that interface by a hotplug script), installed as a
// transaction that puts the previous files, enablement and instance back
// when the new service does not prove itself, and removed without touching
// the router's own LAN Dropbear or the key files.
//
//   ZA_RETURN_IF_ERROR(cmd::validateOpenWrtAuthorizedKeys());
//   ZA_RETURN_IF_ERROR(cmd::installOpenWrtManagementSSH(22));
//
// Every operating-system question goes through a function value below.
// Waits poll procd every 100 ms. Runs on the caller's task; no lock.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/seam.h"

namespace zanthera::cmd {

inline constexpr char kManagementService[] = "dropbear-zanthera";
inline constexpr char kManagementInitPath[] = "/etc/init.d/dropbear-zanthera";
inline constexpr char kManagementHotplugPath[] = "/etc/hotplug.d/iface/95-dropbear-zanthera";
inline constexpr char kManagementKeyFiles[2][32] = {"/etc/dropbear/authorized_keys", "/root/.ssh/authorized_keys"};
inline constexpr auto kManagementWait = std::chrono::seconds(5);

// Runs an init script with one action; its combined output, or the failure
// (core::ProcessFailure carries the output).
extern core::Seam<core::Result<std::string>(const std::string& path, const std::string& action)> runNamedInit;
// The IPv4 addresses of za0 as dotted texts; fails when the interface or its
// addresses cannot be read.
extern core::Seam<core::Result<std::vector<std::string>>()> overlayIPv4Addrs;
// `ubus call service list {"name":"<name>"}`; the combined output.
extern core::Seam<core::Result<std::string>(const std::string& name)> namedProcdServiceState;
// The command line of a process split into fields.
extern core::Seam<std::vector<std::string>(pid_t pid)> processArgv;
// Opens and at once closes a TCP connection to "host:port" ("[v6]:port").
extern core::Seam<core::Result<void>(const std::string& address, std::chrono::nanoseconds timeout)> dialTCPProbe;

// The init script that runs the service on za0's first IPv4 address.
std::string openWrtManagementInit(uint16_t port);
// The hotplug script that follows the logical interface "zanthera" and za0.
std::string openWrtManagementHotplug();

// Whether `/etc/init.d/dropbear-zanthera <action>` succeeds.
bool openWrtNamedServiceOK(const std::string& action);

// Refuses (code 2) a change made over the very service it changes: when
// SSH_CONNECTION's third field is one of za0's IPv4 addresses.
[[nodiscard]] core::Result<void> requireOpenWrtManagementSafeSession();

// The port the installed init script listens on, 0 when it cannot be read.
uint16_t openWrtInstalledManagementPort();

// The first existing key file must be root's, regular, not writable by
// group or others, in such a directory, and hold at least one valid
// authorized-keys line and no invalid one. All failures have code 3.
[[nodiscard]] core::Result<void> validateOpenWrtAuthorizedKeys();
// Whether one trimmed line parses as an OpenSSH authorized-keys entry
// (options, key type, base64 key whose blob names that type, comment).
bool validAuthorizedKeyLine(std::string_view line);

bool openWrtManagementInitAttributed(std::string_view text);
bool openWrtManagementHotplugAttributed(std::string_view text);
// Code 2 for an existing managed file that is not attributable to us.
[[nodiscard]] core::Result<void> requireOpenWrtManagementFileOwnership();

// Replaces the service for `port` as a verified transaction (see above).
[[nodiscard]] core::Result<void> installOpenWrtManagementSSH(uint16_t port);
// Stops, disables and deletes the service's two files.
[[nodiscard]] core::Result<void> removeOpenWrtManagementSSH();

// The running instances of a procd service, ascending: "parse <name> procd
// service state" for a listing that does not decode.
[[nodiscard]] core::Result<std::vector<pid_t>> readProcdNamedServicePIDs(const std::string& name);
// Polls until procd lists no instance; at the deadline "<name> stop returned
// but shutdown could not be confirmed: pids=[..] error=..".
[[nodiscard]] core::Result<void> waitOpenWrtNamedServiceStopped(const std::string& name,
                                                                std::chrono::nanoseconds timeout);
// Succeeds at once without an overlay address; otherwise when procd runs
// one instance whose argument vector matches and whose listener accepts.
[[nodiscard]] core::Result<void> verifyOpenWrtManagementSSH(uint16_t port, std::chrono::nanoseconds timeout);
bool openWrtManagementArgvMatches(const std::vector<std::string>& argv, const std::string& listen);

namespace detail {
// Prefix of the fixed paths above ("" on a router; tests point it at a
// directory of their own).
extern core::Seam<std::string()> OpenWrtManagementRoot;
}  // namespace detail

}  // namespace zanthera::cmd
