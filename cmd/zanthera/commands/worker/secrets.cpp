#include "cmd/zanthera/commands/worker/secrets.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/hidden_input.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "core/format.h"
#include "core/os_error.h"
#include "foundations/domain/error.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;

domain::Error TooLong() {
  return domain::Newf(domain::kCodeUser, "the secret value is longer than {} bytes", kSecretValueLimit);
}

domain::Error ReadFailed(const core::Err& e) { return domain::New(domain::kCodePlatform, e.Message()); }

std::string BindingsSummary(const google::protobuf::RepeatedPtrField<agent::v1::SecretBinding>& bindings) {
  if (bindings.empty()) return "-";
  std::string out;
  for (const auto& b : bindings) {
    if (!out.empty()) out += ", ";
    out += b.target_kind() + ":" + b.target_name();
  }
  return out;
}

std::unique_ptr<Command> SetCmd() {
  auto c = std::make_unique<Command>("set NAME");
  c->SetShort("Store a secret; the value is read from stdin, never from arguments");
  c->SetLong(
      "Store a secret; the value is read from stdin, never from arguments.\n\n"
      "Pipe the value in, or type it at the hidden prompt. It is never passed as an\n"
      "argument, because arguments are visible to every process on the Worker\n"
      "through ps.");
  c->SetExample("  printf '%s' \"$API_TOKEN\" | za secrets set API_TOKEN");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const std::string& name = inv.args[0];
    connect::Request<agent::v1::SetSecretRequest> req;
    req.message.set_name(name);
    ZA_ASSIGN_OR_RETURN(*req.message.mutable_value(), readSecretValue(inv.ctx, STDIN_FILENO, name, inv.cmd.Err()));
    clientcli::Runtime rt = commandRuntime(inv);
    auto stored = callAgent(inv, rt, kAgentCallLimit,
                            [&](const auto& agent, const auto& ctx) { return agent.SetSecret(ctx, req); });
    req.message.mutable_value()->assign(req.message.value().size(), '\0');
    if (!stored) return Fail(stored.error());
    return rt.EmitProto("zanthera.cli.secret-set/v1", *stored,
                        [&] { say(inv, (stored->replaced() ? "replaced " : "stored ") + name + "\n"); });
  });
  return c;
}

std::unique_ptr<Command> ListCmd() {
  auto c = std::make_unique<Command>("list");
  c->SetShort("List secret names and bindings (values are not retrievable)");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto list, callAgent(inv, rt, kAgentCallLimit, [](const auto& agent, const auto& ctx) {
                          return agent.ListSecrets(ctx, {});
                        }));
    return rt.EmitProto("zanthera.cli.secrets/v1", list, [&] {
      if (list.secrets().empty()) {
        say(inv, "no secrets yet — add one with `za secrets set NAME`\n");
        return;
      }
      std::string text = fmt::format("{:<24} {:<22} {}\n", "NAME", "UPDATED", "BOUND TO");
      for (const auto& s : list.secrets()) {
        text += fmt::format("{:<24} {:<22} {}\n", s.name(), s.updated_rfc3339(), BindingsSummary(s.bindings()));
      }
      say(inv, text);
    });
  });
  return c;
}

// bindOp: `bind` and `unbind`.
std::unique_ptr<Command> BindCmd(bool bind) {
  auto c = std::make_unique<Command>(bind ? "bind NAME" : "unbind NAME");
  c->SetShort(bind ? "Inject a secret into a service or cron job (at its next start)"
                   : "Stop injecting a secret into a service or cron job");
  c->SetArgs(cmdline::ExactArgs(1));
  c->Flags().String("service", "", "target service name");
  c->Flags().String("cron", "", "target cron job name");
  c->SetRun([bind](const Invocation& inv) -> Result<void> {
    const std::string& service = inv.String("service");
    const std::string& cron = inv.String("cron");
    if (service.empty() == cron.empty()) {
      return Fail(domain::New(domain::kCodeUser, "name exactly one target").WithHint("--service NAME or --cron NAME"));
    }
    const std::string kind = cron.empty() ? "service" : "cron";
    const std::string& target = cron.empty() ? service : cron;
    const std::string& name = inv.args[0];
    clientcli::Runtime rt = commandRuntime(inv);
    std::string hint;
    if (bind) {
      connect::Request<agent::v1::BindSecretRequest> req;
      req.message.set_name(name);
      req.message.set_target_kind(kind);
      req.message.set_target_name(target);
      ZA_ASSIGN_OR_RETURN(auto r, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                            return agent.BindSecret(ctx, req);
                          }));
      hint = r.restart_hint();
      say(inv, "bound " + name + " -> " + kind + " " + target + "\n");
    } else {
      connect::Request<agent::v1::UnbindSecretRequest> req;
      req.message.set_name(name);
      req.message.set_target_kind(kind);
      req.message.set_target_name(target);
      ZA_ASSIGN_OR_RETURN(auto r, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                            return agent.UnbindSecret(ctx, req);
                          }));
      hint = r.restart_hint();
      say(inv, "unbound " + name + " from " + kind + " " + target + "\n");
    }
    if (!hint.empty()) say(inv, hint + "\n");
    return core::Ok();
  });
  return c;
}

std::unique_ptr<Command> RemoveCmd() {
  auto c = std::make_unique<Command>("remove NAME");
  c->SetShort("Delete a secret and all its bindings");
  c->SetArgs(cmdline::ExactArgs(1));
  c->Flags().Bool("yes", false, "confirm removal");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const std::string& name = inv.args[0];
    ZA_RETURN_IF_ERROR(requireYes(inv, fmt::format("removing {} cannot be undone", core::Quote(name))));
    clientcli::Runtime rt = commandRuntime(inv);
    connect::Request<agent::v1::RemoveSecretRequest> req;
    req.message.set_name(name);
    ZA_ASSIGN_OR_RETURN(auto removed, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.RemoveSecret(ctx, req);
                        }));
    return rt.EmitProto("zanthera.cli.secret-removed/v1", removed, [&] {
      std::string text = "removed " + name + "\n";
      if (!removed.was_bound().empty()) {
        text += "was bound to " + BindingsSummary(removed.was_bound()) +
                "; running targets keep the old value until restarted\n";
      }
      say(inv, text);
    });
  });
  return c;
}

}  // namespace

Result<std::string> readSecretValue(const core::Context& ctx, int fd, const std::string& name,
                                    const core::Output& prompt_out) {
  if (::isatty(fd) == 1) {
    (void)prompt_out(fmt::format("value for {} (input hidden): ", name));
    auto line = ReadHiddenLine(ctx, fd, kSecretValueLimit, TooLong());
    (void)prompt_out("\n");
    if (!line && !domain::Find(line.error())) return Fail(ReadFailed(line.error()));
    return line;
  }
  // The limit is the value's, without the final line feed: reading two bytes
  // past it (room for that line feed and one more) tells a value that fits
  // from one that does not, and nothing is ever cut.
  constexpr size_t kReadLimit = kSecretValueLimit + 2;
  std::string value;
  char buf[16 * 1024];
  while (value.size() < kReadLimit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kReadLimit - value.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ReadFailed(core::ErrnoErr(errno, "read", "/dev/stdin")));
    if (n == 0) break;
    value.append(buf, static_cast<size_t>(n));
  }
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.size() > kSecretValueLimit) {
    value.assign(value.size(), '\0');
    return Fail(TooLong());
  }
  return value;
}

std::unique_ptr<Command> secretsCmd() {
  auto c = std::make_unique<Command>("secrets");
  c->SetShort("Manage secrets (write-only: values are never shown back)");
  c->AddCommand(SetCmd());
  c->AddCommand(ListCmd());
  c->AddCommand(BindCmd(true));
  c->AddCommand(BindCmd(false));
  c->AddCommand(RemoveCmd());
  return c;
}

}  // namespace zanthera::cmd
