#pragma once
// The daemon's small files in the state directory: wg.pid, wg.iface and the
// request files through which commands ask the running daemon to stop or to
// refresh its Internet exit.
//
//   ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Open(state_dir));
//   ZA_RETURN_IF_ERROR(clientdaemon::RequestStop(dir, pid));
//   ...in the daemon:
//   auto stop = clientdaemon::WatchStopRequests(ctx, dir, ::getpid(), 100ms);
//   RunUntil(stop->Context());
//   stop->Close();
//
// Request files hold the target daemon's id in decimal; a daemon consumes
// only a request naming itself. Files are removed only when they are still
// regular files of ours with the content the remover expects, so a newer
// daemon's files survive. Every access is relative to the opened state
// directory; reads are bounded and refuse FIFOs, devices and hard links, so
// nothing planted there can hold a caller. Functions are thread-safe; a
// StopRequestControl is used by its owner alone.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/err.h"
#include "device/statefile/state_dir.h"

namespace zanthera::clientdaemon {

using clientstatefile::StateDir;

inline constexpr char kArgsFile[] = "daemon-args.json";
inline constexpr char kPIDFile[] = "wg.pid";
inline constexpr char kInterfaceFile[] = "wg.iface";
inline constexpr char kStopRequestFile[] = "daemon-stop.request";
inline constexpr char kExitRefreshRequestFile[] = "internet-exit-refresh.request";
inline constexpr char kLogFile[] = "connect.log";

// The paths of the files above, for messages.
std::string ArgsPath(const std::string& state_dir);                // daemon-args.json
std::string PIDPath(const std::string& state_dir);                 // wg.pid
std::string InterfacePath(const std::string& state_dir);           // wg.iface
std::string StopRequestPath(const std::string& state_dir);         // daemon-stop.request
std::string ExitRefreshRequestPath(const std::string& state_dir);  // internet-exit-refresh.request
std::string LogPath(const std::string& state_dir);                 // connect.log

// A decimal process id above 0 after trimming white space, else 0.
pid_t ParsePID(std::string_view text);

// The id in wg.pid (trimmed), or 0 when missing, unreadable, not decimal or
// not above 0. The read does not follow a symbolic link.
pid_t RecordedPID(const StateDir& dir);

// How wg.pid reads: its id (0 when missing or invalid) and whether the read
// was refused for lack of permission.
struct PIDFile {
  pid_t pid = 0;
  bool exists = false;
  bool denied = false;
};
PIDFile ReadPIDFile(const StateDir& dir);

// The trimmed content of wg.iface, or `fallback` when missing or empty.
std::string RecordedInterface(const StateDir& dir, const std::string& fallback);

// Removes `name` only when it is a regular file with one link, owned by this
// process's user or by the owner of the directory, whose whole content equals
// `expected`, and which was not replaced between the check and the removal.
// Returns whether it removed it.
bool RemoveArtifactIfContents(const StateDir& dir, std::string_view name, std::string_view expected);

// Writes the id to daemon-stop.request atomically (0600, no hand-back).
[[nodiscard]] core::Result<void> RequestStop(const StateDir& dir, pid_t pid);

// Whether a request for `pid` is still there. A missing file is no request;
// another read failure is returned.
[[nodiscard]] core::Result<bool> StopRequestPending(const StateDir& dir, pid_t pid);

// Removes the stop request when its trimmed content is `pid` and nobody
// changed it since the read; a request for another daemon stays.
bool ConsumeStopRequest(const StateDir& dir, pid_t pid);

// Removes daemon-stop.request, ignoring failure.
void ClearStopRequest(const StateDir& dir);

// Writes the id of the recorded daemon to internet-exit-refresh.request;
// without a recorded daemon writes nothing and succeeds.
[[nodiscard]] core::Result<void> RequestExitRefresh(const StateDir& dir);

// ConsumeStopRequest for internet-exit-refresh.request.
bool ConsumeExitRefreshRequest(const StateDir& dir, pid_t pid);

// The handle of a running stop watcher (see WatchStopRequests).
class StopRequestControl {
 public:
  StopRequestControl(const core::Context& daemon_ctx, StateDir dir, pid_t pid, std::chrono::nanoseconds interval);
  ~StopRequestControl();
  StopRequestControl(const StopRequestControl&) = delete;
  StopRequestControl& operator=(const StopRequestControl&) = delete;

  // The run context: cancelled when a stop request was consumed (and by Close).
  const core::Context& Context() const { return ctx_; }
  // Whether a stop request was consumed.
  bool Requested() const { return requested_.load(); }
  // A request was consumed or the run context has ended.
  bool Stopping() const { return Requested() || ctx_.Done(); }
  // Stops the watcher, waits for it, then cancels the run context. Later
  // calls do nothing.
  void Close();

 private:
  void Run(StateDir dir, pid_t pid, std::chrono::nanoseconds interval);

  core::Context ctx_;
  std::function<void()> cancel_run_;
  core::Context watch_ctx_;
  std::function<void()> cancel_watch_;
  std::atomic<bool> requested_ = false;
  std::once_flag close_once_;
  std::thread thread_;  // the watcher task; owned and joined by Close
};

// Starts the watcher: it tries to consume a stop request for `pid` at once
// and whenever daemon-stop.request changes (inotify on the directory, so an
// idle daemon does not wake for it), or every `interval` (0 or less: 100 ms)
// where the directory cannot be watched; when one is consumed it sets
// Requested and cancels the run context. It ends without cancelling anything when
// `daemon_ctx` ends or Close is called.
std::unique_ptr<StopRequestControl> WatchStopRequests(const core::Context& daemon_ctx, const StateDir& dir, pid_t pid,
                                                      std::chrono::nanoseconds interval);

}  // namespace zanthera::clientdaemon
