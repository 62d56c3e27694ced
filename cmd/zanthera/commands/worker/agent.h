#pragma once
// What the Worker-side commands share on their way to the local agent: the
// per-call limits, one call with its limit, the runtime-binding check and
// the text writer.
//
//   clientcli::Runtime rt = commandRuntime(inv);
//   ZA_ASSIGN_OR_RETURN(auto list, callAgent(inv, rt, kAgentCallLimit, [](const auto& agent, const auto& ctx) {
//                         return agent.ListServices(ctx, {});
//                       }));
//
// Not thread-safe: one command on the main flow.

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "core/context.h"
#include "platform/cmdline/command.h"
#include "protocol/agentv1connect/local.connect.h"
#include "worker/cli/runtime.h"

namespace zanthera::cmd {

// Every agent call but the two that create something.
inline constexpr std::chrono::seconds kAgentCallLimit{10};
// CreateService and AddCron, which may install what a definition needs.
inline constexpr std::chrono::seconds kLongAgentCallLimit{300};

// One agent call: a client bounded by `limit`, under the command's Context
// bounded by the same limit (so the program's clock ends a silent agent's
// call, and an interrupt ends any), its failure through Wrap. Gives the
// reply's message.
template <class Call>
auto callAgent(const cmdline::Invocation& inv, const clientcli::Runtime& rt, std::chrono::nanoseconds limit,
               Call&& call)
    -> core::Result<std::remove_cvref_t<
        decltype(call(std::declval<const agentv1connect::LocalServiceClient&>(), inv.ctx)->message)>> {
  auto [ctx, cancel] = core::WithTimeout(inv.ctx, limit);
  auto client = rt.ClientWithTimeout(limit);
  auto r = std::forward<Call>(call)(client, ctx);
  cancel();
  if (!r) return core::Fail(rt.Wrap(r.error()));
  return std::move(r->message);
}

// GetContext and ListServices as every Worker command asks them (10 s,
// failures wrapped).
core::Result<agent::v1::GetContextResponse> getContext(const cmdline::Invocation& inv, const clientcli::Runtime& rt);
core::Result<agent::v1::ListServicesResponse> listServices(const cmdline::Invocation& inv,
                                                           const clientcli::Runtime& rt);

// Before runtime bindings are sent: the agent must list runtime releases,
// else "this Worker does not support runtime bindings; upgrade it before
// selecting --runtime" (no Error: exit status 5).
core::Result<void> requireRuntimeBindings(const cmdline::Invocation& inv, const clientcli::Runtime& rt);

// The confirmation of a destructive command: without --yes, code 2 with
// `what_is_lost` and the hint "re-run with --yes to confirm".
core::Result<void> requireYes(const cmdline::Invocation& inv, std::string what_is_lost);

// "removed NAME", and "unbound secrets: A, B" when the agent dropped
// bindings, one line each.
std::string removedText(const std::string& name, const google::protobuf::RepeatedPtrField<std::string>& unbound);

// Writes `text` to the command's output; a failed write is ignored.
void say(const cmdline::Invocation& inv, std::string_view text);

}  // namespace zanthera::cmd
