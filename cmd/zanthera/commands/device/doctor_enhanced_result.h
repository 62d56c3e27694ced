#pragma once
// The stored enhanced diagnostic run as the diagnostic snapshot reads it:
// enhanced-diagnostic.json of the state directory while it is recent, and
// the same run split for a report into the part that is scrubbed like any
// other text and the route traces that travel exact.
//
//   std::string text = cmd::readEnhancedDiagnosticResult(state_dir, core::WallNow());
//   auto [run, traces] = cmd::readEnhancedDiagnosticResultForReport(state_dir, core::WallNow());
//
// Reading never fails: what cannot be read becomes one of the two notices
// below. The file is opened through the state directory's descriptor, only
// as a regular file with one link, and read bounded. Thread-safe.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "device/trace/trace.h"

namespace zanthera::cmd {

inline constexpr char kEnhancedDiagnosticFile[] = "enhanced-diagnostic.json";
inline constexpr char kEnhancedDiagnosticRunSchema[] = "zanthera.enhanced-diagnostics/v1";
// A stored run larger than this is not shown.
inline constexpr size_t kEnhancedDiagnosticResultLimit = 64 * 1024;
// A stored run older than this is no longer shown.
inline constexpr auto kEnhancedDiagnosticResultMaxAge = std::chrono::hours(24);

inline constexpr char kNoRecentEnhancedRun[] = "no recent enhanced diagnostic run\n";
inline constexpr char kEnhancedRunUnreadable[] = "enhanced diagnostic result could not be read\n";

// The file's content unchanged; kNoRecentEnhancedRun when it is missing,
// empty, larger than 64 KiB, or modified more than 24 hours before `now`
// (or more than 24 hours after it: a clock that jumped says nothing about
// the run's age); kEnhancedRunUnreadable when it exists but cannot be read.
std::string readEnhancedDiagnosticResult(const std::string& state_dir, core::WallTime now);

// readEnhancedDiagnosticResult, and when that text is a stored run with
// route traces: the run re-encoded without `route_traces` (two-space
// indent, then a line feed, other keys in their order) and those traces.
// Any other text comes back unchanged with no traces.
std::pair<std::string, std::vector<clienttrace::Trace>> readEnhancedDiagnosticResultForReport(
    const std::string& state_dir, core::WallTime now);

}  // namespace zanthera::cmd
