/*
 * Finds the daemon that the boot supervisor runs and wires that lookup, the snapshot check and the
 * log path into the resident runtime. A pid lookup first picks procd or systemd by the OpenWrt
 * marker file, then runs the supervisor's own tool under a time limit and parses its output.
 * Failures on the way collapse to 0 or false, so callers can't tell a failed query from an absent
 * daemon.
 */
#include "cmd/zanthera/services.h"

#include <sys/stat.h>


#include "packages/clientdaemon/artifacts.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/core/format.h"
#include "packages/core/json.h"
#include "packages/core/json_record.h"
#include "packages/core/process.h"
#include "packages/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;

// systemctl and ubus answer at once; a hung one must not hold a command.
constexpr auto kQueryTimeout = 10s;

[[nodiscard]] core::Result<std::string> Query(std::vector<std::string> argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kQueryTimeout);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return out;
}

pid_t ProcdDaemonPID() {
  auto out = Query({"ubus", "call", "service", "list", R"({"name":"zanthera"})"});
  if (!out) return 0;
  auto j = core::ParseJSON(*out);
  if (!j || !j->is_object()) return 0;
  core::JSONRecord reply(*j);
  auto service = reply.Object(kProcdService);
  if (!service) return 0;
  auto instances = service->Object("instances");
  if (!instances) return 0;
  std::vector<pid_t> running;
  // An instance that does not decode is not one that runs; the others count.
  for (auto& [name, inst] : instances->Objects()) {
    bool is_running = false;
    int64_t pid = 0;
    inst.Bool("running", is_running);
    inst.Int("pid", pid);
    if (!inst.Result() || !is_running) continue;
    // The range check comes before the narrowing cast, since a 64-bit value that doesn't fit could
    // turn into another process's pid.
    if (pid > 0 && pid <= INT32_MAX) running.push_back(static_cast<pid_t>(pid));
  }
  // Pids {812} give 812, while {812, 813} give 0 because nothing here says which one is meant.
  return running.size() == 1 ? running[0] : 0;
}

pid_t SystemdDaemonPID() {
  // With --quiet the answer is the exit status alone, so only success or failure is looked at and
  // the output is dropped.
  if (!Query({"systemctl", "is-active", "--quiet", kTunnelUnit})) return 0;
  auto out = Query({"systemctl", "show", kTunnelUnit, "--property=MainPID", "--value"});
  if (!out) return 0;
  return clientdaemon::ParsePID(*out);
}

bool RealReadFreshSnapshot(const std::string& state_dir, core::WallTime now, std::chrono::seconds fresh_for) {
  auto text = securefile::ReadFile(state_dir + "/daemon-status.json");
  if (!text) return false;
  auto j = core::ParseJSON(*text);
  if (!j || !j->is_object()) return false;
  core::JSONRecord snapshot(*j);
  // Optional, so that a missing timestamp is told apart from a written 0.
  std::optional<int64_t> written;
  snapshot.Int("written_at_unix", written);
  if (!snapshot.Result() || !written) return false;
  // With a 45 s window and a record written at 1000, now = 955 to 1045 passes, and 954 or 1046
  // fails.
  int64_t age = core::UnixSeconds(now) - *written;
  // A record from further in the future than the window is as suspect as an
  // old one.
  return age <= fresh_for.count() && -age <= fresh_for.count();
}

}  // namespace

core::Seam<bool()> IsOpenWrt{[] {
  struct stat st {};
  return ::stat("/etc/openwrt_release", &st) == 0;
}};

core::Seam<bool(const std::string&, core::WallTime, std::chrono::seconds)> ReadFreshSnapshot{RealReadFreshSnapshot};

pid_t supervisedDaemonPID() { return IsOpenWrt() ? ProcdDaemonPID() : SystemdDaemonPID(); }

const std::string& supervisorName() {
  // Fixed at the first call, whereas supervisedDaemonPID asks IsOpenWrt each time; replacing the
  // seam later changes the lookup but not this name.
  static const std::string name = IsOpenWrt() ? "procd" : "systemd";
  return name;
}

bool liveSnapshot(const std::string& state_dir) {
  return ReadFreshSnapshot(state_dir, core::WallNow(), kSnapshotFreshFor);
}

std::string bootLogPath(const std::string& state_dir) { return state_dir + "/boot.log"; }

clientdaemon::StartAttemptStore startAttemptStore(const std::string& state_dir) {
  const std::string path = state_dir + "/start-attempt.json";
  return clientdaemon::StartAttemptStore(state_dir, clientstatefile::Prepare(path));
}

clientdaemon::ResidentRuntime residentRuntime() {
  // The pid lookup is handed over as a function, to be run when the runtime needs it; the
  // supervisor name is settled here.
  return clientdaemon::NewResidentRuntime(clientdaemon::ProcessRuntime{}, supervisedDaemonPID, supervisorName(),
                                          kPermissionNote, clientdaemon::StdoutOutput())
      .WithLiveSnapshot(liveSnapshot)
      .WithBootLog(bootLogPath);
}

}  // namespace zanthera::cmd
