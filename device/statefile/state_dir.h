#pragma once
// StateDir: a directory in a user's tree, opened once, that every later file
// operation works relative to.
//
// A root process (under sudo or pkexec) working in a user-owned directory
// must not be steered elsewhere by links the user plants or swaps in. So the
// directory's path is cleaned lexically once and opened once; under root no
// element of it may be a symbolic link. Checks are fstat calls on that
// descriptor, and every open, read, write, rename, chown, removal and
// subdirectory is relative to it, so a later swap of any element of the path
// changes nothing. Files that root creates are handed to the invoking user
// by descriptor.
//
//   ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Claim(state_flag, core::WallNow()));
//   // under root: created as the user when missing, private, the user's, anchored
//   ZA_RETURN_IF_ERROR(dir.AtomicWrite("daemon-args.json", json, 0600));
//   auto pid = dir.ReadFile("wg.pid");                  // bounded, regular file, one link
//
// Contract:
// - Names are single path elements: no "/", not "." or "..", not empty;
//   anything else fails with EINVAL before touching the file system.
// - Files are opened with O_NOFOLLOW and must be regular files with one link
//   (securefile::OpenAt): a FIFO, device, directory or hard link is an error
//   naming the file, never a wait. Reads stop at a bound (64 KiB unless the
//   caller gives another).
// - Privilege and the invoking user are fixed when the directory is opened:
//   privileged is an effective uid of 0 (EffectiveUID); the invoking user is
//   SUDO_UID/SUDO_GID, else PKEXEC_UID with its passwd group, else the
//   directory's owner when that is not root (see InvokingUser). Unprivileged,
//   links in the path are followed (the user's own links steer only the
//   user) and nothing is handed back.
// - Path() is the cleaned path, for messages and for handing to other
//   programs; never reopen it for access, use the descriptor. A claimed
//   (anchored) directory is the exception: every later Open, Create and
//   path-based securefile call naming it resolves to the claimed descriptor.
// - Directories are created under root with the file-system identity of the
//   invoking user (a child process that has dropped to that user makes
//   them), so root creates only what that user could; files root creates
//   are handed to the user by descriptor, files that existed keep their
//   owner.
//
// A StateDir is a cheap handle: copies share the descriptor, which closes
// with the last copy. All operations are thread-safe.

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/err.h"
#include "core/seam.h"
#include "core/unique_fd.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientstatefile {

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owner&) const = default;
};

// Makes the directory `elem` in `parent` with `mode`, as the user `as` when
// given (and this process really is root), else as this process; returns 0
// or the errno value. Tests override it to watch the identity.
extern core::Seam<int(int parent, const std::string& elem, mode_t mode, const std::optional<Owner>& as)> MakeDirectory;

class StateDir {
 public:
  // Not open; every operation fails with EBADF.
  StateDir() = default;

  // Opens the directory `path` (see the contract above). Failure:
  // "open <cleaned path>: <errno text>" (ELOOP for a link in the path under
  // root, ENOTDIR for a non-directory, ENOENT for a missing one).
  [[nodiscard]] static core::Result<StateDir> Open(std::string_view path);

  // Open, creating the directory and any missing ancestors with `mode`
  // first. Under root each directory is made with the identity of the
  // invoking user of its parent (MakeDirectory), and the walk never follows
  // a link; an anchored directory on the way is used through its
  // descriptor. On failure nothing it made is left behind. Failure:
  // "mkdir <dir>: <errno text>" (EACCES where that user may not create it)
  // or Open's.
  [[nodiscard]] static core::Result<StateDir> Create(std::string_view path, mode_t mode = 0700);

  // The state directory of this process, opened once: under root created
  // when missing as Create does (mode 0700) and then checked (Validate; a
  // directory made for a check that fails is removed again); unprivileged
  // opened as Open does, nothing created. The directory is then anchored
  // (Anchor) and the temporaries of interrupted writes older than a minute
  // are removed. Every command that works in a state directory, and the
  // daemon, claims it before anything else touches it. Failures: Create's,
  // Open's or Validate's.
  [[nodiscard]] static core::Result<StateDir> Claim(std::string_view path, core::WallTime now);

  // Makes this descriptor the one its path stands for in this process
  // (securefile::AnchorDirectory): later opens of the path, or of paths
  // below it, never look the name up again.
  void Anchor() const;

  bool IsOpen() const { return fd_ != nullptr; }
  // An O_PATH descriptor of the directory: the dirfd of *at calls and of
  // fstat; it reads no entries itself. -1 when not open.
  int Fd() const { return fd_ ? fd_->fd : -1; }
  // The cleaned path ("/home/u/.zanthera").
  const std::string& Path() const { return path_; }
  // Path() + "/" + name: the text of messages about a file in it.
  std::string Join(std::string_view name) const;
  bool Privileged() const { return privileged_; }
  // Who files created here are handed to under root, if anyone.
  const std::optional<Owner>& Invoker() const { return invoker_; }

  // Succeeds at once when not privileged. Otherwise the directory must have
  // no group or other permission bits and, when SUDO_UID or PKEXEC_UID names
  // a user, be owned by that user (an fstat of the descriptor). Failures
  // (plain errors), with `shown` (default Path()) for the directory:
  //   "privileged state directory <dir> must not be accessible by group or other users (mode 0750)"
  //   "privileged state directory <dir> is not owned by the invoking user"
  [[nodiscard]] core::Result<void> Validate(std::string_view shown = {}) const;

  // A write hook handing the opened file to the invoking user (under root,
  // when one is known, and only when the open created it; otherwise it does
  // nothing).
  securefile::Prepare HandBack() const;

  // securefile::OpenAt of `name`. A file this open creates is handed back
  // (on failure of the hand-back it is closed and the failure returned); an
  // existing file keeps its owner.
  [[nodiscard]] core::Result<securefile::File> OpenFile(std::string_view name, int flags, mode_t mode) const;
  // The content of `name`, at most `limit` bytes.
  [[nodiscard]] core::Result<std::string> ReadFile(std::string_view name,
                                                   size_t limit = securefile::kRecordLimit) const;
  // In-place rewrite of `name` with the hand-back (securefile::WriteFileAt).
  [[nodiscard]] core::Result<void> Write(std::string_view name, std::string_view data, mode_t mode) const;
  // Atomic replace of `name` with the hand-back on the temporary file.
  [[nodiscard]] core::Result<void> AtomicWrite(std::string_view name, std::string_view data, mode_t mode) const;
  // Atomic replace with the caller's hook instead (null: none).
  [[nodiscard]] core::Result<void> AtomicWriteWith(std::string_view name, std::string_view data, mode_t mode,
                                                   const securefile::Prepare& hook) const;
  // renameat within the directory.
  [[nodiscard]] core::Result<void> Rename(std::string_view from, std::string_view to) const;
  // unlinkat of a non-directory entry (a link is removed, not followed).
  [[nodiscard]] core::Result<void> Unlink(std::string_view name) const;
  // fstatat without following a link.
  [[nodiscard]] core::Result<struct stat> Lstat(std::string_view name) const;
  // Creates the subdirectory `name` (an existing directory is fine), hands
  // it back under root, and opens it.
  [[nodiscard]] core::Result<StateDir> MakeDir(std::string_view name, mode_t mode) const;
  // Opens the subdirectory `name` without following a link.
  [[nodiscard]] core::Result<StateDir> OpenDir(std::string_view name) const;

  // Under root, hands `name` to the invoking user without following a link
  // (a link gets the new owner itself). Only regular files with one link,
  // directories and symbolic links are changed; failures are ignored.
  void ChownToInvoker(std::string_view name) const;
  // Under root, hands the directory itself to the invoking user.
  void ChownSelfToInvoker() const;

  // Removes temporaries of interrupted atomic writes older than a minute
  // (securefile::RemoveStaleTemporaries); returns how many.
  int RemoveStaleTemporaries(core::WallTime now) const;

 private:
  StateDir(core::UniqueFd fd, std::string path);
  // The directory's shared descriptor, whether this process is privileged
  // (as just asked) and, when known, the descriptor's status.
  StateDir(std::shared_ptr<const core::UniqueFd> fd, std::string path, bool privileged, const struct stat* st);
  [[nodiscard]] core::Result<void> CheckName(std::string_view name) const;

  std::shared_ptr<const core::UniqueFd> fd_;
  std::string path_;
  bool privileged_ = false;
  std::optional<Owner> invoker_;
};

}  // namespace zanthera::clientstatefile
