/*
 * Starts, watches and stops the tunnel daemon from outside its process. Spawn,
 * RespawnExecutableArgs and Respawn meet in SpawnWith, which records the arguments, launches the
 * child and polls until wg.pid holds the child's id; WaitSupervised polls the same file but learns
 * the id from the supervisor. Presence weighs the pid file, the supervisor, the live snapshot and
 * a process scan, in that order. Sweep lets a scan decide whom to stop, reads wg.pid before it
 * signals and removes it last.
 */
#include "packages/clientdaemon/resident.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "packages/clientcoord/lock.h"
#include "packages/clientdaemon/artifacts.h"
#include "packages/clientdaemon/daemon_args.h"
#include "packages/clientdaemon/log_caps.h"
#include "packages/clientdaemon/start_attempt.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/core/clock.h"
#include "packages/core/env.h"
#include "packages/core/format.h"
#include "packages/core/os_error.h"
#include "packages/domain/error.h"
#include "packages/securefile/securefile.h"


namespace zanthera::clientdaemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPoll = 20ms;
constexpr auto kMaxPoll = 300ms;
constexpr auto kGonePoll = 100ms;
constexpr char kResidentClosing[] =
    "it follows config changes and rotates endpoints on failure; `zanthera disconnect` stops it\n";

// Lengthens the pause by half each round, so a quick start is noticed at once and a slow one costs
// few wakeups: 20, 30, 45, 67.5 ms and so on, held at 300 ms from the eighth pause.
std::chrono::nanoseconds NextPoll(std::chrono::nanoseconds d) {
  return std::min<std::chrono::nanoseconds>(d * 3 / 2, kMaxPoll);
}

// A domain error that keeps `cause` reachable.
core::Err ErrorWithCause(const domain::Error& e, const core::Err& cause) {
  return core::Err::WithPayload(e.Text(), e, {cause});
}

}  // namespace

std::vector<std::string> DaemonArgsFrom(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // Compares the whole word, so an argument such as "--restart=x" stays. {"connect",
    // "--restart"} becomes {"connect", "--foreground"}.
    if (a != "--restart") out.push_back(a);
  }
  out.push_back("--foreground");
  return out;
}

std::vector<std::string> MarkedEnvironment() {
  // The "=" belongs to the prefix so that a variable whose name merely begins the same way is
  // kept. An inherited marker is dropped, leaving the child one value: this process's id.
  const std::string prefix = std::string(clientcoord::kConnectStartParentEnv) + "=";
  std::vector<std::string> env;
  for (auto& entry : core::Environ()) {
    if (!entry.starts_with(prefix)) env.push_back(std::move(entry));
  }
  env.push_back(prefix + std::to_string(::getpid()));
  return env;
}

ResidentRuntime::ResidentRuntime(ProcessRuntime process, std::function<pid_t()> supervised_pid,
                                 std::string supervisor, std::string permission_note, core::Output out)
    : process_(process),
      supervised_pid_(supervised_pid ? std::move(supervised_pid) : [] { return pid_t{0}; }),
      supervisor_(std::move(supervisor)),
      permission_note_(std::move(permission_note)),
      out_(out ? std::move(out) : core::StdoutOutput()) {}

ResidentRuntime NewResidentRuntime(ProcessRuntime process, std::function<pid_t()> supervised_pid,
                                   std::string supervisor, std::string permission_note, core::Output out) {
  return ResidentRuntime(process, std::move(supervised_pid), std::move(supervisor), std::move(permission_note),
                         std::move(out));
}

// Like the other With methods, changes a copy and leaves this object alone, so the returned value
// has to be used.
ResidentRuntime ResidentRuntime::WithLiveSnapshot(std::function<bool(const std::string&)> check) const {
  ResidentRuntime copy = *this;
  copy.live_snapshot_check_ = std::move(check);
  return copy;
}

ResidentRuntime ResidentRuntime::WithBootLog(std::function<std::string(const std::string&)> boot_log) const {
  ResidentRuntime copy = *this;
  copy.boot_log_func_ = std::move(boot_log);
  return copy;
}

ResidentRuntime ResidentRuntime::WithStartupWait(std::chrono::nanoseconds wait) const {
  ResidentRuntime copy = *this;
  copy.startup_wait_ = wait;
  return copy;
}

core::Result<void> ResidentRuntime::Spawn(const std::string& state_dir) const {
  auto args = SelfArgs();
  // The program name goes, because SpawnWith puts the executable in front again as argv[0].
  if (!args.empty()) args.erase(args.begin());
  return SpawnWith(state_dir, DaemonArgsFrom(args), "", true);
}

core::Result<void> ResidentRuntime::RespawnExecutableArgs(const std::string& state_dir,
                                                          const std::string& executable,
                                                          const std::vector<std::string>& args) const {
  // SpawnWith takes an empty executable to mean this very program, so without this check a caller
  // who lost the path would silently start the wrong binary.
  if (executable.empty()) return core::Fail("an executable is required to restore the resident daemon");
  return SpawnWith(state_dir, args, executable, true);
}

core::Result<void> ResidentRuntime::Respawn(const std::string& state_dir) const {
  auto args = LoadArgs(state_dir);
  if (!args) {
    out_("note: reconnecting with default options (this daemon predates argument recording)\n");
    args = std::vector<std::string>{"connect", "--foreground", "--state", state_dir};
  }
  // SpawnWith saves what it is given, so after the fallback above the default arguments become the
  // recorded ones.
  return SpawnWith(state_dir, *args, "", false);
}

core::Result<void> ResidentRuntime::SpawnWith(const std::string& state_dir, const std::vector<std::string>& args,
                                              std::string executable, bool mark_parent) const {
  // Both checks come before the first write, so a rejected directory or argument list leaves the
  // state directory as it was.
  ZA_RETURN_IF_ERROR(clientstatefile::ValidatePrivilegedDir(state_dir));
  ZA_RETURN_IF_ERROR(ValidateArgs(state_dir, args));
  if (executable.empty()) {
    ZA_ASSIGN_OR_RETURN(executable, SelfExecutable());
  }
  ZA_RETURN_IF_ERROR(SaveArgs(state_dir, args, clientstatefile::AtomicWrite));
  const std::string log_path = LogPath(state_dir);
  ZA_ASSIGN_OR_RETURN(auto log, clientstatefile::Open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600));
  CapLog(log_path, clientstatefile::Write);
  int64_t offset = 0;
  // Measured after the log is capped and before the child can write, so the tail in the failure
  // message starts where this child's output starts. If the size cannot be read, the offset stays
  // 0.
  if (auto st = log.Stat()) offset = st->st_size;

  DetachedCommand cmd{.path = executable, .argv = {executable}, .output_fd = log.Fd()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Without the mark cmd.env keeps its default, which is how Respawn starts its daemon.
  if (mark_parent) cmd.env = MarkedEnvironment();
  ZA_ASSIGN_OR_RETURN(pid_t child, process_.StartDetached(cmd));
  (void)log.Close();

  // Zero, the initial value, and negative waits select the default of 30 s.
  const auto wait = startup_wait_ > 0ns ? startup_wait_ : std::chrono::nanoseconds(kDefaultStartupWait);
  const auto deadline = core::MonoNow() + wait;
  const std::string want = std::to_string(child);
  auto interval = std::chrono::nanoseconds(kFirstPoll);
  while (core::MonoNow() < deadline) {
    auto recorded = securefile::ReadFile(PIDPath(state_dir));
    // The id must be this child's: a wg.pid left by an earlier daemon does not count as being up.
    if (recorded && *recorded == want) {
      out_(fmt::format("tunnel is resident in the background (pid {}, log {})\n", child, log_path));
      out_(kResidentClosing);
      return core::Ok();
    }
    // A dead child ends the wait early instead of using up the whole startup wait.
    if (!process_.ProcessAlive(child)) break;
    core::Sleep(core::Background(), interval);
    interval = NextPoll(interval);
  }
  // The loop ends on the deadline or on a dead child, and this tells them apart. A child alive at
  // the deadline is left running and reported as success, so Ok does not prove that the tunnel is
  // up.
  if (process_.ProcessAlive(child)) {
    out_(fmt::format("the tunnel daemon is still starting (pid {}) — a slow link can take a while\n", child));
    out_(fmt::format("check `zanthera status` in a minute; its log is {}\n", log_path));
    return core::Ok();
  }
  std::string tail = LogTailSince(log_path, offset);
  if (tail.empty()) tail = "(it wrote nothing before exiting)";
  return core::Fail(fmt::format("the tunnel daemon exited during startup; its log says:\n{}", tail));
}

std::string ResidentRuntime::SupervisedLog(const std::string& state_dir) const {
  std::string path = boot_log_func_ ? boot_log_func_(state_dir) : std::string();
  return path.empty() ? LogPath(state_dir) : path;
}

core::Result<void> ResidentRuntime::WaitSupervised(const std::string& state_dir,
                                                   std::chrono::nanoseconds limit) const {
  const auto deadline = core::MonoNow() + limit;
  auto interval = std::chrono::nanoseconds(kFirstPoll);
  pid_t last = 0;
  while (core::MonoNow() < deadline) {
    // Asked again each round, since the supervisor may replace a dead daemon with one under a new
    // id; for the same reason a dead process does not end this loop. `last` keeps the latest
    // answer, so a final 0 leads to the failure branch even if an id was seen earlier.
    last = supervised_pid_();
    if (last > 0) {
      auto recorded = securefile::ReadFile(PIDPath(state_dir));
      if (recorded && core::TrimSpace(*recorded) == std::to_string(last)) {
        out_(fmt::format("tunnel is resident under {} (pid {})\n", supervisor_, last));
        out_(kResidentClosing);
        return core::Ok();
      }
    }
    core::Sleep(core::Background(), interval);
    interval = NextPoll(interval);
  }
  const std::string log_path = SupervisedLog(state_dir);
  if (last > 0 && process_.ProcessAlive(last)) {
    out_(fmt::format("the tunnel daemon is still starting under {} (pid {}) — a slow link can take a while\n",
                     supervisor_, last));
    out_(fmt::format("check `zanthera status` in a minute; its log is {}\n", log_path));
    return core::Ok();
  }
  // A recorded failure explains more than a log tail, so it is preferred, but just while it is
  // fresh; an old record would blame this start for a past one.
  if (auto attempt = StartAttemptStore(state_dir).Read();
      attempt && attempt->failed && !attempt->message.empty() && !attempt->Stale(core::WallNow())) {
    auto e = domain::New(domain::kCodePlatform, attempt->message);
    if (!attempt->reason.empty()) e.WithReason(attempt->reason);
    return core::Fail(e);
  }
  // No offset from before the start is known here, unlike in SpawnWith, so the log is taken from
  // 0.
  std::string tail = LogTailSince(log_path, 0);
  if (tail.empty()) tail = "(the supervised daemon wrote nothing)";
  return core::Fail(domain::New(domain::kCodePlatform, supervisor_ + " did not keep a tunnel daemon running")
                        .WithHint("its log says:\n" + tail));
}

PresenceResult ResidentRuntime::Presence(const std::string& state_dir) const {
  const PIDFile file = ReadPIDFile(state_dir);
  const pid_t r = file.pid;
  const pid_t s = supervised_pid_();
  // When file and supervisor agree, being alive is enough. Otherwise the process must prove to be
  // a daemon, because a leftover wg.pid may name an id that an unrelated program has since been
  // given.
  if (r > 0 && ((r == s && process_.ProcessAlive(r)) || process_.IsDaemonProcess(r))) return {true, false, r};
  // The caller can itself be the supervised process, and must not take itself for another daemon.
  if (s > 0 && s != ::getpid()) return {true, false, s};
  // The snapshot tells that a daemon runs but not its id. The id comes from wg.pid if that process
  // is alive; if the file could not be read, the daemon is reported present with id 0, meaning
  // unknown.
  if (live_snapshot_check_ && live_snapshot_check_(state_dir)) {
    if (r > 0 && process_.ProcessAlive(r)) return {true, false, r};
    if (r == 0 && file.denied) return {true, false, 0};
  }
  auto scan = process_.ScanDaemons({::getpid()});
  // A failed scan is reported as absent, just like an empty one.
  if (!scan || scan->PIDs.empty()) return {false, false, 0};
  // A daemon counts as stray only if wg.pid was open to reading; a denied file may well name this
  // one.
  return {true, !file.denied, scan->PIDs.front()};
}

bool ResidentRuntime::Starting(const std::string& state_dir, pid_t pid) const {
  // Keeps 0 from matching the 0 that stands for "no supervised daemon".
  if (pid <= 0) return false;
  struct stat st {};
  // lstat makes a dangling link count as an existing file. Errors other than ENOENT give false
  // too, since they do not show that the file is missing.
  if (::lstat(PIDPath(state_dir).c_str(), &st) == 0 || errno != ENOENT) return false;
  return supervised_pid_() == pid;
}

core::Result<std::vector<pid_t>> ResidentRuntime::DaemonPIDs() const {
  ZA_ASSIGN_OR_RETURN(auto scan, process_.ScanDaemons({::getpid()}));
  // A partial list would pass for a complete one, so even one unreadable process fails the call.
  if (scan.Denied > 0) {
    return core::Fail(domain::Newf(domain::kCodePermission,
                                   "{} process(es) running this binary would not reveal their arguments",
                                   scan.Denied));
  }
  return scan.PIDs;
}

std::string ResidentRuntime::ElevationHint() const {
  // The note is written to follow a message; as a hint it stands alone, so " (rerun with sudo?)"
  // becomes "rerun with sudo?".
  std::string_view hint = core::TrimSpace(permission_note_);
  while (!hint.empty() && (hint.front() == '(' || hint.front() == ')')) hint.remove_prefix(1);
  while (!hint.empty() && (hint.back() == '(' || hint.back() == ')')) hint.remove_suffix(1);
  return std::string(hint);
}

std::vector<pid_t> ResidentRuntime::WaitGone(std::vector<pid_t> pids, std::chrono::nanoseconds limit) const {
  const auto deadline = core::MonoNow() + limit;
  while (true) {
    // Filtering comes before the deadline test, so even a zero limit checks each process once.
    // What is returned are the survivors.
    std::erase_if(pids, [&](pid_t p) { return !process_.ProcessAlive(p); });
    if (pids.empty() || core::MonoNow() >= deadline) return pids;
    core::Sleep(core::Background(), kGonePoll);
  }
}

void ResidentRuntime::RemoveStalePIDFile(const std::string& state_dir, const core::Result<std::string>& recorded,
                                         const std::set<pid_t>& exclude) const {
  if (!recorded) return;
  pid_t r = ParsePID(*recorded);
  // An excluded id means that the file belongs to the caller or to a daemon being kept.
  if (r <= 0 || exclude.contains(r)) return;
  // Only the file as read before the sweep, so a daemon that came up
  // meanwhile keeps its own.
  RemoveArtifactIfContents(PIDPath(state_dir), *recorded);
}

core::Result<std::vector<pid_t>> ResidentRuntime::Sweep(const std::string& state_dir,
                                                        const std::vector<pid_t>& keep) const {
  std::set<pid_t> exclude(keep.begin(), keep.end());
  exclude.insert(::getpid());
  // Read before the scan and the signals, so that RemoveStalePIDFile can later tell this content
  // from what a new daemon wrote.
  const auto recorded = securefile::ReadFile(PIDPath(state_dir));
  auto scan = process_.ScanDaemons(exclude);
  if (!scan) return core::Fail(core::Wrap(scan.error(), "scan for tunnel daemons"));
  // Refuses before the first signal, so an incomplete scan stops nothing.
  if (scan->Denied > 0) {
    return core::Fail(domain::Newf(domain::kCodePermission,
                                   "{} process(es) running this binary would not reveal their arguments, so the "
                                   "tunnel slot cannot be cleared",
                                   scan->Denied)
                          .WithReason("elevation-required")
                          .WithHint(ElevationHint()));
  }
  const std::vector<pid_t> found = scan->PIDs;
  // With no daemon running, wg.pid can still be there from one that died without removing it.
  if (found.empty()) {
    RemoveStalePIDFile(state_dir, recorded, exclude);
    return found;
  }
  // All are signalled first and then share one grace period: three daemons take at most about 8 s,
  // not 24. An error returns at once, when those earlier in the list already have their SIGTERM.
  for (pid_t pid : found) {
    if (auto r = process_.TerminateProcess(pid); !r) {
      const auto* os = r.error().Find<core::OSError>();
      // Lack of rights gets its own code, reason and hint; other failures keep their cause and
      // carry the note in the text.
      if (os && os->errnum == EPERM) {
        auto e = domain::Newf(domain::kCodePermission, "stop tunnel daemon {}: {}", pid, r.error().Message())
                     .WithReason("elevation-required")
                     .WithHint(ElevationHint());
        return core::Fail(ErrorWithCause(e, r.error()));
      }
      return core::Fail(
          core::WrapAs(r.error(), fmt::format("stop tunnel daemon {}: {}{}", pid, r.error().Message(),
                                              permission_note_)));
    }
  }
  auto survivors = WaitGone(found, kSweepTermGrace);
  if (!survivors.empty()) {
    // The ids were checked by the scan; check again after the grace period,
    // so a reused id never gets SIGKILL.
    std::erase_if(survivors, [&](pid_t p) { return !process_.IsDaemonProcess(p); });
    for (pid_t pid : survivors) process_.ForceKillProcess(pid);
    // If the recheck left nobody, this returns at once and the sweep counts as successful.
    survivors = WaitGone(survivors, kSweepKillGrace);
    if (!survivors.empty()) {
      return core::Fail(fmt::format(
          "tunnel daemon pid(s) {} survived SIGTERM and SIGKILL; stop them manually and re-run",
          core::FormatList(survivors)));
    }
  }
  RemoveStalePIDFile(state_dir, recorded, exclude);
  return found;
}

}  // namespace zanthera::clientdaemon
