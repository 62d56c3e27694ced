#pragma once
// The three references that describe a Worker to people and AI tools: the
// command reference (which Worker commands exist), the capability reference
// (each capability with a label and, for this Worker, whether it is
// available, why not and what to do instead) and the scenario reference
// (goals with the commands that reach them).
//
//   auto caps = context.capabilities();          // absent: every flag off
//   for (const auto& row : agent::CapabilityReference(caps)) show(row.key, row.state);
//   out(agent::ToJSON(agent::NewCapabilityReport(caps)).dump(2));
//
// The command reference is the same on every Worker; the other two are
// computed from the agent's Capabilities record. Each call returns a fresh
// list. Pure functions, thread-safe.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zanthera::agent {

namespace v1 {
class Capabilities;
}  // namespace v1

struct CommandDoc {
  std::string Use;
  std::string Short;
  std::vector<CommandDoc> Subs;
};

// Written as JSON with the keys key, label, available, state, reason and
// user_action (left out when empty), in that order.
struct CapabilityDoc {
  std::string key;
  std::string label;
  bool available = false;
  std::string state;   // "available" or "unavailable"
  std::string reason;  // "included", "workspace_boundary", "not_delivered", "not_enabled"
  std::string user_action;
};

struct ScenarioDoc {
  std::string Goal;
  std::string Outcome;
  std::vector<std::string> Commands;
  std::string Availability;  // "available", "unavailable" or empty
};

// The Capabilities flags in lower camel case, then `details`, the
// capability reference.
struct CapabilityReport {
  bool root = false;
  bool sudo = false;
  bool docker = false;
  bool publicPorts = false;
  bool ssh = false;
  bool privateNetwork = false;
  bool managedServices = false;
  bool managedCron = false;
  bool privateWeb = false;
  bool secrets = false;
  bool snapshots = false;
  bool publicWeb = false;
  bool publicWebDomains = false;
  std::vector<CapabilityDoc> details;
};

// The 18 top-level Worker commands with their subcommands, in help order.
std::vector<CommandDoc> CommandReference();

// The 13 capability rows, "ssh" first and "public_ports" last.
std::vector<CapabilityDoc> CapabilityReference(const v1::Capabilities& caps);

// The flags of `caps` and the capability reference built from them.
CapabilityReport NewCapabilityReport(const v1::Capabilities& caps);

// The 7 scenario rows; the last two have no availability.
std::vector<ScenarioDoc> ScenarioReference(const v1::Capabilities& caps);

nlohmann::ordered_json ToJSON(const CapabilityDoc& doc);
nlohmann::ordered_json ToJSON(const CapabilityReport& report);

}  // namespace zanthera::agent
