#pragma once
// The command-line runtime every command gets, and the test by which a
// failed call means the local agent is out of reach.
//
//   auto rt = cmd::cliRuntime(json_flag, argv[0]);
//   auto r = rt.Client().ListServices(ctx, {});
//   if (!r) return Fail(rt.Wrap(r.error()));
//
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "packages/clientcli/runtime.h"
#include "packages/core/err.h"
#include "packages/core/seam.h"

namespace zanthera::cmd {

inline constexpr char kAgentSocket[] = "/run/zanthera/agent.sock";
inline constexpr char kContractVersion[] = "0.4";

// True when something (of any kind) exists at `path`.
extern core::Seam<bool(const std::string& path)> PathExists;

// True when the program runs as the Worker command line: it is called `za`
// (the last element of `program`, lower-cased, without a trailing ".exe"),
// or the local agent's socket exists.
bool workerCommandLine(std::string_view program);

// True when the failure is, or wraps, "no such file or directory" or a
// refused connection (by errno, or by the words "connection refused" in its
// text); false for anything else and for no failure.
bool agentUnavailable(const std::optional<core::Err>& err);

// A fresh runtime for the running command: `json` from the --json flag,
// contract version "0.4", scope "worker" or "device", the agent at
// /run/zanthera/agent.sock, standard output, and agentUnavailable. Never
// fails.
clientcli::Runtime cliRuntime(bool json, std::string_view program);

}  // namespace zanthera::cmd
