#include "device/statefile/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/path.h"
#include "device/statefile/statefile.h"

namespace zanthera::clientstatefile {

namespace {

using namespace std::chrono_literals;

// Temporaries younger than this may belong to a write in flight.
constexpr auto kStaleTemporaryAge = 1min;

core::Err BadName(std::string_view name) {
  return core::Err::WithPayload(fmt::format("invalid file name {}", core::Quote(name)),
                                core::OSError{EINVAL, "open", std::string(name)});
}

core::Err NotOpen() { return core::ErrnoErr(EBADF, "open", "state directory"); }

std::optional<Owner> InvokerOf(int dir_fd) {
  struct stat st {};
  bool have = ::fstat(dir_fd, &st) == 0;
  return detail::InvokingUserFor(have ? &st : nullptr);
}

// The same, from the descriptor's status when the opener already has it.
std::optional<Owner> InvokerOf(int dir_fd, const struct stat* st) {
  return st != nullptr ? detail::InvokingUserFor(st) : InvokerOf(dir_fd);
}

// mkdirat by a child process that has taken the user's identity (its
// group as the only group, then gid and uid), so the kernel checks the
// user's own rights on `parent` and the new directory is the user's from the
// start. Raw system calls: the child of a threaded process has one thread,
// and only async-signal-safe work may follow the fork.
int MakeDirectoryAsUser(int parent, const char* elem, mode_t mode, const Owner& as) {
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    const gid_t groups[1] = {as.gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0 ||
        ::syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0) {
      ::_exit(EPERM);
    }
    ::_exit(::mkdirat(parent, elem, mode) == 0 ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return ECHILD;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

int RealMakeDirectory(int parent, const std::string& elem, mode_t mode, const std::optional<Owner>& as) {
  // Only a process that really is root can take another identity; any
  // other creates with its own, which grants no more than it has.
  if (as && ::geteuid() == 0) return MakeDirectoryAsUser(parent, elem.c_str(), mode, *as);
  return ::mkdirat(parent, elem.c_str(), mode) == 0 ? 0 : errno;
}

// A directory this process created, to remove again when a later step or
// check fails.
struct MadeDirectory {
  core::UniqueFd parent;
  std::string elem;
};

void RemoveMade(std::vector<MadeDirectory>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(it->parent.fd, it->elem.c_str(), AT_REMOVEDIR);
  made.clear();
}

// One element down from `parent`, creating it with `mode` when missing: under
// root with the identity of the invoking user of `parent` (a directory the
// user could not make is not made), else as this process. Records what it
// made in `made` when given.
core::Result<core::UniqueFd> StepDown(int parent, const std::string& elem, const std::string& shown, mode_t mode,
                                      bool privileged, std::vector<MadeDirectory>* made) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (privileged ? O_NOFOLLOW : 0);
  core::UniqueFd next(::openat(parent, elem.c_str(), flags));
  if (next.valid()) return next;
  const int err = errno;
  // A link refused under root reads as one ("too many levels of symbolic
  // links"), not as the "not a directory" the no-follow open reports.
  struct stat st {};
  if (privileged && err == ENOTDIR && ::fstatat(parent, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return core::Fail(core::ErrnoErr(ELOOP, "open", shown));
  }
  if (err != ENOENT) return core::Fail(core::ErrnoErr(err, "mkdir", shown));
  const std::optional<Owner> as = privileged ? InvokerOf(parent) : std::nullopt;
  const int made_err = MakeDirectory(parent, elem, mode & 0777, as);
  if (made_err != 0 && made_err != EEXIST) return core::Fail(core::ErrnoErr(made_err, "mkdir", shown));
  next = core::UniqueFd(::openat(parent, elem.c_str(), flags));
  if (!next.valid()) return core::Fail(core::ErrnoErr(errno, "mkdir", shown));
  if (made_err == 0 && made != nullptr) {
    made->push_back({core::UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0)), elem});
  }
  return next;
}

// Open of `clean`, creating what is missing from the deepest existing
// directory down. The existing part is opened as StateDir::Open opens (an
// anchored directory through its descriptor, under root without links), so
// creation below an anchored directory happens in that directory.
core::Result<core::UniqueFd> OpenCreating(const std::string& clean, mode_t mode, bool privileged,
                                          std::vector<MadeDirectory>* made, int depth = 0) {
  auto opened = securefile::OpenDirectory(clean, privileged);
  if (opened || !core::IsErrno(opened.error(), ENOENT)) return opened;
  auto [parent_path, base] = core::SplitPath(clean);
  // ".." survives cleaning only at the front of a relative path; it is
  // never created, only walked.
  constexpr int kMaxDepth = 256;
  if (base.empty() || base == "." || base == ".." || parent_path == clean || depth > kMaxDepth) return opened;
  ZA_ASSIGN_OR_RETURN(auto parent, OpenCreating(parent_path, mode, privileged, made, depth + 1));
  const std::string shown = parent_path == "/" ? "/" + base : parent_path + "/" + base;
  return StepDown(parent.fd, base, shown, mode, privileged, made);
}

}  // namespace

core::Seam<int(int, const std::string&, mode_t, const std::optional<Owner>&)> MakeDirectory{RealMakeDirectory};

StateDir::StateDir(core::UniqueFd fd, std::string path)
    : fd_(std::make_shared<const core::UniqueFd>(std::move(fd))),
      path_(std::move(path)),
      privileged_(clientstatefile::Privileged()),
      invoker_(InvokerOf(fd_->fd)) {}

StateDir::StateDir(std::shared_ptr<const core::UniqueFd> fd, std::string path, bool privileged, const struct stat* st)
    : fd_(std::move(fd)), path_(std::move(path)), privileged_(privileged), invoker_(InvokerOf(fd_->fd, st)) {}

core::Result<StateDir> StateDir::Open(std::string_view path) {
  const std::string clean = core::CleanPath(path);
  const bool privileged = clientstatefile::Privileged();
  // An anchored directory (the state directory once claimed) is used
  // through the anchor's descriptor, whose status the anchor check just read.
  ZA_ASSIGN_OR_RETURN(auto dir, securefile::OpenDirectoryShared(clean, privileged));
  return StateDir(std::move(dir.owner), clean, privileged, dir.st ? &*dir.st : nullptr);
}

core::Result<StateDir> StateDir::Create(std::string_view path, mode_t mode) {
  const std::string clean = core::CleanPath(path);
  std::vector<MadeDirectory> made;
  auto fd = OpenCreating(clean, mode, clientstatefile::Privileged(), &made);
  if (!fd) {
    RemoveMade(made);
    return core::Fail(fd.error());
  }
  return StateDir(std::move(*fd), clean);
}

core::Result<StateDir> StateDir::Claim(std::string_view path, core::WallTime now) {
  const std::string clean = core::CleanPath(path);
  const bool privileged = clientstatefile::Privileged();
  std::vector<MadeDirectory> made;
  auto fd = privileged ? OpenCreating(clean, 0700, true, &made) : securefile::OpenDirectory(clean, false);
  if (!fd) {
    RemoveMade(made);
    return core::Fail(fd.error());
  }
  StateDir dir(std::move(*fd), clean);
  if (auto checked = dir.Validate(); !checked) {
    RemoveMade(made);
    return core::Fail(checked.error());
  }
  dir.Anchor();
  (void)dir.RemoveStaleTemporaries(now);
  return dir;
}

void StateDir::Anchor() const {
  if (fd_) securefile::AnchorDirectory(path_, fd_->fd);
}

std::string StateDir::Join(std::string_view name) const {
  return path_ == "/" ? "/" + std::string(name) : path_ + "/" + std::string(name);
}

core::Result<void> StateDir::CheckName(std::string_view name) const {
  if (!fd_) return core::Fail(NotOpen());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return core::Fail(BadName(name));
  }
  return core::Ok();
}

core::Result<void> StateDir::Validate(std::string_view shown) const {
  if (!fd_) return core::Fail(NotOpen());
  if (!privileged_) return core::Ok();
  const std::string dir = shown.empty() ? path_ : std::string(shown);
  struct stat st {};
  if (::fstat(fd_->fd, &st) != 0) {
    auto cause = core::ErrnoErr(errno, "fstat", dir);
    return core::Fail(core::WrapAs(cause, "inspect privileged state directory: " + cause.Message()));
  }
  if ((st.st_mode & 077) != 0) {
    return core::Fail(
        fmt::format("privileged state directory {} must not be accessible by group or other users (mode {:04o})", dir,
                    st.st_mode & 0777));
  }
  if (auto uid = InvokingUID(); uid && st.st_uid != *uid) {
    return core::Fail(fmt::format("privileged state directory {} is not owned by the invoking user", dir));
  }
  return core::Ok();
}

securefile::Prepare StateDir::HandBack() const {
  return [privileged = privileged_, owner = invoker_](securefile::File& file) -> core::Result<void> {
    // Only what root itself made here goes to the user: an existing file
    // keeps its owner.
    if (!privileged || !owner || !file.Created()) return core::Ok();
    return ChownDescriptor(file.Fd(), file.Name(), owner->uid, owner->gid);
  };
}

core::Result<securefile::File> StateDir::OpenFile(std::string_view name, int flags, mode_t mode) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  ZA_ASSIGN_OR_RETURN(auto file, securefile::OpenAt(fd_->fd, std::string(name), flags, mode, Join(name)));
  if ((flags & O_ACCMODE) == O_RDONLY) return file;
  if (auto r = HandBack()(file); !r) {
    (void)file.Close();
    return core::Fail(r.error());
  }
  return file;
}

core::Result<std::string> StateDir::ReadFile(std::string_view name, size_t limit) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  return securefile::ReadFileAt(fd_->fd, std::string(name), Join(name), limit);
}

core::Result<void> StateDir::Write(std::string_view name, std::string_view data, mode_t mode) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  return securefile::WriteFileAt(fd_->fd, std::string(name), Join(name), data, mode, HandBack());
}

core::Result<void> StateDir::AtomicWrite(std::string_view name, std::string_view data, mode_t mode) const {
  return AtomicWriteWith(name, data, mode, HandBack());
}

core::Result<void> StateDir::AtomicWriteWith(std::string_view name, std::string_view data, mode_t mode,
                                             const securefile::Prepare& hook) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  return securefile::AtomicWriteFileAt(fd_->fd, path_, std::string(name), Join(name), data, mode, hook);
}

core::Result<void> StateDir::Rename(std::string_view from, std::string_view to) const {
  ZA_RETURN_IF_ERROR(CheckName(from));
  ZA_RETURN_IF_ERROR(CheckName(to));
  if (::renameat(fd_->fd, std::string(from).c_str(), fd_->fd, std::string(to).c_str()) != 0) {
    return core::Fail(core::ErrnoErr(errno, "rename", Join(from) + " " + Join(to)));
  }
  return core::Ok();
}

core::Result<void> StateDir::Unlink(std::string_view name) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  if (::unlinkat(fd_->fd, std::string(name).c_str(), 0) != 0) {
    return core::Fail(core::ErrnoErr(errno, "remove", Join(name)));
  }
  return core::Ok();
}

core::Result<struct stat> StateDir::Lstat(std::string_view name) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  struct stat st {};
  if (::fstatat(fd_->fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Fail(core::ErrnoErr(errno, "lstat", Join(name)));
  }
  return st;
}

core::Result<StateDir> StateDir::MakeDir(std::string_view name, mode_t mode) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  ZA_ASSIGN_OR_RETURN(auto fd, StepDown(fd_->fd, std::string(name), Join(name), mode, privileged_, nullptr));
  return StateDir(std::move(fd), Join(name));
}

core::Result<StateDir> StateDir::OpenDir(std::string_view name) const {
  ZA_RETURN_IF_ERROR(CheckName(name));
  core::UniqueFd fd(::openat(fd_->fd, std::string(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "open", Join(name)));
  return StateDir(std::move(fd), Join(name));
}

void StateDir::ChownToInvoker(std::string_view name) const {
  if (!privileged_ || !invoker_ || !CheckName(name)) return;
  core::UniqueFd target(::openat(fd_->fd, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!target.valid()) return;
  struct stat st {};
  if (::fstat(target.fd, &st) != 0) return;
  // A hard link planted in the user's tree could name a file of root's.
  bool ours = (S_ISREG(st.st_mode) && st.st_nlink == 1) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
  if (!ours) return;
  (void)ChownDescriptor(target.fd, Join(name), invoker_->uid, invoker_->gid);
}

void StateDir::ChownSelfToInvoker() const {
  if (!fd_ || !privileged_) return;
  // The directory's own invoker is that of its parent, reached through the
  // descriptor, never through the path.
  core::UniqueFd parent(::openat(fd_->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return;
  auto owner = InvokerOf(parent.fd);
  if (!owner) return;
  (void)ChownDescriptor(fd_->fd, path_, owner->uid, owner->gid);
}

int StateDir::RemoveStaleTemporaries(core::WallTime now) const {
  if (!fd_) return 0;
  return securefile::RemoveStaleTemporaries(fd_->fd, now, kStaleTemporaryAge);
}

}  // namespace zanthera::clientstatefile
