// `web domain`: one custom subdomain beside the Workspace's platform
// website address. The agent and the control plane do the binding; this
// passes one action and the hostname as typed, and prints the binding and
// the DNS records the user has to create.

#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "cmd/zanthera/commands/worker/web.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Result;

// One schema serves all four actions, because each of them prints the same binding message.
constexpr char kWebDomainSchema[] = "zanthera.cli.web-domain/v1";
// Fills the placeholders in the help text of webDomainCmd, so the add and verify steps show the
// same name.
constexpr char kExampleSubdomain[] = "app.example.com";

// Lines with nothing to show are left out, except status and next action, which are printed even
// when empty.
std::string DomainText(const v1::ManagePublicWebDomainResponse& d) {
  std::string text = fmt::format("enabled: {}\nstatus:  {}\n", d.enabled(), d.state());
  if (!d.website_state().empty()) text += fmt::format("website: {}\n", d.website_state());
  if (!d.hostname().empty()) text += fmt::format("domain:  {}\n", d.hostname());
  // The DNS records appear only once the agent has supplied a TXT value for an enabled setup.
  // Without this test, a status read before any `add` could print records with blank names and
  // targets.
  if (d.enabled() && !d.txt_value().empty()) {
    text += fmt::format("CNAME    {}  {}  (Cloudflare Proxied)\n", d.hostname(), d.cname_target());
    text += fmt::format("TXT      {}  {}\n", d.txt_name(), d.txt_value());
    text += "TLS:     Cloudflare Full; origin certificate identity is not verified. Keep the TXT record.\n";
  }
  if (!d.last_error().empty()) text += fmt::format("detail:  {}\n", d.last_error());
  text += fmt::format("next:    {}\n", d.next_action());
  return text;
}

// The hostname flag decides two things that must stay in step: how many arguments are accepted and
// whether the callback reads the first one. If the argument rule allowed none while the flag was
// set, args[0] would read past an empty vector.
std::unique_ptr<Command> ActionCmd(const char* use, const char* short_text, const char* action, bool hostname) {
  auto c = std::make_unique<Command>(use);
  c->SetShort(short_text);
  c->SetArgs(hostname ? cmdline::ExactArgs(1) : cmdline::NoArgs());
  // Only the pointer to the action text is captured, and the callback runs after this function
  // returns, so the action must be a string literal or otherwise outlive the command.
  c->SetRun([action, hostname](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    connect::Request<agent::v1::ManageWebDomainRequest> req;
    // The action and hostname sit in a nested message that req owns; the pointer is valid as long
    // as req is.
    auto* r = req.message.mutable_request();
    r->set_action(action);
    if (hostname) r->set_hostname(inv.args[0]);
    ZA_ASSIGN_OR_RETURN(auto managed, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.ManageWebDomain(ctx, req);
                        }));
    // Emits the inner binding, not the wrapper around it, so JSON and text describe the same
    // message.
    return rt.EmitProto(kWebDomainSchema, managed.domain(), [&] { say(inv, DomainText(managed.domain())); });
  });
  return c;
}

}  // namespace

std::unique_ptr<Command> webDomainCmd() {
  auto c = std::make_unique<Command>("domain");
  c->SetShort("Connect your own subdomain to the published website");
  // This text is a format string: {0} is used twice with one argument, and a literal brace added
  // here would have to be doubled.
  c->SetLong(
      fmt::format("Connect one subdomain to your existing website. The platform address stays available.\n\n"
                  "1. Run za web domain status to check availability.\n"
                  "2. Run za web domain add {0} to get CNAME and TXT records.\n"
                  "3. Add the records in your DNS dashboard; use Cloudflare Proxy and SSL/TLS Full.\n"
                  "4. Run za web domain verify {0}; retry after DNS/ingress propagation.\n\n"
                  "Full encrypts the origin connection but does not verify the origin certificate's\n"
                  "identity. Full (strict), direct custom-domain HTTPS and Flexible are not supported\n"
                  "by this initial setup. No Cloudflare API token or certificate upload is needed.\n"
                  "Keep the TXT record for periodic ownership checks. Configure your application's\n"
                  "allowed hosts, external URL and login callbacks for the new domain.\n\n"
                  "Add does not publish a service or activate traffic. Verify activates a ready\n"
                  "binding. Remove unbinds only the custom domain and leaves the website running.",
                  kExampleSubdomain));
  c->AddCommand(ActionCmd("add HOSTNAME", "Get CNAME/TXT instructions for a pending binding", "add", true));
  // The only action without a hostname, so it works before the user has chosen one. The action
  // strings go to the agent unchanged and are part of the request, unlike the usage text beside
  // them.
  c->AddCommand(ActionCmd("status", "Show availability, DNS setup, verification and the next action", "status", false));
  c->AddCommand(
      ActionCmd("verify HOSTNAME", "Check ownership and HTTPS connectivity, then activate traffic", "verify", true));
  c->AddCommand(ActionCmd("remove HOSTNAME", "Unbind this domain while keeping the website running", "remove", true));
  return c;
}

}  // namespace zanthera::cmd
