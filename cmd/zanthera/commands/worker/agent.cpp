/*
 * Gives the Worker commands their common agent requests, confirmation check and output text. The
 * two requests send an empty message through callAgent, which bounds them and wraps their
 * failures, and requireRuntimeBindings builds on the first of them.
 */
#include "cmd/zanthera/commands/worker/agent.h"

#include "foundations/domain/error.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

core::Result<agent::v1::GetContextResponse> getContext(const cmdline::Invocation& inv, const clientcli::Runtime& rt) {
  return callAgent(inv, rt, kAgentCallLimit,
                   [](const auto& agent, const auto& ctx) { return agent.GetContext(ctx, {}); });
}

core::Result<agent::v1::ListServicesResponse> listServices(const cmdline::Invocation& inv,
                                                           const clientcli::Runtime& rt) {
  return callAgent(inv, rt, kAgentCallLimit,
                   [](const auto& agent, const auto& ctx) { return agent.ListServices(ctx, {}); });
}

core::Result<void> requireRuntimeBindings(const cmdline::Invocation& inv, const clientcli::Runtime& rt) {
  ZA_ASSIGN_OR_RETURN(auto context, getContext(inv, rt));
  // An agent that answers with no runtimes is taken as one without support; a failed call has
  // already returned its own error above.
  if (context.runtimes().empty()) {
    return core::Fail("this Worker does not support runtime bindings; upgrade it before selecting --runtime");
  }
  return core::Ok();
}

core::Result<void> requireYes(const cmdline::Invocation& inv, std::string what_is_lost) {
  // Nothing is asked interactively, so a caller must run this before its first change.
  if (inv.Bool("yes")) return core::Ok();
  return core::Fail(domain::New(domain::kCodeUser, std::move(what_is_lost)).WithHint("re-run with --yes to confirm"));
}

std::string removedText(const std::string& name, const google::protobuf::RepeatedPtrField<std::string>& unbound) {
  std::string text = "removed " + name + "\n";
  if (unbound.empty()) return text;
  text += "unbound secrets: ";
  // The separator goes before each name but the first, so two names give "A, B" and one gives "A".
  for (int i = 0; i < unbound.size(); ++i) text += (i ? ", " : "") + unbound[i];
  return text + "\n";
}

void say(const cmdline::Invocation& inv, std::string_view text) { (void)inv.cmd.Out()(text); }

}  // namespace zanthera::cmd
