/*
 * Passes requests to a daemon through small files in its state directory. A requester writes the
 * daemon's PID into a request file; for stop requests, the thread of StopRequestControl polls for
 * that file, consumes it if it names the PID it was given, and cancels the run context. Consuming
 * goes through RemoveArtifactIfContents, so a file that names another process or has changed since
 * it was read stays. Close ends both the watcher and the run context.
 */
#include "packages/clientdaemon/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "packages/core/clock.h"
#include "packages/core/format.h"
#include "packages/core/os_error.h"
#include "packages/securefile/securefile.h"

namespace zanthera::clientdaemon {

namespace {

using namespace std::chrono_literals;

using Fd = core::UniqueFd;

// Hands over the bytes as read, not trimmed: "42\n" matches PID 42, and the removal must again
// find "42\n". A request replaced in between by other contents stays and gives false.
bool ConsumeRequest(const std::string& path, pid_t pid) {
  auto data = securefile::ReadFile(path);
  if (!data) return false;
  if (core::TrimSpace(*data) != std::to_string(pid)) return false;
  return RemoveArtifactIfContents(path, *data);
}

}  // namespace

// Returns 0 for no usable PID, which is where "0" and "-5" end too.
pid_t ParsePID(std::string_view text) {
  auto v = core::ParseDecimal<int32_t>(core::TrimSpace(text));
  return v && *v >= 1 ? static_cast<pid_t>(*v) : 0;
}

std::string ArgsPath(const std::string& state_dir) { return state_dir + "/daemon-args.json"; }
std::string PIDPath(const std::string& state_dir) { return state_dir + "/wg.pid"; }
std::string InterfacePath(const std::string& state_dir) { return state_dir + "/wg.iface"; }
std::string StopRequestPath(const std::string& state_dir) { return state_dir + "/daemon-stop.request"; }
std::string ExitRefreshRequestPath(const std::string& state_dir) {
  return state_dir + "/internet-exit-refresh.request";
}
std::string LogPath(const std::string& state_dir) { return state_dir + "/connect.log"; }

PIDFile ReadPIDFile(const std::string& state_dir) {
  PIDFile out;
  auto data = securefile::ReadFile(PIDPath(state_dir));
  if (!data) {
    // Only ENOENT counts as no file; after other read failures the file is reported as existing,
    // so a denied read doesn't look like a missing file.
    out.exists = !core::IsErrno(data.error(), ENOENT);
    out.denied = core::IsErrno(data.error(), EACCES) || core::IsErrno(data.error(), EPERM);
    return out;
  }
  out.exists = true;
  out.pid = ParsePID(*data);
  return out;
}

pid_t RecordedPID(const std::string& state_dir) { return ReadPIDFile(state_dir).pid; }

std::string RecordedInterface(const std::string& state_dir, const std::string& fallback) {
  auto data = securefile::ReadFile(InterfacePath(state_dir));
  if (!data) return fallback;
  std::string_view name = core::TrimSpace(*data);
  return name.empty() ? fallback : std::string(name);
}

// Works through one open directory, so a parent path renamed meanwhile can't redirect the later
// steps. A failed check returns false and leaves the file.
bool RemoveArtifactIfContents(const std::string& path, std::string_view expected) {
  auto parent = securefile::OpenParent(path);
  if (!parent) return false;
  const Fd& dir = parent->dir;
  const std::string& base = parent->base;
  struct stat dir_st {};
  if (::fstat(dir.fd, &dir_st) != 0) return false;
  // O_NOFOLLOW refuses a symlink under this name, and O_NONBLOCK keeps the open from waiting on a
  // FIFO without a writer.
  Fd file(::openat(dir.fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != dir_st.st_uid) return false;
  // Read one byte more than expected, so a longer file never matches.
  std::string content(expected.size() + 1, '\0');
  // read may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. For expected "42" it asks for three bytes; "421" fills them and doesn't match.
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(file.fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  if (content != expected) return false;
  // Still the same file under that name?
  struct stat now {};
  if (::fstatat(dir.fd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
  return ::unlinkat(dir.fd, base.c_str(), 0) == 0;
}

[[nodiscard]] core::Result<void> RequestStop(const std::string& state_dir, pid_t pid) {
  return securefile::AtomicWriteFile(StopRequestPath(state_dir), std::to_string(pid), 0600);
}

// Leaves the file in place. A missing file or another PID is a plain false; other read failures
// reach the caller.
[[nodiscard]] core::Result<bool> StopRequestPending(const std::string& state_dir, pid_t pid) {
  auto data = securefile::ReadFile(StopRequestPath(state_dir));
  if (!data) {
    if (core::IsErrno(data.error(), ENOENT)) return false;
    return core::Fail(data.error());
  }
  return core::TrimSpace(*data) == std::to_string(pid);
}

bool ConsumeStopRequest(const std::string& state_dir, pid_t pid) {
  return ConsumeRequest(StopRequestPath(state_dir), pid);
}

void ClearStopRequest(const std::string& state_dir) {
  auto parent = securefile::OpenParent(StopRequestPath(state_dir));
  if (parent) ::unlinkat(parent->dir.fd, parent->base.c_str(), 0);
}

[[nodiscard]] core::Result<void> RequestExitRefresh(const std::string& state_dir) {
  pid_t pid = RecordedPID(state_dir);
  // No recorded PID means no one to address, so success is returned and nothing is written.
  if (pid == 0) return core::Ok();
  return securefile::AtomicWriteFile(ExitRefreshRequestPath(state_dir), std::to_string(pid), 0600);
}

bool ConsumeExitRefreshRequest(const std::string& state_dir, pid_t pid) {
  return ConsumeRequest(ExitRefreshRequestPath(state_dir), pid);
}

StopRequestControl::StopRequestControl(const core::Context& daemon_ctx, std::string state_dir, pid_t pid,
                                       std::chrono::nanoseconds interval) {
  std::tie(ctx_, cancel_run_) = core::WithCancel(daemon_ctx);
  // The watcher also ends with the daemon's context, but only Close cancels
  // it on its own.
  std::tie(watch_ctx_, cancel_watch_) = core::WithCancel(daemon_ctx);
  if (interval <= std::chrono::nanoseconds::zero()) interval = 100ms;
  // Started last, as Run uses watch_ctx_ and cancel_run_. The thread holds this, so the object
  // must live until Close has joined it.
  thread_ = std::thread([this, dir = std::move(state_dir), pid, interval] { Run(dir, pid, interval); });
}

StopRequestControl::~StopRequestControl() { Close(); }

void StopRequestControl::Run(std::string state_dir, pid_t pid, std::chrono::nanoseconds interval) {
  // Sleeps before the first look, so even a request already present waits for one interval.
  while (core::Sleep(watch_ctx_, interval)) {
    if (ConsumeStopRequest(state_dir, pid)) {
      // Set before the cancel, so code woken by the cancelled context already finds the reason.
      requested_.store(true);
      cancel_run_();
      return;
    }
  }
}

// Later and concurrent calls wait for the first and then do nothing. The watcher is cancelled
// before the join, which would otherwise wait on its loop. Must not be called on the watcher
// thread, which would join itself.
void StopRequestControl::Close() {
  std::call_once(close_once_, [this] {
    cancel_watch_();
    if (thread_.joinable()) thread_.join();
    cancel_run_();
  });
}

std::unique_ptr<StopRequestControl> WatchStopRequests(const core::Context& daemon_ctx, const std::string& state_dir,
                                                      pid_t pid, std::chrono::nanoseconds interval) {
  return std::make_unique<StopRequestControl>(daemon_ctx, state_dir, pid, interval);
}

}  // namespace zanthera::clientdaemon
