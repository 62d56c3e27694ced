#pragma once
// `service` on a Worker: create, list, status, restart, logs and remove the
// long-running services the local agent supervises.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::agent::v1 {
class Service;
}  // namespace zanthera::agent::v1

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> serviceCmd();

// The service named `name` of the agent's list (ListServices, 10 s); code 2
// "no such service %q" when there is none.
core::Result<agent::v1::Service> findService(const cmdline::Invocation& inv, const std::string& name);

// The health settings of `service create`, checked even without a health
// command, in this order (code 2 each): interval whole seconds in 1s..1h,
// timeout whole seconds in 1s..1m and not above the interval, failures in
// 1..10.
core::Result<void> ValidateHealth(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                                  int64_t failures);

}  // namespace zanthera::cmd
