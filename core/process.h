#pragma once
// The one subprocess runner: argv (never a shell), environment, working
// directory, standard input, a Context deadline, combined output, and a
// kill of the whole process group when the Context ends; optionally
// another user's identity for the child.
//
//   auto out = RunCommand(ctx, Command{.argv = {"systemctl", "is-active", "x"}});
//   if (!out) {
//     if (auto* f = out.error().Find<ProcessFailure>()) use(f->exit_code, f->output);
//   }
//
// Thread-safe; each call owns its child and reaps it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"

struct pollfd;

namespace zanthera::core {

// The identity a child runs with instead of this process's: user, group and
// supplementary groups, all set before the program starts (the caller must
// be root). The environment (HOME, USER, ...) is the caller's to give.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct Command {
  std::vector<std::string> argv;                // argv[0] is looked up in PATH
  std::optional<std::vector<std::string>> env;  // "K=V" entries; unset: inherit
  std::string dir;                              // empty: the current directory
  std::optional<std::string> stdin_data;        // unset: /dev/null
  size_t max_output = 16 << 20;                 // output beyond this is dropped
  std::optional<Credentials> credentials;       // unset: this process's identity
  bool stdout_only = false;                     // standard error to /dev/null, not into the output
  // Standard output and error go to a pseudo-terminal (in raw mode) instead
  // of a pipe, so that a program whose stdio buffers a pipe's output writes
  // each line as it prints it, and a run cut short keeps what was printed.
  bool terminal = false;
  // The process group is killed when the run ends however it ends, so that
  // nothing the program started outlives it; otherwise only when the
  // Context ends or the runner loses the child.
  bool end_group = false;
};

// The payload of a failed run: the child ran, and exited non-zero, died of a
// signal, or was killed because the Context ended.
struct ProcessFailure {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, or 0
  std::string output;  // combined standard output and error so far
};

// A child to start without waiting for it: the program's path (not looked
// up), its arguments and environment, and descriptors for its standard
// streams (-1: /dev/null). No other descriptor is passed on, close-on-exec
// or not. Signals start unblocked with default handlers.
struct SpawnSpec {
  enum class Group {
    kNewProcessGroup,  // its own process group: killable as a whole
    kNewSession,       // its own session: no controlling terminal, outlives the caller's group
    kCallerGroup,      // the caller's process group: an interactive program that shares the terminal
  };
  std::string path;
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // "K=V" entries; unset: inherit
  std::string dir;                              // empty: the current directory
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  Group group = Group::kNewProcessGroup;
  std::optional<Credentials> credentials;  // unset: this process's identity
};

// Starts the child with one fork; returns its pid, which the caller reaps.
// With credentials the child takes that identity before it runs the
// program; a failure to take it is a start failure.
// Failure: "fork/exec <path>: <errno text>".
Result<pid_t> SpawnProcess(const SpawnSpec& child);

// Runs `child` (SpawnProcess, in a process group of its own) with the
// streams it names, typically the caller's own, and waits for it. When
// `terminal_fd` is a terminal whose foreground group is the caller's, the
// child's group gets the foreground for its run (so it may read the
// terminal, and an interrupt typed there reaches it) and the caller takes it
// back afterwards. When the Context ends, the whole group is killed with
// SIGKILL. Failures: the start failure; "exit status N", "signal: interrupt"
// and the like with a ProcessFailure payload (no output); for a Context that
// ended, a failure wrapping its error, with a ProcessFailure.
Result<void> RunAttached(const Context& ctx, const SpawnSpec& child, int terminal_fd = -1);

// Runs the command to completion and returns its combined output.
// Failures: the start failure ("exec: \"x\": executable file not found in
// $PATH", "fork/exec x: permission denied"); "exit status N" or
// "signal: killed" with a ProcessFailure payload; when the Context ends, the
// process group is killed with SIGKILL and the failure wraps the Context's
// error (Is(DeadlineExceeded()) / Is(Canceled())) with a ProcessFailure;
// when the runner can no longer watch the child ("poll: <errno text>"), the
// group is killed too. Standard input the child does not read is dropped:
// writing it never raises SIGPIPE.
Result<std::string> RunCombinedOutput(const Context& ctx, const Command& cmd);

// write(2) to a pipe whose reader may be gone, without the SIGPIPE that
// would end a program that does not ignore it (EPIPE instead).
ssize_t WriteNoSignal(int fd, const void* data, size_t size);

// The seam through which packages run commands; tests replace it.
extern Seam<Result<std::string>(const Context&, const Command&)> RunCommand;

// Looks up a program in PATH like a shell would; empty when not found. Only
// absolute PATH elements count: an empty or relative one (which a shell reads
// as the working directory) is skipped, so a lookup never yields a program
// that depends on where the caller happens to stand.
std::string LookPath(const std::string& name);

namespace detail {
// poll(2), for tests of what the runner does when it fails.
extern Seam<int(struct ::pollfd*, unsigned long, int)> Poll;
}  // namespace detail

}  // namespace zanthera::core
