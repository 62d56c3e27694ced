/*
 * Decides which scope the command line reports and builds its runtime, handing over the test that
 * recognises an unreachable agent.
 */
#include "cmd/zanthera/cli_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "packages/core/output.h"
#include "packages/core/format.h"
#include "packages/core/os_error.h"

namespace zanthera::cmd {

core::Seam<bool(const std::string&)> PathExists{[](const std::string& path) {
  struct stat st;
  // lstat makes a dangling symlink count as existing; a path that cannot be examined counts as
  // absent.
  return ::lstat(path.c_str(), &st) == 0;
}};

bool workerCommandLine(std::string_view program) {
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  std::string lower = core::ToLowerASCII(name);
  // `/opt/ZA.EXE` is cut to `ZA.EXE`, lower-cased to `za.exe` and ends as `za`; the socket is
  // looked at only when the name does not match.
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower == "za" || PathExists(kAgentSocket);
}

bool agentUnavailable(const std::optional<core::Err>& err) {
  if (!err) return false;
  // The text is searched as well, for errors that carry no errno.
  return core::IsErrno(*err, ENOENT) || core::IsErrno(*err, ECONNREFUSED) ||
         err->Message().find("connection refused") != std::string::npos;
}

clientcli::Runtime cliRuntime(bool json, std::string_view program) {
  return clientcli::NewRuntime(json, kContractVersion, workerCommandLine(program) ? "worker" : "device", kAgentSocket,
                               core::FdOutput(STDOUT_FILENO),
                               [](const core::Err& err) { return agentUnavailable(err); });
}

}  // namespace zanthera::cmd
