#pragma once
// `runtime` on a Worker: the agent's runtime catalogue, installation of an
// image-bundled release into the persistent Home, and a command run with
// pinned releases.

#include <memory>

#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> runtimeCmd();

}  // namespace zanthera::cmd
