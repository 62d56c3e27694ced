#pragma once
// Running a program as another user, for root acting for the desktop user:
// no login shell, no su, so nothing of the user's ~/.profile runs and
// nothing it starts can hold the call.
//
//   userIdentity who{.name = "alice", .home = "/home/alice", .uid = 1000, .gid = 1000};
//   auto out = cmd::runAsUser(ctx, who, "/usr/bin/gsettings", {"gsettings", "get", "x", "y"}, env);
//
// Thread-safe; each call owns its child and reaps it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"

namespace zanthera::cmd {

struct userIdentity {
  std::string name, home;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Forks a child that leaves for a process group of its own, takes `who`'s
// supplementary groups (as the group database lists them for who.name),
// group and user, checks it cannot take root back, changes to who.home (or
// "/" when it cannot) and runs `path` with `argv` and exactly `env`;
// standard input is /dev/null, output and errors are returned together (at
// most 1 MiB kept). Blocks until the child ends or `ctx` does: then the
// whole process group is killed with SIGKILL.
// Failures as core::RunCombinedOutput's: "fork/exec <path>: <errno text>"
// (also for a failed change of identity), "exit status N" or "signal: N"
// with a core::ProcessFailure payload, the Context's error with one when it
// ended first. REQUIRES: root, `path` absolute.
[[nodiscard]] core::Result<std::string> runAsUser(const core::Context& ctx, const userIdentity& who,
                                                  const std::string& path, const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env);

}  // namespace zanthera::cmd
