/*
 * Turns the agent's description of this Worker into text for people and JSON for tools. `welcome`,
 * `context` and `capabilities` start from the same context reply, while `info` asks for its own.
 * Each command fetches first, so a failed call prints no partial guide, and then hands the reply
 * to the runtime together with a callback that builds the text. Storage and backup sentences come
 * from workercontract and follow the contract in the reply.
 */
#include "cmd/zanthera/commands/worker/welcome.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "core/clock.h"
#include "worker/agent/reference.h"
#include "worker/cli/runtime.h"
#include "worker/contract/workercontract.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Result;

// Mixes fixed prose with lines that depend on the reply: scenarios, resources, storage, backup and
// public web. A promise that can differ between Workers belongs behind a test of the reply, not in
// the fixed text.
std::string WelcomeText(const agent::v1::GetContextResponse& c) {
  std::string text = "Zanthera\nYour private, continuous workspace.\n\nStart with a goal:\n";
  for (const auto& s : agent::ScenarioReference(c.capabilities())) {
    std::string commands;
    // The arrow goes before each command except the first, so two commands "a" and "b" give "a ->
    // b" and a single one stands alone.
    for (size_t i = 0; i < s.Commands.size(); ++i) commands += (i ? " -> " : "") + s.Commands[i];
    // The width pads but does not cut, so a goal longer than 34 columns pushes its commands to the
    // right. Unavailable scenarios stay in the list and are marked, not hidden.
    text += fmt::format("  {:<34} {}{}\n", s.Goal, commands,
                        s.Availability == "unavailable" ? " [unavailable on this Worker]" : "");
  }
  text += "\nWhat you can rely on:\n  - This Worker stays online when your device disconnects.\n";
  // An empty resource line means there is nothing to state, and the bullet is dropped instead of
  // printed blank.
  if (auto resources = workercontract::ResourceLine(c.limits()); !resources.empty()) {
    text += "  - Enforced resources: " + resources + "\n";
  }
  text += "  - Your home directory is durable across Worker restarts and rebuilds.\n";
  text += "  - " + workercontract::StorageLine(c.product_contract()) + "\n";
  text += "  - Managed services, cron jobs, and write-only secrets survive restarts.\n";
  text +=
      "\nImportant boundaries:\n"
      "  - Zanthera owns the replaceable system layer; there is no root, sudo, Docker,\n"
      "    or direct host port exposure.\n"
      "  - ~/.cache and /tmp may be cleared. Persistence and encryption are not an\n"
      "    independent backup.\n";
  // Both branches print something, so the reader is told about backups either way. The flag comes
  // from the product contract in the reply; the evidence itself is left to `za info`.
  if (c.product_contract().data().independent_backup()) {
    text +=
        "  - Independent platform backup is currently verified. Check `za info` for its latest evidence and "
        "recovery scope; this does not promise arbitrary point-in-time recovery.\n";
  } else {
    text +=
        "  - Independent platform backup is not currently verified. Check `za info` for the latest evidence; do "
        "not assume deleted data can be recovered.\n";
  }
  // Shown only where the Worker has the public web capability, so others are not warned about a
  // feature they cannot use.
  if (c.capabilities().public_web()) {
    text +=
        "  - Public Web is internet-facing. Run `za web --help` before publishing and\n"
        "    protect private data with application authentication and host-only cookies.\n";
  }
  text += fmt::format("\nStart here:\n  {:<22}{}\n  {:<22}{}\n  {:<22}{}\n  {:<22}{}\n", "za", "interactive menu",
                      "za status", "current Worker status", "za capabilities", "what this Worker can and cannot do",
                      "za --help", "command groups; use `za <group> --help` for exact options");
  text +=
      "\nThis tmux shell survives disconnects. Earlier output lives in tmux, not in\n"
      "your terminal window, so its own scrollbar stays empty. Scroll with the wheel,\n"
      "or press `Ctrl-b [` and then PgUp (`/` searches, `q` leaves). From a device,\n"
      "`zanthera ssh terminal --plain` opens a native shell without the disconnect\n"
      "protection. For work that must survive Worker restarts, use\n"
      "`za service` for long-running processes or `za cron` for scheduled jobs.\n";
  text +=
      "\nAI agents: read ~/.zanthera/AGENTS.md and ~/.zanthera/WORKSPACE.md,\n"
      "then run `za context --json`.\n"
      "Run `za welcome` to show this guide again.\n";
  return text;
}

// Labels are padded by hand to 11 columns, so a new row has to match that width to stay aligned.
std::string InfoText(const agent::v1::GetInfoResponse& info) {
  std::string text =
      fmt::format("worker     {}\nworkspace  {}\naddress    {}\nagent      {}\ncontract   {}\n\n", info.worker_id(),
                  info.workspace_id(), info.overlay_ip(), info.agent_version(), info.contract_version());
  text += "data       " + workercontract::StorageLine(info.product_contract()) + "\n";
  // A null pointer tells BackupLine that no status was sent. Calling the accessor without the has_
  // test would return an empty default message, which could not be told apart from a real one. The
  // pointer refers into info and is used only during this call.
  text += "backup     " +
          workercontract::BackupLine(info.product_contract(),
                                     info.has_backup_status() ? &info.backup_status() : nullptr, core::WallNow()) +
          "\n\n";
  text += "persistence:\n";
  // Restart and rebuild are separate columns because a path can survive one and not the other.
  for (const auto& p : info.paths()) {
    text += fmt::format("  {:<12} {:<38} restart:{:<4} rebuild:{}\n", p.path(), p.purpose(),
                        clientcli::YesNo(p.persistent()), clientcli::YesNo(p.restored_on_rebuild()));
  }
  return text;
}

}  // namespace

// Shared by `context` and `capabilities`, so both print the same table. A key such as public_web,
// 10 characters long, gets 8 spaces of padding; a longer key or state is not cut and shifts the
// rest of its row.
std::string renderCapabilities(const agent::v1::Capabilities& caps) {
  std::string text;
  for (const auto& row : agent::CapabilityReference(caps)) {
    text += fmt::format("  {:<18} {:<11} {}\n", row.key, row.state, row.reason);
  }
  return text;
}

std::unique_ptr<Command> welcomeCmd() {
  auto c = std::make_unique<Command>("welcome");
  c->SetShort("Show the Worker welcome and quick-start guide");
  c->SetLong(
      "Show the Worker welcome and quick-start guide.\n\n"
      "New persistent terminal sessions show this automatically. To suppress\n"
      "the automatic welcome, create ~/.config/zanthera/no-welcome; this\n"
      "command remains available.");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto context, getContext(inv, rt));
    return rt.EmitProto("zanthera.cli.welcome/v1", context, [&] { say(inv, WelcomeText(context)); });
  });
  return c;
}

std::unique_ptr<Command> infoCmd() {
  auto c = std::make_unique<Command>("info");
  c->SetShort("Identity and persistence rules");
  // Extra arguments are accepted and ignored here, as in `context` and `capabilities`; `welcome`
  // refuses them.
  c->SetArgs(cmdline::ArbitraryArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto info, callAgent(inv, rt, kAgentCallLimit, [](const auto& agent, const auto& ctx) {
                          return agent.GetInfo(ctx, {});
                        }));
    return rt.EmitProto("zanthera.cli.info/v1", info, [&] { say(inv, InfoText(info)); });
  });
  return c;
}

std::unique_ptr<Command> contextCmd() {
  auto c = std::make_unique<Command>("context");
  c->SetShort("Machine-readable environment description for AI tools");
  c->SetArgs(cmdline::ArbitraryArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto context, getContext(inv, rt));
    // The text is only a digest of the reply, while --json emits the whole message. A field added
    // to the reply needs no change here to reach tools, but does to appear in the text.
    return rt.EmitProto("zanthera.cli.context/v1", context, [&] {
      std::string text = fmt::format("workspace {} / worker {} (contract {})\n\ncapabilities:\n",
                                     context.workspace_id(), context.worker_id(), context.contract_version());
      text += renderCapabilities(context.capabilities());
      text += "\ndata: " + workercontract::StorageLine(context.product_contract()) + "\n";
      text += "run with --json for the full machine-readable contract\n";
      say(inv, text);
    });
  });
  return c;
}

std::unique_ptr<Command> capabilitiesCmd() {
  auto c = std::make_unique<Command>("capabilities");
  c->SetShort("What this workspace can and cannot do");
  c->SetArgs(cmdline::ArbitraryArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto context, getContext(inv, rt));
    // Unlike its neighbours this emits a report built from the capabilities, not the raw message,
    // so its JSON follows NewCapabilityReport and its ToJSON instead of the protobuf fields. The
    // text comes from the same capabilities.
    return rt.EmitJSON("zanthera.cli.capabilities/v1",
                       agent::ToJSON(agent::NewCapabilityReport(context.capabilities())),
                       [&] { say(inv, renderCapabilities(context.capabilities())); });
  });
  return c;
}

}  // namespace zanthera::cmd
