#pragma once
// Removing a directory tree that another user may be changing while it is
// removed, without ever acting through a symbolic link.
//
//   ZA_RETURN_IF_ERROR(securefile::RemoveTree(state_dir));   // as root, in a user's home
//
// Every directory is opened relative to its parent's descriptor with
// O_DIRECTORY|O_NOFOLLOW and every entry is removed relative to the
// descriptor of the directory that holds it (unlinkat), so a link planted
// anywhere in the tree, or swapped in for a directory between its listing
// and the descent into it, is removed as a link and what it points at stays
// whole. The walk never leaves the file system the tree starts on.
// Stateless; thread-safe.

#include <string>

#include "core/err.h"
#include "core/seam.h"

namespace zanthera::securefile {

// Removes `path` and everything below it. A missing `path` is success; a
// `path` that is a link or another non-directory is removed itself. The
// parent of `path` is opened as OpenParent opens it (under root no element
// may be a link). Failures are the system's, naming the entry ("unlinkat
// /s/x: permission denied", "open /s/d: too many levels of symbolic
// links"); a directory on another file system fails with EXDEV and a tree
// deeper than 256 levels with ELOOP. What was removed before a failure
// stays removed.
[[nodiscard]] core::Result<void> RemoveTree(const std::string& path);

// RemoveTree of the entry `base` of the directory behind `dir_fd`; `name`
// is its text for errors. REQUIRES: `base` is one path element.
[[nodiscard]] core::Result<void> RemoveTreeAt(int dir_fd, const std::string& base, const std::string& name);

namespace detail {
// Called after an entry of `dir_fd` was found to be a directory and before
// it is opened: the moment a swap would have to hit. Tests swap it there.
extern core::Seam<void(int dir_fd, const std::string& base)> BeforeDescend;
}  // namespace detail

}  // namespace zanthera::securefile
