/*
 * Runs a callback under the invoking user's file-system ids and groups, then puts the thread's own
 * back. AsInvokingUser saves the old identity, takes the new one, verifies it and restores on each
 * return after the switch has begun.
 */
#include "packages/clientstatefile/fs_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "packages/clientstatefile/statefile.h"
#include "packages/core/os_error.h"

namespace zanthera::clientstatefile {
namespace {

// The raw system calls change the calling thread alone; the C library's
// setgroups would change every thread of the process.
int ThreadSetGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// Falls back to the primary group alone when the user has no passwd entry or the list cannot be
// had.
std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups = {gid};
  const passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) return groups;
  int n = 32;
  std::vector<gid_t> list(static_cast<size_t>(n));
  // A list that is too small makes the call fail and store the needed count in n, so a user in 40
  // groups succeeds on the second try.
  if (::getgrouplist(pw->pw_name, gid, list.data(), &n) < 0) {
    list.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw->pw_name, gid, list.data(), &n) < 0) return groups;
  }
  list.resize(static_cast<size_t>(n));
  return list;
}

}  // namespace

core::Result<void> AsInvokingUser(const std::string& path, const std::function<core::Result<void>()>& fn) {
  if (!Privileged()) return fn();
  const auto owner = InvokingUser(path);
  // An owner of uid 0 leaves no rights to give up.
  if (!owner || owner->uid == 0) return fn();
  const int saved_count = ::getgroups(0, nullptr);
  std::vector<gid_t> saved(static_cast<size_t>(saved_count > 0 ? saved_count : 0));
  if (saved_count > 0 && ::getgroups(saved_count, saved.data()) < 0) {
    return core::Fail(core::Wrap(core::ErrnoErr(errno, "getgroups"), "act as the invoking user"));
  }
  // -1 is not a valid id, so these calls change nothing and return the current one.
  const uid_t old_uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  const gid_t old_gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  auto restore = [&] {
    ::setfsuid(old_uid);
    ::setfsgid(old_gid);
    (void)ThreadSetGroups(saved);
  };
  if (ThreadSetGroups(GroupsOf(owner->uid, owner->gid)) != 0) {
    // Kept because the calls in restore can overwrite errno.
    const int e = errno;
    restore();
    return core::Fail(core::Wrap(core::ErrnoErr(e, "setgroups"), "act as the invoking user"));
  }
  ::setfsgid(owner->gid);
  ::setfsuid(owner->uid);
  // setfsuid reports no failure; asking again tells whether it took.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != owner->uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != owner->gid) {
    restore();
    return core::Fail(core::Wrap(core::ErrnoErr(EPERM, "setfsuid"), "act as the invoking user"));
  }
  auto r = fn();
  restore();
  return r;
}

}  // namespace zanthera::clientstatefile
