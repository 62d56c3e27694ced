#pragma once
// The program's glue services toward the resident daemon: which daemon the
// boot supervisor runs, where its records and logs are, and the resident
// runtime every device command uses.
//
//   auto rt = cmd::residentRuntime();
//   if (rt.Presence(ctx, dir).present) ...
//   auto attempt = cmd::startAttemptStore(dir);
//
// All operating-system questions go through seams (IsOpenWrt, and
// core::RunCommand for systemctl and ubus).
// Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/seam.h"
#include "device/daemon/resident.h"
#include "device/daemon/start_attempt.h"
#include "device/state/snapshot_store.h"
#include "device/statefile/state_dir.h"

namespace zanthera::cmd {

inline constexpr char kTunnelUnit[] = "zanthera-tunnel.service";
inline constexpr char kProcdService[] = "zanthera";
inline constexpr char kPermissionNote[] = " (daemons run as root — rerun with sudo?)";
inline constexpr auto kSnapshotFreshFor = std::chrono::seconds(45);

// True when /etc/openwrt_release exists.
extern core::Seam<bool()> IsOpenWrt;

// True when systemd is the running init: its runtime directory
// (detail::SystemdRuntimeDir, /run/systemd/system) is a directory. Where it
// is not, systemctl fails for every verb that needs the running manager
// ("System has not been booted with systemd ..."), so those queries give
// the answer of that failure without running it.
bool systemdBooted();

namespace detail {
// The directory whose presence means systemd runs as init; tests point it
// elsewhere.
extern core::Seam<std::string()> SystemdRuntimeDir;
}  // namespace detail

// The id of the tunnel daemon the boot supervisor runs, or 0; never fails.
// OpenWrt: the one running instance of procd's service "zanthera" with a pid
// above 0 (0 for none, several, or a failed query). Elsewhere: MainPID of
// zanthera-tunnel.service while systemctl reports it active (0 without
// asking when systemd is not the running init). All of its
// commands together end with `ctx`, and each within 10 s; a query cut short
// gives 0.
pid_t supervisedDaemonPID(const core::Context& ctx);

// "procd" on OpenWrt, "systemd" elsewhere; decided once per process.
const std::string& supervisorName();

// The device command line's store of daemon-status.json in `state_dir`: a
// 45 s freshness window, and written files handed back to the invoking user
// under root.
clientstate::SnapshotStore snapshotStore(const std::string& state_dir);

// The live-snapshot check of the resident runtime: ReadFresh of that store
// gives a record (any failure counts as false).
bool liveSnapshot(const clientstatefile::StateDir& dir);

// True when the process a snapshot names (its `pid`, above 0) is still the
// daemon that wrote it (clientdaemon::RunsDaemonRecord): alive, started no
// later than the snapshot was written, with a daemon's command line and the
// snapshot's program. A pid reused by another process does not count.
bool snapshotDaemonRunning(const clientstate::Snapshot& snapshot);

// boot.log in the state directory.
std::string bootLogPath(const clientstatefile::StateDir& dir);

// The store of start-attempt.json in `dir`, handing the file back to the
// invoking user under root.
clientdaemon::StartAttemptStore startAttemptStore(const clientstatefile::StateDir& dir);

// The resident runtime of device commands (startup wait 0: 30 s applies).
clientdaemon::ResidentRuntime residentRuntime();

// Starts the direct (detached) tunnel of `state_dir` again with the running
// program, as `connect` starts one: from the arguments recorded in
// daemon-args.json, or, when none are recorded, "connect --foreground
// --state <dir>" after a note. The child is marked as started by this
// process, so it inherits the tunnel-action lock the caller holds. Waits up
// to 30 s for wg.pid; fails when the daemon cannot start or exits during
// start-up.
[[nodiscard]] core::Result<void> respawnDirectTunnel(const core::Context& ctx, const std::string& state_dir);

}  // namespace zanthera::cmd
