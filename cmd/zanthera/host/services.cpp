/*
 * Finds the tunnel daemon that the boot supervisor runs and builds the stores and the resident
 * runtime that device commands use. The pid lookup asks ubus or systemctl, depending on IsOpenWrt,
 * and turns a failed, cut-short or ambiguous answer into 0. residentRuntime hands that lookup to
 * the runtime together with liveSnapshot, which reads through snapshotStore and then has
 * snapshotDaemonRunning check the process the record names. respawnDirectTunnel goes through the
 * same runtime to start a tunnel again from its recorded arguments.
 */
#include "cmd/zanthera/host/services.h"

#include <sys/stat.h>

#include "cmd/zanthera/host/openwrt_linux.h"
#include "core/format.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/output.h"
#include "core/process.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/process_runtime.h"
#include "device/state/snapshot_store.h"
#include "device/statefile/statefile.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;

// systemctl and ubus answer at once; a hung one must not hold a command.
constexpr auto kQueryTimeout = 10s;

// One command, ending with `ctx` (whose deadline a waiting caller sets to
// the time it has left) and within 10 s.
[[nodiscard]] core::Result<std::string> Query(const core::Context& ctx, std::vector<std::string> argv) {
  auto [query_ctx, cancel] = core::WithTimeout(ctx, kQueryTimeout);
  auto out = core::RunCommand(query_ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return out;
}

pid_t ProcdDaemonPID(const core::Context& ctx) {
  auto out = Query(ctx, {"ubus", "call", "service", "list", R"({"name":"zanthera"})"});
  if (!out) return 0;
  auto running = decodeProcdServicePIDs(*out, kProcdService);
  // Two running instances give 0 as none does, since nothing here tells which of them to pick. A
  // reply that cannot be decoded ends the same way.
  return running && running->size() == 1 ? (*running)[0] : 0;
}

pid_t SystemdDaemonPID(const core::Context& ctx) {
  // is-active would fail there, which is 0 too.
  if (!systemdBooted()) return 0;
  // is-active answers through its exit status: a non-zero one arrives as a failed result, so
  // MainPID is not asked for a unit that is not active.
  if (!Query(ctx, {"systemctl", "is-active", "--quiet", kTunnelUnit})) return 0;
  auto out = Query(ctx, {"systemctl", "show", kTunnelUnit, "--property=MainPID", "--value"});
  if (!out) return 0;
  return clientdaemon::ParsePID(*out);
}

}  // namespace

core::Seam<bool()> IsOpenWrt{[] {
  struct stat st {};
  return ::stat("/etc/openwrt_release", &st) == 0;
}};

namespace detail {
core::Seam<std::string()> SystemdRuntimeDir{[] { return std::string("/run/systemd/system"); }};
}  // namespace detail

bool systemdBooted() {
  // The trailing slash makes a symbolic link count only when it leads to a
  // directory.
  struct stat st {};
  return ::stat((detail::SystemdRuntimeDir() + "/").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

pid_t supervisedDaemonPID(const core::Context& ctx) {
  return IsOpenWrt() ? ProcdDaemonPID(ctx) : SystemdDaemonPID(ctx);
}

const std::string& supervisorName() {
  // The first call fixes the name, so overriding IsOpenWrt later no longer changes it, while
  // supervisedDaemonPID asks the seam each time.
  static const std::string name = IsOpenWrt() ? "procd" : "systemd";
  return name;
}

clientstate::SnapshotStore snapshotStore(const std::string& state_dir) {
  return clientstate::NewSnapshotStore(state_dir, kSnapshotFreshFor)
      .WithPrepare(clientstatefile::Prepare(state_dir + "/" + clientstate::kSnapshotFile));
}

bool snapshotDaemonRunning(const clientstate::Snapshot& snapshot) {
  if (snapshot.pid <= 0) return false;
  return clientdaemon::RunsDaemonRecord({.pid = static_cast<pid_t>(snapshot.pid),
                                         .instance_id = snapshot.instance_id,
                                         .program = snapshot.owner_program,
                                         .written_at = core::FromUnixSeconds(snapshot.written_at_unix)});
}

bool liveSnapshot(const clientstatefile::StateDir& dir) {
  // A fresh snapshot whose process has ended, or whose pid another process
  // now has, speaks for no daemon.
  auto snapshot = snapshotStore(dir.Path()).ReadFresh(core::WallNow());
  // A record without a pid passes on freshness alone, as there is no process to check. One with a
  // pid must also pass snapshotDaemonRunning, so a fresh record of a dead daemon gives false.
  return snapshot && (snapshot->pid <= 0 || snapshotDaemonRunning(*snapshot));
}

std::string bootLogPath(const clientstatefile::StateDir& dir) { return dir.Join("boot.log"); }

clientdaemon::StartAttemptStore startAttemptStore(const clientstatefile::StateDir& dir) {
  return clientdaemon::StartAttemptStore(dir, dir.HandBack());
}

clientdaemon::ResidentRuntime residentRuntime() {
  return clientdaemon::NewResidentRuntime(clientdaemon::ProcessRuntime{}, supervisedDaemonPID, supervisorName(),
                                          kPermissionNote, core::StdoutOutput())
      .WithLiveSnapshot(liveSnapshot)
      .WithBootLog(bootLogPath);
}

core::Result<void> respawnDirectTunnel(const core::Context& ctx, const std::string& state_dir) {
  const auto rt = residentRuntime();
  ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Open(state_dir));
  auto args = clientdaemon::LoadArgs(dir);
  if (!args) {
    (void)core::StdoutOutput()("note: reconnecting with default options (this daemon predates argument recording)\n");
    // The state directory is spelled out so that the new daemon works on the one the caller named,
    // not on a default.
    args = std::vector<std::string>{"connect", "--foreground", "--state", dir.Path()};
  }
  ZA_ASSIGN_OR_RETURN(std::string self, clientdaemon::SelfExecutable());
  // Only the arguments come from the record; the program started is the one running now.
  return rt.RespawnExecutableArgs(ctx, dir, self, *args);
}

}  // namespace zanthera::cmd
