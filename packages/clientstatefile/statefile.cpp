#include "packages/clientstatefile/statefile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "packages/core/format.h"
#include "packages/core/os_error.h"
#include "packages/core/path.h"

namespace zanthera::clientstatefile {

namespace {

std::optional<gid_t> RealPrimaryGroup(uid_t uid) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  while (true) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return pw.pw_gid;
  }
}

[[nodiscard]] core::Result<void> RealChownDescriptor(int fd, const std::string& name, uid_t uid, gid_t gid) {
  // AT_EMPTY_PATH works on ordinary and on O_PATH descriptors alike, and on
  // an O_PATH descriptor of a symbolic link it changes the link itself.
  while (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
    if (errno == EINTR) continue;
    return core::Fail(core::ErrnoErr(errno, "chown", name));
  }
  return core::Ok();
}

std::optional<Owner> ParentOwner(const std::string& path) {
  auto [dir, base] = core::SplitPath(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

using Fd = core::UniqueFd;

void ChownOne(const std::string& path) {
  auto owner = InvokingUser(path);
  if (!owner) return;
  auto parent = securefile::OpenParent(path);
  if (!parent) return;
  const Fd& dir = parent->dir;
  const std::string& base = parent->base;
  // For a path that names a directory itself ("/home/u/.zanthera") the base
  // is its last element; "." or "/" have nothing to hand back.
  if (base.empty() || base == "." || base == "..") return;
  Fd target{::openat(dir.fd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (target.fd < 0) return;
  struct stat st {};
  if (::fstat(target.fd, &st) != 0) return;
  // A hard link planted in the user's tree could name a file of root's.
  bool ours = (S_ISREG(st.st_mode) && st.st_nlink == 1) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
  if (!ours) return;
  (void)ChownDescriptor(target.fd, path, owner->uid, owner->gid);
}

}  // namespace

core::Seam<uid_t()> EffectiveUID{[] { return ::geteuid(); }};
core::Seam<std::optional<gid_t>(uid_t)> PrimaryGroup{RealPrimaryGroup};
core::Seam<core::Result<void>(int, const std::string&, uid_t, gid_t)> ChownDescriptor{RealChownDescriptor};

namespace detail {

std::optional<uint32_t> ParseID(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  auto value = core::ParseDecimal<uint32_t>(text);
  // (uid_t)-1 means "leave unchanged" to chown; it is never a user.
  if (value && *value == static_cast<uint32_t>(-1)) return std::nullopt;
  return value;
}

}  // namespace detail

bool Privileged() { return EffectiveUID() == 0; }

std::optional<uid_t> InvokingUID() {
  auto sudo = detail::ParseID(std::getenv("SUDO_UID"));
  if (sudo && *sudo != 0) return *sudo;
  auto pkexec = detail::ParseID(std::getenv("PKEXEC_UID"));
  if (pkexec && *pkexec != 0) return *pkexec;
  return std::nullopt;
}

std::optional<Owner> InvokingUser(const std::string& path) {
  auto sudo_uid = detail::ParseID(std::getenv("SUDO_UID"));
  auto sudo_gid = detail::ParseID(std::getenv("SUDO_GID"));
  if (sudo_uid && sudo_gid && *sudo_uid != 0) return Owner{*sudo_uid, *sudo_gid};
  // Under pkexec only the uid is given; its group comes from the passwd
  // database, so a directory of someone else's cannot steer the hand-back.
  if (!sudo_uid || *sudo_uid == 0) {
    auto pkexec_uid = detail::ParseID(std::getenv("PKEXEC_UID"));
    if (pkexec_uid && *pkexec_uid != 0) {
      if (auto gid = PrimaryGroup(*pkexec_uid)) return Owner{*pkexec_uid, *gid};
      // A user without a passwd entry keeps the directory's group, but only
      // when the directory is that user's own.
      auto parent = ParentOwner(path);
      if (parent && parent->uid == *pkexec_uid) return parent;
      return std::nullopt;
    }
  }
  return ParentOwner(path);
}

securefile::Prepare Prepare(const std::string& path) {
  return [path](securefile::File& file) -> core::Result<void> {
    if (!Privileged()) return core::Ok();
    auto owner = InvokingUser(path);
    if (!owner) return core::Ok();
    return ChownDescriptor(file.Fd(), file.Name(), owner->uid, owner->gid);
  };
}

[[nodiscard]] core::Result<void> Write(const std::string& path, std::string_view data, mode_t mode) {
  return securefile::WriteFile(path, data, mode, Prepare(path));
}

[[nodiscard]] core::Result<void> AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  return securefile::AtomicWriteFile(path, data, mode, Prepare(path));
}

[[nodiscard]] core::Result<securefile::File> Open(const std::string& path, int flags, mode_t mode) {
  ZA_ASSIGN_OR_RETURN(auto file, securefile::Open(path, flags, mode));
  auto hook = Prepare(path);
  if (auto r = hook(file); !r) {
    (void)file.Close();
    return core::Fail(r.error());
  }
  return file;
}

[[nodiscard]] core::Result<void> ValidatePrivilegedDir(const std::string& dir) {
  if (!Privileged()) return core::Ok();
  // lstat of "link/" looks through the link: inspect the entry itself.
  std::string entry = dir;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    auto cause = core::ErrnoErr(errno, "lstat", dir);
    return core::Fail(core::WrapAs(cause, "inspect privileged state directory: " + cause.Message()));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return core::Fail(fmt::format("privileged state directory {} must be a real directory, not a symlink", dir));
  }
  if ((st.st_mode & 077) != 0) {
    return core::Fail(fmt::format(
        "privileged state directory {} must not be accessible by group or other users (mode {:04o})", dir,
        st.st_mode & 0777));
  }
  // The entry is a real directory, so its own lstat owner is the owner.
  if (auto uid = InvokingUID(); uid && st.st_uid != *uid) {
    return core::Fail(fmt::format("privileged state directory {} is not owned by the invoking user", dir));
  }
  return core::Ok();
}

void ChownToInvoker(const std::vector<std::string>& paths) {
  if (!Privileged()) return;
  for (const auto& path : paths) ChownOne(path);
}

}  // namespace zanthera::clientstatefile
