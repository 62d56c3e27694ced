#pragma once
// The program's glue services toward the resident daemon: which daemon the
// boot supervisor runs, where its records and logs are, and the resident
// runtime every device command uses.
//
//   auto rt = cmd::residentRuntime();
//   if (rt.Presence(state_dir).present) ...
//   auto attempt = cmd::startAttemptStore(state_dir);
//
// All operating-system questions go through seams (IsOpenWrt,
// ReadFreshSnapshot, and core::RunCommand for systemctl and ubus).
// Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "packages/clientdaemon/resident.h"
#include "packages/clientdaemon/start_attempt.h"
#include "packages/core/clock.h"
#include "packages/core/seam.h"

namespace zanthera::cmd {

inline constexpr char kTunnelUnit[] = "zanthera-tunnel.service";
inline constexpr char kProcdService[] = "zanthera";
inline constexpr char kPermissionNote[] = " (daemons run as root — rerun with sudo?)";
inline constexpr auto kSnapshotFreshFor = std::chrono::seconds(45);

// True when /etc/openwrt_release exists.
extern core::Seam<bool()> IsOpenWrt;

// True when daemon-status.json in `state_dir` decodes and its
// written_at_unix lies within `fresh_for` of `now` (at most that old, and not
// further in the future). A stand-in for the snapshot store's fresh read.
extern core::Seam<bool(const std::string& state_dir, core::WallTime now, std::chrono::seconds fresh_for)>
    ReadFreshSnapshot;

// The id of the tunnel daemon the boot supervisor runs, or 0; never fails.
// OpenWrt: the one running instance of procd's service "zanthera" with a pid
// above 0 (0 for none, several, or a failed query). Elsewhere: MainPID of
// zanthera-tunnel.service while systemctl reports it active.
pid_t supervisedDaemonPID();

// "procd" on OpenWrt, "systemd" elsewhere; decided once per process.
const std::string& supervisorName();

// The live-snapshot check of the resident runtime: a fresh snapshot (45 s).
bool liveSnapshot(const std::string& state_dir);

// boot.log in the state directory.
std::string bootLogPath(const std::string& state_dir);

// The store of start-attempt.json in `state_dir`, handing the file back to
// the invoking user under root.
clientdaemon::StartAttemptStore startAttemptStore(const std::string& state_dir);

// The resident runtime of device commands (startup wait 0: 30 s applies).
clientdaemon::ResidentRuntime residentRuntime();

}  // namespace zanthera::cmd
