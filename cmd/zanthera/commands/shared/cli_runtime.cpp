/*
 * Builds the runtime through which commands call the agent and print, and sorts failures by
 * whether the agent was out of reach. commandRuntime starts from cliRuntime, then replaces its
 * scope and output with those of the running command.
 */
#include "cmd/zanthera/commands/shared/cli_runtime.h"

#include <unistd.h>

#include <cerrno>

#include "cmd/zanthera/host/program_identity.h"
#include "core/os_error.h"
#include "core/output.h"

namespace zanthera::cmd {

bool agentUnavailable(const std::optional<core::Err>& err) {
  if (!err) return false;
  // The text is searched as well because a refusal can arrive without its errno, as in "read:
  // connection refused".
  return core::IsErrno(*err, ENOENT) || core::IsErrno(*err, ECONNREFUSED) ||
         err->Message().find("connection refused") != std::string::npos;
}

clientcli::Runtime cliRuntime(bool json, std::string_view program) {
  return clientcli::NewRuntime(json, kContractVersion, workerCommandLine(program) ? "worker" : "device",
                               AgentSocketPath(), core::FdOutput(STDOUT_FILENO),
                               [](const core::Err& err) { return agentUnavailable(err); });
}

// The original error is kept as the cause, so lookups along the chain still find its payloads.
core::Err afterResultShown(const core::Err& err) { return core::Err::WithPayload(err.Message(), ResultShown{}, {err}); }

bool resultShown(const core::Err& err) { return err.Find<ResultShown>() != nullptr; }

bool jsonRequested(const cmdline::Command& root) {
  const cmdline::Flag* f = root.PersistentFlags().Lookup("json");
  // A command tree without the flag counts as not asking for JSON.
  return f != nullptr && f->BoolValue();
}

clientcli::Runtime commandRuntime(const cmdline::Invocation& inv) {
  clientcli::Runtime rt = cliRuntime(jsonRequested(inv.cmd.Root()), programPath());
  rt.executionScope = onWorker() ? "worker" : "device";  // the side the command tree was built for
  rt.out = inv.cmd.Out();
  return rt;
}

}  // namespace zanthera::cmd
