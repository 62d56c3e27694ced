/*
 * Builds the tables that tell people and AI tools what a Worker offers, and turns the capability
 * ones into JSON. CommandReference is fixed text, while CapabilityReference and ScenarioReference
 * derive their rows from the flags of a Capabilities record. NewCapabilityReport copies those same
 * flags and attaches the CapabilityReference rows as details, so both halves of a report come from
 * one record; the ToJSON overloads then write it in a fixed key order. Nothing is kept between
 * calls, and a new capability has to be added by hand to the rows, the report and the JSON.
 */
#include "worker/agent/reference.h"

#include <nlohmann/json.hpp>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::agent {

namespace {

// Leaf commands leave out `subs` and get an empty list. A nested Doc call in the third argument
// makes a subcommand, and nesting can go deeper, as in web, domain, add HOSTNAME.
CommandDoc Doc(std::string use, std::string short_text, std::vector<CommandDoc> subs = {}) {
  return CommandDoc{std::move(use), std::move(short_text), std::move(subs)};
}

// Spells the same two words that CapabilityReference stores in `state`, so scenario rows and
// capability rows can be compared as text.
std::string_view Availability(bool available) { return available ? "available" : "unavailable"; }

}  // namespace

// Each `Use` holds just the words that follow its parent, so a full command comes from joining the
// path: web, then domain, then status is what ScenarioReference writes as `za web domain status`.
// The first word of a top-level entry is its name and must be unique; the tests also pin the
// count, home as the first entry and secrets as the last.
std::vector<CommandDoc> CommandReference() {
  // The tree is built anew on each call, and the nested braces copy their elements because
  // initializer lists are read-only, so a caller that needs it repeatedly does better to keep the
  // result.
  return {
      Doc("home", "Open the private Worker web home",
          {Doc("login", "Create a one-time browser login link"),
           Doc("logout-all", "Revoke all Worker browser sessions and unused login links"),
           Doc("serve", "Serve Worker Home on its private address")}),
      Doc("files", "Browse, transfer and share Worker files",
          {Doc("ls [PATH]", "List a Worker directory (relative to Home)")}),
      Doc("feedback", "Discuss Worker problems and suggestions with Zanthera",
          {Doc("submit", "Send a problem, suggestion, or question"),
           Doc("list", "List this Workspace's feedback conversations"),
           Doc("show <id>", "Read a conversation without changing its read cursor"),
           Doc("reply <id>", "Continue a conversation and reopen it"),
           Doc("ack <id>", "Mark only the messages you have read as read")}),
      Doc("runtime", "Inspect and install supported Node.js and Python versions",
          {Doc("list", "Show the Worker's supported runtime catalog"),
           Doc("install RUNTIME", "Install an image-bundled runtime into persistent Home (Worker only; offline)"),
           Doc("run --runtime RUNTIME -- COMMAND [ARG...]",
               "Run a build or command with the same persistent environment as a service")}),
      Doc("status", "Is this machine connected, and as whom?"),
      Doc("welcome", "Show the Worker welcome and quick-start guide"),
      Doc("info", "Identity and persistence rules"),
      Doc("context", "Machine-readable environment description for AI tools"),
      Doc("capabilities", "What this workspace can and cannot do"),
      Doc("commands", "Machine-readable Worker command and safety catalog"),
      Doc("doctor", "Diagnose network, storage, and agent problems"),
      Doc("traffic", "Which destinations this Worker dialled, and which failed"),
      Doc("export-definitions", "Export every managed definition on this Worker, without Secret values"),
      Doc("ai", "Inspect and manage built-in AI tools",
          {Doc("status", "Show AI tools, account connections, and services"),
           Doc("use <codex|opencode> <system|user>", "Select a supported system or persistent user version"),
           Doc("opencode", "Manage the OpenCode headless service",
               {Doc("enable", "Start the loopback-only OpenCode service"),
                Doc("disable", "Stop OpenCode while keeping its definition and data")})}),
      Doc("service", "Manage long-running services",
          {Doc("create NAME", "Register a service and start it"), Doc("list", "List services"),
           Doc("status NAME", "Show one service"), Doc("restart NAME", "Restart a service"),
           Doc("logs NAME", "Show a service's log"), Doc("remove NAME", "Stop and forget a service")}),
      Doc("web", "Publish one HTTP service as public HTTPS",
          {Doc("check [PORT]", "Preflight capability, managed Service, and loopback listener"),
           Doc("publish [PORT]", "Publish or update the Workspace's public website"),
           Doc("status", "Show the public website"),
           Doc("domain", "Connect your own subdomain to the published website",
               {Doc("add HOSTNAME", "Get CNAME/TXT instructions for a pending binding"),
                Doc("status", "Show availability, DNS setup, verification and the next action"),
                Doc("verify HOSTNAME", "Check ownership and HTTPS connectivity, then activate traffic"),
                Doc("remove HOSTNAME", "Unbind this domain while keeping the website running")}),
           Doc("pause", "Temporarily stop public traffic"), Doc("resume", "Resume the same public hostname"),
           Doc("remove", "Withdraw public traffic but retain the hostname")}),
      Doc("cron", "Manage scheduled jobs",
          {Doc("preview", "Validate a schedule and show its next runs without saving it"),
           Doc("add NAME", "Add a scheduled job"), Doc("list", "List scheduled jobs"), Doc("run NAME", "Run a job now"),
           Doc("history NAME", "Show past executions"), Doc("logs NAME", "Show the most recent run's output"),
           Doc("disable NAME", "Stop scheduling a job (keeps its definition)"),
           Doc("enable NAME", "Resume scheduling a job"), Doc("remove NAME", "Delete a job and its history")}),
      Doc("secrets", "Manage secrets (write-only: values are never shown back)",
          {Doc("set NAME", "Store a secret; the value is read from stdin, never from arguments"),
           Doc("list", "List secret names and bindings (values are not retrievable)"),
           Doc("bind NAME", "Inject a secret into a service or cron job (at its next start)"),
           Doc("unbind NAME", "Stop injecting a secret into a service or cron job"),
           Doc("remove NAME", "Delete a secret and all its bindings")}),
  };
}

// Works in two steps: a local table pairs each key and label with its flag from `caps`, then a
// loop turns each row into a CapabilityDoc and, for a flag that is off, picks the reason and
// advice by key. With docker off, for instance, the row comes out as unavailable,
// workspace_boundary and the advice to use the unprivileged interfaces.
std::vector<CapabilityDoc> CapabilityReference(const v1::Capabilities& caps) {
  // Points at string literals, which live as long as the program; CapabilityDoc makes its own
  // copies, so the result does not depend on this table.
  struct Row {
    const char* key;
    const char* label;
    bool available;
  };
  // Row order is the output order, and the tests compare it position by position. The array size
  // is deduced, so a new row needs no count here, but a key without a branch of its own below gets
  // the general plan advice.
  const Row rows[] = {
      {"ssh", "SSH over the private network", caps.ssh()},
      {"private_network", "Private network", caps.private_network()},
      {"managed_services", "Managed services (`za service`)", caps.managed_services()},
      {"managed_cron", "Managed cron (`za cron`)", caps.managed_cron()},
      {"private_web", "Private web", caps.private_web()},
      {"public_web_domains", "Custom website domain (`za web domain`)", caps.public_web_domains()},
      {"public_web", "Public HTTPS publishing (`za web publish`)", caps.public_web()},
      {"secrets", "Write-only secrets (`za secrets`)", caps.secrets()},
      {"snapshots", "Snapshots", caps.snapshots()},
      {"root", "Root access", caps.root()},
      {"sudo", "sudo", caps.sudo()},
      {"docker", "Docker or a container runtime socket", caps.docker()},
      {"public_ports", "Direct public ports or host port mapping", caps.public_ports()},
  };
  std::vector<CapabilityDoc> out;
  out.reserve(std::size(rows));
  for (const Row& r : rows) {
    CapabilityDoc doc{.key = r.key, .label = r.label, .available = r.available};
    // The flag is looked at before the key, so even root or public_ports is reported as included
    // when its flag is on.
    if (r.available) {
      doc.state = "available";
      doc.reason = "included";
    } else {
      // A string_view makes the comparisons below compare text; on the raw pointers, == would
      // compare addresses.
      const std::string_view key = r.key;
      doc.state = "unavailable";
      // Default reason, kept by the public_web, public_web_domains and fallback branches, which
      // set just the advice.
      doc.reason = "not_enabled";
      // These four are limits of the workspace itself, so the advice points to other interfaces
      // instead of a plan or rollout.
      if (key == "root" || key == "sudo" || key == "docker" || key == "public_ports") {
        doc.reason = "workspace_boundary";
        doc.user_action = "Use the supported unprivileged Worker interfaces; do not bypass this boundary.";
      } else if (key == "snapshots" || key == "private_web") {
        doc.reason = "not_delivered";
        doc.user_action = "This capability is not available yet.";
      } else if (key == "public_web") {
        doc.user_action = "Public Web must be enabled for this Worker before publishing.";
      } else if (key == "public_web_domains") {
        doc.user_action =
            "Run za web domain status to check rollout availability; keep using the platform website address.";
      } else {
        // Reached by ssh, private_network, managed_services, managed_cron and secrets.
        doc.user_action = "Check the current Worker plan and rollout state.";
      }
    }
    out.push_back(std::move(doc));
  }
  return out;
}

// Flags and details are read from the same `caps`, so they cannot disagree. The flags begin with
// root while the details begin with ssh; the two orders are independent.
CapabilityReport NewCapabilityReport(const v1::Capabilities& caps) {
  // Designated initializers must follow the declaration order of CapabilityReport, so a new field
  // goes in the same place in both.
  return CapabilityReport{
      .root = caps.root(),
      .sudo = caps.sudo(),
      .docker = caps.docker(),
      .publicPorts = caps.public_ports(),
      .ssh = caps.ssh(),
      .privateNetwork = caps.private_network(),
      .managedServices = caps.managed_services(),
      .managedCron = caps.managed_cron(),
      .privateWeb = caps.private_web(),
      .secrets = caps.secrets(),
      .snapshots = caps.snapshots(),
      .publicWeb = caps.public_web(),
      .publicWebDomains = caps.public_web_domains(),
      .details = CapabilityReference(caps),
  };
}

// The availability of a row comes from the flags its goal depends on. The last two rows describe
// tools that no flag governs, so they carry an empty string, which readers must treat as "not
// stated" and not as unavailable.
std::vector<ScenarioDoc> ScenarioReference(const v1::Capabilities& caps) {
  auto row = [](std::string goal, std::string outcome, std::vector<std::string> commands, std::string_view avail) {
    return ScenarioDoc{std::move(goal), std::move(outcome), std::move(commands), std::string(avail)};
  };
  // Publishing a website needs a running service as well as public HTTPS, so that row requires
  // both flags: managed_services on with public_web off still gives "unavailable". The custom
  // domain row looks at public_web_domains alone.
  return {
      row("Connect your own website domain", "Bind a subdomain using CNAME and TXT records",
          {"za web domain --help", "za web domain status"}, Availability(caps.public_web_domains())),
      row("Build and publish a website", "Run an HTTP service continuously and expose it as public HTTPS",
          {"za service --help", "za web --help"}, Availability(caps.managed_services() && caps.public_web())),
      row("Keep an app or agent running", "Run a long-lived process that survives disconnects and Worker restarts",
          {"za service --help"}, Availability(caps.managed_services())),
      row("Run a cloud scheduled task", "Schedule a command with history, exit codes, retries, and logs",
          {"za cron --help"}, Availability(caps.managed_cron())),
      row("Give one workload a secret", "Store a write-only value and bind it only to a service or cron job",
          {"za secrets --help"}, Availability(caps.secrets())),
      row("Use the built-in AI workbench", "Inspect installed tools, versions, authentication, and service state",
          {"za ai status --json", "za ai --help"}, ""),
      row("Understand or diagnose this Worker", "Inspect runtime truth, limits, traffic, and health",
          {"za context --json"}, ""),
  };
}

// ordered_json prints keys in the order they are first assigned, so moving a line here changes the
// output; the plain json type would sort them by name.
nlohmann::ordered_json ToJSON(const CapabilityDoc& doc) {
  nlohmann::ordered_json j;
  j["key"] = doc.key;
  j["label"] = doc.label;
  j["available"] = doc.available;
  j["state"] = doc.state;
  j["reason"] = doc.reason;
  // Leaving the key out, instead of writing an empty string, lets a reader test for its presence
  // to learn whether there is advice.
  if (!doc.user_action.empty()) j["user_action"] = doc.user_action;
  return j;
}

nlohmann::ordered_json ToJSON(const CapabilityReport& report) {
  nlohmann::ordered_json j;
  // The keys are spelled by hand and must equal the lower camel case form of the protobuf field
  // names, such as publicWebDomains for public_web_domains; a test checks each one through the
  // descriptor.
  j["root"] = report.root;
  j["sudo"] = report.sudo;
  j["docker"] = report.docker;
  j["publicPorts"] = report.publicPorts;
  j["ssh"] = report.ssh;
  j["privateNetwork"] = report.privateNetwork;
  j["managedServices"] = report.managedServices;
  j["managedCron"] = report.managedCron;
  j["privateWeb"] = report.privateWeb;
  j["secrets"] = report.secrets;
  j["snapshots"] = report.snapshots;
  j["publicWeb"] = report.publicWeb;
  j["publicWebDomains"] = report.publicWebDomains;
  // Assigned first so that a report with no rows still has the key, as an empty array; push_back
  // alone would leave it out.
  j["details"] = nlohmann::ordered_json::array();
  for (const auto& d : report.details) j["details"].push_back(ToJSON(d));
  return j;
}

}  // namespace zanthera::agent
