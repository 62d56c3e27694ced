#pragma once
// The Worker's self-description for people and AI tools: `welcome` (the
// quick-start guide), `info` (identity, storage, backup evidence and
// persistence rules), `context` (the machine-readable environment),
// `capabilities` (the capability table) and `traffic` (which destinations
// the Worker dialled, hour by hour). Each asks the agent one question.

#include <memory>
#include <string>

#include "platform/cmdline/command.h"

namespace zanthera::agent::v1 {
class Capabilities;
}  // namespace zanthera::agent::v1

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> welcomeCmd();
std::unique_ptr<cmdline::Command> infoCmd();
std::unique_ptr<cmdline::Command> contextCmd();
std::unique_ptr<cmdline::Command> capabilitiesCmd();
std::unique_ptr<cmdline::Command> trafficCmd();

// One line "  %-18s %-11s %s" (key, state, reason) per capability row.
std::string renderCapabilities(const agent::v1::Capabilities& caps);

}  // namespace zanthera::cmd
