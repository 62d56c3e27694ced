#pragma once
// The file-system identity of the calling thread, lent to another user for
// one scope: root working in a user's files for that user has the system
// check every open, create, rename and removal as that user's.
//
//   auto as = clientstatefile::FileIdentity::Invoker();   // under sudo/pkexec
//   if (!as) return Fail(as.error());
//   ZA_RETURN_IF_ERROR(clientstatefile::AtomicWrite(path, text, 0644));   // as the user
//   // the scope's end gives root its own identity back
//
// Only the calling thread changes (file-system user and group ids and the
// supplementary groups, through the raw system calls), so other threads of
// the process keep root's rights. While the scope lasts the thread has none
// of root's file capabilities (DAC override, chown to others, ...).
// Move-only; not to be shared between threads.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/seam.h"

namespace zanthera::clientstatefile {

// A user of the user database: name, ids, supplementary groups, home and
// login shell.
struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the primary group included
  std::string home;
  std::string shell;
};

// The user database entry of `uid` (getpwuid_r and getgrouplist), or
// nothing for an unknown user.
extern core::Seam<std::optional<UserEntry>(uid_t uid)> LookupUser;

// The user root works for under sudo or pkexec: privileged, and
// InvokingUID names a user. The group is SUDO_GID when SUDO_UID names that
// user, else the database's primary group (else 65534); the groups are the
// database's (else the group alone). Nothing otherwise.
struct Invoker {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::optional<UserEntry> entry;
};
std::optional<Invoker> InvokingIdentity();

class FileIdentity {
 public:
  // No change: the thread keeps its identity.
  FileIdentity() = default;
  // Takes `uid`, `gid` and `groups` for the calling thread. Failure:
  // "take the file identity of uid <uid>: <errno text>"; nothing changed.
  [[nodiscard]] static core::Result<FileIdentity> Take(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
  // InvokingIdentity's user, group and groups when there is one; otherwise
  // no change.
  [[nodiscard]] static core::Result<FileIdentity> Invoker();

  FileIdentity(FileIdentity&& o) noexcept;
  FileIdentity& operator=(FileIdentity&& o) noexcept;
  FileIdentity(const FileIdentity&) = delete;
  FileIdentity& operator=(const FileIdentity&) = delete;
  ~FileIdentity();

  // The user taken, or nothing when the identity is unchanged.
  std::optional<uid_t> User() const { return active_ ? std::optional<uid_t>(uid_) : std::nullopt; }

 private:
  void Restore();
  bool active_ = false;
  uid_t uid_ = 0;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

// Runs `fn` with the file-system identity of the invoking user of `path`
// (InvokingUser of statefile.h: the user root works for, else the owner of
// the home `path` lies in), so that a link the user planted
// (~/.ssh/config -> /etc/shadow) is opened with that user's rights, not
// root's. Not privileged, or with no such user (or root), `fn` simply runs.
// Failures: "act as the invoking user: <cause>" when the identity cannot be
// taken, else `fn`'s own.
[[nodiscard]] core::Result<void> AsInvokingUser(const std::string& path, const std::function<core::Result<void>()>& fn);

}  // namespace zanthera::clientstatefile
