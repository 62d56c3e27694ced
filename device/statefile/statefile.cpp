#include "device/statefile/statefile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/path.h"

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

// The parent directory of `path` as a StateDir, and the base name.
[[nodiscard]] core::Result<std::pair<StateDir, std::string>> OpenParentDir(const std::string& path) {
  auto [dir, base] = core::SplitPath(path);
  ZA_ASSIGN_OR_RETURN(auto parent, StateDir::Open(dir));
  return std::pair{std::move(parent), std::move(base)};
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

namespace {

std::optional<uint32_t> EnvID(const std::string& name) {
  auto value = core::Getenv(name);
  return detail::ParseID(value ? value->c_str() : nullptr);
}

}  // namespace

bool Privileged() { return EffectiveUID() == 0; }

std::optional<uid_t> InvokingUID() {
  auto sudo = EnvID("SUDO_UID");
  if (sudo && *sudo != 0) return *sudo;
  auto pkexec = EnvID("PKEXEC_UID");
  if (pkexec && *pkexec != 0) return *pkexec;
  return std::nullopt;
}

std::optional<Owner> detail::InvokingUserFor(const struct stat* parent_st) {
  auto ParentOwner = [&]() -> std::optional<Owner> {
    if (parent_st == nullptr || parent_st->st_uid == 0) return std::nullopt;
    return Owner{parent_st->st_uid, parent_st->st_gid};
  };
  auto sudo_uid = EnvID("SUDO_UID");
  auto sudo_gid = EnvID("SUDO_GID");
  if (sudo_uid && sudo_gid && *sudo_uid != 0) return Owner{*sudo_uid, *sudo_gid};
  // Under pkexec only the uid is given; its group comes from the passwd
  // database, so a directory of someone else's cannot steer the hand-back.
  if (!sudo_uid || *sudo_uid == 0) {
    auto pkexec_uid = EnvID("PKEXEC_UID");
    if (pkexec_uid && *pkexec_uid != 0) {
      if (auto gid = PrimaryGroup(*pkexec_uid)) return Owner{*pkexec_uid, *gid};
      // A user without a passwd entry keeps the directory's group, but only
      // when the directory is that user's own.
      auto parent = ParentOwner();
      if (parent && parent->uid == *pkexec_uid) return parent;
      return std::nullopt;
    }
  }
  return ParentOwner();
}

std::optional<Owner> InvokingUser(const std::string& path) {
  auto [dir, base] = core::SplitPath(path);
  // The directory as the writers open it (the claimed one, no link under
  // root), not whatever its name leads to now.
  auto opened = StateDir::Open(dir);
  return opened ? opened->Invoker() : detail::InvokingUserFor(nullptr);
}

securefile::Prepare Prepare(const std::string& path) {
  return [path](securefile::File& file) -> core::Result<void> {
    // Only a file root created now is handed back.
    if (!Privileged() || !file.Created()) return core::Ok();
    auto owner = InvokingUser(path);
    if (!owner) return core::Ok();
    return ChownDescriptor(file.Fd(), file.Name(), owner->uid, owner->gid);
  };
}

core::Result<void> Write(const std::string& path, std::string_view data, mode_t mode) {
  ZA_ASSIGN_OR_RETURN(auto parent, OpenParentDir(path));
  return parent.first.Write(parent.second, data, mode);
}

core::Result<void> AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  ZA_ASSIGN_OR_RETURN(auto parent, OpenParentDir(path));
  return parent.first.AtomicWrite(parent.second, data, mode);
}

core::Result<securefile::File> Open(const std::string& path, int flags, mode_t mode) {
  ZA_ASSIGN_OR_RETURN(auto parent, OpenParentDir(path));
  return parent.first.OpenFile(parent.second, flags, mode);
}

[[nodiscard]] core::Result<void> ValidatePrivilegedDir(const std::string& dir) {
  if (!Privileged()) return core::Ok();
  auto opened = StateDir::Open(dir);
  if (!opened) {
    // A link in any element, or an entry that is no directory.
    if (core::IsErrno(opened.error(), ELOOP) || core::IsErrno(opened.error(), ENOTDIR)) {
      return core::Fail(fmt::format("privileged state directory {} must be a real directory, not a symlink", dir));
    }
    return core::Fail(core::WrapAs(opened.error(), "inspect privileged state directory: " + opened.error().Message()));
  }
  return opened->Validate(dir);
}

void ChownToInvoker(const std::vector<std::string>& paths) {
  if (!Privileged()) return;
  for (const auto& path : paths) {
    auto [dir, base] = core::SplitPath(path);
    // For a path that names a directory itself ("/home/u/.zanthera") the base
    // is its last element; "." or "/" have nothing to hand back.
    if (base.empty() || base == "." || base == ".." || base == "/") continue;
    if (auto parent = StateDir::Open(dir)) parent->ChownToInvoker(base);
  }
}

}  // namespace zanthera::clientstatefile
