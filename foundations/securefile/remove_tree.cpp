#include "foundations/securefile/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::securefile {

namespace detail {
core::Seam<void(int, const std::string&)> BeforeDescend{[](int, const std::string&) {}};
}  // namespace detail

namespace {

using core::ErrnoErr;
using core::Fail;
using core::Result;

// Deeper trees are not made by this program; a bound keeps descriptors and
// the stack in check against a tree built to exhaust them.
constexpr int kMaxDepth = 256;
constexpr int kMaxPasses = 4;

std::string Join(const std::string& dir, const std::string& base) { return dir == "/" ? "/" + base : dir + "/" + base; }

// The names in the directory behind `fd`, without "." and "..".
Result<std::vector<std::string>> List(int fd, const std::string& name) {
  // The listing gets its own descriptor: closedir closes it.
  int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return Fail(ErrnoErr(errno, "open", name));
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return Fail(ErrnoErr(err, "open", name));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(listing)) {
    std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(std::move(entry));
    errno = 0;
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return Fail(ErrnoErr(err, "readdir", name));
  return names;
}

Result<void> RemoveEntry(int dir_fd, dev_t dev, const std::string& base, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return core::Ok();
    return Fail(ErrnoErr(errno, "stat", name));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, base.c_str(), 0) != 0 && errno != ENOENT) return Fail(ErrnoErr(errno, "unlinkat", name));
    return core::Ok();
  }
  if (depth >= kMaxDepth) return Fail(ErrnoErr(ELOOP, "open", name));
  detail::BeforeDescend(dir_fd, base);
  core::UniqueFd sub(::openat(dir_fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) {
    // Replaced by a link or a file since the status query: remove the new
    // entry itself, as any other non-directory. One that turned back into a
    // directory meanwhile fails rather than being chased.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(dir_fd, base.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(ErrnoErr(errno, "unlinkat", name));
      }
      return core::Ok();
    }
    if (errno == ENOENT) return core::Ok();
    return Fail(ErrnoErr(errno, "open", name));
  }
  struct stat opened {};
  if (::fstat(sub.fd, &opened) != 0) return Fail(ErrnoErr(errno, "stat", name));
  if (opened.st_dev != dev) return Fail(ErrnoErr(EXDEV, "open", name));
  // Entries made while the directory is emptied (by its owner, racing us)
  // are taken in a later pass; a few passes, so the race cannot keep us.
  for (int pass = 1;; ++pass) {
    ZA_ASSIGN_OR_RETURN(std::vector<std::string> names, List(sub.fd, name));
    for (const std::string& entry : names) {
      ZA_RETURN_IF_ERROR(RemoveEntry(sub.fd, dev, entry, Join(name, entry), depth + 1));
    }
    if (::unlinkat(dir_fd, base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return core::Ok();
    if (errno != ENOTEMPTY || pass == kMaxPasses) return Fail(ErrnoErr(errno, "unlinkat", name));
  }
}

}  // namespace

Result<void> RemoveTreeAt(int dir_fd, const std::string& base, const std::string& name) {
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) {
    return Fail(ErrnoErr(EINVAL, "remove", name));
  }
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Fail(ErrnoErr(errno, "stat", name));
  return RemoveEntry(dir_fd, st.st_dev, base, name, 0);
}

Result<void> RemoveTree(const std::string& path) {
  auto parent = OpenParent(path);
  if (!parent) {
    // No parent, nothing below it either.
    if (core::IsErrno(parent.error(), ENOENT)) return core::Ok();
    return Fail(parent.error());
  }
  return RemoveTreeAt(parent->dir.fd, parent->base, path);
}

}  // namespace zanthera::securefile
