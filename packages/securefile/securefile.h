#pragma once
// Symlink-safe file access with atomic replace, for state directories that a
// root process often writes on behalf of an ordinary user.
//
// Every call opens the parent directory (no-follow on its last element) and
// then the base name relative to it with no-follow, so nothing is ever read or
// written through a link planted in the directory. Writes in place go only to
// regular files with a single link. Replacement is atomic: a uniquely named
// temporary file beside the target is written, synced and renamed over it.
//
//   ZA_RETURN_IF_ERROR(securefile::AtomicWriteFile(dir + "/intent.json", text, 0600, HandBack));
//   auto data = securefile::ReadFile(dir + "/intent.json");
//
// Failures are the system's errors ("open /s/x.json: too many levels of
// symbolic links"), carrying core::OSError; the one own text is the rename
// step of AtomicWriteFile: "replace <path>: <cause>".
//
// The functions are stateless, take no locks and are thread-safe; callers
// keep concurrent writers of one target apart, or accept that the last
// rename wins.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "packages/core/err.h"
#include "packages/core/unique_fd.h"

namespace zanthera::securefile {

// An open file: its descriptor and the name later errors use. Move-only;
// closes on destruction (ignoring the close error; call Close to see it).
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Writes all of `data` at the current offset. Failure: "write <name>: ...".
  [[nodiscard]] core::Result<void> Write(std::string_view data);
  // Reads from the current offset to the end.
  [[nodiscard]] core::Result<std::string> ReadAll();
  // ReadAll, refusing more than `max_bytes`: "read <name>: file exceeds N bytes".
  [[nodiscard]] core::Result<std::string> ReadLimited(size_t max_bytes);
  // Flushes data and metadata to disk. Failure: "sync <name>: ...".
  [[nodiscard]] core::Result<void> Sync();
  [[nodiscard]] core::Result<void> Truncate(off_t size);
  [[nodiscard]] core::Result<void> Chown(uid_t uid, gid_t gid);
  [[nodiscard]] core::Result<void> Chmod(mode_t mode);
  [[nodiscard]] core::Result<struct stat> Stat() const;
  // Closes once; later calls succeed without effect.
  [[nodiscard]] core::Result<void> Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// A write hook: receives the freshly opened file before any data is written
// (the state writers hand the file to the invoking user here). Null: no step.
using Prepare = std::function<core::Result<void>(File&)>;

// Opens `path` with the caller's flags plus O_NOFOLLOW and O_CLOEXEC and the
// mode's nine permission bits. A symbolic link as the base name, or as the
// last element of the directory path, makes it fail. Opened for writing, the
// file must be a regular file with one link (FIFOs cannot block the open).
// The returned file carries `path` exactly as passed.
[[nodiscard]] core::Result<File> Open(const std::string& path, int flags, mode_t mode);

// The whole content of `path`, opened read-only through Open.
[[nodiscard]] core::Result<std::string> ReadFile(const std::string& path);

// At most `max_bytes` of `path`, which must be a regular file (opened
// through Open, non-blocking, so a FIFO planted there cannot hold the call).
// Failures: Open's, "read <path>: not a regular file", and ReadLimited's.
[[nodiscard]] core::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Sets the length of an existing regular file.
[[nodiscard]] core::Result<void> Truncate(const std::string& path, off_t size);

// Rewrites `path` in place: open (write-only, create; an existing file keeps
// its mode and owner), run the hook (on failure the content is untouched),
// truncate to 0, write, close. A failure after truncation may leave part of
// the new data.
[[nodiscard]] core::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode,
                             const Prepare& hook = nullptr);

// Replaces `path` atomically: exclusive temporary file
// "." + base + ".tmp-" + 24 hex digits beside it, hook, write, sync, close,
// rename over the target (a symbolic link there is replaced, not followed).
// On failure the target is unchanged and the temporary file removed.
[[nodiscard]] core::Result<void> AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                                   const Prepare& hook = nullptr);

// mkdir -p: creates `dir` and its missing ancestors, each with `mode`
// (before the umask). An existing directory succeeds; an existing
// non-directory fails with "mkdir <path>: not a directory".
[[nodiscard]] core::Result<void> MakeDirs(const std::string& dir, mode_t mode);

// The parent directory of a path, opened read-only with O_NOFOLLOW on its
// last element (earlier links in the directory path are followed), and the
// base name to open relative to it.
struct Parent {
  core::UniqueFd dir;
  std::string dir_path;  // cleaned: "/", "." or the directory part
  std::string base;
};
// Failure: "open <dir>: <errno text>".
[[nodiscard]] core::Result<Parent> OpenParent(const std::string& path);

}  // namespace zanthera::securefile
