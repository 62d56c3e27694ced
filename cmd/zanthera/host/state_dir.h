#pragma once
// The state directory of the device commands, the home of the user the
// process runs for (through sudo or pkexec), the account-session store of a
// state directory, and where the daemon's log is.
//
//   ZA_ASSIGN_OR_RETURN(std::string dir, cmd::stateDirFor(inv));   // --state, env, home
//   auto store = cmd::sessionStore(dir);
//   ZA_ASSIGN_OR_RETURN(auto session, store.load(inv.ctx, false));
//   ...
//   if (!r) { cmd::noteAccountRejection(inv.ctx, dir, r.error()); return Fail(cmd::remoteErr(r.error())); }
//
// stateDir, invokerHome and sudoUserHome are pure functions of the flag
// value, the environment, the effective user id and the user database (all
// read through seams); they neither create nor check the directory.
// Thread-safe.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/session/session.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr char kStateFlagHelp[] = "state directory (default ~/.zanthera)";
inline constexpr char kStateDirName[] = ".zanthera";

// The recorded home of a user of the system user database, by name or by
// id; nothing for an unknown user or an empty home.
extern core::Seam<std::optional<std::string>(const std::string& name)> UserHomeByName;
extern core::Seam<std::optional<std::string>(uid_t uid)> UserHomeByID;
// The working directory a relative --state is taken against ("" when it
// cannot be read).
extern core::Seam<std::string()> WorkingDirectory;

// (home, true) when the user database records a non-empty home for `name`.
std::pair<std::string, bool> sudoUserHome(const std::string& name);

// The home of the user the process runs for: $HOME, or, as root, the home
// of SUDO_USER, else of PKEXEC_UID, when the database records one (a failed
// lookup keeps $HOME; SUDO_USER set means PKEXEC_UID is not consulted).
// Failure: "cannot resolve a home directory" when $HOME is unset or empty.
[[nodiscard]] core::Result<std::string> invokerHome();

// The state directory: `flag` when non-empty, else ZANTHERA_STATE_DIR when
// non-empty, else invokerHome() + "/.zanthera". A relative path is made
// absolute against the working directory here, once, so that whatever
// records it (the boot unit, daemon-args.json) names the same directory.
// Failure: code 5 "cannot resolve a home directory", hint "pass --state
// explicitly".
[[nodiscard]] core::Result<std::string> stateDir(std::string_view flag);

// Claims the state directory `dir` for this process before a command works
// in it (clientstatefile::StateDir::Claim): under root it is created as the
// invoking user when missing and must be a real, private directory of that
// user, or the command fails before touching anything in it; every later
// open of it in this process is the checked directory, and stale
// temporaries of interrupted writes are removed. Unprivileged, an existing
// directory is claimed the same way without the check and a missing one is
// left to the writers; nothing fails. Returns `dir`.
[[nodiscard]] core::Result<std::string> claimStateDir(const std::string& dir);

// Declares `--state` on a command (persistent: inherited by subcommands).
void addStateFlag(cmdline::Command& cmd, bool persistent = false, std::string help = kStateFlagHelp);
// stateDir of the command's --state value, claimed (claimStateDir).
[[nodiscard]] core::Result<std::string> stateDirFor(const cmdline::Invocation& inv);

// The account-session store of a state directory, built afresh: atomic
// writes, session.lock, account clients over the control-plane transport.
clientsession::Store sessionStore(const std::string& state_dir);

// After a control-plane call failed: when the failure is permission denied
// or unauthenticated, a forced refresh of the stored session, which marks it
// rejected when that fails too. The outcome is ignored.
void noteAccountRejection(const core::Context& ctx, const std::string& state_dir, const std::optional<core::Err>& err);

// Where the daemon with `pid` logs, for messages: boot.log for the boot
// supervisor's own daemon; "connect.log or boot.log" while a boot
// registration exists; else connect.log (full paths).
std::string daemonLogPath(const core::Context& ctx, const std::string& state_dir, pid_t pid);
// The same decision with the supervisor's daemon pid and whether a boot
// registration exists given.
std::string daemonLogPathFor(const std::string& state_dir, pid_t pid, pid_t supervised_pid, bool registered);

}  // namespace zanthera::cmd
