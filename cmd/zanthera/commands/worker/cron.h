#pragma once
// `cron` on a Worker: preview a schedule offline, and add, list, run,
// enable, disable and remove the scheduled jobs the local agent keeps, with
// their run history and latest output.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> cronCmd();

// The retry settings of `preview` and `add` (code 2 each): 0 to 5 retries;
// a whole, non-negative back-off that fits the agent's field, and from 1s
// to 1h when there are retries.
core::Result<void> checkCronRetries(int64_t retries, std::chrono::nanoseconds backoff);

// The warnings of `preview`, in order: one for an evictable working
// directory (or, failing that, command), then one per environment name that
// looks like a secret.
std::vector<std::string> cronWarnings(const std::string& cwd_shown, const std::string& command,
                                      const std::vector<std::string>& env_names);

}  // namespace zanthera::cmd
