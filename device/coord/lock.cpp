/*
 * Takes exclusive flock locks on files in a state directory and hands each one out as a Release
 * that owns the descriptor. The path form of Acquire prepares the directory and passes on to the
 * directory form, which opens the file and polls for the lock; the session and tunnel-action
 * functions only fix the file and the name used in messages. The lock lasts as long as the
 * Release, so callers must keep it alive for the whole guarded step. The last two functions take
 * no lock and decide from the environment or from the caller's flags.
 */
#include "device/coord/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/path.h"
#include "device/statefile/statefile.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientcoord {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryInterval = 25ms;

// The result carries the code 5 record as its payload and keeps the cause beneath it.
core::Err Platform(std::string message, const core::Err& cause) {
  domain::Error e = domain::New(domain::kCodePlatform, std::move(message));
  return core::Err::WithPayload(e.Text(), e, {cause});
}

}  // namespace

// A lock already held here is released before the other is taken over. Without the self check,
// assigning an object to itself would drop its own lock.
Release& Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Release::operator()() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // The system may give the same number to another file, so a second call that still saw it would
  // close a descriptor belonging to someone else.
  fd_ = -1;
}

core::Result<Release> Acquire(const core::Context& ctx, const clientstatefile::StateDir& dir,
                              std::string_view file_name, std::string_view name) {
  auto file = dir.OpenFile(file_name, O_RDWR | O_CREAT, 0600);
  if (!file) {
    return core::Fail(Platform(fmt::format("open {} lock: {}", name, file.error().Message()), file.error()));
  }
  // Used only in error messages; the file itself was opened through the directory.
  const std::string path = dir.Join(file_name);
  while (true) {
    // Non-blocking, because a wait inside flock would not notice the end of ctx. The lock is tried
    // before ctx is looked at, so a free lock is taken even when ctx has already ended.
    if (::flock(file->Fd(), LOCK_EX | LOCK_NB) == 0) {
      // Close-on-exec: a child started while the lock is held (the daemon
      // above all) must not carry it past its holder's end.
      int fd = ::fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        auto cause = core::ErrnoErr(errno, "dup", path);
        return core::Fail(Platform(fmt::format("lock {}: {}", name, cause.Message()), cause));
      }
      // The lock belongs to the open file description, which the duplicate
      // shares; closing the original keeps it.
      return Release(fd);
    }
    // Saved before another call can change errno. An interrupted call is repeated at once, and
    // only EWOULDBLOCK, meaning that someone else holds the lock, leads to the sleep.
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      auto cause = core::ErrnoErr(err, "flock", path);
      return core::Fail(Platform(fmt::format("lock {}: {}", name, cause.Message()), cause));
    }
    if (!core::Sleep(ctx, kRetryInterval)) {
      auto why = ctx.Err();
      if (why) return core::Fail(*why);
    }
  }
}

core::Result<Release> Acquire(const core::Context& ctx, const std::string& path, std::string_view name) {
  auto [dir, base] = core::SplitPath(path);
  // The directory and its missing ancestors are created without following a
  // link under root and handed to the invoking user, like the files in it.
  auto state = clientstatefile::StateDir::Create(dir, 0700);
  if (!state) return core::Fail(Platform("create state dir: " + state.error().Message(), state.error()));
  return Acquire(ctx, *state, base, name);
}

core::Result<void> WithSession(const core::Context& ctx, const std::string& state_dir,
                               const std::function<core::Result<void>()>& fn) {
  // The named variable keeps the lock until fn has returned or thrown.
  ZA_ASSIGN_OR_RETURN(auto release, Acquire(ctx, state_dir + "/" + kSessionLockFile, "session"));
  return fn();
}

core::Result<void> WithSession(const core::Context& ctx, const clientstatefile::StateDir& state_dir,
                               const std::function<core::Result<void>()>& fn) {
  ZA_ASSIGN_OR_RETURN(auto release, Acquire(ctx, state_dir, kSessionLockFile, "session"));
  return fn();
}

core::Result<Release> AcquireTunnelAction(const core::Context& ctx, const std::string& state_dir) {
  return Acquire(ctx, state_dir + "/" + kTunnelActionLockFile, "tunnel action");
}

core::Result<Release> AcquireTunnelAction(const core::Context& ctx, const clientstatefile::StateDir& state_dir) {
  return Acquire(ctx, state_dir, kTunnelActionLockFile, "tunnel action");
}

bool InheritedConnectStart() {
  auto value = core::Getenv(kConnectStartParentEnv);
  if (!value) return false;
  auto pid = core::ParseDecimal<long long>(*value);
  // Child processes inherit the environment, so the value alone proves nothing. With the value
  // 4120, only a process whose parent is still 4120 gets true; its own children, or the process
  // itself once that parent has ended, get false.
  return pid && *pid >= 1 && *pid == static_cast<long long>(::getppid());
}

std::optional<domain::Error> ForegroundDaemonConflict(bool foreground, bool daemon_running, int pid,
                                                      std::string_view stop_command) {
  if (!foreground || !daemon_running) return std::nullopt;
  return domain::Newf(domain::kCodeUser, "a tunnel daemon is already running (pid {})", pid)
      .WithHint(fmt::format("run `{}` before `connect --foreground`", stop_command));
}

}  // namespace zanthera::clientcoord
