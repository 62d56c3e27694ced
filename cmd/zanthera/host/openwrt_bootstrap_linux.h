#pragma once
// Checks that a path root hands to the boot supervisor cannot be redirected
// or rewritten by another user, a durable copy into a root-owned directory,
// and the move of a router's legacy install onto this client
// (`openwrt bootstrap-update`).
//
//   ZA_RETURN_IF_ERROR(cmd::validateRootOwnedRegularFile(program));
//   auto digest = cmd::durableCopyFile(staged, "/usr/bin/zanthera", 0755);
//
//   ZA_ASSIGN_OR_RETURN(std::string backup,
//                       cmd::installOpenWrtBootstrap(self, "/usr/bin/zanthera", "/usr/bin/zanthera",
//                                                    "/root/.zanthera", "/root/zanthera-rollback", version));
//
// Failures of the checks and copies are plain errors (exit status 5 at the
// command line). The bootstrap runs in the command's one task and holds the
// tunnel-action lock of the state directory from its seventh check on.
// Thread-safe; no locking of its own otherwise.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/coord/lock.h"

namespace zanthera::cmd {

// Opens a directory read-only, syncs it and closes it; every directory sync
// of the bootstrap goes through this.
extern core::Seam<core::Result<void>(const std::string& dir)> openWrtBootstrapSyncDir;

// A non-empty path starting with "/", lexically cleaned; else
// "an absolute path is required".
[[nodiscard]] core::Result<std::string> cleanAbsoluteBootstrapPath(const std::string& path);

// The path is reached without symbolic links ("<path> must not use a
// symlinked path", also for a missing path) and is a regular file owned by
// user 0 without group or other write permission ("<path> must be a
// root-owned regular file not writable by group or others").
[[nodiscard]] core::Result<void> validateRootOwnedRegularFile(const std::string& path);

// The same for a directory ("... must be a root-owned directory not
// writable by group or others").
[[nodiscard]] core::Result<void> validateRootOwnedDirectory(const std::string& path);

// Creates a new directory 0700 owned by 0:0 below a root-owned parent and
// syncs it and the parent; an existing path is never reused.
[[nodiscard]] core::Result<void> createRootOwnedBackupDirectory(const std::string& path);

// Copies `source` onto `destination` (in a root-owned directory) through a
// ".zanthera-bootstrap-<random>" file, owned by 0:0 with `perm`; returns the
// lower-case hex SHA-256 of the bytes copied. A source that changes size
// while being copied fails and leaves the destination as it was.
[[nodiscard]] core::Result<std::string> durableCopyFile(const std::string& source, const std::string& destination,
                                                        mode_t perm);

namespace detail {
// read(2) of the durable copy, for tests of a source changing under it.
extern core::Seam<ssize_t(int fd, void* buf, size_t n)> CopyRead;
}  // namespace detail

// ---- Moving a legacy install onto this client -----------------------------

// The first client version whose bootstrap is a verified transaction.
inline constexpr char kOpenWrtBootstrapMinimumVersion[] = "0.2.132";

// The names of the rollback set in the backup directory.
inline constexpr char kBootstrapPreviousProgram[] = "zanthera.previous";
inline constexpr char kBootstrapPreviousInit[] = "zanthera.init.previous";
inline constexpr char kBootstrapRecord[] = "transaction.json";
inline constexpr char kBootstrapCommitted[] = "COMMITTED";

// False for /tmp, /run and /var/run and every path below them (memory that
// a reboot empties); true otherwise.
extern core::Seam<bool(const std::string& path)> openWrtPersistentPath;
// The tunnel-action lock of the state directory.
extern core::Seam<core::Result<clientcoord::Release>(const core::Context& ctx, const std::string& state_dir)>
    openWrtBootstrapLock;
// The resident daemons of this program (found by its process name).
extern core::Seam<core::Result<std::vector<pid_t>>()> openWrtBootstrapResidentPIDs;
// Stops every resident daemon of the state directory; the ids it stopped.
extern core::Seam<core::Result<std::vector<pid_t>>(const std::string& state_dir)> openWrtBootstrapSweep;
// Starts `program` detached with `args` as the daemon of the state directory.
extern core::Seam<core::Result<void>(const std::string& state_dir, const std::string& program,
                                     const std::vector<std::string>& args)>
    openWrtBootstrapRespawn;

// The rollback record, transaction.json.
struct openWrtBootstrapRecord {
  std::string createdAt;  // RFC 3339, UTC, whole seconds
  std::string previousProgram;
  std::string targetProgram;
  std::string stateDirectory;
  int64_t previousPID = 0;
  std::string previousVersion;  // the legacy program's whole `--version` line
  std::string targetVersion;
  std::string previousBinaryBackup;
  std::string previousInitBackup;
  std::string previousBinarySHA256;
  std::string previousInitSHA256;
  bool wasEnabled = false;
  bool implicitState = false;
  std::string previousAuthority;  // "procd" or "detached"
};

// The record as JSON indented by two spaces, keys in their fixed order,
// followed by a newline.
std::string marshalOpenWrtBootstrapRecord(const openWrtBootstrapRecord& record);

// Proves that the legacy install is the one authority of the tunnel (20
// checks that change nothing), keeps the rollback set in the new backup
// directory, then replaces the legacy daemon, program and init script by
// this client under procd as a supervised transaction; a failure in it puts
// the legacy install back and starts the legacy daemon again. Returns the
// backup directory, cleaned.
[[nodiscard]] core::Result<std::string> installOpenWrtBootstrap(const std::string& staged,
                                                                const std::string& registered,
                                                                const std::string& target, const std::string& state_dir,
                                                                const std::string& backup_dir,
                                                                const std::string& target_version);

// Starts the detached legacy daemon again from its recorded invocation and
// proves it came back (45 s).
[[nodiscard]] core::Result<void> restartOpenWrtDetachedBootstrapAuthority(const std::string& state_dir,
                                                                          const std::string& program,
                                                                          const std::vector<std::string>& args,
                                                                          pid_t previous_pid,
                                                                          const std::string& version);

// Waits (every 50 ms, up to `budget`) until exactly one resident daemon
// runs, not `previous_pid`, whose fresh snapshot matches (below).
[[nodiscard]] core::Result<void> verifyOpenWrtDetachedBootstrapAuthority(const std::string& state_dir,
                                                                         const std::string& program, pid_t previous_pid,
                                                                         const std::string& version,
                                                                         std::chrono::nanoseconds budget);

// The fresh snapshot of the state directory names `pid`, running, with
// `version` as its owner version and `program` (the same file) as its owner.
bool openWrtDetachedBootstrapSnapshotMatches(const std::string& state_dir, const std::string& program, pid_t pid,
                                             const std::string& version);

// The command's work after its flags: OpenWrt only (code 6), root only
// (code 3), the running program (links resolved) as the staged executable,
// `target` defaulting to `program`, SIGINT, SIGTERM and SIGHUP ignored while
// the bootstrap runs. Returns the success line, without its newline.
[[nodiscard]] core::Result<std::string> runOpenWrtBootstrapUpdate(const std::string& program, const std::string& target,
                                                                  const std::string& state_dir,
                                                                  const std::string& backup_dir);

}  // namespace zanthera::cmd
