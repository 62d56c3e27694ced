#pragma once

// The children the shell starts and waits for. Their output goes to
// anonymous temporary files, never pipes, so a child that writes a lot never
// waits on the shell while the shell waits on it; a deadline on the
// monotonic clock is watched every 25 ms, and a child still running at it is
// killed (with its process group) and reaped before the caller hears of it.
//
//   ChildRun run{.path = sidecar, .argv = {sidecar, "status", "--json"}, .env = sidecar_environment()};
//   ZA_ASSIGN_OR_RETURN(ChildResult r, run_child(run));
//   if (r.expired) ...; else use(r.code, r.out, r.err);
//
// Thread-safe; every call owns and reaps its child.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/seam.h"
#include "core/unique_fd.h"

namespace zanthera::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kChildPollInterval{25};

// An unlinked read-write file in the temporary directory (TMPDIR, else
// /tmp), by O_TMPFILE where the file system has it, else tmpfile().
core::Result<core::UniqueFd> anonymous_temp_file();

// Everything in the file from its start.
core::Result<std::string> read_from_start(int fd);

struct ChildRun {
  std::string path;
  std::vector<std::string> argv;                // argv[0] included
  std::optional<std::vector<std::string>> env;  // unset: inherited
  std::optional<SteadyTime> deadline;
  int stdin_fd = -1;          // -1: /dev/null
  bool merge_output = false;  // standard error into the standard output file
  // Told when the child could not be started (before the failure returns).
  std::function<void(const core::Err&)> spawn_failed;
};

struct ChildResult {
  std::optional<int> code;  // nullopt when a signal ended the child
  int signal = 0;
  bool expired = false;  // killed at the deadline; code and output then say nothing
  std::string out;       // raw bytes
  std::string err;       // empty when merged
};

// Starts the child, waits for it (until the deadline when there is one) and
// reads its output. Failures: the start's, the wait's and the files' errors.
core::Result<ChildResult> run_child(const ChildRun& run);

// Waits for `pid` to end; at the deadline kills its group and the child and
// reaps it (expired). Answers the waitpid status.
struct ChildEnd {
  int status = 0;
  bool expired = false;
};
core::Result<ChildEnd> wait_child(pid_t pid, std::optional<SteadyTime> deadline);

// Reaps `pid` on a detached thread (a child the shell never waits for).
void reap_in_background(pid_t pid);

// The environment of every command-line child: the shell's own with
// ZANTHERA_MANAGED_BY set to "desktop-app".
std::vector<std::string> sidecar_environment();

}  // namespace zanthera::desktop
