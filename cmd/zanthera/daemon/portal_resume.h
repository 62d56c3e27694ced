#pragma once
// The portal-resume marker: how `portal resume` asks the daemon to end
// sign-in mode early without talking to it. The command leaves an empty
// file in the state directory; the daemon removes it on its next check and
// leaves sign-in mode.
//
//   ZA_RETURN_IF_ERROR(cmd::requestPortalResume(state_dir));   // the command
//   if (cmd::consumePortalResume(state_dir)) ... leave sign-in mode ...   // the daemon
//
// Each call is one file operation; thread-safe.

#include <string>

#include "core/err.h"

namespace zanthera::cmd {

inline constexpr char kPortalResumeFile[] = "portal-resume";

// Leaves the marker (0600, created exclusively, handed to the invoking user
// under root); one that exists already is success.
[[nodiscard]] core::Result<void> requestPortalResume(const std::string& state_dir);
// Removes the marker; true exactly when it removed one.
bool consumePortalResume(const std::string& state_dir);

}  // namespace zanthera::cmd
