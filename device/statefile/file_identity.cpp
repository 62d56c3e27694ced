/*
 * Switches the calling thread to another user's file-system ids and groups, and undoes the switch
 * when the owning object dies. InvokingIdentity works out whom root acts for, Take saves the
 * thread's current ids and applies the new ones, and the destructor puts the saved ones back
 * through Restore. Because these are per-thread settings, an active FileIdentity has to be
 * destroyed on the thread that took it. AsInvokingUser wraps the same steps around a callback.
 */
#include "device/statefile/file_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/env.h"
#include "core/os_error.h"
#include "device/statefile/statefile.h"

namespace zanthera::clientstatefile {

namespace {

std::optional<UserEntry> RealLookupUser(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown uid gives return value 0 with `found` left null, so both conditions are needed; an
  // entry too big for the buffer also ends as nothing.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  UserEntry e{pw.pw_name, pw.pw_uid, pw.pw_gid, {}, pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // When the list is too short, getgrouplist stores the needed count in `n`: for 100 groups the
  // first call fails with n = 100 and the second fills the resized vector. If that fails too, the
  // primary group alone is used.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n));
  e.groups = groups.empty() ? std::vector<gid_t>{pw.pw_gid} : groups;
  return e;
}

// The raw calls change only this thread; libc's wrappers of setgroups would
// change every thread of the process.
long SetFSUID(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
long SetFSGID(gid_t gid) { return ::syscall(SYS_setfsgid, gid); }
int SetGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

}  // namespace

core::Seam<std::optional<UserEntry>(uid_t)> LookupUser{RealLookupUser};

core::Result<FileIdentity> FileIdentity::Take(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  auto fail = [uid](int err) {
    return core::Fail(fmt::format("take the file identity of uid {}: {}", uid, core::ErrnoText(err)));
  };
  FileIdentity id;
  int n = ::getgroups(0, nullptr);
  if (n < 0) return fail(errno);
  id.saved_groups_.resize(static_cast<size_t>(n));
  if (n > 0 && ::getgroups(n, id.saved_groups_.data()) < 0) return fail(errno);
  // -1 is not a valid id, so the call changes nothing and just returns the current one.
  id.saved_uid_ = static_cast<uid_t>(SetFSUID(static_cast<uid_t>(-1)));
  id.saved_gid_ = static_cast<gid_t>(SetFSGID(static_cast<gid_t>(-1)));
  if (SetGroups(groups) != 0) return fail(errno);
  // Set once the groups have changed, so that a failure below destroys `id` and thereby restores
  // them.
  id.active_ = true;
  id.uid_ = uid;
  // setfsuid reports no failure; reading the id back tells.
  SetFSGID(gid);
  if (static_cast<gid_t>(SetFSGID(static_cast<gid_t>(-1))) != gid) return fail(EPERM);
  SetFSUID(uid);
  if (static_cast<uid_t>(SetFSUID(static_cast<uid_t>(-1))) != uid) return fail(EPERM);
  return id;
}

std::optional<Invoker> InvokingIdentity() {
  if (!Privileged()) return std::nullopt;
  auto uid = InvokingUID();
  if (!uid) return std::nullopt;
  Invoker out{*uid, 0, {}, LookupUser(*uid)};
  std::optional<gid_t> gid;
  // SUDO_GID counts only if SUDO_UID names the same user. For uid 64123 without a database entry,
  // SUDO_GID=64124 gives gid 64124 and groups {64124}; without SUDO_GID both fall back to 65534.
  if (auto sudo_uid = core::Getenv("SUDO_UID"); sudo_uid && detail::ParseID(sudo_uid->c_str()) == *uid) {
    if (auto g = core::Getenv("SUDO_GID"); g && detail::ParseID(g->c_str())) gid = *detail::ParseID(g->c_str());
  }
  if (!gid && out.entry) gid = out.entry->gid;
  constexpr gid_t kNoGroup = 65534;
  out.gid = gid.value_or(kNoGroup);
  out.groups = out.entry ? out.entry->groups : std::vector<gid_t>{out.gid};
  return out;
}

core::Result<FileIdentity> FileIdentity::Invoker() {
  auto as = InvokingIdentity();
  if (!as) return FileIdentity();
  return Take(as->uid, as->gid, as->groups);
}

FileIdentity::FileIdentity(FileIdentity&& o) noexcept
    : active_(o.active_),
      uid_(o.uid_),
      saved_uid_(o.saved_uid_),
      saved_gid_(o.saved_gid_),
      saved_groups_(std::move(o.saved_groups_)) {
  // Leaves the source inactive, so its destructor does not end the identity now held here.
  o.active_ = false;
}

FileIdentity& FileIdentity::operator=(FileIdentity&& o) noexcept {
  if (this != &o) {
    Restore();
    active_ = o.active_;
    uid_ = o.uid_;
    saved_uid_ = o.saved_uid_;
    saved_gid_ = o.saved_gid_;
    saved_groups_ = std::move(o.saved_groups_);
    o.active_ = false;
  }
  return *this;
}

FileIdentity::~FileIdentity() { Restore(); }

void FileIdentity::Restore() {
  if (!active_) return;
  // Cleared first, so a repeated call does nothing.
  active_ = false;
  SetFSUID(saved_uid_);
  SetFSGID(saved_gid_);
  (void)SetGroups(saved_groups_);
}

core::Result<void> AsInvokingUser(const std::string& path, const std::function<core::Result<void>()>& fn) {
  if (!Privileged()) return fn();
  const auto owner = InvokingUser(path);
  if (!owner || owner->uid == 0) return fn();
  auto entry = LookupUser(owner->uid);
  auto as = FileIdentity::Take(owner->uid, owner->gid, entry ? entry->groups : std::vector<gid_t>{owner->gid});
  if (!as) return core::Fail(core::Wrap(as.error(), "act as the invoking user"));
  // `as` outlives the call, so `fn` finishes before the old identity returns.
  return fn();
}

}  // namespace zanthera::clientstatefile
