/*
 * Checks request paths as text, then carries out file operations beneath a directory descriptor
 * without following links. A path first goes through clean, whose output the other functions
 * expect. Opens go through OpenNoLinks, which uses openat2 and falls back to a walk element by
 * element. Operations on a name open its parent that way, then act on the last element with an *at
 * call, so a link there is handled as itself. The two replaceable system calls in detail are the
 * only shared state that can change.
 */
#include "worker/files/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "core/path.h"
#include "core/utf8.h"

namespace zanthera::workerfiles {

namespace detail {
namespace {
int RealOpenAt2(int dir_fd, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  // The kernel reads the structure by the size passed, and refuses bits it does not know, so how
  // starts zeroed.
  long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}
int RealRenameAt2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
  return ::renameat2(old_dir, old_name, new_dir, new_name, flags) == 0 ? 0 : -errno;
}
}  // namespace
// Both seams return a negative errno instead of setting errno, so a test can replace them with a
// plain function that returns, say, -ENOSYS.
core::Seam<int(int, const char*, uint64_t, uint64_t, uint64_t)> OpenAt2{RealOpenAt2};
core::Seam<int(int, const char*, int, const char*, unsigned)> RenameAt2{RealRenameAt2};
}  // namespace detail

core::Err PermissionDenied() { return core::Err::WithPayload("permission denied", core::OSError{.errnum = EACCES}); }

// Built on the first call, which the language makes thread-safe, and returned by reference, so
// callers share one object. FileChanged and NameTooLong work the same way.
const core::Err& InvalidRequest() {
  static const core::Err e("invalid file request");
  return e;
}

const core::Err& FileChanged() {
  static const core::Err e("file changed; refresh before retrying");
  return e;
}

const core::Err& NameTooLong() {
  static const core::Err e("name is too long; use at most 255 bytes");
  return e;
}

bool HiddenName(std::string_view elem) { return elem == ".zanthera" || elem.starts_with(".za-upload-"); }

core::Result<std::string> clean(std::string_view p) {
  if (p.empty() || p == ".") return std::string(".");
  if (!core::ValidUTF8(p) || p.front() == '/' || p.back() == '/') return core::Fail(InvalidRequest());
  // The explicit length 3 keeps the NUL in the set; without it the view would end after the colon.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return core::Fail(InvalidRequest());
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    // An empty element means two slashes in a row: in "a//b" the second element starts at 2 and
    // the next slash is also at 2.
    if (elem.empty() || elem == "." || elem == ".." || HiddenName(elem)) return core::Fail(InvalidRequest());
    i = j + 1;
  }
  return std::string(p);
}

// For "a/b/c" this gives "a/b" and BaseName gives "c"; for "c" alone they give "." and "c".
std::string ParentPath(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string BaseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Without the "." case a top-level name would become "./name", a form that clean refuses.
std::string JoinPath(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

core::Result<void> checked(int dir_fd, const std::string& p) {
  struct stat st {};
  if (p == ".") {
    if (::fstat(dir_fd, &st) != 0) return core::Fail(core::ErrnoErr(errno, "lstat", "."));
    return S_ISDIR(st.st_mode) ? core::Ok() : core::Fail(InvalidRequest());
  }
  // One O_PATH|O_NOFOLLOW open per element: a link opens as itself and a
  // FIFO never blocks, so fstat tells each element's own kind.
  core::UniqueFd cur;
  // Only borrows a descriptor: first the caller's, then the one cur owns.
  int at = dir_fd;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string elem = p.substr(i, j - i);
    core::UniqueFd next(::openat(at, elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return core::Fail(core::ErrnoErr(errno, "lstat", p.substr(0, j)));
    if (::fstat(next.fd, &st) != 0) return core::Fail(core::ErrnoErr(errno, "lstat", p.substr(0, j)));
    // A regular file passes even in the middle of a path; opening the next element from it then
    // fails with ENOTDIR.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return core::Fail(InvalidRequest());
    // The next element is already open by now, so the one it was opened from is no longer needed.
    cur = std::move(next);
    at = cur.fd;
    i = j + 1;
  }
  return core::Ok();
}

int openatNoSymlinks(int dir_fd, const std::string& p, int flags, mode_t mode) {
  if (p.empty() || p.front() == '/' || core::CleanPath(p) != p) return -EINVAL;
  std::vector<std::string> elems;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    elems.push_back(p.substr(i, j - i));
    // The lexical check above does not catch a leading "..", since "../x" is already in clean
    // form.
    if (elems.back() == "..") return -EINVAL;
    i = j + 1;
  }
  core::UniqueFd cur;
  int at = dir_fd;
  // Stops one short of the end, because the last element alone takes the caller's flags. For
  // "d/e/f.txt" the loop opens d and e.
  for (size_t k = 0; k + 1 < elems.size(); ++k) {
    core::UniqueFd next(::openat(at, elems[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The result is computed before the descriptors close on return, so closing them cannot change
    // the errno reported.
    if (!next.valid()) return -errno;
    cur = std::move(next);
    at = cur.fd;
  }
  int fd = ::openat(at, elems.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  return fd < 0 ? -errno : fd;
}

namespace {
// openat2 beneath `dir_fd` with no link in any element, or the walk where
// the kernel lacks the call. The descriptor or -errno.
int OpenNoLinks(int dir_fd, const std::string& p, int flags, mode_t mode) {
  int fd = detail::OpenAt2(dir_fd, p.c_str(), static_cast<uint64_t>(flags), mode,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  // Only a missing system call leads to the walk. Any other error, such as ELOOP for a link, is
  // the answer and must not be retried.
  if (fd == -ENOSYS) {
    // The walk adds O_NOFOLLOW and O_NONBLOCK itself; O_PATH takes neither harm.
    fd = openatNoSymlinks(dir_fd, p, flags, mode);
  }
  return fd;
}
}  // namespace

core::Result<securefile::File> safeOpenFlags(int dir_fd, const std::string& p, int flags) {
  // O_NONBLOCK keeps a read-only open of a FIFO from waiting for a writer.
  flags |= O_CLOEXEC | O_NONBLOCK;
  // openat2 fails with EINVAL when a mode is given without a creating flag, so it must be 0 then.
  const mode_t mode = (flags & O_CREAT) != 0 ? 0600 : 0;
  int fd = OpenNoLinks(dir_fd, p, flags, mode);
  if (fd < 0) return core::Fail(core::ErrnoErr(-fd, "open", p));
  return securefile::File(fd, p, (flags & O_CREAT) != 0);
}

core::Result<securefile::File> safeOpen(int dir_fd, const std::string& p) { return safeOpenFlags(dir_fd, p, O_RDONLY); }

core::Result<ParentDir> OpenParent(int dir_fd, const std::string& p) {
  const std::string parent = ParentPath(p);
  // openat2 refuses O_PATH together with flags such as O_NONBLOCK, so none are added here. An
  // O_PATH descriptor is enough as the base of *at calls.
  int fd = OpenNoLinks(dir_fd, parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::ErrnoErr(-fd, "open", parent));
  return ParentDir{core::UniqueFd(fd), BaseName(p)};
}

core::Result<struct stat> LstatBeneath(int dir_fd, const std::string& p) {
  struct stat st {};
  if (p == ".") {
    if (::fstat(dir_fd, &st) != 0) return core::Fail(core::ErrnoErr(errno, "lstat", p));
    return st;
  }
  ZA_ASSIGN_OR_RETURN(ParentDir parent, OpenParent(dir_fd, p));
  // The parent was opened with links refused; this flag makes a link in the last element describe
  // itself and not its target.
  if (::fstatat(parent.fd.fd, parent.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Fail(core::ErrnoErr(errno, "lstat", p));
  }
  return st;
}

core::Result<void> MkdirBeneath(int dir_fd, const std::string& p, mode_t mode) {
  ZA_ASSIGN_OR_RETURN(ParentDir parent, OpenParent(dir_fd, p));
  if (::mkdirat(parent.fd.fd, parent.base.c_str(), mode) != 0) return core::Fail(core::ErrnoErr(errno, "mkdir", p));
  return core::Ok();
}

core::Result<void> RenameBeneath(int dir_fd, const std::string& from, const std::string& to, bool no_replace) {
  ZA_ASSIGN_OR_RETURN(ParentDir a, OpenParent(dir_fd, from));
  ZA_ASSIGN_OR_RETURN(ParentDir b, OpenParent(dir_fd, to));
  // RENAME_NOREPLACE lets the kernel test for the target and rename in one step, so nothing can
  // appear at the target in between.
  int rc = detail::RenameAt2(a.fd.fd, a.base.c_str(), b.fd.fd, b.base.c_str(), no_replace ? RENAME_NOREPLACE : 0);
  // Without no_replace, EEXIST can still come from a target directory that is not empty, and then
  // stays a system error.
  if (rc == -EEXIST && no_replace) return core::Fail(FileChanged());
  if (rc != 0) return core::Fail(core::ErrnoErr(-rc, "rename", from));
  return core::Ok();
}

core::Result<void> RemoveBeneath(int dir_fd, const std::string& p) {
  ZA_ASSIGN_OR_RETURN(ParentDir parent, OpenParent(dir_fd, p));
  if (::unlinkat(parent.fd.fd, parent.base.c_str(), 0) == 0) return core::Ok();
  // Linux reports EISDIR when unlink meets a directory, and only then is removal as a directory
  // tried. The errno returned below is from whichever call failed last, for example ENOTEMPTY from
  // this one.
  if (errno == EISDIR && ::unlinkat(parent.fd.fd, parent.base.c_str(), AT_REMOVEDIR) == 0) return core::Ok();
  return core::Fail(core::ErrnoErr(errno, "remove", p));
}

namespace {
// Removes `name` in the open directory `at` and everything below it.
core::Result<void> RemoveTreeAt(int at, const std::string& name, const std::string& shown, int depth) {
  // A name that is already gone counts as removed. A link is unlinked itself, so its target stays.
  if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return core::Ok();
  // Each level of recursion keeps a directory open, so the depth limit bounds both stack and
  // descriptors.
  if (errno != EISDIR || depth > 256) return core::Fail(core::ErrnoErr(errno, "remove", shown));
  // O_NOFOLLOW matters if the name was replaced by a link after the unlink attempt: the open then
  // fails and the target is not emptied.
  core::UniqueFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return core::Fail(core::ErrnoErr(errno, "open", shown));
  // Removing while reading can make readdir skip names: read all, then remove,
  // and go again until a pass finds nothing.
  for (int pass = 0; pass < 64; ++pass) {
    // A quiet directory takes two passes: one that removes the entries and one that finds none.
    ZA_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDirectory(dir.fd, shown, SIZE_MAX));
    if (entries.empty()) break;
    for (const DirEntry& e : entries) ZA_RETURN_IF_ERROR(RemoveTreeAt(dir.fd, e.name, shown + "/" + e.name, depth + 1));
  }
  // If entries kept appearing through all the passes, this fails with ENOTEMPTY and the directory
  // stays.
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return core::Fail(core::ErrnoErr(errno, "remove", shown));
  }
  return core::Ok();
}
}  // namespace

core::Result<void> RemoveAllBeneath(int dir_fd, const std::string& p) {
  auto parent = OpenParent(dir_fd, p);
  // When the parent does not exist neither does p, so there is nothing to remove.
  if (!parent)
    return core::IsErrno(parent.error(), ENOENT) ? core::Ok() : core::Result<void>(core::Fail(parent.error()));
  return RemoveTreeAt(parent->fd.fd, parent->base, p, 0);
}

core::Result<std::vector<DirEntry>> ReadDirectory(int dir_fd, const std::string& name, size_t limit) {
  // Opening "." anew gives a separate read position, which starts at the beginning, and a
  // descriptor that closedir can close while the caller keeps its own. A dup would share the
  // position.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoErr(errno, "open", name));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only on success, so it is closed here, with errno saved
    // first because close may change it.
    int err = errno;
    ::close(fd);
    return core::Fail(core::ErrnoErr(err, "readdir", name));
  }
  std::vector<DirEntry> out;
  while (out.size() < limit) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is reset before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return core::Fail(core::ErrnoErr(err, "readdir", name));
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The name is copied because the next readdir may overwrite the entry. Some file systems
    // report DT_UNKNOWN as the type.
    out.push_back(DirEntry{std::string(n), e->d_type});
  }
  ::closedir(d);
  return out;
}

}  // namespace zanthera::workerfiles
