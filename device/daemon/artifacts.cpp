/*
 * Keeps the small files through which commands and the running daemon signal each other, and runs
 * the thread that turns a stop request into a cancelled context. A command writes the target's pid
 * into a request file; the daemon compares that text with its own pid and removes the file through
 * RemoveArtifactIfContents, and the request counts as consumed once that removal succeeded.
 * StopRequestControl does this on its own thread, woken by a directory watch or, failing that, by
 * a timer.
 */
#include "device/daemon/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"
#include "core/dir_watch.h"
#include "core/format.h"
#include "core/os_error.h"

namespace zanthera::clientdaemon {

namespace {

using namespace std::chrono_literals;

using Fd = core::UniqueFd;

// Hands the untrimmed text on as the expected content: "812\n" matches pid 812 after trimming, yet
// the removal compares all four bytes. If a request with other text replaced the file after the
// read, the result is false and the newer request stays.
bool ConsumeRequest(const StateDir& dir, std::string_view name, pid_t pid) {
  auto data = dir.ReadFile(name);
  if (!data) return false;
  if (core::TrimSpace(*data) != std::to_string(pid)) return false;
  return RemoveArtifactIfContents(dir, name, *data);
}

}  // namespace

pid_t ParsePID(std::string_view text) {
  auto v = core::ParseDecimal<int32_t>(core::TrimSpace(text));
  return v && *v >= 1 ? static_cast<pid_t>(*v) : 0;
}

std::string ArgsPath(const std::string& state_dir) { return state_dir + "/" + kArgsFile; }
std::string PIDPath(const std::string& state_dir) { return state_dir + "/" + kPIDFile; }
std::string InterfacePath(const std::string& state_dir) { return state_dir + "/" + kInterfaceFile; }
std::string StopRequestPath(const std::string& state_dir) { return state_dir + "/" + kStopRequestFile; }
std::string ExitRefreshRequestPath(const std::string& state_dir) { return state_dir + "/" + kExitRefreshRequestFile; }
std::string LogPath(const std::string& state_dir) { return state_dir + "/" + kLogFile; }

PIDFile ReadPIDFile(const StateDir& dir) {
  PIDFile out;
  auto data = dir.ReadFile(kPIDFile);
  if (!data) {
    // A refused symbolic link or a permission error still counts as existing, with pid left at 0;
    // ENOENT alone means there is no file.
    out.exists = !core::IsErrno(data.error(), ENOENT);
    out.denied = core::IsErrno(data.error(), EACCES) || core::IsErrno(data.error(), EPERM);
    return out;
  }
  out.exists = true;
  out.pid = ParsePID(*data);
  return out;
}

pid_t RecordedPID(const StateDir& dir) { return ReadPIDFile(dir).pid; }

std::string RecordedInterface(const StateDir& dir, const std::string& fallback) {
  auto data = dir.ReadFile(kInterfaceFile);
  if (!data) return fallback;
  std::string_view name = core::TrimSpace(*data);
  return name.empty() ? fallback : std::string(name);
}

bool RemoveArtifactIfContents(const StateDir& state, std::string_view name, std::string_view expected) {
  // A slash would let openat leave the directory, and an absolute name would ignore it altogether.
  if (!state.IsOpen() || name.empty() || name.find('/') != std::string_view::npos) return false;
  const int dir = state.Fd();
  const std::string base(name);
  struct stat dir_st {};
  if (::fstat(dir, &dir_st) != 0) return false;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the checks below use fstat
  // on this descriptor, so they describe the very file that is read.
  Fd file(::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // With a root process and a directory owned by uid 1000, files of uid 0 and of uid 1000 pass and
  // one of uid 1001 does not.
  if (st.st_uid != ::geteuid() && st.st_uid != dir_st.st_uid) return false;
  // Read one byte more than expected, so a longer file never matches.
  std::string content(expected.size() + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(file.fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unread tail. With expected "812" the buffer has 4 bytes and a matching file fills 3,
  // so the spare zero byte would spoil the comparison.
  content.resize(got);
  if (content != expected) return false;
  // Still the same file under that name?
  struct stat now {};
  if (::fstatat(dir, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The open descriptor keeps the inode from being reused, so equal device and inode numbers mean
  // the same file.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
  return ::unlinkat(dir, base.c_str(), 0) == 0;
}

core::Result<void> RequestStop(const StateDir& dir, pid_t pid) {
  return dir.AtomicWriteWith(kStopRequestFile, std::to_string(pid), 0600, nullptr);
}

core::Result<bool> StopRequestPending(const StateDir& dir, pid_t pid) {
  auto data = dir.ReadFile(kStopRequestFile);
  if (!data) {
    if (core::IsErrno(data.error(), ENOENT)) return false;
    return core::Fail(data.error());
  }
  return core::TrimSpace(*data) == std::to_string(pid);
}

bool ConsumeStopRequest(const StateDir& dir, pid_t pid) { return ConsumeRequest(dir, kStopRequestFile, pid); }

void ClearStopRequest(const StateDir& dir) { (void)dir.Unlink(kStopRequestFile); }

core::Result<void> RequestExitRefresh(const StateDir& dir) {
  pid_t pid = RecordedPID(dir);
  if (pid == 0) return core::Ok();
  return dir.AtomicWriteWith(kExitRefreshRequestFile, std::to_string(pid), 0600, nullptr);
}

bool ConsumeExitRefreshRequest(const StateDir& dir, pid_t pid) {
  return ConsumeRequest(dir, kExitRefreshRequestFile, pid);
}

StopRequestControl::StopRequestControl(const core::Context& daemon_ctx, StateDir dir, pid_t pid,
                                       std::chrono::nanoseconds interval) {
  std::tie(ctx_, cancel_run_) = core::WithCancel(daemon_ctx);
  // The watcher also ends with the daemon's context, but only Close cancels
  // it on its own.
  std::tie(watch_ctx_, cancel_watch_) = core::WithCancel(daemon_ctx);
  if (interval <= std::chrono::nanoseconds::zero()) interval = 100ms;
  // Started last, because Run uses the contexts and cancel functions set above.
  thread_ = std::thread([this, dir = std::move(dir), pid, interval] { Run(dir, pid, interval); });
}

StopRequestControl::~StopRequestControl() { Close(); }

void StopRequestControl::Run(StateDir dir, pid_t pid, std::chrono::nanoseconds interval) {
  const auto consumed = [&] {
    if (!ConsumeStopRequest(dir, pid)) return false;
    // Set before the cancel, so whoever sees the context end through a request also finds
    // Requested true.
    requested_.store(true);
    cancel_run_();
    return true;
  };
  // The request file is watched, so an idle daemon spends no wake-up on it;
  // where the directory cannot be watched it is looked at every interval.
  auto watch = core::DirWatch::Start(dir.Path(), {kStopRequestFile});
  if (watch) {
    // Looking before the watch was set up would miss a request written between the two steps.
    if (consumed()) return;  // written before the watch began
    while ((*watch)->Wait(watch_ctx_) == core::DirWatch::Woke::kChanged) {
      if (consumed()) return;
    }
    if (watch_ctx_.Done()) return;
    // The watch itself failed: go on looking every interval.
  }
  while (core::Sleep(watch_ctx_, interval)) {
    if (consumed()) return;
  }
}

void StopRequestControl::Close() {
  std::call_once(close_once_, [this] {
    // Without this cancel the join could wait forever for a request. The run context is cancelled
    // after the join, so Requested no longer changes once Close has ended that context.
    cancel_watch_();
    if (thread_.joinable()) thread_.join();
    cancel_run_();
  });
}

std::unique_ptr<StopRequestControl> WatchStopRequests(const core::Context& daemon_ctx, const StateDir& dir, pid_t pid,
                                                      std::chrono::nanoseconds interval) {
  return std::make_unique<StopRequestControl>(daemon_ctx, dir, pid, interval);
}

}  // namespace zanthera::clientdaemon
