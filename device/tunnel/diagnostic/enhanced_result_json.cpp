/*
 * Converts one candidate's result to an ordered JSON object and back. Writing copies each field
 * under its key; reading passes each key through one typed helper and stops at the first value
 * that does not fit, so the caller gets a complete result or an error.
 */
#include "device/tunnel/diagnostic/enhanced_result_json.h"

#include <fmt/format.h>

namespace zanthera::zantheraclient {

namespace {

template <class T>
core::Result<void> ReadKey(const core::ordered_json& j, const char* key, T& out) {
  const auto it = j.find(key);
  // An explicit null counts as a missing key: out keeps what the caller put there.
  if (it == j.end() || it->is_null()) return core::Ok();
  // T picks the accepted kind of value: a double takes 100 as well as 98.9, an unsigned field
  // refuses -1, and a signed one refuses 1.5.
  const bool fits = std::is_same_v<T, std::string> ? it->is_string()
                    : std::is_same_v<T, double>    ? it->is_number()
                    : std::is_unsigned_v<T>        ? it->is_number_unsigned()
                                                   : it->is_number_integer();
  if (!fits) return core::Fail(fmt::format("invalid enhanced diagnostic result: {} is not a {}", key, it->type_name()));
  out = it->get<T>();
  return core::Ok();
}

}  // namespace

core::ordered_json EnhancedResultToJSON(const EnhancedDiagnosticResult& r) {
  core::ordered_json j;
  j["profile_id"] = r.profile_id;
  j["transport"] = r.transport;
  j["status"] = r.status;
  if (!r.failure_stage.empty()) j["failure_stage"] = r.failure_stage;
  j["duration_ms"] = r.duration_ms;
  j["sent"] = r.sent;
  j["received"] = r.received;
  j["duplicates"] = r.duplicates;
  j["delivery_pct"] = r.delivery_pct;
  j["longest_gap_ms"] = r.longest_gap_ms;
  j["flows_seen"] = r.flows_seen;
  return j;
}

core::Result<EnhancedDiagnosticResult> EnhancedResultFromJSON(const core::ordered_json& j) {
  if (!j.is_object()) return core::Fail("invalid enhanced diagnostic result: not an object");
  EnhancedDiagnosticResult r;
  // Cleared so that an object without a status reads back as empty, not as the struct's initial
  // value.
  r.status.clear();
  ZA_RETURN_IF_ERROR(ReadKey(j, "profile_id", r.profile_id));
  ZA_RETURN_IF_ERROR(ReadKey(j, "transport", r.transport));
  ZA_RETURN_IF_ERROR(ReadKey(j, "status", r.status));
  ZA_RETURN_IF_ERROR(ReadKey(j, "failure_stage", r.failure_stage));
  ZA_RETURN_IF_ERROR(ReadKey(j, "duration_ms", r.duration_ms));
  ZA_RETURN_IF_ERROR(ReadKey(j, "sent", r.sent));
  ZA_RETURN_IF_ERROR(ReadKey(j, "received", r.received));
  ZA_RETURN_IF_ERROR(ReadKey(j, "duplicates", r.duplicates));
  ZA_RETURN_IF_ERROR(ReadKey(j, "delivery_pct", r.delivery_pct));
  ZA_RETURN_IF_ERROR(ReadKey(j, "longest_gap_ms", r.longest_gap_ms));
  ZA_RETURN_IF_ERROR(ReadKey(j, "flows_seen", r.flows_seen));
  return r;
}

}  // namespace zanthera::zantheraclient
