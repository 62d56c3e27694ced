#pragma once
// `ai` on a Worker: what the built-in AI tools (Codex, OpenCode) are, which
// copy the user's shell runs and whether they are signed in (`status`), the
// per-tool selector link in ~/.zanthera/bin (`use`), and OpenCode's headless
// server as a managed service on the loopback interface (`opencode`).
//
// The probes and the selector are local and run as the invoking user; the
// service goes through the agent.

#include <memory>
#include <string>

#include "core/err.h"
#include "core/seam.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> aiCmd();

// Where the Worker image installs the tools: "/usr/bin".
extern core::Seam<std::string()> aiSystemDir;
// The Worker user's home directory (workerruntime::HomeDir).
extern core::Seam<core::Result<std::string>()> aiHomeDir;
// renameat(2) within the selector directory `dir`, by which `use` activates
// a selector; 0 or -1 with errno.
extern core::Seam<int(int dir, const std::string& from, const std::string& to)> aiRename;

}  // namespace zanthera::cmd
