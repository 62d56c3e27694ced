/*
 * Starts the tunnel daemon in the background, waits for it to come up, finds it again and stops
 * it. Every direct start goes through SpawnWith, which records the arguments, launches the process
 * and polls until the pid file holds the child's id; WaitSupervised polls the same file for a
 * daemon that a supervisor launches. Presence consults the pid file, the supervisor, the live
 * snapshot and a /proc scan, in that order. Sweep scans, sends SIGTERM, waits, sends SIGKILL to
 * what remains, and drops the pid file only once no daemon it found is left.
 */
#include "device/daemon/resident.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "device/coord/lock.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/log_caps.h"
#include "device/daemon/start_attempt.h"
#include "foundations/domain/error.h"

namespace zanthera::clientdaemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPoll = 20ms;
constexpr auto kMaxPoll = 300ms;
constexpr auto kGonePoll = 100ms;
constexpr char kResidentClosing[] =
    "it follows config changes and rotates endpoints on failure; `zanthera disconnect` stops it\n";

// Grows the pause by half up to kMaxPoll: 20 ms, 30 ms, 45 ms, 67.5 ms and so on, reaching 300 ms
// at the eighth pause. A quick start is noticed early and a slow one is not polled hard.
std::chrono::nanoseconds NextPoll(std::chrono::nanoseconds d) {
  return std::min<std::chrono::nanoseconds>(d * 3 / 2, kMaxPoll);
}

// A wait that ends at its own limit or with the caller's Context, whichever
// comes first. Its Context carries the time left to every query made inside
// it; its deadline runs on core's clock like every other.
class Wait {
 public:
  // Keeps a reference to `caller`, which must therefore outlive the wait.
  Wait(const core::Context& caller, std::chrono::nanoseconds limit) : caller_(caller) {
    std::tie(ctx_, cancel_) = core::WithTimeout(caller, limit);
  }
  ~Wait() { cancel_(); }
  // Not copyable: the destructor cancels the Context, so a copy going out of scope would end the
  // original's wait.
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // Time is left and the caller's Context runs.
  bool Open() const { return !ctx_.Done(); }
  // Sleeps `d`, waking when the wait ends.
  void Sleep(std::chrono::nanoseconds d) const { core::Sleep(ctx_, d); }
  // The caller's failure once its Context has ended (not the wait's own limit).
  std::optional<core::Err> Ended() const { return caller_.Err(); }
  // For the queries made inside the wait.
  const core::Context& Context() const { return ctx_; }

 private:
  // Kept beside ctx_ because ctx_ is done in both cases, at the limit and when the caller ends;
  // only this one tells Ended which it was.
  const core::Context& caller_;
  core::Context ctx_;
  std::function<void()> cancel_;
};

// A domain error that keeps `cause` reachable.
core::Err ErrorWithCause(const domain::Error& e, const core::Err& cause) {
  return core::Err::WithPayload(e.Text(), e, {cause});
}

}  // namespace

// Drops an inherited marker before adding this process's own, so the child finds exactly one
// entry, and it names its real parent even when this process was itself started with a marker.
std::vector<std::string> MarkedEnvironment() {
  const std::string prefix = std::string(clientcoord::kConnectStartParentEnv) + "=";
  std::vector<std::string> env;
  for (auto& entry : core::Environ()) {
    if (!entry.starts_with(prefix)) env.push_back(std::move(entry));
  }
  env.push_back(prefix + std::to_string(::getpid()));
  return env;
}

// An absent `supervised_pid` becomes a function that answers 0, which the other methods read as
// "no supervised daemon", so none of them has to test for it. An absent `out` becomes standard
// output.
ResidentRuntime::ResidentRuntime(ProcessRuntime process, SupervisedPIDFunc supervised_pid, std::string supervisor,
                                 std::string permission_note, core::Output out)
    : process_(process),
      supervised_pid_(supervised_pid ? std::move(supervised_pid) : [](const core::Context&) { return pid_t{0}; }),
      supervisor_(std::move(supervisor)),
      permission_note_(std::move(permission_note)),
      out_(out ? std::move(out) : core::StdoutOutput()) {}

ResidentRuntime NewResidentRuntime(ProcessRuntime process, SupervisedPIDFunc supervised_pid, std::string supervisor,
                                   std::string permission_note, core::Output out) {
  return ResidentRuntime(process, std::move(supervised_pid), std::move(supervisor), std::move(permission_note),
                         std::move(out));
}

ResidentRuntime ResidentRuntime::WithLiveSnapshot(std::function<bool(const StateDir&)> check) const {
  ResidentRuntime copy = *this;
  copy.live_snapshot_check_ = std::move(check);
  return copy;
}

ResidentRuntime ResidentRuntime::WithBootLog(std::function<std::string(const StateDir&)> boot_log) const {
  ResidentRuntime copy = *this;
  copy.boot_log_func_ = std::move(boot_log);
  return copy;
}

// A `wait` of zero or less selects kDefaultStartupWait when SpawnWith runs.
ResidentRuntime ResidentRuntime::WithStartupWait(std::chrono::nanoseconds wait) const {
  ResidentRuntime copy = *this;
  copy.startup_wait_ = wait;
  return copy;
}

// Derives the daemon's arguments from this process's own. The program name is removed first
// because SpawnWith puts the executable in front as argv[0].
core::Result<void> ResidentRuntime::Spawn(const core::Context& ctx, const StateDir& dir) const {
  auto args = SelfArgs();
  if (!args.empty()) args.erase(args.begin());
  return SpawnWith(ctx, dir, BuildDaemonArgs(dir.Path(), args), "", true);
}

core::Result<void> ResidentRuntime::RespawnExecutableArgs(const core::Context& ctx, const StateDir& dir,
                                                          const std::string& executable,
                                                          const std::vector<std::string>& args) const {
  // SpawnWith takes an empty path to mean this program's own executable, so an empty one is
  // refused here rather than silently starting a different program.
  if (executable.empty()) return core::Fail("an executable is required to restore the resident daemon");
  return SpawnWith(ctx, dir, args, executable, true);
}

// Repeats the recorded start, or a plain default one when no arguments can be loaded. The parent
// is not marked, so the child simply inherits the environment.
core::Result<void> ResidentRuntime::Respawn(const core::Context& ctx, const StateDir& dir) const {
  auto args = LoadArgs(dir);
  if (!args) {
    (void)out_("note: reconnecting with default options (this daemon predates argument recording)\n");
    // "connect" and "--foreground" are what CommandLineMatches looks for, and "--state" ties the
    // daemon to this directory in later scans.
    args = std::vector<std::string>{"connect", "--foreground", "--state", dir.Path()};
  }
  return SpawnWith(ctx, dir, *args, "", false);
}

// Succeeds in two cases: the child's id appears in the pid file, or the child is still alive when
// the startup wait runs out. It fails when the child exits early or the caller's Context ends; in
// the latter case the child is not signalled and may go on running.
core::Result<void> ResidentRuntime::SpawnWith(const core::Context& ctx, const StateDir& dir,
                                              const std::vector<std::string>& args, std::string executable,
                                              bool mark_parent) const {
  ZA_RETURN_IF_ERROR(dir.Validate());
  ZA_RETURN_IF_ERROR(ValidateArgs(dir.Path(), args));
  if (executable.empty()) {
    ZA_ASSIGN_OR_RETURN(executable, SelfExecutable());
  }
  // Saved after validation, so rejected arguments never replace the recorded ones, and before the
  // start, so a later Respawn can repeat it. A failed start leaves them saved.
  ZA_RETURN_IF_ERROR(SaveArgs(dir, args));
  const std::string log_path = dir.Join(kLogFile);
  ZA_ASSIGN_OR_RETURN(auto log, dir.OpenFile(kLogFile, O_WRONLY | O_CREAT | O_APPEND, 0600));
  CapLog(dir, kLogFile);
  // Taken after CapLog and before the child can write, so a failure quotes this start alone: with
  // 5000 bytes in the log now, the tail is read from offset 5000. If Stat fails the offset stays 0
  // and older output may be quoted.
  int64_t offset = 0;
  if (auto st = log.Stat()) offset = st->st_size;

  DetachedCommand cmd{.path = executable, .argv = {executable}, .output_fd = log.Fd()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  if (mark_parent) cmd.env = MarkedEnvironment();
  // `log` has to stay open until the child has been started with its descriptor; after that this
  // process no longer needs its own.
  ZA_ASSIGN_OR_RETURN(pid_t child, process_.StartDetached(cmd));
  (void)log.Close();

  const Wait wait(ctx, startup_wait_ > 0ns ? startup_wait_ : std::chrono::nanoseconds(kDefaultStartupWait));
  const std::string want = std::to_string(child);
  auto interval = std::chrono::nanoseconds(kFirstPoll);
  while (wait.Open()) {
    auto recorded = dir.ReadFile(kPIDFile);
    // Compared with the child's own id, so a file left by an earlier daemon does not pass for a
    // successful start.
    if (recorded && *recorded == want) {
      (void)out_(fmt::format("tunnel is resident in the background (pid {}, log {})\n", child, log_path));
      (void)out_(kResidentClosing);
      return core::Ok();
    }
    // Checked after the file, and ends the wait at once when the child has died instead of using
    // up the limit. ProcessAlive also reaps the exited child, which would otherwise linger as a
    // zombie.
    if (!process_.ProcessAlive(child)) break;
    wait.Sleep(interval);
    interval = NextPoll(interval);
  }
  if (auto ended = wait.Ended()) return core::Fail(*ended);
  // Slowness is not failure: a child that outlives the wait is left running and reported as still
  // starting.
  if (process_.ProcessAlive(child)) {
    (void)out_(fmt::format("the tunnel daemon is still starting (pid {}) — a slow link can take a while\n", child));
    (void)out_(fmt::format("check `zanthera status` in a minute; its log is {}\n", log_path));
    return core::Ok();
  }
  std::string tail = LogTailSince(dir, kLogFile, offset);
  if (tail.empty()) tail = "(it wrote nothing before exiting)";
  return core::Fail(fmt::format("the tunnel daemon exited during startup; its log says:\n{}", tail));
}

// The boot log function wins when it is set and returns a path; otherwise the daemon's usual log
// in `dir` is named.
std::string ResidentRuntime::SupervisedLog(const StateDir& dir) const {
  std::string path = boot_log_func_ ? boot_log_func_(dir) : std::string();
  return path.empty() ? dir.Join(kLogFile) : path;
}

// Unlike SpawnWith, this does not know the id beforehand, and the supervisor may replace the
// process while it waits. So it asks for the id in each round, does not give up when one process
// dies, and succeeds once the supervisor and the pid file name the same id.
core::Result<void> ResidentRuntime::WaitSupervised(const core::Context& ctx, const StateDir& dir,
                                                   std::chrono::nanoseconds limit) const {
  const Wait wait(ctx, limit);
  auto interval = std::chrono::nanoseconds(kFirstPoll);
  pid_t last = 0;
  while (wait.Open()) {
    // The query gets only the time the wait has left.
    last = supervised_pid_(wait.Context());
    if (last > 0) {
      auto recorded = dir.ReadFile(kPIDFile);
      if (recorded && core::TrimSpace(*recorded) == std::to_string(last)) {
        (void)out_(fmt::format("tunnel is resident under {} (pid {})\n", supervisor_, last));
        (void)out_(kResidentClosing);
        return core::Ok();
      }
    }
    wait.Sleep(interval);
    interval = NextPoll(interval);
  }
  if (auto ended = wait.Ended()) return core::Fail(*ended);
  const std::string log_path = SupervisedLog(dir);
  if (last > 0 && process_.ProcessAlive(last)) {
    (void)out_(fmt::format("the tunnel daemon is still starting under {} (pid {}) — a slow link can take a while\n",
                           supervisor_, last));
    (void)out_(fmt::format("check `zanthera status` in a minute; its log is {}\n", log_path));
    return core::Ok();
  }
  // A recorded failure that is recent enough and has a message is reported in its own words; the
  // log is quoted only without one.
  if (auto attempt = StartAttemptStore(dir).Read();
      attempt && attempt->failed && !attempt->message.empty() && !attempt->Stale(core::WallNow())) {
    auto e = domain::New(domain::kCodePlatform, attempt->message);
    if (!attempt->reason.empty()) e.WithReason(attempt->reason);
    return core::Fail(e);
  }
  // Read from offset 0 because no size was noted before the supervisor's start, so the tail may
  // include earlier runs.
  std::string tail = LogTailSince(log_path, 0);
  if (tail.empty()) tail = "(the supervised daemon wrote nothing)";
  return core::Fail(domain::New(domain::kCodePlatform, supervisor_ + " did not keep a tunnel daemon running")
                        .WithHint("its log says:\n" + tail));
}

// Goes from the strongest evidence to the weakest and returns at the first hit. The second value
// is true only when nothing but the scan found the daemon and the pid file was not denied to this
// caller.
PresenceResult ResidentRuntime::Presence(const core::Context& ctx, const StateDir& dir) const {
  const PIDFile file = ReadPIDFile(dir);
  const pid_t r = file.pid;
  const pid_t s = supervised_pid_(ctx);
  // A recorded id alone proves nothing, since it may have been reused. It counts when the
  // supervisor names the same live process or when the process itself is a tunnel daemon.
  if (r > 0 && ((r == s && process_.ProcessAlive(r)) || process_.IsDaemonProcess(r, dir.Path()))) {
    return {true, false, r};
  }
  if (s > 0 && s != ::getpid()) return {true, false, s};
  if (live_snapshot_check_ && live_snapshot_check_(dir)) {
    if (r > 0 && process_.ProcessAlive(r)) return {true, false, r};
    // The snapshot shows a running daemon but the pid file may not be read, so presence is
    // reported with id 0, meaning unknown.
    if (r == 0 && file.denied) return {true, false, 0};
  }
  // A directory that could not be opened (one that does not exist yet) has
  // no daemon; a scan without a directory would take every daemon for its.
  if (dir.Path().empty()) return {false, false, 0};
  auto scan = process_.ScanDaemons({::getpid()}, dir.Path());
  if (!scan || scan->PIDs.empty()) return {false, false, 0};
  // PIDs are ascending, so the lowest id is reported: 310 out of {310, 977}.
  return {true, !file.denied, scan->PIDs.front()};
}

bool ResidentRuntime::Starting(const core::Context& ctx, const StateDir& dir, pid_t pid) const {
  if (pid <= 0) return false;
  auto st = dir.Lstat(kPIDFile);
  // Only a pid file that does not exist means "not up yet"; any other error, such as a refused
  // lookup, leaves the question open and gives false. Lstat does not follow a link, so a dangling
  // one still counts as present.
  if (st || !core::IsErrno(st.error(), ENOENT)) return false;
  return supervised_pid_(ctx) == pid;
}

// A failed scan gives an empty list, so an empty result does not prove there are no others.
std::vector<OtherDaemon> ResidentRuntime::DaemonsElsewhere(const StateDir& dir) const {
  auto scan = process_.ScanDaemons({::getpid()}, dir.Path());
  if (!scan) return {};
  return scan->Elsewhere;
}

core::Result<std::vector<pid_t>> ResidentRuntime::DaemonPIDs() const {
  ZA_ASSIGN_OR_RETURN(auto scan, process_.ScanDaemons({::getpid()}));
  // The scan has no state directory and covers them all; one unreadable look-alike could be a
  // daemon missing from the list, so the call fails rather than return a partial one.
  if (scan.Denied > 0) {
    return core::Fail(domain::Newf(domain::kCodePermission,
                                   "{} process(es) running this binary would not reveal their arguments", scan.Denied));
  }
  return scan.PIDs;
}

// Turns the note that Sweep appends to a message into a standalone hint: " (run it with sudo)"
// would become "run it with sudo".
std::string ResidentRuntime::ElevationHint() const {
  std::string_view hint = core::TrimSpace(permission_note_);
  while (!hint.empty() && (hint.front() == '(' || hint.front() == ')')) hint.remove_prefix(1);
  while (!hint.empty() && (hint.back() == '(' || hint.back() == ')')) hint.remove_suffix(1);
  return std::string(hint);
}

// Returns the processes still alive at the limit, empty when all are gone. Liveness is tested
// before the time, so there is at least one check, and one more after the last sleep.
core::Result<std::vector<pid_t>> ResidentRuntime::WaitGone(const core::Context& ctx, std::vector<pid_t> pids,
                                                           std::chrono::nanoseconds limit) const {
  const Wait wait(ctx, limit);
  while (true) {
    std::erase_if(pids, [&](pid_t p) { return !process_.ProcessAlive(p); });
    if (pids.empty()) return pids;
    // Must come before the Open test: an ended caller also closes the wait, and its processes
    // would then be returned as survivors, which Sweep goes on to kill.
    if (auto ended = wait.Ended()) return core::Fail(*ended);
    if (!wait.Open()) return pids;
    wait.Sleep(kGonePoll);
  }
}

void ResidentRuntime::RemoveStalePIDFile(const StateDir& dir, const core::Result<std::string>& recorded,
                                         const std::set<pid_t>& exclude) const {
  if (!recorded) return;
  pid_t r = ParsePID(*recorded);
  // An excluded id belongs to this process or to a daemon being kept, whose pid file must stay.
  if (r <= 0 || exclude.contains(r)) return;
  // Only the file as read before the sweep, so a daemon that came up
  // meanwhile keeps its own.
  RemoveArtifactIfContents(dir, kPIDFile, *recorded);
}

// Returns the ids it stopped, empty when there were none. Daemons in `keep` and this process are
// left alone.
core::Result<std::vector<pid_t>> ResidentRuntime::Sweep(const core::Context& ctx, const StateDir& dir,
                                                        const std::vector<pid_t>& keep) const {
  std::set<pid_t> exclude(keep.begin(), keep.end());
  exclude.insert(::getpid());
  const auto recorded = dir.ReadFile(kPIDFile);
  auto scan = process_.ScanDaemons(exclude, dir.Path());
  if (!scan) return core::Fail(core::Wrap(scan.error(), "scan for tunnel daemons"));
  // Checked before any signal is sent: an unreadable look-alike might hold the slot, so nothing is
  // stopped unless the whole picture is known.
  if (scan->Denied > 0) {
    return core::Fail(domain::Newf(domain::kCodePermission,
                                   "{} process(es) running this binary would not reveal their arguments, so the "
                                   "tunnel slot cannot be cleared",
                                   scan->Denied)
                          .WithReason("elevation-required")
                          .WithHint(ElevationHint()));
  }
  const std::vector<pid_t> found = scan->PIDs;
  if (found.empty()) {
    RemoveStalePIDFile(dir, recorded, exclude);
    return found;
  }
  // The first refused signal ends the sweep; daemons earlier in the list have already received
  // SIGTERM by then, and the pid file is left in place.
  for (pid_t pid : found) {
    if (auto r = process_.TerminateProcess(pid); !r) {
      const auto* os = r.error().Find<core::OSError>();
      if (os && os->errnum == EPERM) {
        auto e = domain::Newf(domain::kCodePermission, "stop tunnel daemon {}: {}", pid, r.error().Message())
                     .WithReason("elevation-required")
                     .WithHint(ElevationHint());
        return core::Fail(ErrorWithCause(e, r.error()));
      }
      return core::Fail(core::WrapAs(
          r.error(), fmt::format("stop tunnel daemon {}: {}{}", pid, r.error().Message(), permission_note_)));
    }
  }
  ZA_ASSIGN_OR_RETURN(auto survivors, WaitGone(ctx, found, kSweepTermGrace));
  if (!survivors.empty()) {
    // The ids were checked by the scan; check again after the grace period,
    // so a reused id never gets SIGKILL.
    std::erase_if(survivors, [&](pid_t p) { return !process_.IsDaemonProcess(p); });
    for (pid_t pid : survivors) process_.ForceKillProcess(pid);
    // Survivors that were no longer daemons have been dropped, so the list may be empty here;
    // WaitGone then returns at once.
    ZA_ASSIGN_OR_RETURN(survivors, WaitGone(ctx, survivors, kSweepKillGrace));
    if (!survivors.empty()) {
      return core::Fail(
          fmt::format("tunnel daemon pid(s) {} survived SIGTERM and SIGKILL; stop them manually and re-run",
                      core::FormatList(survivors)));
    }
  }
  RemoveStalePIDFile(dir, recorded, exclude);
  return found;
}

}  // namespace zanthera::clientdaemon
