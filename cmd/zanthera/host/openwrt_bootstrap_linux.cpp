#include "cmd/zanthera/host/openwrt_bootstrap_linux.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "packages/core/hex.h"
#include "packages/core/os_error.h"
#include "packages/core/path.h"
#include "packages/core/random.h"
#include "packages/core/unique_fd.h"
#include "packages/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using core::ErrnoErr;
using core::Fail;
using core::Result;

bool NotGroupOrOtherWritable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Steps 1 and 2 of both checks: the path resolves to itself, then its own
// status, not following a final link.
Result<struct stat> StatUnlinked(const std::string& path) {
  std::string absolute = path;
  if (!path.starts_with("/")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(ErrnoErr(errno, "getwd"));
    absolute = std::string(cwd) + "/" + path;
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved || core::CleanPath(resolved.get()) != core::CleanPath(absolute)) {
    return Fail(fmt::format("{} must not use a symlinked path", path));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoErr(errno, "lstat", path));
  return st;
}

std::string DirOf(const std::string& path) { return core::SplitPath(path).first; }

Result<void> ChownRoot(const std::string& path) {
  while (::chown(path.c_str(), 0, 0) != 0) {
    if (errno != EINTR) return Fail(ErrnoErr(errno, "chown", path));
  }
  return core::Ok();
}

}  // namespace

namespace detail {
core::Seam<ssize_t(int, void*, size_t)> CopyRead{[](int fd, void* buf, size_t n) { return ::read(fd, buf, n); }};
}  // namespace detail

core::Seam<Result<void>(const std::string&)> openWrtBootstrapSyncDir{securefile::SyncDirectory};

Result<std::string> cleanAbsoluteBootstrapPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail("an absolute path is required");
  return core::CleanPath(path);
}

Result<void> validateRootOwnedRegularFile(const std::string& path) {
  ZA_ASSIGN_OR_RETURN(struct stat st, StatUnlinked(path));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !NotGroupOrOtherWritable(st)) {
    return Fail(fmt::format("{} must be a root-owned regular file not writable by group or others", path));
  }
  return core::Ok();
}

Result<void> validateRootOwnedDirectory(const std::string& path) {
  ZA_ASSIGN_OR_RETURN(struct stat st, StatUnlinked(path));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || !NotGroupOrOtherWritable(st)) {
    return Fail(fmt::format("{} must be a root-owned directory not writable by group or others", path));
  }
  return core::Ok();
}

Result<void> createRootOwnedBackupDirectory(const std::string& path) {
  const std::string parent = DirOf(path);
  ZA_RETURN_IF_ERROR(validateRootOwnedDirectory(parent));
  while (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    if (errno == EEXIST) return Fail(fmt::format("backup directory already exists; choose a new empty path: {}", path));
    return Fail(ErrnoErr(errno, "mkdir", path));
  }
  ZA_RETURN_IF_ERROR(ChownRoot(path));
  ZA_RETURN_IF_ERROR(openWrtBootstrapSyncDir(path));
  return openWrtBootstrapSyncDir(parent);
}

Result<std::string> durableCopyFile(const std::string& source, const std::string& destination, mode_t perm) {
  // Non-blocking, so a named pipe planted as the source cannot hold the open.
  core::UniqueFd src(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!src.valid()) return Fail(ErrnoErr(errno, "open", source));
  struct stat st {};
  if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail("source is not a regular file");
  const int64_t size = st.st_size;

  const std::string dir = DirOf(destination);
  ZA_RETURN_IF_ERROR(validateRootOwnedDirectory(dir));

  core::UniqueFd tmp;
  std::string tmp_path;
  for (int attempt = 0; attempt < 16 && !tmp.valid(); ++attempt) {
    uint64_t r = 0;
    ZA_RETURN_IF_ERROR(core::FillRandom(&r, sizeof r));
    tmp_path = fmt::format("{}/.zanthera-bootstrap-{:016x}", dir == "/" ? "" : dir, r);
    tmp = core::UniqueFd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp.valid() && errno != EEXIST) return Fail(ErrnoErr(errno, "open", tmp_path));
  }
  if (!tmp.valid()) return Fail(ErrnoErr(EEXIST, "open", tmp_path));
  // Removed on every way out; after the rename the name is gone already.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp_path};

  if (::fchmod(tmp.fd, perm & 07777) != 0) return Fail(ErrnoErr(errno, "chmod", tmp_path));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot start a digest");
  int64_t copied = 0;
  char buf[64 << 10];
  // Reading past the remembered size is the change we are looking for; one
  // byte beyond it is enough to know, so a growing source cannot keep us.
  while (copied <= size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, size + 1 - copied));
    ssize_t n = detail::CopyRead(src.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto cause = ErrnoErr(errno, "read", source);
      return Fail(core::WrapAs(cause, fmt::format("copy {}/{} bytes: {}", copied, size, cause.Message())));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(tmp.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        auto cause = ErrnoErr(errno, "write", tmp_path);
        return Fail(core::WrapAs(cause, fmt::format("copy {}/{} bytes: {}", copied, size, cause.Message())));
      }
      off += w;
    }
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    copied += n;
  }
  if (copied != size) return Fail(fmt::format("copy stopped after {} of {} bytes", copied, size));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Fail("sha256: cannot finish the digest");
  if (::fsync(tmp.fd) != 0) return Fail(ErrnoErr(errno, "sync", tmp_path));
  if (::close(tmp.release()) != 0) return Fail(ErrnoErr(errno, "close", tmp_path));
  ZA_RETURN_IF_ERROR(ChownRoot(tmp_path));
  if (::rename(tmp_path.c_str(), destination.c_str()) != 0) return Fail(ErrnoErr(errno, "rename", tmp_path));
  ZA_RETURN_IF_ERROR(openWrtBootstrapSyncDir(dir));
  return core::HexEncode(std::span<const uint8_t>(digest, len));
}

}  // namespace zanthera::cmd
