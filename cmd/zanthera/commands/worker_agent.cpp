/*
 * Lets a command ask the local agent whether the Worker can take runtime bindings, and write text
 * to the command's output.
 */
#include "cmd/zanthera/commands/worker_agent.h"

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

core::Result<void> requireRuntimeBindings(const cmdline::Invocation& inv, const clientcli::Runtime& rt) {
  ZA_ASSIGN_OR_RETURN(auto context, callAgent(inv, rt, kAgentCallLimit, [](const auto& agent, const auto& ctx) {
                        return agent.GetContext(ctx, {});
                      }));
  // An empty runtime list is read as no support, so the caller stops here with advice.
  if (context.runtimes().empty()) {
    return core::Fail("this Worker does not support runtime bindings; upgrade it before selecting --runtime");
  }
  return core::Ok();
}

void say(const cmdline::Invocation& inv, std::string_view text) { (void)inv.cmd.Out()(text); }

}  // namespace zanthera::cmd
