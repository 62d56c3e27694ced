#pragma once
// The operating-system side of managing resident daemons: finding tunnel
// daemons of this program in /proc, signals, the detached start, lsof, and
// the texts that hints quote.
//
// A tunnel daemon of this program is a process whose /proc/<pid>/comm is this
// program's base name (or its first 15 characters, the kernel's limit), whose
// command line holds "connect" and "--foreground" (or "--foreground=true"),
// and which is not excluded (the caller always is). A daemon serves the
// state directory its --state argument names; scans for one directory leave
// the daemons of others alone. /proc shows every process of the kernel, so
// a scan for one directory also leaves alone the daemons of other systems
// on it (containers, network namespaces with a file system view of their
// own): see ForeignDaemon.
//
//   clientdaemon::ProcessRuntime proc;
//   auto scan = proc.ScanDaemons({::getpid()});    // scan->PIDs ascending
//
// Every OS interaction goes through the seams below, so tests replace one and
// keep the rest real. ProcessRuntime has no state and is thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/seam.h"

namespace zanthera::clientdaemon {

// A prepared detached start: the executable, the full argv (argv[0]
// included), the environment ("K=V"; nothing: inherited), and the descriptor
// that receives standard output and standard error. Standard input is
// /dev/null.
struct DetachedCommand {
  std::string path;
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;
  int output_fd = -1;
};

// The numeric entries of /proc above 0.
extern core::Seam<core::Result<std::vector<pid_t>>()> ListPIDs;
// /proc/<pid>/<name> ("comm", "cmdline").
extern core::Seam<core::Result<std::string>(pid_t pid, const std::string& name)> ReadProcFile;
// The target of /proc/<pid>/exe, or empty text.
extern core::Seam<std::string(pid_t pid)> ReadProcExe;
// The target of /proc/<pid>/<name> ("ns/net", "ns/mnt"), or empty text.
extern core::Seam<std::string(pid_t pid, const std::string& name)> ReadProcLink;

// Which file a path names: its device and inode.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The file absolute `path` names for process `pid`, looked up through
// /proc/<pid>/root (its root and its mount namespace); nothing when it cannot
// be looked up.
extern core::Seam<std::optional<FileIdentity>(pid_t pid, const std::string& path)> PathIdentityAs;
// This program's own executable path.
extern core::Seam<core::Result<std::string>()> SelfExecutable;
// This process's argv, program name first.
extern core::Seam<std::vector<std::string>()> SelfArgs;
// kill(2): 0, or the errno.
extern core::Seam<int(pid_t pid, int sig)> SendSignal;
// Reaps `pid` when it is an exited child of ours; true when it did.
extern core::Seam<bool(pid_t pid)> ReapChild;
// Starts the command in a new session (one fork, POSIX_SPAWN_SETSID: the
// child's parent is this process, so it can recognise its starter); returns
// its id.
extern core::Seam<core::Result<pid_t>(const DetachedCommand&)> StartDetachedProcess;

// A tunnel daemon that serves another state directory than the scan's.
struct OtherDaemon {
  pid_t pid = 0;
  std::string state;  // its --state, cleaned
  bool operator==(const OtherDaemon&) const = default;
};

struct ScanResult {
  std::vector<pid_t> PIDs;             // ascending
  int Denied = 0;                      // look-alikes whose command line was unreadable
  std::vector<OtherDaemon> Elsewhere;  // daemons of other state directories, ascending
};

// One process as the listing saw it.
struct ProcEntry {
  pid_t pid = 0;
  std::string comm;
  std::string cmdline;  // NUL-separated pieces joined with single blanks
  std::string state;    // the last --state value of its arguments, "" when none
};

// The state directory a daemon's arguments name: the value of the last
// "--state VALUE" or "--state=VALUE", "" when there is none.
std::string StateOfArgs(const std::vector<std::string>& args);

// Whether a daemon whose arguments name `state` serves `state_dir`: an
// absolute `state` must equal it once both are cleaned; a daemon that names
// none, or a relative one, cannot be told apart and counts as serving it.
// An empty `state_dir` matches every daemon.
bool ServesStateDir(std::string_view state, std::string_view state_dir);

// Whether daemon `e` serves `state_dir` as this process sees it, decided by
// what can be read: where the daemon's --state can be looked up through
// its /proc/<pid>/root, by the directory's device and inode; otherwise its
// --state must name `state_dir` (ServesStateDir) and either both of its
// namespaces are readable and this process's, or the directory's wg.pid
// names it (written after the process started) or cannot be read. A
// `state_dir` that does not exist is served by no daemon; an empty one by
// every daemon; a relative one is compared as text (ServesStateDir).
bool DaemonServes(const ProcEntry& e, std::string_view state_dir);

// Whether daemon `e`, found in /proc, belongs to another system sharing this
// kernel rather than to this one: it runs in another network namespace and
// another mount namespace than this process (so it holds neither this
// system's engine port and interface nor its files), and its state
// directory as it sees it is not `state_dir` as this process sees it. A
// namespace this process may not read, or a daemon that the same directory
// leads to, is this system's.
bool ForeignDaemon(const ProcEntry& e, std::string_view state_dir);

// Rule 2: the blank-joined command line holds "connect" and "--foreground" or
// "--foreground=true" as whole arguments.
bool CommandLineMatches(std::string_view cmdline);

// Rules 1 to 3 over a listing, ascending; with a `state_dir`, only the
// daemons that serve it (ServesStateDir).
std::vector<pid_t> MatchDaemonPIDs(const std::vector<ProcEntry>& listing, std::string_view program_base,
                                   const std::set<pid_t>& exclude, std::string_view state_dir = {});

// The absolute path of the program `pid` runs, without the kernel's
// " (deleted)" mark, else the first cmdline element when absolute, else "".
std::string ProgramOfPID(pid_t pid);

// When `pid` started, on the wall clock as it reads now: its start in clock
// ticks since boot (/proc/<pid>/stat) set against the time since boot, so a
// wall-clock step moves it as it moves "now". Fails when the stat line cannot
// be read or parsed.
[[nodiscard]] core::Result<std::chrono::system_clock::time_point> ProcessStartTime(pid_t pid);

// What a daemon recorded about itself (its snapshot): the process id, its
// "<start ns>-<pid>" instance id (may be empty), the program it runs (may be
// empty) and when the record was last written.
struct DaemonRecord {
  pid_t pid = 0;
  std::string instance_id;
  std::string program;
  std::chrono::system_clock::time_point written_at;
};

// True when the process the record names is alive and still the process that
// wrote it, not a later one given a reused id: with an instance id, that id
// names the same pid and the process started no later than the record was
// last written (2 s allowed for the record's whole seconds and the clock
// ticks); its command line is a tunnel daemon's (CommandLineMatches) and its
// program is the record's. A command line or program the caller may not read
// is not held against it.
bool RunsDaemonRecord(const DaemonRecord& record);

class ProcessRuntime {
 public:
  // Tunnel daemons other than `exclude`. Fails only when this program's own
  // path cannot be found; an unlistable /proc gives an empty result.
  // With a `state_dir`, PIDs holds only the daemons serving it
  // (DaemonServes) and the others are listed in Elsewhere; a daemon of one
  // directory is never another directory's to stop or report. Another
  // system's daemons (ForeignDaemon) are in neither.
  [[nodiscard]] core::Result<ScanResult> ScanDaemons(const std::set<pid_t>& exclude,
                                                     std::string_view state_dir = {}) const;
  // True when that one process is a tunnel daemon; false for ids below 1.
  // With a `state_dir`, also false for another system's daemon
  // (ForeignDaemon).
  bool IsDaemonProcess(pid_t pid, std::string_view state_dir = {}) const;
  // Signal 0 succeeds or is refused for lack of permission, and the process
  // is not a zombie. An exited child of ours is reaped first and counts as
  // gone; so does an ended process that its parent has not reaped yet.
  bool ProcessAlive(pid_t pid) const;
  // SIGTERM; a process already gone counts as success.
  [[nodiscard]] core::Result<void> TerminateProcess(pid_t pid) const;
  // SIGKILL, ignoring failure.
  void ForceKillProcess(pid_t pid) const;
  // Starts `cmd` detached in a new session; never waits for it.
  [[nodiscard]] core::Result<pid_t> StartDetached(const DetachedCommand& cmd) const;
  // The effective user id is 0.
  bool Elevated() const;
  // Ids listening on TCP `port` per `lsof -nP -iTCP:<port> -sTCP:LISTEN -t`
  // (10 s limit); empty when lsof fails, times out or is missing.
  std::vector<pid_t> ListenerPIDs(int port) const;
  // "`lsof -nP -iTCP:<port> -sTCP:LISTEN`", with "sudo " inside when `root`.
  std::string PortOwnerCommand(int port, bool root) const;
  // Renames `source` over `target` and flushes the directory, so the new
  // program is what a reboot finds; on a failed rename removes `source`.
  [[nodiscard]] core::Result<void> ReplaceExecutable(const std::string& source, const std::string& target) const;
  // Writes `bytes` as a new program file at `staged` (mode 0755) that
  // ReplaceExecutable can then rename into place: whatever sits at that name
  // is unlinked first (a planted link is removed, never followed, and what
  // it names stays as it was), the file is created exclusively without
  // following links relative to its directory, written and synced before it
  // counts. Failures carry the errno (EACCES/EPERM when the directory is not
  // ours to write); a failed write removes the partial file.
  [[nodiscard]] core::Result<void> StageExecutable(const std::string& staged, std::string_view bytes) const;
};

// The command texts that hints and the menu quote.
struct PlatformText {
  std::string ConnectCommand() const { return "sudo zanthera connect"; }
  std::string DisconnectCommand() const { return "sudo zanthera disconnect"; }
  std::string UpdateCommand() const { return "sudo zanthera update"; }
  std::string UninstallCommand() const { return "sudo zanthera uninstall"; }
  std::string KillCommand(pid_t pid) const { return "kill " + std::to_string(pid); }
  std::string ConnectPrivilegeNote() const;
  std::string MenuElevateNote(std::string_view name, std::string_view command) const;
};

// The texts for the running platform.
PlatformText TextFor();

}  // namespace zanthera::clientdaemon
