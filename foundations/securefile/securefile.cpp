#include "foundations/securefile/securefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/os_error.h"
#include "core/output.h"
#include "core/path.h"
#include "core/random.h"

namespace zanthera::securefile {

using core::ErrnoErr;
using core::Fail;
using core::Result;

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    created_ = o.created_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> File::Write(std::string_view data) { return core::WriteAll(fd_, data, name_); }

namespace {

core::Err TooLarge(const std::string& name, size_t limit) {
  return core::Err::WithPayload(fmt::format("read {}: file is larger than {} bytes", name, limit),
                                core::OSError{EFBIG, "read", name});
}

}  // namespace

Result<std::string> File::ReadAll(size_t limit) {
  std::string out;
  char buf[65536];
  // One byte past the limit tells a file at the limit from a longer one.
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(errno, "read", name_));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return Fail(TooLarge(name_, limit));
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
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoErr(errno, "close", name_));
  return core::Ok();
}

namespace {

// A root process inside a user's directory must not be redirected or held:
// only a regular file with exactly one link is read or written (a hard link
// could name a file of root's, a FIFO would block a read for ever).
// The file's status when it is a regular file of one link.
Result<struct stat> CheckRegular(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoErr(errno, "stat", name));
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        core::Err::WithPayload(fmt::format("open {}: not a regular file", name), core::OSError{EINVAL, "open", name}));
  }
  if (st.st_nlink != 1) {
    return Fail(core::Err::WithPayload(fmt::format("open {}: file has {} hard links", name, st.st_nlink),
                                       core::OSError{EMLINK, "open", name}));
  }
  return st;
}

Result<std::string> TempName(const std::string& base) {
  uint8_t raw[12];
  ZA_RETURN_IF_ERROR(core::FillRandom(raw, sizeof raw));
  return "." + base + ".tmp-" + core::HexEncode(raw);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

namespace {

// One element down from `parent` without following a link; a link reads as
// one ("too many levels of symbolic links"), not as the "not a directory"
// that O_DIRECTORY answers, as openat2 reports it.
Result<core::UniqueFd> StepNoFollow(int parent, const std::string& elem, const std::string& shown) {
  core::UniqueFd next(::openat(parent, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (next.valid()) return next;
  int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(parent, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    err = ELOOP;
  }
  return Fail(ErrnoErr(err, "open", shown));
}

// The anchored directories of the process, guarded by AnchorsMutex().
struct AnchoredDirectory {
  std::string path;
  std::shared_ptr<const core::UniqueFd> fd;
};
constexpr size_t kMaxAnchors = 8;
std::mutex& AnchorsMutex() {
  static std::mutex m;
  return m;
}
std::vector<AnchoredDirectory>& AnchorsLocked() {
  static std::vector<AnchoredDirectory> anchors;
  return anchors;
}

bool AnchorCovers(const std::string& anchor, const std::string& clean) {
  return clean == anchor || (clean.size() > anchor.size() && clean.starts_with(anchor) && clean[anchor.size()] == '/');
}

// `clean` reached from the closest anchor that covers it: the anchor's own
// descriptor and the status its check just read when `clean` is the
// anchored directory itself, else a descriptor of its own. Nothing when no
// anchor covers it.
struct Anchored {
  std::shared_ptr<const core::UniqueFd> anchor;  // set when `clean` is the anchor
  struct stat st {};                             // the anchor's, with `anchor`
  core::UniqueFd below;                          // otherwise
};
std::optional<Result<Anchored>> ResolveAnchored(const std::string& clean) {
  std::shared_ptr<const core::UniqueFd> base;
  std::string base_path;
  struct stat base_st {};
  {
    std::lock_guard lock(AnchorsMutex());
    auto& anchors = AnchorsLocked();
    // A directory removed since it was anchored is no longer the one its
    // name stands for; the name is resolved afresh (without links under root).
    for (auto it = anchors.begin(); it != anchors.end();) {
      struct stat st {};
      if (::fstat(it->fd->fd, &st) != 0 || st.st_nlink == 0) {
        it = anchors.erase(it);
        continue;
      }
      if (AnchorCovers(it->path, clean) && it->path.size() >= base_path.size()) {
        base = it->fd;
        base_path = it->path;
        base_st = st;
      }
      ++it;
    }
  }
  if (!base) return std::nullopt;
  if (base_path == clean) {
    Anchored exact;
    exact.anchor = std::move(base);
    exact.st = base_st;
    return Result<Anchored>(std::move(exact));
  }
  core::UniqueFd cur(::fcntl(base->fd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return Result<Anchored>(Fail(ErrnoErr(errno, "open", clean)));
  std::string shown = base_path;
  size_t i = base_path.size() + 1;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string elem = clean.substr(i, j - i);
    i = j + 1;
    shown += "/" + elem;
    auto next = StepNoFollow(cur.fd, elem, shown);
    if (!next) return Result<Anchored>(Fail(next.error()));
    cur = std::move(*next);
  }
  Anchored below;
  below.below = std::move(cur);
  return Result<Anchored>(std::move(below));
}

// OpenDirectory of a path no anchor covers.
Result<core::UniqueFd> OpenUnanchored(const std::string& clean, bool no_symlinks) {
  if (!no_symlinks) {
    core::UniqueFd fd(::open(clean.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Fail(ErrnoErr(errno, "open", clean));
    return fd;
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, clean.c_str(), &how, sizeof how);
  if (fd >= 0) return core::UniqueFd(static_cast<int>(fd));
  int err = errno;
  // Kernels before 5.6, or a seccomp filter that does not know the call.
  if (err == ENOSYS || err == EPERM || err == E2BIG) return detail::WalkNoSymlinks(clean);
  return Fail(ErrnoErr(err, "open", clean));
}

SharedDirectory Owning(core::UniqueFd fd) {
  SharedDirectory d;
  d.fd = fd.fd;
  d.owner = std::make_shared<const core::UniqueFd>(std::move(fd));
  return d;
}

}  // namespace

void AnchorDirectory(const std::string& path, int fd) {
  const std::string clean = core::CleanPath(path);
  if (clean.empty() || clean.front() != '/' || clean == "/") return;
  auto copy = std::make_shared<const core::UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy->valid()) return;
  std::lock_guard lock(AnchorsMutex());
  auto& anchors = AnchorsLocked();
  std::erase_if(anchors, [&](const AnchoredDirectory& a) { return a.path == clean; });
  if (anchors.size() >= kMaxAnchors) anchors.erase(anchors.begin());
  anchors.push_back({clean, std::move(copy)});
}

void ReleaseAnchors() {
  std::lock_guard lock(AnchorsMutex());
  AnchorsLocked().clear();
}

namespace detail {

Result<core::UniqueFd> WalkNoSymlinks(const std::string& clean) { return WalkPath(clean, StepNoFollow); }

}  // namespace detail

namespace {

// OpenAt, also giving the file's status when `st` is set.
Result<File> OpenCheckedAt(int dir_fd, const std::string& base, int flags, mode_t mode, const std::string& name,
                           struct stat* st) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared
  // again unless the caller asked for it. O_TRUNC waits for the type check,
  // so a hard link to someone else's file is refused before it is emptied.
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  bool created = false;
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    // An exclusive create first, so that the caller learns whether the file
    // is new; a file that vanishes between the two tries is created again.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
      fd = ::openat(dir_fd, base.c_str(), open_flags | O_EXCL, mode & 0777);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) return Fail(ErrnoErr(errno, "open", name));
      fd = ::openat(dir_fd, base.c_str(), open_flags & ~O_CREAT, 0);
      if (fd < 0 && errno != ENOENT) return Fail(ErrnoErr(errno, "open", name));
    }
    if (fd < 0) return Fail(ErrnoErr(ENOENT, "open", name));
  } else {
    fd = ::openat(dir_fd, base.c_str(), open_flags, mode & 0777);
    if (fd < 0) return Fail(ErrnoErr(errno, "open", name));
    created = (flags & O_CREAT) != 0;
  }
  File file(fd, name, created);
  ZA_ASSIGN_OR_RETURN(struct stat checked, CheckRegular(fd, name));
  if (st != nullptr) *st = checked;
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(ErrnoErr(errno, "fcntl", name));
  }
  if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) ZA_RETURN_IF_ERROR(file.Truncate(0));
  return file;
}

}  // namespace

Result<File> OpenAt(int dir_fd, const std::string& base, int flags, mode_t mode, const std::string& name) {
  return OpenCheckedAt(dir_fd, base, flags, mode, name, nullptr);
}

Result<core::UniqueFd> WalkPath(const std::string& clean, const WalkStep& step) {
  const bool rooted = !clean.empty() && clean.front() == '/';
  core::UniqueFd cur(::open(rooted ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return Fail(ErrnoErr(errno, "open", clean));
  std::string shown = rooted ? "" : ".";
  size_t i = rooted ? 1 : 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string elem = clean.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    shown += "/" + elem;
    ZA_ASSIGN_OR_RETURN(cur, step(cur.fd, elem, shown));
  }
  return cur;
}

Result<core::UniqueFd> OpenDirectory(const std::string& path, bool no_symlinks) {
  const std::string clean = core::CleanPath(path);
  if (auto anchored = ResolveAnchored(clean)) {
    if (!*anchored) return Fail(anchored->error());
    if (!(*anchored)->anchor) return std::move((*anchored)->below);
    core::UniqueFd copy(::fcntl((*anchored)->anchor->fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return Fail(ErrnoErr(errno, "open", clean));
    return copy;
  }
  return OpenUnanchored(clean, no_symlinks);
}

Result<SharedDirectory> OpenDirectoryShared(const std::string& path, bool no_symlinks) {
  const std::string clean = core::CleanPath(path);
  if (auto anchored = ResolveAnchored(clean)) {
    if (!*anchored) return Fail(anchored->error());
    if (!(*anchored)->anchor) return Owning(std::move((*anchored)->below));
    SharedDirectory d;
    d.fd = (*anchored)->anchor->fd;
    d.owner = std::move((*anchored)->anchor);
    d.st = (*anchored)->st;
    return d;
  }
  ZA_ASSIGN_OR_RETURN(auto fd, OpenUnanchored(clean, no_symlinks));
  return Owning(std::move(fd));
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kDigits = 24;
  if (name.size() < 1 + 1 + kMark.size() + kDigits || name.front() != '.') return false;
  std::string_view digits = name.substr(name.size() - kDigits);
  if (!std::all_of(digits.begin(), digits.end(), IsHex)) return false;
  return name.substr(name.size() - kDigits - kMark.size(), kMark.size()) == kMark;
}

int RemoveStaleTemporaries(int dir_fd, std::chrono::system_clock::time_point now, std::chrono::nanoseconds min_age,
                           std::string_view of) {
  const std::string prefix = of.empty() ? std::string() : "." + std::string(of) + ".tmp-";
  struct stat dir_st {};
  if (::fstat(dir_fd, &dir_st) != 0) return 0;
  // The listing gets its own descriptor: closedir closes it.
  int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return 0;
  }
  std::vector<std::string> stale;
  // A bounded pass: a directory flooded with entries is not walked for ever.
  constexpr int kMaxEntries = 100'000;
  int seen = 0;
  while (struct dirent* e = ::readdir(listing)) {
    if (++seen > kMaxEntries) break;
    std::string_view name = e->d_name;
    if (!IsTemporaryName(name) || !name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() && st.st_uid != dir_st.st_uid) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime < min_age) continue;
    stale.emplace_back(name);
  }
  ::closedir(listing);
  int removed = 0;
  for (const auto& name : stale) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<Parent> OpenParent(const std::string& path) {
  Parent p;
  std::tie(p.dir_path, p.base) = core::SplitPath(path);
  // Root never follows a link on its way to a file: a user who owns any
  // directory of the path could otherwise point it elsewhere.
  ZA_ASSIGN_OR_RETURN(p.dir, OpenDirectoryShared(p.dir_path, ::geteuid() == 0));
  return p;
}

[[nodiscard]] Result<File> Open(const std::string& path, int flags, mode_t mode) {
  ZA_ASSIGN_OR_RETURN(Parent parent, OpenParent(path));
  return OpenAt(parent.dir.fd, parent.base, flags, mode, path);
}

Result<std::string> ReadFileAt(int dir_fd, const std::string& base, const std::string& name, size_t limit) {
  // O_NONBLOCK stays: it changes nothing for the regular file the open
  // checked, and clearing it would cost two calls of every read.
  struct stat st {};
  ZA_ASSIGN_OR_RETURN(File f, OpenCheckedAt(dir_fd, base, O_RDONLY | O_NONBLOCK, 0, name, &st));
  // A sparse file of gigabytes is refused before a byte of it is read.
  if (st.st_size > static_cast<off_t>(limit)) return Fail(TooLarge(name, limit));
  return f.ReadAll(limit);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  ZA_ASSIGN_OR_RETURN(Parent parent, OpenParent(path));
  return ReadFileAt(parent.dir.fd, parent.base, path, limit);
}

[[nodiscard]] Result<void> Truncate(const std::string& path, off_t size) {
  ZA_ASSIGN_OR_RETURN(File f, Open(path, O_WRONLY, 0));
  return f.Truncate(size);
}

Result<void> WriteFileAt(int dir_fd, const std::string& base, const std::string& name, std::string_view data,
                         mode_t mode, const Prepare& hook) {
  ZA_ASSIGN_OR_RETURN(File f, OpenAt(dir_fd, base, O_WRONLY | O_CREAT, mode, name));
  if (hook) ZA_RETURN_IF_ERROR(hook(f));
  ZA_RETURN_IF_ERROR(f.Truncate(0));
  ZA_RETURN_IF_ERROR(f.Write(data));
  return f.Close();
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode, const Prepare& hook) {
  ZA_ASSIGN_OR_RETURN(Parent parent, OpenParent(path));
  return WriteFileAt(parent.dir.fd, parent.base, path, data, mode, hook);
}

Result<void> AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode, const Prepare& hook) {
  ZA_ASSIGN_OR_RETURN(Parent parent, OpenParent(path));
  return AtomicWriteFileAt(parent.dir.fd, parent.dir_path, parent.base, path, data, mode, hook);
}

Result<void> AtomicWriteFileAt(int dir_fd, const std::string& dir_name, const std::string& base,
                               const std::string& path, std::string_view data, mode_t mode, const Prepare& hook) {
  ZA_ASSIGN_OR_RETURN(std::string tmp, TempName(base));
  std::string tmp_display = (dir_name == "/" ? "/" : dir_name + "/") + tmp;
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Fail(ErrnoErr(errno, "open", tmp_display));
  File f(fd, tmp_display, true);

  auto result = [&]() -> Result<void> {
    if (hook) ZA_RETURN_IF_ERROR(hook(f));
    ZA_RETURN_IF_ERROR(f.Write(data));
    ZA_RETURN_IF_ERROR(f.Sync());
    ZA_RETURN_IF_ERROR(f.Close());
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, base.c_str()) != 0) {
      // The rename names both ends, as a rename failure of two paths reads.
      core::Err cause = ErrnoErr(errno, "rename", tmp_display + " " + path);
      return Fail(core::Wrap(cause, "replace " + path));
    }
    return core::Ok();
  }();
  if (!result) {
    (void)f.Close();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
  }
  return result;
}

core::Result<void> SyncDirectory(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "open", path));
  if (::fsync(fd.fd) != 0) return core::Fail(core::ErrnoErr(errno, "sync", path));
  return core::Ok();
}

core::Result<void> SyncDirectoryAt(int dir_fd, const std::string& name) {
  core::UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "open", name));
  if (::fsync(fd.fd) != 0) return core::Fail(core::ErrnoErr(errno, "sync", name));
  return core::Ok();
}

}  // namespace zanthera::securefile
