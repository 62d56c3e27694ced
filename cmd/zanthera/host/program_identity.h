#pragma once
// Who this process is: the path it was started as, the version of this
// build, the side it runs on (a Worker or a device) and the name its command
// line goes by, and the search path it uses under root. Every layer of the
// program asks here; nothing here knows the commands.
//
//   cmd::setProgramPath(argv[0]);
//   if (cmd::onWorker()) ... "za" ...
//   intent.by.version = cmd::programVersion();
//
// The side is asked afresh at every call (OnWorker is a seam), so a process
// that asks twice gets the same answer unless a test changes it. The program
// path is set once by main before any thread starts.

#include <string>
#include <string_view>

#include "core/seam.h"

namespace zanthera::cmd {

// The search path of every program root runs: only directories that root
// alone may change, as sudo's secure_path.
inline constexpr char kRootSearchPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Under root, sets PATH to kRootSearchPath whatever the environment said,
// so that neither a lookup of this process nor a child it starts finds a
// program planted in a directory the invoking user controls. Call first in
// main, before any thread starts.
void useRootSearchPath();

// The path the process was started as (its first argument); "zanthera" until
// set.
void setProgramPath(std::string path);
const std::string& programPath();

// The version string of this build ("0.2.176+50697214").
std::string programVersion();

inline constexpr char kAgentSocket[] = "/run/zanthera/agent.sock";

// Where the local agent listens: kAgentSocket; tests aim it at a fake agent.
extern core::Seam<std::string()> AgentSocketPath;

// True when something (of any kind) exists at `path`.
extern core::Seam<bool(const std::string& path)> PathExists;

// True when the program runs as the Worker command line: it is called `za`
// (the last element of `program`, lower-cased, without a trailing ".exe"),
// or the local agent's socket (AgentSocketPath) exists.
bool workerCommandLine(std::string_view program);

// True on a Worker: workerCommandLine(programPath()).
extern core::Seam<bool()> OnWorker;
bool onWorker();
// "za" on a Worker, "zanthera" on a device.
std::string canonicalCLIName();

}  // namespace zanthera::cmd
