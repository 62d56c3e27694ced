#pragma once
// The JSON form of one candidate's result, as the stored enhanced run and
// the command's output carry it: keys profile_id, transport, status,
// failure_stage (left out when empty), duration_ms, sent, received,
// duplicates, delivery_pct, longest_gap_ms, flows_seen, in that order.
//
//   core::ordered_json j = EnhancedResultToJSON(result);
//   ZA_ASSIGN_OR_RETURN(auto back, EnhancedResultFromJSON(j));
//
// Pure functions; thread-safe.

#include "core/err.h"
#include "core/json.h"
#include "device/tunnel/diagnostic/enhanced_echo.h"

namespace zanthera::zantheraclient {

core::ordered_json EnhancedResultToJSON(const EnhancedDiagnosticResult& result);

// Reads a result back: unknown keys are ignored, missing ones keep their
// zero values, a value of the wrong type fails ("invalid enhanced
// diagnostic result: ...").
[[nodiscard]] core::Result<EnhancedDiagnosticResult> EnhancedResultFromJSON(const core::ordered_json& j);

}  // namespace zanthera::zantheraclient
