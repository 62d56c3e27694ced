#pragma once
// Symlink-safe file access with atomic replace, for state directories that a
// root process often writes on behalf of an ordinary user.
//
// Every call opens the parent directory (no-follow on its last element) and
// then the base name relative to it with no-follow, so nothing is ever read or
// written through a link planted in the directory. Only regular files with a
// single link are opened (a planted FIFO, device, directory or hard link is
// refused, never waited on), reads are bounded, and O_TRUNC takes effect only
// after those checks. Replacement is atomic: a uniquely named temporary file
// beside the target is written, synced and renamed over it.
//
// The *At forms work relative to a directory descriptor that the caller
// opened once (see OpenDirectory); the path forms open the parent themselves,
// through OpenDirectory: an anchored directory (AnchorDirectory) resolves to
// its descriptor, and under root no element of the path may be a link.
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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "core/unique_fd.h"

namespace zanthera::securefile {

// An open file: its descriptor and the name later errors use. Move-only;
// closes on destruction (ignoring the close error; call Close to see it).
class File {
 public:
  File() = default;
  File(int fd, std::string name, bool created = false) : fd_(fd), name_(std::move(name)), created_(created) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), created_(o.created_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Whether the open that produced this file created it (hand-backs to the
  // invoking user apply to such files only).
  bool Created() const { return created_; }

  // Writes all of `data` at the current offset. Failure: "write <name>: ...".
  [[nodiscard]] core::Result<void> Write(std::string_view data);
  // Reads from the current offset to the end, at most `limit` bytes; more
  // than that fails with "read <name>: file is larger than <limit> bytes"
  // (core::OSError EFBIG) without reading the rest.
  [[nodiscard]] core::Result<std::string> ReadAll(size_t limit);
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
  bool created_ = false;
};

// A write hook: receives the freshly opened file before any data is written
// (the state writers hand the file to the invoking user here). Null: no step.
using Prepare = std::function<core::Result<void>(File&)>;

// The bound of ReadFile for the small state records.
inline constexpr size_t kRecordLimit = 64 << 10;

// Opens `path` with the caller's flags plus O_NOFOLLOW and O_CLOEXEC and the
// mode's nine permission bits. A symbolic link as the base name, or as the
// last element of the directory path, makes it fail. The file must be a
// regular file with one link: the open never blocks (O_NONBLOCK until the
// type is checked), and O_TRUNC is applied only after the check. Failures:
// "open <path>: not a regular file" (EINVAL), "open <path>: file has N hard
// links" (EMLINK), or the system's error. The returned file carries `path`
// exactly as passed, and Created() tells whether this open made it (with
// O_CREAT and without O_EXCL an exclusive create is tried first).
[[nodiscard]] core::Result<File> Open(const std::string& path, int flags, mode_t mode);

// Open of `base` relative to the directory descriptor `dir_fd`; `name` is
// the text later errors use. REQUIRES: `base` is one path element.
[[nodiscard]] core::Result<File> OpenAt(int dir_fd, const std::string& base, int flags, mode_t mode,
                                        const std::string& name);

// The whole content of `path`, opened read-only through Open, at most
// `limit` bytes (a larger file fails, see File::ReadAll; its size is checked
// before anything is read).
[[nodiscard]] core::Result<std::string> ReadFile(const std::string& path, size_t limit = kRecordLimit);

// ReadFile relative to a directory descriptor.
[[nodiscard]] core::Result<std::string> ReadFileAt(int dir_fd, const std::string& base, const std::string& name,
                                                   size_t limit = kRecordLimit);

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

// WriteFile and AtomicWriteFile relative to a directory descriptor. `name`
// is the target's text for errors; `dir_name` the directory's, for the
// temporary file's.
[[nodiscard]] core::Result<void> WriteFileAt(int dir_fd, const std::string& base, const std::string& name,
                                             std::string_view data, mode_t mode, const Prepare& hook = nullptr);
[[nodiscard]] core::Result<void> AtomicWriteFileAt(int dir_fd, const std::string& dir_name, const std::string& base,
                                                   const std::string& name, std::string_view data, mode_t mode,
                                                   const Prepare& hook = nullptr);

// Anchors the directory behind `fd` (an open directory, checked by the
// caller) at the cleaned `path` for the rest of the process: OpenDirectory
// of that path, or of a path below it, and with it every path form here,
// then resolves through a duplicate of this descriptor (elements below it
// opened with O_NOFOLLOW), never through the name again. A root process that
// validated a user's state directory thus keeps writing into that directory
// even when the user swaps another one, or a link, in under its name. A
// later anchor of the same path replaces the earlier one; an anchored
// directory that has since been removed is dropped. At most a few anchors
// are kept (the oldest goes). Thread-safe.
void AnchorDirectory(const std::string& path, int fd);
// Drops every anchor (for tests that reuse paths).
void ReleaseAnchors();

// Opens the directory `path` (cleaned lexically first) as an O_PATH
// descriptor, which serves openat and fstat and needs only search
// permission on the directory, as a path lookup through it would. With
// `no_symlinks`, no element of the path may be a symbolic link (openat2 with
// RESOLVE_NO_SYMLINKS, or an element-by-element O_NOFOLLOW walk where the
// kernel lacks it): a link anywhere fails with ELOOP, a non-directory with
// ENOTDIR. Without it, links are followed as by open(2). Failure:
// "open <path>: <errno text>". An anchored path (or one below an anchor)
// resolves through the anchor first.
[[nodiscard]] core::Result<core::UniqueFd> OpenDirectory(const std::string& path, bool no_symlinks);

// A directory opened as OpenDirectory opens it, for a caller that works
// relative to the descriptor and neither closes nor changes it: an anchored
// directory itself comes as the anchor's own descriptor rather than a
// duplicate, with the status its check of the anchor read just now (`st`
// set only then).
struct SharedDirectory {
  std::shared_ptr<const core::UniqueFd> owner;
  int fd = -1;
  std::optional<struct stat> st;
};
[[nodiscard]] core::Result<SharedDirectory> OpenDirectoryShared(const std::string& path, bool no_symlinks);

// Flushes the directory `path` itself to disk (opened read-only, fsync,
// closed), so that a rename or create in it survives a power cut. Failure:
// "open <path>: ..." or "sync <path>: ...".
[[nodiscard]] core::Result<void> SyncDirectory(const std::string& path);
// The same for an open directory (an O_PATH descriptor is reopened).
[[nodiscard]] core::Result<void> SyncDirectoryAt(int dir_fd, const std::string& name);

// One step of WalkPath: the descriptor of `elem` opened relative to
// `parent`, where `shown` is the path walked so far, `elem` included.
using WalkStep =
    std::function<core::Result<core::UniqueFd>(int parent, const std::string& elem, const std::string& shown)>;

// Walks the cleaned path `clean` one element at a time from "/" (or "." for
// a relative path), each step opening the next element relative to the one
// before; returns the descriptor of the last, or the first step's failure.
[[nodiscard]] core::Result<core::UniqueFd> WalkPath(const std::string& clean, const WalkStep& step);

// Whether `name` is a temporary name of AtomicWriteFile: "." + a non-empty
// base + ".tmp-" + 24 lower-case hexadecimal digits.
bool IsTemporaryName(std::string_view name);

// Removes from the directory behind `dir_fd` the temporaries left by
// interrupted atomic writes: entries with a temporary name that are regular
// files, owned by this process's user or by the directory's owner, last
// modified at least `min_age` before `now`. With `of` given, only the
// temporaries of that base name ("." + of + ".tmp-..."), for a directory
// shared with other programs' files. Returns how many it removed; failures
// skip the entry.
int RemoveStaleTemporaries(int dir_fd, std::chrono::system_clock::time_point now, std::chrono::nanoseconds min_age,
                           std::string_view of = {});

// The parent directory of a path, opened through OpenDirectory (an O_PATH
// descriptor; anchored directories resolve to their descriptor; under an
// effective uid of 0 a link in any element fails with ELOOP, otherwise links
// are followed), and the base name to open relative to it.
struct Parent {
  SharedDirectory dir;
  std::string dir_path;  // cleaned: "/", "." or the directory part
  std::string base;
};
// Failure: "open <dir>: <errno text>".
[[nodiscard]] core::Result<Parent> OpenParent(const std::string& path);

namespace detail {
// OpenDirectory's fallback for kernels without openat2: every element of the
// cleaned path opened with O_NOFOLLOW relative to the one before.
[[nodiscard]] core::Result<core::UniqueFd> WalkNoSymlinks(const std::string& clean);
}  // namespace detail

}  // namespace zanthera::securefile
