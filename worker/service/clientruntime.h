#pragma once
// What the Worker's service and cron commands share: the plain environment
// they send, the log files they print, how a service is found by name and
// shown, and how runtime bindings read.
//
//   ZA_ASSIGN_OR_RETURN(auto env, clientruntime::ParseEnvironment(inv.StringArray("env")));
//   ZA_ASSIGN_OR_RETURN(const agent::v1::Service* svc, clientruntime::FindService(list.services(), name));
//   out(clientruntime::ServiceState(*svc));
//   ZA_RETURN_IF_ERROR(clientruntime::WriteLog(out, svc->log_path()));
//
// Refusals are domain::Error values. Pure functions except WriteLog, which
// reads one file; all thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/output.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::clientruntime {

using Services = google::protobuf::RepeatedPtrField<agent::v1::Service>;
using Runtimes = google::protobuf::RepeatedPtrField<std::string>;

// KEY=VALUE entries, in order, cut at the first "="; KEY matches
// ^[A-Za-z_][A-Za-z0-9_]*$, VALUE may be empty or hold "=" and ",".
// Code 2: "environment entry %q must be KEY=VALUE" (no "=", bad key),
// "environment variable %q contains a NUL byte", "environment variable %q is
// specified more than once" (case-sensitive).
core::Result<std::vector<agent::v1::EnvironmentVariable>> ParseEnvironment(const std::vector<std::string>& entries);

// Copies the log file at `path` to `out` byte for byte. Code 2 "there is no
// log for this yet" for an empty or blank path, code 2 "no log yet at PATH"
// for a file that does not exist; any other failure code 5 with its text.
core::Result<void> WriteLog(const core::Output& out, const std::string& path);

// The first service named exactly `name`, else code 2 "no such service %q"
// with the hint to list them.
core::Result<const agent::v1::Service*> FindService(const Services& services, std::string_view name);

// "running(PID)", "stopped" (enabled) or "disabled".
std::string ServiceState(const agent::v1::Service& service);

// "a, b (fixed until explicitly changed)", or "system / user-managed (not
// pinned by Zanthera)" when there is no binding.
std::string RuntimeBindingText(const Runtimes& runtimes);

}  // namespace zanthera::clientruntime
