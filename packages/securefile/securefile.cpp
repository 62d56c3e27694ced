/*
 * Opens, reads, writes and replaces files relative to a descriptor of their parent directory. Open
 * goes through OpenParent and OpenAt, which applies the no-follow flags and, for writing,
 * CheckWritable; the path-based helpers build on it. AtomicWriteFile opens its own temporary file
 * and renames it over the target. File owns the descriptor throughout, so an early error return
 * also closes it.
 */
#include "packages/securefile/securefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "packages/core/os_error.h"
#include "packages/core/path.h"
#include "packages/core/random.h"

namespace zanthera::securefile {

using core::ErrnoErr;
using core::Fail;
using core::Result;

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak. Setting the source to -1 below
    // leaves a single owner, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(errno, "write", name_));
    }
    // write may accept only part of the data; the loop goes on with the rest. After a failure the
    // bytes already accepted stay in the file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// npos is the largest size_t, so the limit in ReadLimited can never be exceeded.
Result<std::string> File::ReadAll() { return ReadLimited(std::string::npos); }

Result<std::string> File::ReadLimited(size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(errno, "read", name_));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so memory use passes the limit by at most one buffer. A file of
    // exactly max_bytes is accepted.
    if (out.size() > max_bytes) return Fail(fmt::format("read {}: file exceeds {} bytes", name_, max_bytes));
  }
}

Result<void> File::Sync() {
  if (::fsync(fd_) != 0) return Fail(ErrnoErr(errno, "sync", name_));
  return core::Ok();
}

Result<void> File::Truncate(off_t size) {
  if (::ftruncate(fd_, size) != 0) return Fail(ErrnoErr(errno, "truncate", name_));
  return core::Ok();
}

Result<void> File::Chown(uid_t uid, gid_t gid) {
  if (::fchown(fd_, uid, gid) != 0) return Fail(ErrnoErr(errno, "chown", name_));
  return core::Ok();
}

Result<void> File::Chmod(mode_t mode) {
  // Unlike the mode given at open, which is cut to nine bits, this lets the setuid, setgid and
  // sticky bits through.
  if (::fchmod(fd_, mode & 07777) != 0) return Fail(ErrnoErr(errno, "chmod", name_));
  return core::Ok();
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoErr(errno, "stat", name_));
  return st;
}

Result<void> File::Close() {
  if (fd_ < 0) return core::Ok();
  int fd = fd_;
  // Cleared before the close, so that even after a failed close neither the destructor nor a
  // second Close touches a number the system may have handed out again.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoErr(errno, "close", name_));
  return core::Ok();
}

namespace {

// The access mode is a small number and not a set of bits, with O_RDONLY commonly 0, so it has to
// be masked and compared.
bool WantsWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// A root process writing in place inside a user's directory must not be
// redirected: only a regular file with exactly one link is written.
[[nodiscard]] Result<void> CheckWritable(int fd, const std::string& name) {
  struct stat st {};
  // Looks at the open descriptor and not at the path, so the file checked is the file that gets
  // written.
  if (::fstat(fd, &st) != 0) return Fail(ErrnoErr(errno, "stat", name));
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        core::Err::WithPayload(fmt::format("open {}: not a regular file", name), core::OSError{EINVAL, "open", name}));
  }
  // This also refuses a count of 0, a file whose name was removed after it was opened.
  if (st.st_nlink != 1) {
    return Fail(core::Err::WithPayload(fmt::format("open {}: file has {} hard links", name, st.st_nlink),
                                       core::OSError{EMLINK, "open", name}));
  }
  return core::Ok();
}

[[nodiscard]] Result<File> OpenAt(int dir_fd, const std::string& base, int flags, mode_t mode, const std::string& name) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared
  // again unless the caller asked for it.
  int fd = ::openat(dir_fd, base.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode & 0777);
  if (fd < 0) return Fail(ErrnoErr(errno, "open", name));
  // From here on the File owns fd, and each failure below closes it.
  File file(fd, name);
  if (WantsWrite(flags)) ZA_RETURN_IF_ERROR(CheckWritable(fd, name));
  if (!(flags & O_NONBLOCK)) {
    // Reads the flags first so that only O_NONBLOCK is cleared and others, such as O_APPEND,
    // survive.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(ErrnoErr(errno, "fcntl", name));
  }
  return file;
}

// Twelve random bytes become 24 hex digits, the high half of each byte first: 0xA7 adds "a7".
[[nodiscard]] Result<std::string> TempName(const std::string& base) {
  unsigned char raw[12];
  ZA_RETURN_IF_ERROR(core::FillRandom(raw, sizeof raw));
  std::string name = "." + base + ".tmp-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

}  // namespace

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  std::string path = core::CleanPath(dir);
  if (path == "." || path == "/") return core::Ok();
  struct stat st {};
  // stat follows links, so a link to a directory counts as existing. On any stat failure the code
  // goes on, and mkdir reports what is really wrong.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(core::ErrnoErr(ENOTDIR, "mkdir", path));
  }
  auto slash = path.rfind('/');
  // Ancestors come first. With only /a present, /a/b/c recurses to /a/b and then /a, and creates b
  // and c on the way back. The slash > 0 test ends the recursion below the root.
  if (slash != std::string::npos && slash > 0) ZA_RETURN_IF_ERROR(MakeDirs(path.substr(0, slash), mode));
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return core::Fail(core::ErrnoErr(errno, "mkdir", path));
  return core::Ok();
}

[[nodiscard]] Result<Parent> OpenParent(const std::string& path) {
  Parent p;
  std::tie(p.dir_path, p.base) = core::SplitPath(path);
  // Later calls work relative to this descriptor, so they stay in the same directory even if its
  // path is renamed meanwhile.
  p.dir = core::UniqueFd(::open(p.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!p.dir.valid()) return Fail(ErrnoErr(errno, "open", p.dir_path));
  return p;
}

[[nodiscard]] Result<File> Open(const std::string& path, int flags, mode_t mode) {
  ZA_ASSIGN_OR_RETURN(Parent parent, OpenParent(path));
  return OpenAt(parent.dir.fd, parent.base, flags, mode, path);
}

[[nodiscard]] Result<std::string> ReadFile(const std::string& path) {
  ZA_ASSIGN_OR_RETURN(File f, Open(path, O_RDONLY, 0));
  return f.ReadAll();
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Passing O_NONBLOCK makes OpenAt leave it set, so the type must be checked before the first
  // read.
  ZA_ASSIGN_OR_RETURN(File f, Open(path, O_RDONLY | O_NONBLOCK, 0));
  ZA_ASSIGN_OR_RETURN(struct stat st, f.Stat());
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", path));
  return f.ReadLimited(max_bytes);
}

[[nodiscard]] Result<void> Truncate(const std::string& path, off_t size) {
  ZA_ASSIGN_OR_RETURN(File f, Open(path, O_WRONLY, 0));
  return f.Truncate(size);
}

[[nodiscard]] Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode, const Prepare& hook) {
  // O_TRUNC is left out on purpose: it would empty the file during the open, before CheckWritable
  // and the hook have had a chance to refuse.
  ZA_ASSIGN_OR_RETURN(File f, Open(path, O_WRONLY | O_CREAT, mode));
  if (hook) ZA_RETURN_IF_ERROR(hook(f));
  ZA_RETURN_IF_ERROR(f.Truncate(0));
  ZA_RETURN_IF_ERROR(f.Write(data));
  return f.Close();
}

[[nodiscard]] Result<void> AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode, const Prepare& hook) {
  ZA_ASSIGN_OR_RETURN(Parent parent, OpenParent(path));
  const core::UniqueFd& dir = parent.dir;
  const std::string& base = parent.base;
  ZA_ASSIGN_OR_RETURN(std::string tmp, TempName(base));
  // Used only in messages; the root is special-cased to avoid a double slash.
  std::string tmp_display = (parent.dir_path == "/" ? "/" : parent.dir_path + "/") + tmp;
  // O_EXCL fails if the name exists in any form, so this is a new regular file and needs none of
  // OpenAt's checks.
  int fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Fail(ErrnoErr(errno, "open", tmp_display));
  File f(fd, tmp_display);

  // The steps run in a lambda so that each early return ends at the one cleanup below.
  auto result = [&]() -> Result<void> {
    if (hook) ZA_RETURN_IF_ERROR(hook(f));
    ZA_RETURN_IF_ERROR(f.Write(data));
    // Synced before the rename; otherwise a crash could leave the target name on a file whose data
    // never reached the disk.
    ZA_RETURN_IF_ERROR(f.Sync());
    // Closed before the rename too, so a late write error surfaces while the old target is still
    // in place.
    ZA_RETURN_IF_ERROR(f.Close());
    if (::renameat(dir.fd, tmp.c_str(), dir.fd, base.c_str()) != 0) {
      // The rename names both ends, as a rename failure of two paths reads.
      core::Err cause = ErrnoErr(errno, "rename", tmp_display + " " + path);
      return Fail(core::Wrap(cause, "replace " + path));
    }
    return core::Ok();
  }();
  // Close does nothing if the lambda already got that far. The temporary name still exists after
  // any failure above, so it is removed, and the first error is the one returned.
  if (!result) {
    (void)f.Close();
    ::unlinkat(dir.fd, tmp.c_str(), 0);
  }
  return result;
}

}  // namespace zanthera::securefile
