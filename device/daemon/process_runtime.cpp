/*
 * Finds, checks, starts and signals daemon processes by way of /proc and signals, and puts a new
 * executable in place. The Real functions touch the system; the matching code reaches them through
 * the Seam objects. A scan narrows step by step: the short process name, then the command line,
 * then the namespaces, then the state directory. A process may end between two reads, so a failed
 * read of its name means it is gone and is not an error. An update runs StageExecutable first and
 * ReplaceExecutable second.
 */
#include "device/daemon/process_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/output.h"
#include "core/path.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "device/daemon/artifacts.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientdaemon {

namespace {

using namespace std::chrono_literals;

// Linux keeps at most 15 characters of a process name in comm, so a longer program name appears
// cut there.
constexpr size_t kCommLimit = 15;

[[nodiscard]] core::Result<std::vector<pid_t>> RealListPIDs() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return core::Fail(core::ErrnoErr(errno, "open", "/proc"));
  while (dirent* e = ::readdir(dir)) {
    // /proc also holds entries such as "self" and "meminfo"; only names that are positive numbers
    // are processes.
    auto v = core::ParseDecimal<int32_t>(e->d_name);
    if (v && *v > 0) pids.push_back(static_cast<pid_t>(*v));
  }
  ::closedir(dir);
  return pids;
}

[[nodiscard]] core::Result<std::string> RealReadProcFile(pid_t pid, const std::string& name) {
  std::string path = fmt::format("/proc/{}/{}", pid, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoErr(errno, "open", path));
  std::string out;
  char buf[4096];
  while (true) {
    // Files in /proc usually report a size of 0, so the only way to get the whole content is to
    // read until nothing more comes.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return core::Fail(core::ErrnoErr(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string RealReadProcExe(pid_t pid) {
  std::string path = fmt::format("/proc/{}/exe", pid);
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink does not report a cut result. One that fills the buffer may be incomplete, so it is
  // given back as empty, like a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string RealReadProcLink(pid_t pid, const std::string& name) {
  std::string path = fmt::format("/proc/{}/{}", pid, name);
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Looks the path up beneath the root directory of that process, so the same text can lead to
// different directories for two processes. Device and inode together then tell whether they are
// the same one. Nothing comes back both for a missing path and for one this process may not look
// at.
std::optional<FileIdentity> RealPathIdentityAs(pid_t pid, const std::string& path) {
  if (!path.starts_with('/')) return std::nullopt;
  struct stat st {};
  if (::stat(fmt::format("/proc/{}/root{}", pid, path).c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

[[nodiscard]] core::Result<std::string> RealSelfExecutable() {
  std::string exe = RealReadProcExe(::getpid());
  if (exe.empty()) return core::Fail("cannot find this program's executable path");
  // Linux adds this suffix to the link once the running file has been removed or replaced, as
  // ReplaceExecutable does. Left on, the program's base name would match no process.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Drops empty pieces, including those from repeated NULs, so the result suits matching words but
// not counting arguments.
std::vector<std::string> SplitNUL(std::string_view raw) {
  std::vector<std::string> parts;
  while (!raw.empty()) {
    auto nul = raw.find('\0');
    std::string_view piece = raw.substr(0, nul);
    if (!piece.empty()) parts.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return parts;
}

std::vector<std::string> RealSelfArgs() {
  auto raw = RealReadProcFile(::getpid(), "cmdline");
  if (!raw) return {};
  // Keep empty arguments here: they are arguments, unlike in the scan.
  std::vector<std::string> args;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    // "a\0\0b\0" gives "a", "" and "b", where SplitNUL gives "a" and "b". The closing NUL adds no
    // extra argument, because nothing is left after it.
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

// Returns the error number itself, 0 for success, so that callers need not look at errno after
// going through the seam.
int RealSendSignal(pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; }

// True only when the process was a child of this one, had ended and was collected by this call.
// WNOHANG keeps it from waiting: a child still running gives 0, and a process that is no child
// gives -1.
bool RealReapChild(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

[[nodiscard]] core::Result<pid_t> RealStartDetached(const DetachedCommand& cmd) {
  // One fork and a new session: no controlling terminal, survives the
  // starter, and its parent stays the starter while the starter lives.
  return core::SpawnProcess(core::SpawnSpec{.path = cmd.path,
                                            .argv = cmd.argv,
                                            .env = cmd.env,
                                            .stdout_fd = cmd.output_fd,
                                            .stderr_fd = cmd.output_fd,
                                            .group = core::SpawnSpec::Group::kNewSession});
}

std::string Base(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool NameMatches(std::string_view comm, std::string_view base) {
  comm = core::TrimSpace(comm);
  if (comm == base) return true;
  // A name of exactly 15 characters may be cut: "abcdefghijklmno" matches the program
  // "abcdefghijklmnopqrst". Programs that share their first 15 characters all match here, so the
  // command line must be checked as well.
  return comm.size() == kCommLimit && base.size() > kCommLimit && base.starts_with(comm);
}

// The signal's failure as its bare text ("operation not permitted").
core::Err SignalErr(int err, pid_t pid) {
  return core::Err::WithPayload(core::ErrnoText(err), core::OSError{err, "kill", std::to_string(pid)});
}

// Reads one process; nothing when it has gone. `denied` is set when its
// command line could not be read for lack of permission.
std::optional<ProcEntry> ReadEntry(pid_t pid, bool& denied) {
  denied = false;
  auto comm = ReadProcFile(pid, "comm");
  if (!comm) return std::nullopt;
  auto cmdline = ReadProcFile(pid, "cmdline");
  if (!cmdline) {
    denied = core::IsErrno(cmdline.error(), EACCES) || core::IsErrno(cmdline.error(), EPERM);
    // The name could be read, so the entry is still returned, without a command line. ScanDaemons
    // uses it to count processes it was not allowed to judge.
    return ProcEntry{pid, std::string(core::TrimSpace(*comm)), {}};
  }
  std::string joined;
  const auto parts = SplitNUL(*cmdline);
  for (const auto& part : parts) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  // The state directory is taken from the separate arguments, since a path with a blank could not
  // be recovered from the joined text.
  return ProcEntry{pid, std::string(core::TrimSpace(*comm)), std::move(joined), StateOfArgs(parts)};
}

}  // namespace

// The code below lists, reads and signals processes through these objects, which start out holding
// the Real functions, rather than calling those directly.
core::Seam<core::Result<std::vector<pid_t>>()> ListPIDs{RealListPIDs};
core::Seam<core::Result<std::string>(pid_t, const std::string&)> ReadProcFile{RealReadProcFile};
core::Seam<std::string(pid_t)> ReadProcExe{RealReadProcExe};
core::Seam<std::string(pid_t, const std::string&)> ReadProcLink{RealReadProcLink};
core::Seam<std::optional<FileIdentity>(pid_t, const std::string&)> PathIdentityAs{RealPathIdentityAs};
core::Seam<core::Result<std::string>()> SelfExecutable{RealSelfExecutable};
core::Seam<std::vector<std::string>()> SelfArgs{RealSelfArgs};
core::Seam<int(pid_t, int)> SendSignal{RealSendSignal};
core::Seam<bool(pid_t)> ReapChild{RealReapChild};
core::Seam<core::Result<pid_t>(const DetachedCommand&)> StartDetachedProcess{RealStartDetached};

// Both words must be present as whole words, in any order and position. "--foreground=false" does
// not count.
bool CommandLineMatches(std::string_view cmdline) {
  bool connect = false, foreground = false;
  std::istringstream in{std::string(cmdline)};
  for (std::string arg; in >> arg;) {
    connect = connect || arg == "connect";
    foreground = foreground || arg == "--foreground" || arg == "--foreground=true";
  }
  return connect && foreground;
}

// The last value wins, so {"--state", "/a", "--state=/b"} gives "/b". A final "--state" with no
// value after it is ignored.
std::string StateOfArgs(const std::vector<std::string>& args) {
  std::string state;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--state" && i + 1 < args.size()) {
      // Stepping past the value keeps it from being read as an option itself.
      state = args[++i];
    } else if (args[i].starts_with("--state=")) {
      state = args[i].substr(8);
    }
  }
  return state;
}

bool ServesStateDir(std::string_view state, std::string_view state_dir) {
  // Without an absolute path on the daemon's side there is nothing to compare, so the answer leans
  // towards a match.
  if (state_dir.empty() || !state.starts_with('/')) return true;
  return core::CleanPath(state) == core::CleanPath(state_dir);
}

// Tells whether a daemon visible in /proc belongs to another system, such as a container on this
// machine. It takes strong evidence: the network and the mount namespace must both be readable and
// both differ. One that is shared or unreadable is enough to say no.
bool ForeignDaemon(const ProcEntry& e, std::string_view state_dir) {
  if (state_dir.empty()) return false;
  const pid_t self = ::getpid();
  for (const char* ns : {"ns/net", "ns/mnt"}) {
    const std::string mine = ReadProcLink(self, ns);
    const std::string its = ReadProcLink(e.pid, ns);
    if (mine.empty() || its.empty() || mine == its) return false;
  }
  // With its own namespaces and no absolute --state, nothing ties the process to this directory.
  if (!e.state.starts_with('/')) return true;
  const auto mine = PathIdentityAs(self, core::CleanPath(state_dir));
  const auto its = PathIdentityAs(e.pid, core::CleanPath(e.state));
  // Even across namespaces, a directory mounted into both is the same device and inode, and its
  // daemon is not foreign. If either side cannot be looked up, the differing namespaces decide.
  return !(mine && its && *mine == *its);
}

namespace {

// Both namespaces of `pid` are readable and this process's own.
bool SharesNamespacesWithSelf(pid_t pid) {
  const pid_t self = ::getpid();
  for (const char* ns : {"ns/net", "ns/mnt"}) {
    const std::string mine = ReadProcLink(self, ns);
    const std::string its = ReadProcLink(pid, ns);
    // The opposite leaning to ForeignDaemon: here an unreadable link counts as not shared, because
    // this answer is used as proof that a daemon serves the directory.
    if (mine.empty() || its.empty() || mine != its) return false;
  }
  return true;
}

// The state directory's wg.pid names `pid`, and that process started no
// later than the file was written (2 s allowed for the clock ticks), so the
// record is that process's and not an earlier one's whose id came back; or
// wg.pid is there but this process may not read it, which cannot rule it out.
bool RecordCouldName(std::string_view state_dir, pid_t pid) {
  auto dir = clientstatefile::StateDir::Open(std::string(state_dir));
  if (!dir) return false;
  const PIDFile file = ReadPIDFile(*dir);
  if (file.denied) return true;
  if (file.pid != pid) return false;
  auto st = dir->Lstat(kPIDFile);
  auto started = ProcessStartTime(pid);
  if (!st || !started) return false;
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  // For a file written at 12:00:00, a process started at 12:00:01 is accepted. One started at
  // 12:00:03 is a later process that was given the same id.
  return *started <= written + 2s;
}

}  // namespace

bool DaemonServes(const ProcEntry& e, std::string_view state_dir) {
  // An empty directory means the caller asks for no particular one, so every daemon fits.
  if (state_dir.empty()) return true;
  // Callers name state directories by absolute path; anything else can only
  // be compared as text.
  if (!state_dir.starts_with('/')) return ServesStateDir(e.state, state_dir);
  const auto mine = PathIdentityAs(::getpid(), core::CleanPath(state_dir));
  // A directory that does not exist (yet) has no daemon.
  if (!mine) return false;
  if (e.state.starts_with('/')) {
    // When both directories can be looked up, their identity settles it, whatever the paths say:
    // two different paths may lead to one directory, and equal paths to two.
    if (const auto its = PathIdentityAs(e.pid, core::CleanPath(e.state))) return *its == *mine;
  }
  // What the daemon's --state leads it to cannot be seen (a root daemon, to
  // a user): its path must name this directory, and then either its
  // namespaces are seen to be this process's, or the directory's record
  // names it. A namespace that cannot be read is no evidence of sharing it.
  if (!ServesStateDir(e.state, state_dir)) return false;
  return SharesNamespacesWithSelf(e.pid) || RecordCouldName(state_dir, e.pid);
}

// Returns the ids in ascending order whatever the order of the listing. It compares state
// directories as text only and does not look at namespaces, so callers run ForeignDaemon and
// DaemonServes themselves where those matter.
std::vector<pid_t> MatchDaemonPIDs(const std::vector<ProcEntry>& listing, std::string_view program_base,
                                   const std::set<pid_t>& exclude, std::string_view state_dir) {
  std::vector<pid_t> out;
  for (const auto& e : listing) {
    if (e.pid < 1 || exclude.contains(e.pid)) continue;
    if (NameMatches(e.comm, program_base) && CommandLineMatches(e.cmdline) && ServesStateDir(e.state, state_dir)) {
      out.push_back(e.pid);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Prefers the link to the executable, which the process cannot choose. The first argument is the
// fallback for when that link cannot be read, and is used only if it is an absolute path. An empty
// result means unknown, not that the process is gone.
std::string ProgramOfPID(pid_t pid) {
  if (pid < 1) return {};
  std::string exe = ReadProcExe(pid);
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  if (exe.starts_with('/')) return exe;
  if (auto cmdline = ReadProcFile(pid, "cmdline")) {
    std::string first(std::string_view(*cmdline).substr(0, cmdline->find('\0')));
    if (first.starts_with('/')) return first;
  }
  return {};
}

// Works out the start from the clock ticks since boot in the stat line. The result is relative to
// the present wall clock, so it moves when that clock is set; callers that compare it with file
// times or records allow 2 seconds.
core::Result<std::chrono::system_clock::time_point> ProcessStartTime(pid_t pid) {
  ZA_ASSIGN_OR_RETURN(std::string stat, ReadProcFile(pid, "stat"));
  // The command name in parentheses may hold blanks and parentheses; the
  // fields counted from the last ")" are fixed: state is field 3, starttime 22.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return core::Fail(fmt::format("process {}: unreadable stat line", pid));
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // In "42 (a b) S 1 ..." the first field after the last ")" is "S", so counting begins at 3.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i != 22) continue;
    auto ticks = core::ParseDecimal<uint64_t>(field);
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    // Leaving the loop here ends in the same failure as a line with too few fields.
    if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) break;
    const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    // At 100 ticks a second one tick is 10,000,000 ns, so 12,345 ticks are 123.45 s after boot.
    // With the machine up for 1,000 s, the process started 876.55 s ago.
    const auto started = std::chrono::nanoseconds(static_cast<int64_t>(*ticks) * (1'000'000'000 / hz));
    return core::WallNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - started);
  }
  return core::Fail(fmt::format("process {}: unreadable stat line", pid));
}

// Decides whether the process named by a record is still the daemon that wrote it, and not a later
// one with the same id. The start time, command line and program speak against the record only
// when they can be read; a failed read of them leaves it standing.
bool RunsDaemonRecord(const DaemonRecord& record) {
  const pid_t pid = record.pid;
  if (!ProcessRuntime{}.ProcessAlive(pid)) return false;
  if (!record.instance_id.empty()) {
    const std::string_view id = record.instance_id;
    const size_t dash = id.find('-');
    auto named = core::ParseDecimal<int32_t>(dash == std::string_view::npos ? std::string_view{} : id.substr(dash + 1));
    // The text after the first "-" of the instance id must be the process id itself: an id ending
    // in "-42" fits only process 42.
    if (!named || *named != pid) return false;
    // Against the last write rather than the instance's start: the daemon
    // rewrites the record every pass, so a wall-clock step since its start
    // (a device without a hardware clock) is caught up with at once.
    if (auto started = ProcessStartTime(pid); started && *started > record.written_at + 2s) return false;
  }
  if (auto cmdline = ReadProcFile(pid, "cmdline")) {
    std::string joined;
    for (const auto& part : SplitNUL(*cmdline)) {
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    if (!CommandLineMatches(joined)) return false;
  }
  if (!record.program.empty()) {
    const std::string runs = ProgramOfPID(pid);
    // Both paths are cleaned first, so a different spelling of the same path is not taken for
    // another program.
    if (!runs.empty() && core::CleanPath(runs) != core::CleanPath(record.program)) return false;
  }
  return true;
}

core::Result<ScanResult> ProcessRuntime::ScanDaemons(const std::set<pid_t>& exclude, std::string_view state_dir) const {
  ZA_ASSIGN_OR_RETURN(auto self, SelfExecutable());
  std::string base = Base(self);
  ScanResult result;
  auto pids = ListPIDs();
  // A process list that cannot be read gives an empty result, not an error. Only failing to find
  // this program's own path makes the scan fail.
  if (!pids) return result;
  std::vector<ProcEntry> listing;
  for (pid_t pid : *pids) {
    // Only a process with this program's name can be one of its daemons, so
    // the command line of any other is never read: the scan stays one small
    // read per process.
    auto comm = ReadProcFile(pid, "comm");
    if (!comm || !NameMatches(*comm, base)) continue;
    bool denied = false;
    auto entry = ReadEntry(pid, denied);
    if (!entry) continue;
    if (denied) {
      // With the command line unreadable, the name is the only evidence, so just an exact match is
      // counted and a name cut to 15 characters is not.
      if (entry->comm == base) ++result.Denied;
      continue;
    }
    // Another system's daemon is neither this directory's nor another of
    // this system's.
    if (ForeignDaemon(*entry, state_dir)) continue;
    listing.push_back(std::move(*entry));
  }
  // No state directory is passed, so this holds the daemons of all directories. The loop below
  // divides them into those serving state_dir and those running elsewhere.
  const auto all = MatchDaemonPIDs(listing, base, exclude);
  if (state_dir.empty()) {
    result.PIDs = all;
    return result;
  }
  for (const auto& e : listing) {
    if (std::find(all.begin(), all.end(), e.pid) == all.end()) continue;
    if (DaemonServes(e, state_dir)) {
      result.PIDs.push_back(e.pid);
    } else {
      result.Elsewhere.push_back({e.pid, core::CleanPath(e.state)});
    }
  }
  // The listing follows the order of /proc, so both lists are sorted to give callers a stable
  // order.
  std::sort(result.PIDs.begin(), result.PIDs.end());
  std::sort(result.Elsewhere.begin(), result.Elsewhere.end(),
            [](const OtherDaemon& a, const OtherDaemon& b) { return a.pid < b.pid; });
  return result;
}

// Puts a single process through the same tests as a scan. state_dir serves only to rule out
// another system's daemon; which directory the process serves is for DaemonServes to say. A
// process whose command line may not be read is not confirmed.
bool ProcessRuntime::IsDaemonProcess(pid_t pid, std::string_view state_dir) const {
  if (pid < 1) return false;
  auto self = SelfExecutable();
  if (!self) return false;
  bool denied = false;
  auto entry = ReadEntry(pid, denied);
  if (!entry || denied || ForeignDaemon(*entry, state_dir)) return false;
  auto matched = MatchDaemonPIDs({*entry}, Base(*self), {});
  return matched.size() == 1 && matched[0] == pid;
}

bool ProcessRuntime::ProcessAlive(pid_t pid) const {
  if (pid < 1) return false;
  // A child of this process that has ended is collected first; until then it would still accept
  // signal 0 and seem alive.
  if (ReapChild(pid)) return false;
  int err = SendSignal(pid, 0);
  // Signal 0 sends nothing and only checks. EPERM means the process exists but belongs to someone
  // else, so it counts as alive.
  if (err != 0 && err != EPERM) return false;
  // An ended process that its parent has not reaped yet still takes signal
  // 0; it runs nothing. An unreadable state counts as alive.
  auto stat = ReadProcFile(pid, "stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  // In "42 (x) Z 1" the state letter stands two characters after the last ")", and "Z" marks an
  // ended process. A line too short to hold it counts as alive.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

core::Result<void> ProcessRuntime::TerminateProcess(pid_t pid) const {
  int err = SendSignal(pid, SIGTERM);
  // ESRCH means the process has already gone, which is the outcome asked for, so it is a success.
  if (err == 0 || err == ESRCH) return core::Ok();
  return core::Fail(SignalErr(err, pid));
}

void ProcessRuntime::ForceKillProcess(pid_t pid) const { (void)SendSignal(pid, SIGKILL); }

core::Result<pid_t> ProcessRuntime::StartDetached(const DetachedCommand& cmd) const {
  return StartDetachedProcess(cmd);
}

bool ProcessRuntime::Elevated() const { return clientstatefile::EffectiveUID() == 0; }

std::vector<pid_t> ProcessRuntime::ListenerPIDs(int port) const {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
  // With -t lsof prints bare process ids, and -nP keeps it from looking up host and port names,
  // which can be slow.
  auto out = core::RunCommand(
      ctx, core::Command{.argv = {"lsof", "-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"}});
  cancel();
  std::vector<pid_t> pids;
  // An empty list can also mean that lsof failed or ran out of time, so it does not prove that the
  // port is free.
  if (!out) return pids;
  std::istringstream in(*out);
  for (std::string word; in >> word;) {
    if (auto v = core::ParseDecimal<int32_t>(word)) pids.push_back(static_cast<pid_t>(*v));
  }
  return pids;
}

std::string ProcessRuntime::PortOwnerCommand(int port, bool root) const {
  return fmt::format("`{}lsof -nP -iTCP:{} -sTCP:LISTEN`", root ? "sudo " : "", port);
}

core::Result<void> ProcessRuntime::ReplaceExecutable(const std::string& source, const std::string& target) const {
  // rename swaps the file in one step, so the target is at no moment missing or half written, and
  // a process running the old file keeps it. It works only within one file system, so the staged
  // file must lie on the target's.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    // The error is built before the unlink below, which could change errno. On failure the staged
    // file is removed, so the caller has to stage it again.
    auto err = core::ErrnoErr(errno, "rename", source + " " + target);
    ::unlink(source.c_str());
    return core::Fail(err);
  }
  // Until the directory itself is synced, a power loss could undo the rename.
  return securefile::SyncDirectory(core::SplitPath(target).first);
}

core::Result<void> ProcessRuntime::StageExecutable(const std::string& staged, std::string_view bytes) const {
  ZA_ASSIGN_OR_RETURN(securefile::Parent parent, securefile::OpenParent(staged));
  const int dir = parent.dir.fd;
  const char* base = parent.base.c_str();
  // A file left by an interrupted attempt must go first, because O_EXCL below refuses a name that
  // exists. Finding none is the normal case.
  if (::unlinkat(dir, base, 0) != 0 && errno != ENOENT) return core::Fail(core::ErrnoErr(errno, "remove", staged));
  // O_EXCL guarantees that the bytes go into a file newly created here, not into one already there
  // or behind a link.
  core::UniqueFd fd(::openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "open", staged));
  auto written = [&]() -> core::Result<void> {
    // The umask must not take the execute bits away.
    if (::fchmod(fd.fd, 0755) != 0) return core::Fail(core::ErrnoErr(errno, "chmod", staged));
    ZA_RETURN_IF_ERROR(core::WriteAll(fd.fd, bytes, staged));
    // The content must reach the disk before ReplaceExecutable renames the file; otherwise a power
    // loss could leave the target's name on an incomplete program.
    if (::fsync(fd.fd) != 0) return core::Fail(core::ErrnoErr(errno, "sync", staged));
    // release gives up ownership, so the descriptor is closed once and the result of close, which
    // can report a late write error, is still seen.
    if (::close(fd.release()) != 0) return core::Fail(core::ErrnoErr(errno, "close", staged));
    return core::Ok();
  }();
  if (!written) {
    // After an early failure the descriptor is still open. The partial file is then removed, so a
    // staged file that remains is a complete one.
    fd.Close();
    ::unlinkat(dir, base, 0);
    return written;
  }
  return core::Ok();
}

std::string PlatformText::ConnectPrivilegeNote() const {
  return "sudo will ask for a password — that's this computer's own login password\n"
         "(creating the tunnel interface needs admin rights), nothing to do with\n"
         "your Zanthera account";
}

std::string PlatformText::MenuElevateNote(std::string_view name, std::string_view command) const {
  return fmt::format("\n{} needs root. Run it as:\n  sudo {}\n\n", name, command);
}

PlatformText TextFor() { return PlatformText{}; }

}  // namespace zanthera::clientdaemon
