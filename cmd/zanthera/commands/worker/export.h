#pragma once
// `export-definitions` and the Worker's `feedback` on a Worker: the one
// versioned document of every managed definition (never a secret value),
// and asynchronous conversations with support through the local agent.

#include <memory>
#include <string>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> exportDefinitionsCmd();
// `feedback` as it exists on a Worker: submit, list, show, reply, ack.
std::unique_ptr<cmdline::Command> workerFeedbackCmd();

// A retry key: 26 characters of the RFC 4648 base32 alphabet (A-Z, 2-7),
// each from 5 bits of the system's random source.
core::Result<std::string> newFeedbackRequestID();

}  // namespace zanthera::cmd
