#pragma once
// Checks that a path root hands to the boot supervisor cannot be redirected
// or rewritten by another user, and a durable copy into a root-owned
// directory.
//
//   ZA_RETURN_IF_ERROR(cmd::validateRootOwnedRegularFile(program));
//   auto digest = cmd::durableCopyFile(staged, "/usr/bin/zanthera", 0755);
//
// Failures are plain errors (exit status 5 at the command line).
// Thread-safe; no locking of its own.

#include <sys/types.h>

#include <string>

#include "packages/core/err.h"
#include "packages/core/seam.h"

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

}  // namespace zanthera::cmd
