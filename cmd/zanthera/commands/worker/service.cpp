#include "cmd/zanthera/commands/worker/service.h"

#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "core/format.h"
#include "foundations/domain/error.h"
#include "worker/service/clientruntime.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;

constexpr char kServiceSchema[] = "zanthera.cli.service/v1";
constexpr char kServicesSchema[] = "zanthera.cli.services/v1";

bool WholeSeconds(std::chrono::nanoseconds d) { return d % 1s == 0ns; }

uint32_t Seconds(std::chrono::nanoseconds d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

Result<agent::v1::Service> findService(const Invocation& inv, const std::string& name) {
  clientcli::Runtime rt = commandRuntime(inv);
  ZA_ASSIGN_OR_RETURN(auto list, listServices(inv, rt));
  ZA_ASSIGN_OR_RETURN(const agent::v1::Service* found, clientruntime::FindService(list.services(), name));
  return *found;
}

namespace {

std::unique_ptr<Command> CreateCmd() {
  auto c = std::make_unique<Command>("create NAME");
  c->SetShort("Register a service and start it");
  c->SetExample("  za service create web --command \"python3 -m http.server 8000\"");
  c->SetArgs(cmdline::ExactArgs(1));
  auto& f = c->Flags();
  f.String("command", "", "command to run (required)").Require();
  f.String("cwd", "", "working directory (default ~/workspace)");
  f.String("restart", "always", "restart policy: always|on-failure|never");
  f.Uint32("port", 0, "TCP listener published by this service (1-65535)");
  f.StringArray("env", {}, "non-secret environment variable KEY=VALUE (repeatable)");
  f.String("health-command", "", "shell command whose zero exit status means healthy");
  f.Duration("health-interval", 30s, "time between health checks");
  f.Duration("health-timeout", 5s, "maximum time for one health check");
  f.Int64("health-failures", 3, "consecutive failures before unhealthy (1-10)");
  f.StringList("runtime", {},
               "runtime line or exact version (repeatable): node@22, python@3.13; system opts out; omitted preserves "
               "existing binding");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(auto env, clientruntime::ParseEnvironment(inv.StringArray("env")));
    const auto interval = inv.Duration("health-interval");
    const auto timeout = inv.Duration("health-timeout");
    const int64_t failures = inv.Int64("health-failures");
    ZA_RETURN_IF_ERROR(ValidateHealth(interval, timeout, failures));
    clientcli::Runtime rt = commandRuntime(inv);
    const auto& runtimes = inv.StringList("runtime");
    if (!runtimes.empty()) ZA_RETURN_IF_ERROR(requireRuntimeBindings(inv, rt));

    connect::Request<agent::v1::CreateServiceRequest> req;
    auto& m = req.message;
    m.set_name(inv.args[0]);
    m.set_command(inv.String("command"));
    m.set_cwd(inv.String("cwd"));
    m.set_restart(inv.String("restart"));
    m.set_port(inv.Uint32("port"));
    for (auto& v : env) *m.add_environment() = std::move(v);
    m.set_health_command(inv.String("health-command"));
    m.set_health_interval_seconds(Seconds(interval));
    m.set_health_timeout_seconds(Seconds(timeout));
    m.set_health_failure_threshold(static_cast<uint32_t>(failures));
    for (const auto& r : runtimes) m.add_runtimes(r);
    ZA_ASSIGN_OR_RETURN(auto created, callAgent(inv, rt, kLongAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.CreateService(ctx, req);
                        }));
    const agent::v1::Service& s = created.service();
    return rt.EmitProto(kServiceSchema, s, [&] {
      std::string text = fmt::format("created {} ({})\n", s.name(), clientruntime::ServiceState(s));
      text += "runtime: " + clientruntime::RuntimeBindingText(s.runtimes()) + "\n";
      if (s.port() != 0) text += fmt::format("port: {}\n", s.port());
      text += "logs: " + s.log_path() + "\n";
      say(inv, text);
    });
  });
  return c;
}

std::unique_ptr<Command> ListCmd() {
  auto c = std::make_unique<Command>("list");
  c->SetShort("List services");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto list, listServices(inv, rt));
    return rt.EmitProto(kServicesSchema, list, [&] {
      if (list.services().empty()) {
        say(inv, "no services yet — create one with `za service create`\n");
        return;
      }
      std::string text = fmt::format("{:<16} {:<10} {:<10} {:<10} {:<6} {}\n", "NAME", "STATE", "HEALTH", "RESTART",
                                     "PORT", "COMMAND");
      for (const auto& s : list.services()) {
        text +=
            fmt::format("{:<16} {:<10} {:<10} {:<10} {:<6} {}\n", s.name(), clientruntime::ServiceState(s),
                        s.health_status(), s.restart(), s.port() == 0 ? "-" : std::to_string(s.port()), s.command());
      }
      say(inv, text);
    });
  });
  return c;
}

std::string Detail(const agent::v1::Service& s) {
  auto line = [](std::string_view label, std::string_view value) { return fmt::format("{:<9}{}\n", label, value); };
  std::string text = line("name", s.name());
  text += line("state", clientruntime::ServiceState(s));
  text += line("restart", s.restart());
  text += line("command", s.command());
  text += line("cwd", s.cwd());
  text += line("runtime", clientruntime::RuntimeBindingText(s.runtimes()));
  if (s.port() != 0) text += line("port", std::to_string(s.port()));
  for (const auto& e : s.environment()) text += line("env", e.name() + "=" + e.value());
  if (!s.health_command().empty()) {
    std::string health = s.health_status();
    if (!s.health_detail().empty()) health += " — " + s.health_detail();
    text += line("health", health);
    text += line("check", fmt::format("{} (every {}, timeout {}, unhealthy after {} failures)", s.health_command(),
                                      core::FormatDuration(std::chrono::seconds(s.health_interval_seconds())),
                                      core::FormatDuration(std::chrono::seconds(s.health_timeout_seconds())),
                                      s.health_failure_threshold()));
    if (!s.health_checked_rfc3339().empty()) text += line("checked", s.health_checked_rfc3339());
  }
  text += line("logs", s.log_path());
  return text;
}

std::unique_ptr<Command> StatusCmd() {
  auto c = std::make_unique<Command>("status NAME");
  c->SetShort("Show one service");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(auto s, findService(inv, inv.args[0]));
    return commandRuntime(inv).EmitProto(kServiceSchema, s, [&] { say(inv, Detail(s)); });
  });
  return c;
}

std::unique_ptr<Command> RestartCmd() {
  auto c = std::make_unique<Command>("restart NAME");
  c->SetShort("Restart a service");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    connect::Request<agent::v1::RestartServiceRequest> req;
    req.message.set_name(inv.args[0]);
    ZA_ASSIGN_OR_RETURN(auto restarted, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.RestartService(ctx, req);
                        }));
    return rt.EmitProto(kServiceSchema, restarted.service(), [&] { say(inv, "restarted " + inv.args[0] + "\n"); });
  });
  return c;
}

std::unique_ptr<Command> LogsCmd() {
  auto c = std::make_unique<Command>("logs NAME");
  c->SetShort("Show a service's log");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(auto s, findService(inv, inv.args[0]));
    return clientruntime::WriteLog(inv.cmd.Out(), s.log_path());
  });
  return c;
}

std::unique_ptr<Command> RemoveCmd() {
  auto c = std::make_unique<Command>("remove NAME");
  c->SetShort("Stop and forget a service");
  c->SetArgs(cmdline::ExactArgs(1));
  c->Flags().Bool("yes", false, "confirm removal");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const std::string& name = inv.args[0];
    ZA_RETURN_IF_ERROR(
        requireYes(inv, fmt::format("removing {} stops it and deletes its definition", core::Quote(name))));
    clientcli::Runtime rt = commandRuntime(inv);
    connect::Request<agent::v1::RemoveServiceRequest> req;
    req.message.set_name(name);
    ZA_ASSIGN_OR_RETURN(auto removed, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.RemoveService(ctx, req);
                        }));
    std::string text = removedText(name, removed.unbound_secrets());
    say(inv, text);
    return core::Ok();
  });
  return c;
}

}  // namespace

Result<void> ValidateHealth(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout, int64_t failures) {
  if (!WholeSeconds(interval) || interval < 1s || interval > 1h) {
    return Fail(domain::New(domain::kCodeUser, "health interval must be whole seconds between 1s and 1h"));
  }
  if (!WholeSeconds(timeout) || timeout < 1s || timeout > 60s || timeout > interval) {
    return Fail(domain::New(domain::kCodeUser,
                            "health timeout must be whole seconds between 1s and 1m, and not exceed the interval"));
  }
  if (failures < 1 || failures > 10) {
    return Fail(domain::New(domain::kCodeUser, "health failures must be between 1 and 10"));
  }
  return core::Ok();
}

std::unique_ptr<Command> serviceCmd() {
  auto c = std::make_unique<Command>("service");
  c->SetShort("Manage long-running services");
  c->AddCommand(CreateCmd());
  c->AddCommand(ListCmd());
  c->AddCommand(StatusCmd());
  c->AddCommand(RestartCmd());
  c->AddCommand(LogsCmd());
  c->AddCommand(RemoveCmd());
  return c;
}

}  // namespace zanthera::cmd
