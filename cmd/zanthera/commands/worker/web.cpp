/*
 * Builds the `web` command tree and turns each subcommand into calls to the agent. `check` and
 * `publish` share one preflight, inspectWebTarget: the first prints its report, the second goes on
 * only when that report is ready and then sends the port it resolved. `pause`, `resume` and
 * `remove` differ only in the desired state they send, and `status` only reads. Replies that carry
 * an endpoint end in emitWeb, so their text and JSON have one shape. Nothing is kept between
 * commands here; the website's state comes back from the agent each time.
 */
#include "cmd/zanthera/commands/worker/web.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/tcp_probe.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "cmd/zanthera/commands/worker/service.h"
#include "core/format.h"
#include "foundations/domain/error.h"
#include "worker/agent/reference.h"
#include "worker/service/clientruntime.h"
#include "zanthera/agent/v1/local.pb.h"

#ifndef ZANTHERA_WEBSITE_DOMAIN
// A build may define its own domain. It has to be a string literal, since webSecurityNotice joins
// it to its neighbours by literal concatenation.
#define ZANTHERA_WEBSITE_DOMAIN "zanthera.site"
#endif

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;

// Labels both an endpoint and the reply of `status` when there is none, so a reader of the JSON
// meets two payload shapes under this name.
constexpr char kWebSchema[] = "zanthera.cli.web/v1";
constexpr char kWebCheckSchema[] = "zanthera.cli.web-check/v1";
constexpr auto kListenerDialLimit = 2s;

// The default branch covers the unspecified value and any state this switch does not list, so a
// state added to the enum prints as "unknown" until it gets a case here.
std::string StateName(v1::PublicWebDesiredState state) {
  switch (state) {
    case v1::PUBLIC_WEB_DESIRED_STATE_PUBLISHED:
      return "published";
    case v1::PUBLIC_WEB_DESIRED_STATE_PAUSED:
      return "paused";
    case v1::PUBLIC_WEB_DESIRED_STATE_REMOVED:
      return "removed";
    case v1::PUBLIC_WEB_DESIRED_STATE_SUSPENDED:
      return "suspended";
    default:
      return "unknown";
  }
}

std::string CheckText(const webCheckReport& r) {
  std::string text = fmt::format("ready:      {}\n", r.ready);
  text += fmt::format("capability: {} ({})\n", r.capability_state, r.capability_reason);
  if (!r.service.empty()) text += fmt::format("service:    {} ({}; health {})\n", r.service, r.service_state, r.health);
  text += fmt::format("listener:   127.0.0.1:{} ({})\n", r.port, r.listener);
  for (const auto& w : r.warnings) text += fmt::format("warning:    {}\n", w);
  return text;
}

std::unique_ptr<Command> CheckCmd() {
  auto c = std::make_unique<Command>("check [PORT]");
  c->SetShort("Preflight capability, managed Service, and loopback listener");
  c->SetLong(
      "Preflight capability, managed Service state, health, and the loopback listener\n"
      "without changing public exposure.\n\nSecurity: " +
      webSecurityNotice());
  c->SetArgs(cmdline::MaximumNArgs(1));
  c->Flags().String("service", "", "managed Service whose declared loopback port should be checked");
  // A target that is not ready is still emitted as a normal report, so a script has to read
  // `ready` instead of relying on the command to fail. Only a bad target or a failed agent call
  // returns an error.
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_ASSIGN_OR_RETURN(auto report, inspectWebTarget(inv, inv.args, inv.String("service")));
    return commandRuntime(inv).EmitJSON(kWebCheckSchema, ToJSON(report), [&] { say(inv, CheckText(report)); });
  });
  return c;
}

std::unique_ptr<Command> PublishCmd() {
  auto c = std::make_unique<Command>("publish [PORT]");
  c->SetShort("Publish or update the Workspace's public website");
  c->SetLong(
      "Publish a managed Service, or a compatibility PORT, through the Workspace's\n"
      "retained public HTTPS hostname. Runs the same loopback and capability preflight\n"
      "as `za web check` before changing state.\n\nSecurity: " +
      webSecurityNotice());
  c->SetExample("  za web check --service site\n  za web publish --service site --yes");
  c->SetArgs(cmdline::MaximumNArgs(1));
  c->Flags().String("service", "", "managed Service whose declared loopback port should be published");
  c->Flags().Bool("yes", false, "confirm public internet exposure");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    // Consent is tested before the preflight, so a run without --yes contacts neither the agent
    // nor the local port.
    if (!inv.Bool("yes")) {
      return Fail(domain::New(domain::kCodeUser, "publishing makes this service reachable from the public internet")
                      .WithHint("run `za web check` first, then re-run with --yes to confirm public exposure"));
    }
    ZA_ASSIGN_OR_RETURN(auto report, inspectWebTarget(inv, inv.args, inv.String("service")));
    // What `check` reports as a result becomes an error here, and nothing is sent to the agent.
    // The report itself is not printed, hence the hint to run `za web check` for the details.
    if (!report.ready) {
      return Fail(domain::New(domain::kCodeUser, "web preflight is not ready")
                      .WithHint("run `za web check` and resolve the reported capability, service, or listener issue"));
    }
    connect::Request<agent::v1::PublishWebRequest> req;
    // The port comes from the report, not from the arguments: with --service it is the one the
    // service declares. Only this number is sent; the service's name does not travel with the
    // request.
    req.message.set_target_port(report.port);
    ZA_ASSIGN_OR_RETURN(auto published,
                        callAgent(inv, commandRuntime(inv), kAgentCallLimit,
                                  [&](const auto& agent, const auto& ctx) { return agent.PublishWeb(ctx, req); }));
    return emitWeb(inv, published.endpoint(), "published");
  });
  return c;
}

std::unique_ptr<Command> StatusCmd() {
  auto c = std::make_unique<Command>("status");
  c->SetShort("Show the public website");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto web, callAgent(inv, rt, kAgentCallLimit,
                                            [](const auto& agent, const auto& ctx) { return agent.GetWeb(ctx, {}); }));
    // The empty word drops the leading "WORD HOSTNAME" line, since a status read changes nothing.
    if (web.has_endpoint()) return emitWeb(inv, web.endpoint(), "");
    // Having no website is a normal answer, not a failure. The whole reply is emitted because
    // there is no endpoint to pass to emitWeb.
    return rt.EmitProto(kWebSchema, web,
                        [&] { say(inv, "no public website — run `za web check --service NAME` first\n"); });
  });
  return c;
}

// Shared by pause, resume and remove. The request carries only the desired state and no port, so
// unlike `publish` these commands cannot move the website to another target.
std::unique_ptr<Command> StateCmd(const char* use, const char* short_text, v1::PublicWebDesiredState state,
                                  const char* word) {
  auto c = std::make_unique<Command>(use);
  c->SetShort(short_text);
  c->SetArgs(cmdline::NoArgs());
  // The callback runs after this function has returned, so state and word are captured by value.
  // The word is only a pointer, so callers must pass text that outlives the command, as string
  // literals do.
  c->SetRun([state, word](const Invocation& inv) -> Result<void> {
    connect::Request<agent::v1::SetWebStateRequest> req;
    req.message.set_desired_state(state);
    ZA_ASSIGN_OR_RETURN(auto changed,
                        callAgent(inv, commandRuntime(inv), kAgentCallLimit,
                                  [&](const auto& agent, const auto& ctx) { return agent.SetWebState(ctx, req); }));
    return emitWeb(inv, changed.endpoint(), word);
  });
  return c;
}

}  // namespace

// The one source of this text: it goes into the help of several commands, the text of a published
// endpoint and the first entry of the preflight's warnings. An edit therefore also changes the
// `warnings` array in the JSON of `check`.
std::string webSecurityNotice() {
  return "This service is reachable from the public internet. Require application authentication for private "
         "data, and do not publish admin or debug endpoints. Use host-only cookies (prefer the __Host- prefix); "
         "never set Domain=" ZANTHERA_WEBSITE_DOMAIN ", which can expose a cookie to sibling sites.";
}

// ordered_json writes keys in the order they are inserted, so the order of these statements is the
// order of the output. For a raw port the three service fields are empty and their keys are
// absent, not blank; readers must treat them as optional.
nlohmann::ordered_json ToJSON(const webCheckReport& r) {
  nlohmann::ordered_json j;
  j["ready"] = r.ready;
  j["capability_state"] = r.capability_state;
  j["capability_reason"] = r.capability_reason;
  if (!r.service.empty()) j["service"] = r.service;
  if (!r.service_state.empty()) j["service_state"] = r.service_state;
  if (!r.health.empty()) j["health"] = r.health;
  j["port"] = r.port;
  j["listener"] = r.listener;
  j["warnings"] = r.warnings;
  return j;
}

// Accepts plain digits only, so a sign, a space or a hex prefix is refused. Leading zeros pass
// while the text fits in five characters: "00080" gives 80, but "000080" is refused for its
// length.
core::Result<uint16_t> parsePort(const std::string& text) {
  auto bad = [&] { return Fail(fmt::format("invalid port {}: use 1-65535", core::Quote(text))); };
  // The length limit bounds the loop's result to 99999, so the 32-bit accumulator cannot overflow
  // and the range check afterwards sees the true value.
  if (text.empty() || text.size() > 5) return bad();
  uint32_t port = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return bad();
    port = port * 10 + static_cast<uint32_t>(ch - '0');
  }
  // Five digits can still be too large: "70000" gets through the loop and is stopped here, before
  // the cast to 16 bits would turn it into 4464.
  if (port == 0 || port > 65535) return bad();
  return static_cast<uint16_t>(port);
}

// The report starts with ready false and only the last step can raise it, so each early return
// yields a target that is not ready. The target is settled first, then the capability, then the
// listener.
core::Result<webCheckReport> inspectWebTarget(const Invocation& inv, const std::vector<std::string>& args,
                                              const std::string& service) {
  webCheckReport report;
  report.warnings.push_back(webSecurityNotice());
  // The two sides are equal when both targets are missing or both are given, and either case is
  // refused. An explicitly empty --service counts as missing.
  if (service.empty() == args.empty()) {
    return Fail(domain::New(domain::kCodeUser, "name exactly one web target")
                    .WithHint("use --service NAME (recommended), or one compatibility PORT"));
  }
  // A bad PORT is the user's to fix: refused before the agent is asked.
  uint16_t raw_port = 0;
  if (service.empty()) {
    auto parsed = parsePort(args[0]);
    // parsePort returns a plain error; wrapping its message gives it the user code, so a mistyped
    // port is not taken for a platform fault.
    if (!parsed) return Fail(domain::New(domain::kCodeUser, parsed.error().Message()));
    raw_port = *parsed;
  }

  clientcli::Runtime rt = commandRuntime(inv);
  ZA_ASSIGN_OR_RETURN(auto context, getContext(inv, rt));
  // If no row has this key, both fields stay empty, and since an empty state is not "available"
  // the target ends up not ready.
  for (const auto& row : agent::CapabilityReference(context.capabilities())) {
    if (row.key != "public_web") continue;
    report.capability_state = row.state;
    report.capability_reason = row.reason;
  }

  if (!service.empty()) {
    ZA_ASSIGN_OR_RETURN(auto svc, findService(inv, service));
    report.service = svc.name();
    report.service_state = clientruntime::ServiceState(svc);
    report.health = svc.health_status();
    report.port = svc.port();
    if (svc.port() == 0) {
      return Fail(domain::Newf(domain::kCodeUser, "service {} declares no TCP port", core::Quote(service))
                      .WithHint("re-create it with `za service create ... --port PORT`"));
    }
    // The user did not type this number, so it is a platform error. The check also protects the
    // narrowing cast before the connection: 65616 would wrap to 80 and probe an unrelated port.
    if (svc.port() > 65535) {
      return Fail(domain::Newf(domain::kCodePlatform, "service {} reports port {}, outside 1-65535",
                               core::Quote(service), svc.port()));
    }
    // Returns before the connection attempt, since another process could be answering on that port
    // and would make a stopped service look reachable.
    if (!svc.enabled() || !svc.running()) {
      report.listener = "service_not_running";
      return report;
    }
  } else {
    report.port = raw_port;
    report.warnings.push_back("A raw port has no managed lifecycle proof; prefer --service NAME.");
  }

  // Only IPv4 loopback is tried, so a server bound to ::1 alone is reported as unreachable.
  if (!tcpAccepts("127.0.0.1", static_cast<uint16_t>(report.port), kListenerDialLimit)) {
    report.listener = "unreachable";
    return report;
  }
  report.listener = "reachable";
  // A listener that answers is not enough. Capability must be exactly "available", while service
  // state and health are only checked against known bad values, so the empty strings of a raw port
  // pass. A service with health "unhealthy" gives listener "reachable" and ready false.
  report.ready = report.capability_state == "available" && report.service_state != "stopped" &&
                 report.health != "unhealthy" && report.health != "stopped";
  return report;
}

// The word affects the text alone; under --json the endpoint is emitted without it, so a script
// must read the desired state to learn what changed.
core::Result<void> emitWeb(const Invocation& inv, const v1::PublicWebEndpoint& e, const std::string& word) {
  return commandRuntime(inv).EmitProto(kWebSchema, e, [&] {
    std::string text;
    if (!word.empty()) text += fmt::format("{} {}\n", word, e.hostname());
    text += fmt::format("url:    https://{}\n", e.hostname());
    text += fmt::format("origin: http://127.0.0.1:{}\n", e.target_port());
    text += fmt::format("state:  {}\n", StateName(e.desired_state()));
    // A custom domain that is present but not enabled is treated like none, and the user is
    // pointed to the command that explains setup.
    if (e.has_custom_domain() && e.custom_domain().enabled()) {
      const auto& d = e.custom_domain();
      if (!d.hostname().empty()) text += fmt::format("domain: {} ({})\n", d.hostname(), d.state());
      text += fmt::format("next:   {}\n", d.next_action());
    } else {
      text += "custom domain: inspect `za web domain status` for availability and setup\n";
    }
    // Depends on the state the agent returned, not on the word, so `status` on a published site
    // prints the notice and `pause` does not once the state is paused.
    if (e.desired_state() == v1::PUBLIC_WEB_DESIRED_STATE_PUBLISHED) {
      text += "\nsecurity: " + webSecurityNotice() + "\n";
    }
    say(inv, text);
  });
}

std::unique_ptr<Command> webCmd() {
  auto c = std::make_unique<Command>("web");
  c->SetShort("Publish one HTTP service as public HTTPS");
  c->SetLong(
      "Publish one loopback HTTP service through a public Zanthera HTTPS address.\n\n"
      "A Workspace has one retained hostname. Publishing again changes its target port;\n"
      "pause and remove stop new public traffic without releasing the hostname.\n\n"
      "Connect your own subdomain with `za web domain --help`.\n\nSecurity: " +
      webSecurityNotice());
  c->AddCommand(webDomainCmd());
  c->AddCommand(CheckCmd());
  c->AddCommand(PublishCmd());
  c->AddCommand(StatusCmd());
  // These three share StateCmd. `resume` sends the same PUBLISHED state that a published website
  // has, and its word only makes the text say "resumed".
  c->AddCommand(StateCmd("pause", "Temporarily stop public traffic", v1::PUBLIC_WEB_DESIRED_STATE_PAUSED, "paused"));
  c->AddCommand(
      StateCmd("resume", "Resume the same public hostname", v1::PUBLIC_WEB_DESIRED_STATE_PUBLISHED, "resumed"));
  c->AddCommand(StateCmd("remove", "Withdraw public traffic but retain the hostname",
                         v1::PUBLIC_WEB_DESIRED_STATE_REMOVED, "removed"));
  return c;
}

}  // namespace zanthera::cmd
