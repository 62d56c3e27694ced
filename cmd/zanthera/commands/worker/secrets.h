#pragma once
// `secrets` on a Worker: store write-only secret values with the local
// agent and bind them to services and cron jobs.

#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

// The longest value `secrets set` stores.
inline constexpr size_t kSecretValueLimit = 64 * 1024;

std::unique_ptr<cmdline::Command> secretsCmd();

// The value for `secrets set NAME`: from a terminal on `fd`, one hidden line
// after the prompt on `prompt_out`; otherwise all of `fd`, less one final
// line feed. More than kSecretValueLimit bytes is refused with code 2 ("the
// secret value is longer than 65536 bytes"), never cut; a read failure is
// code 5.
core::Result<std::string> readSecretValue(const core::Context& ctx, int fd, const std::string& name,
                                          const core::Output& prompt_out);

}  // namespace zanthera::cmd
