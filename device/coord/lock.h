#pragma once
// Cross-process advisory locks on lock files in the state directory.
//
// The short-lived commands, the resident daemon and the desktop shell's
// commands are separate processes sharing one state directory; exclusive
// whole-file flock locks keep them apart:
//
//   ZA_ASSIGN_OR_RETURN(auto release, clientcoord::AcquireTunnelAction(ctx, state_dir));
//   ... start or stop the daemon ...
//   release();   // or let it go out of scope
//
// Each acquisition opens its own descriptor, so two acquisitions of one file
// conflict even inside one process: a process must not take a lock it holds.
// Lock files are created 0600 (handed to the invoking user under root) and
// are never written, truncated or removed. A holder that dies loses its lock.
//
// Thread-safe: the functions share no state.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "device/statefile/state_dir.h"
#include "foundations/domain/error.h"

namespace zanthera::clientcoord {

inline constexpr char kSessionLockFile[] = "session.lock";
inline constexpr char kTunnelActionLockFile[] = "connect-start.lock";
inline constexpr char kRoutingProfileLockFile[] = "routing-profile.lock";
inline constexpr char kServiceSharingLockFile[] = "service-sharing.lock";

// Set, in decimal, to the id of the command that started a detached daemon
// while holding the tunnel-action lock.
inline constexpr char kConnectStartParentEnv[] = "ZANTHERA_CONNECT_START_PARENT";

// Unlocks and closes a held lock. Move-only; calling it more than once, or
// letting a called one go out of scope, does nothing more. An uncalled one
// releases when it ends, so every way out of the holder releases the lock.
class Release {
 public:
  Release() = default;
  explicit Release(int fd) : fd_(fd) {}
  Release(Release&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Release& operator=(Release&& o) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  void operator()();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the exclusive lock on `path`, creating its directory (0700, with any
// missing ancestors; under root without following a link and handed to the
// invoking user, clientstatefile::StateDir::Create) and the file (0600). Tries without blocking, then again
// every 25 ms until the lock is free or `ctx` ends. Failures:
//   domain::Error code 5 "create state dir: <cause>"
//   domain::Error code 5 "open <name> lock: <cause>"
//   domain::Error code 5 "lock <name>: <cause>"
//   the context's own error when it ends first (Is(core::DeadlineExceeded())
//   or Is(core::Canceled())).
// No descriptor stays open after a failure.
[[nodiscard]] core::Result<Release> Acquire(const core::Context& ctx, const std::string& path, std::string_view name);

// The same for the lock file `file_name` in an opened state directory (which
// exists already: no "create state dir" failure).
[[nodiscard]] core::Result<Release> Acquire(const core::Context& ctx, const clientstatefile::StateDir& dir,
                                            std::string_view file_name, std::string_view name);

// Runs `fn` holding session.lock of `state_dir` ("session") and returns its
// result; returns the acquisition failure without running `fn`.
[[nodiscard]] core::Result<void> WithSession(const core::Context& ctx, const std::string& state_dir,
                                             const std::function<core::Result<void>()>& fn);
[[nodiscard]] core::Result<void> WithSession(const core::Context& ctx, const clientstatefile::StateDir& state_dir,
                                             const std::function<core::Result<void>()>& fn);

// Acquire of connect-start.lock in `state_dir`, named "tunnel action".
[[nodiscard]] core::Result<Release> AcquireTunnelAction(const core::Context& ctx, const std::string& state_dir);
[[nodiscard]] core::Result<Release> AcquireTunnelAction(const core::Context& ctx,
                                                        const clientstatefile::StateDir& state_dir);

// True when ZANTHERA_CONNECT_START_PARENT is a decimal integer of at least 1
// equal to this process's parent id: the daemon was started by a command
// that holds the tunnel-action lock on its behalf, so it neither takes nor
// waits for it. The daemon calls this first thing at start-up, while its
// starter is still its parent.
bool InheritedConnectStart();

// Nothing unless both `foreground` and `daemon_running`; then code 2 "a tunnel
// daemon is already running (pid <pid>)" with the hint
// "run `<stop_command>` before `connect --foreground`".
std::optional<domain::Error> ForegroundDaemonConflict(bool foreground, bool daemon_running, int pid,
                                                      std::string_view stop_command);

}  // namespace zanthera::clientcoord
