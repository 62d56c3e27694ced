#pragma once
// The file store's path rules and its confined file access: every name is a
// slash-separated path relative to a directory descriptor, resolved beneath
// it without following any symbolic link.
//
//   ZA_ASSIGN_OR_RETURN(std::string p, clean(request_path));   // "invalid file request"
//   ZA_RETURN_IF_ERROR(checked(home_fd, p));                    // every element a dir or regular file
//   ZA_ASSIGN_OR_RETURN(securefile::File f, safeOpen(home_fd, p));
//
// Failures are "invalid file request" (InvalidRequest(), a refused path or
// kind of file) or the system's error with a core::OSError payload.
// Stateless and thread-safe.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/seam.h"
#include "core/unique_fd.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::workerfiles {

// "invalid file request": a refused request, path, id or kind of file.
const core::Err& InvalidRequest();
// "file changed; refresh before retrying": a stale version token, a target
// that already exists, or a state that no longer fits the request.
const core::Err& FileChanged();
// "name is too long; use at most 255 bytes": a path element the file system
// cannot hold (ENAMETOOLONG), which no refresh mends.
const core::Err& NameTooLong();
// "permission denied" with the EACCES payload (403 through the API).
core::Err PermissionDenied();

// True for a path element that belongs to the store itself: ".zanthera", or
// any name beginning ".za-upload-".
bool HiddenName(std::string_view elem);

// The cleaned form of a request path: "" and "." give "."; text that is not
// UTF-8, a leading or trailing "/", an empty, "." or ".." element, a
// backslash, NUL or ":" anywhere, or a hidden name fail with InvalidRequest.
// Anything else is returned unchanged.
[[nodiscard]] core::Result<std::string> clean(std::string_view p);

// The lexical parent of a cleaned path ("." for a top-level name) and its
// last element.
std::string ParentPath(const std::string& p);
std::string BaseName(const std::string& p);
// `dir` joined with `name` ("." + name gives name).
std::string JoinPath(const std::string& dir, const std::string& name);

// Walks the cleaned path `p` from the directory `dir_fd`: every element must
// exist (else the system's not-found error) and be a directory or a regular
// file, never a link or a special file (else InvalidRequest).
[[nodiscard]] core::Result<void> checked(int dir_fd, const std::string& p);

// Opens `p` beneath `dir_fd` with `flags` plus O_CLOEXEC and O_NONBLOCK
// (mode 0600 when creating), following no symbolic link in any element.
// The file's name is p. safeOpen is the read-only form.
[[nodiscard]] core::Result<securefile::File> safeOpenFlags(int dir_fd, const std::string& p, int flags);
[[nodiscard]] core::Result<securefile::File> safeOpen(int dir_fd, const std::string& p);

// The walk used where the kernel has no openat2: every element but the last
// opened O_PATH|O_DIRECTORY|O_NOFOLLOW from the one before, the last with
// `flags` plus O_CLOEXEC, O_NOFOLLOW and O_NONBLOCK. Refuses (EINVAL) a path
// that is empty, absolute, not lexically clean or holds "..". Returns the
// descriptor or -errno.
int openatNoSymlinks(int dir_fd, const std::string& p, int flags, mode_t mode);

// The parent directory of `p` beneath `dir_fd` (an O_PATH descriptor) and
// p's last element, for the *at calls that act on one name.
struct ParentDir {
  core::UniqueFd fd;
  std::string base;
};
[[nodiscard]] core::Result<ParentDir> OpenParent(int dir_fd, const std::string& p);

// The lstat of `p` beneath `dir_fd` ("." is the directory itself).
[[nodiscard]] core::Result<struct stat> LstatBeneath(int dir_fd, const std::string& p);

// mkdir of `p` beneath `dir_fd` with `mode`.
[[nodiscard]] core::Result<void> MkdirBeneath(int dir_fd, const std::string& p, mode_t mode);

// Renames `from` to `to`, both beneath `dir_fd`. With `no_replace` an
// existing target fails with FileChanged and is left as it is.
[[nodiscard]] core::Result<void> RenameBeneath(int dir_fd, const std::string& from, const std::string& to,
                                               bool no_replace);

// Removes the file or empty directory `p` beneath `dir_fd`.
[[nodiscard]] core::Result<void> RemoveBeneath(int dir_fd, const std::string& p);

// Removes `p` beneath `dir_fd` and everything below it, never following a
// link; a missing p is no error.
[[nodiscard]] core::Result<void> RemoveAllBeneath(int dir_fd, const std::string& p);

// One directory entry as the directory reports it.
struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_*
};
// Reads at most `limit` entries ("." and ".." not counted) of the open
// directory `dir_fd`, from its start.
[[nodiscard]] core::Result<std::vector<DirEntry>> ReadDirectory(int dir_fd, const std::string& name, size_t limit);

namespace detail {
// The openat2 system call (glibc has no wrapper): the descriptor or -errno.
extern core::Seam<int(int dir_fd, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve)> OpenAt2;
// renameat2: 0 or -errno.
extern core::Seam<int(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags)> RenameAt2;
}  // namespace detail

}  // namespace zanthera::workerfiles
