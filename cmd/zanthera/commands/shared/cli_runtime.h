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

#include "core/err.h"
#include "platform/cmdline/command.h"
#include "worker/cli/runtime.h"

namespace zanthera::cmd {

inline constexpr char kContractVersion[] = "0.4";

// True when the failure is, or wraps, "no such file or directory" or a
// refused connection (by errno, or by the words "connection refused" in its
// text); false for anything else and for no failure.
bool agentUnavailable(const std::optional<core::Err>& err);

// A fresh runtime for the running command: `json` from the --json flag,
// contract version "0.4", scope "worker" or "device", the agent at
// AgentSocketPath() (/run/zanthera/agent.sock), standard output, and agentUnavailable. Never
// fails.
clientcli::Runtime cliRuntime(bool json, std::string_view program);

// The payload of a failure whose command already printed its result under
// --json: the error exit then writes only the error line, so that standard
// output holds one JSON value.
struct ResultShown {};

// `err` with the same text, code and reason, marked ResultShown.
core::Err afterResultShown(const core::Err& err);
bool resultShown(const core::Err& err);

// Whether --json was given on the command line `root` last executed.
bool jsonRequested(const cmdline::Command& root);

// The command-line runtime of a running command: cliRuntime with its
// --json, the scope of the side the program runs on (onWorker), writing to
// the command's output.
clientcli::Runtime commandRuntime(const cmdline::Invocation& inv);

}  // namespace zanthera::cmd
