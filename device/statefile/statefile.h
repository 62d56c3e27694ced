#pragma once
// Privileged writes into a user's state directory.
//
// Commands often run as root (through sudo or pkexec) while the state
// directory belongs to the user who invoked them. Every state-file writer
// goes through this package, which hands what root creates back to that user
// by descriptor, and checks a state directory before root trusts it:
//
//   ZA_RETURN_IF_ERROR(clientstatefile::ValidatePrivilegedDir(state_dir));
//   ZA_RETURN_IF_ERROR(clientstatefile::AtomicWrite(state_dir + "/daemon-args.json", json, 0600));
//
// Inside the state directory prefer StateDir (state_dir.h), which opens the
// directory once; the path functions here open the file's parent for each
// call, under root without following a link in any element of it.
//
// The invoking user of a path is SUDO_UID/SUDO_GID when both parse and the
// uid is not 0; else PKEXEC_UID when it parses and is not 0, with that user's
// primary group from the passwd database (without an entry: the parent
// directory's group when that directory is the user's own, else nobody);
// else the owner of the path's parent directory when that is
// not root; else nobody, and nothing is handed back.
//
// Stateless: every call reads the effective user id and the environment
// afresh. Thread-safe as far as the environment is not changed concurrently.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/seam.h"
#include "device/statefile/state_dir.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientstatefile {

// The effective user id; privileged means 0.
extern core::Seam<uid_t()> EffectiveUID;

// The primary group of a user from the passwd database, or nothing.
extern core::Seam<std::optional<gid_t>(uid_t)> PrimaryGroup;

// Changes the owner of the file behind a descriptor (an ordinary or an
// O_PATH descriptor); `name` is for the error text.
extern core::Seam<core::Result<void>(int fd, const std::string& name, uid_t, gid_t)> ChownDescriptor;

// True when the effective user id is 0.
bool Privileged();

// The uid named by the environment: SUDO_UID when it parses and is not 0,
// else PKEXEC_UID when it parses and is not 0, else nothing.
std::optional<uid_t> InvokingUID();

// The invoking user for a file at `path` (see the top of this file).
std::optional<Owner> InvokingUser(const std::string& path);

// A write hook that, when privileged and an invoking user is known for
// `path`, hands the file to that user by descriptor when the open created it
// (an existing file keeps its owner). The hook's failure aborts the write.
securefile::Prepare Prepare(const std::string& path);

// securefile::WriteFile (in place) with Prepare(path).
[[nodiscard]] core::Result<void> Write(const std::string& path, std::string_view data, mode_t mode);

// securefile::AtomicWriteFile with Prepare(path): the temporary file has its
// final owner before the rename.
[[nodiscard]] core::Result<void> AtomicWrite(const std::string& path, std::string_view data, mode_t mode);

// securefile::Open, then, when privileged and an invoking user is known, a
// change of owner of the file if this open created it. On failure of that
// change the file is closed and the failure returned.
[[nodiscard]] core::Result<securefile::File> Open(const std::string& path, int flags, mode_t mode);

// Succeeds at once when not privileged. Otherwise `dir`, cleaned, must open
// as a directory with no symbolic link in any element (StateDir::Open), have
// no group or other permission bits, and, when InvokingUID names a user, be
// owned by that user; the checks are made on the opened descriptor. Callers
// that go on working in the directory open a StateDir and call its Validate
// instead, so that the checked directory is the one they use. Failures
// (plain errors):
//   "inspect privileged state directory: <cause>"
//   "privileged state directory <dir> must be a real directory, not a symlink"
//   "privileged state directory <dir> must not be accessible by group or other users (mode 0750)"
//   "privileged state directory <dir> is not owned by the invoking user"
[[nodiscard]] core::Result<void> ValidatePrivilegedDir(const std::string& dir);

// When privileged, hands each path back to its invoking user, relative to
// its parent directory and without following a final symbolic link (a link
// gets the new owner itself). Only regular files with one link, directories
// and symbolic links are changed; anything else, and any failure, is
// skipped silently.
void ChownToInvoker(const std::vector<std::string>& paths);

namespace detail {
// A non-negative decimal id that fits uid_t/gid_t, or nothing.
std::optional<uint32_t> ParseID(const char* text);
// The invoking user for a file in a directory with the status `parent`
// (null: the directory could not be inspected).
std::optional<Owner> InvokingUserFor(const struct stat* parent);
}  // namespace detail

}  // namespace zanthera::clientstatefile
