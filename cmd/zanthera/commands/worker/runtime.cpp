#include "cmd/zanthera/commands/worker/runtime.h"

#include <unistd.h>

#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "core/process.h"
#include "worker/runtime/workerruntime.h"
#include "zanthera/agent/v1/local.pb.h"

extern char** environ;

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;

std::unique_ptr<Command> ListCmd() {
  auto c = std::make_unique<Command>("list");
  c->SetShort("Show the Worker's supported runtime catalog");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto context, getContext(inv, rt));
    return rt.EmitProto("zanthera.cli.runtime-catalog/v1", context, [&] {
      if (context.runtimes().empty()) {
        say(inv, "This Worker does not provide managed runtime bundles.\n");
        return;
      }
      std::string text;
      for (const auto& r : context.runtimes()) {
        text += fmt::format("{:<24} line={:<12} recommended={} support-until={}\n", r.id(), r.line(),
                            r.recommended() ? "true" : "false", r.support_until());
      }
      say(inv, text);
    });
  });
  return c;
}

std::unique_ptr<Command> InstallCmd() {
  auto c = std::make_unique<Command>("install RUNTIME");
  c->SetShort("Install an image-bundled runtime into persistent Home (Worker only; offline)");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(auto ids, workerruntime::Resolve({inv.args[0]}));
    ZA_ASSIGN_OR_RETURN(std::string home, workerruntime::HomeDir());
    for (const auto& id : ids) {
      ZA_RETURN_IF_ERROR(workerruntime::Install(inv.ctx, home, id));
      say(inv, id + ": " + workerruntime::InstalledDir(home, id) + "\n");
    }
    return core::Ok();
  });
  return c;
}

// The program's environment without what would make bash read a file first.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("BASH_ENV=") || entry.starts_with("ENV=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::unique_ptr<Command> RunCmd() {
  auto c = std::make_unique<Command>("run --runtime RUNTIME -- COMMAND [ARG...]");
  c->SetShort("Run a build or command with the same persistent environment as a service");
  c->SetArgs(cmdline::MinimumNArgs(1));
  c->Flags().StringList("runtime", {"recommended"}, "runtime line or exact version (repeatable)");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(auto ids, workerruntime::Resolve(inv.StringList("runtime")));
    ZA_ASSIGN_OR_RETURN(std::string home, workerruntime::HomeDir());
    for (const auto& id : ids) ZA_RETURN_IF_ERROR(workerruntime::Install(inv.ctx, home, id));
    std::string line = "exec";
    for (const auto& arg : inv.args) line += " " + workerruntime::ShellQuote(arg);
    core::SpawnSpec bash{.path = "/bin/bash",
                         .argv = {"/bin/bash", "--noprofile", "--norc", "-c", workerruntime::Script(home, line, ids)},
                         .env = ChildEnvironment(),
                         .stdin_fd = STDIN_FILENO,
                         .stdout_fd = STDOUT_FILENO,
                         .stderr_fd = STDERR_FILENO};
    return core::RunAttached(inv.ctx, bash, STDIN_FILENO);
  });
  return c;
}

}  // namespace

std::unique_ptr<Command> runtimeCmd() {
  auto c = std::make_unique<Command>("runtime");
  c->SetShort("Inspect and install supported Node.js and Python versions");
  c->AddCommand(ListCmd());
  c->AddCommand(InstallCmd());
  c->AddCommand(RunCmd());
  return c;
}

}  // namespace zanthera::cmd
