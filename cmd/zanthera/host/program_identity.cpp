/*
 * Keeps the program path in one process-wide string and answers the Worker-or-device question from
 * it, going through the OnWorker seam to workerCommandLine, which tries the name first and the
 * agent socket second.
 */
#include "cmd/zanthera/host/program_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "cmd/zanthera/host/version.h"
#include "core/format.h"

namespace zanthera::cmd {

namespace {

std::string& ProgramPathStore() {
  static std::string path = "zanthera";
  return path;
}

}  // namespace

std::string programVersion() { return kVersion; }

void useRootSearchPath() {
  if (::geteuid() == 0) ::setenv("PATH", kRootSearchPath, 1);
}

void setProgramPath(std::string path) { ProgramPathStore() = std::move(path); }
const std::string& programPath() { return ProgramPathStore(); }

core::Seam<std::string()> AgentSocketPath{[] { return std::string(kAgentSocket); }};

core::Seam<bool(const std::string&)> PathExists{[](const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing, while any failure, even a
  // denied lookup, counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}};

bool workerCommandLine(std::string_view program) {
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  std::string lower = core::ToLowerASCII(name);
  // Lower-casing comes first, so "/opt/ZA.EXE" becomes "za.exe", then "za", and answers true
  // without a socket lookup.
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower == "za" || PathExists(AgentSocketPath());
}

core::Seam<bool()> OnWorker{[] { return workerCommandLine(programPath()); }};

bool onWorker() { return OnWorker(); }

std::string canonicalCLIName() { return onWorker() ? "za" : "zanthera"; }

}  // namespace zanthera::cmd
