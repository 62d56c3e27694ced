#pragma once
// JSON forms of the route-trace records, for the files and reports that
// carry them (keys target_ip, tool, status, reached, hops, failure; index,
// addresses, rtt_ms, timed_out; schema, traces). Empty lists, false flags
// and empty failures are left out where the record says so.
//
//   core::ordered_json j = clienttrace::ToJSON(trace);
//   auto report = clienttrace::ReportFromJSON(j);
//
// Pure functions; thread-safe.

#include "core/json.h"
#include "device/trace/trace.h"

namespace zanthera::clienttrace {

core::ordered_json ToJSON(const Hop& hop);
core::ordered_json ToJSON(const Trace& trace);
core::ordered_json ToJSON(const Report& report);

// Reads a report back: unknown keys are ignored, missing ones and nulls
// take their zero values, a value of the wrong type fails ("invalid
// route-trace report: ...").
[[nodiscard]] core::Result<Report> ReportFromJSON(const core::ordered_json& j);

}  // namespace zanthera::clienttrace
