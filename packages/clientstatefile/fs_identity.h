#pragma once
// Work in a user's own files with that user's file-system identity.
//
//   ZA_RETURN_IF_ERROR(clientstatefile::AsInvokingUser(home + "/.ssh/config", [&]() -> core::Result<void> {
//     ... read, create directories, write ...
//   }));
//
// Root acting for a user inside that user's home must not read or write
// with root's rights: a link the user planted (~/.ssh/config -> /etc/shadow)
// would otherwise copy a root-only file into one the user owns. While `fn`
// runs, the calling thread's file-system user and group ids, and its
// supplementary groups, are the invoking user's (InvokingUser of `path`), so
// the kernel checks every open, mkdir and rename against that user; other
// threads keep theirs, and everything is restored before returning. Not
// privileged, or with no invoking user known, `fn` simply runs.
// Failures: "act as the invoking user: <cause>" when the identity cannot be
// taken, else `fn`'s own.

#include <functional>
#include <string>

#include "packages/core/err.h"

namespace zanthera::clientstatefile {

[[nodiscard]] core::Result<void> AsInvokingUser(const std::string& path, const std::function<core::Result<void>()>& fn);

}  // namespace zanthera::clientstatefile
