/*
 * Converts trace records to JSON and back. Writing goes from report to trace to hop through the
 * ToJSON overloads, leaving out what is empty or false in places where reading restores the same
 * value. Reading follows the same nesting, and the first value of a wrong type ends the whole read
 * with an error, so no half-filled report is returned. EncodeReport and ParseReport add the step
 * between JSON values and text.
 */
#include "device/trace/trace_json.h"

#include <limits>

#include <fmt/format.h>

namespace zanthera::clienttrace {

namespace {

using core::ordered_json;

core::Err TraceJSONError(std::string_view what) {
  return core::Err(fmt::format("invalid route-trace report: {}", what));
}

// Go-like decoding: a missing key or null keeps the zero value, a value of
// another type fails.
core::Result<void> ReadTraceString(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Fail(TraceJSONError(fmt::format("{} is not a string", key)));
  out = it->get<std::string>();
  return core::Ok();
}

core::Result<void> ReadTraceBool(const ordered_json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_boolean()) return core::Fail(TraceJSONError(fmt::format("{} is not a boolean", key)));
  out = it->get<bool>();
  return core::Ok();
}

// A missing or null list is a success that holds a null pointer, so callers test the pointer after
// the error check. The pointer refers into `obj` and is good only while that value lives
// unchanged.
core::Result<const ordered_json*> ReadTraceArray(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return core::Fail(TraceJSONError(fmt::format("{} is not a list", key)));
  return &*it;
}

core::Result<Hop> HopFromJSON(const ordered_json& j) {
  if (!j.is_object()) return core::Fail(TraceJSONError("a hop is not an object"));
  Hop h;
  if (auto it = j.find("index"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return core::Fail(TraceJSONError("index is not an integer"));
    constexpr int64_t kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
    // Unsigned values are compared as unsigned first: 18446744073709551615 read as int64_t would
    // be -1 and pass the range test. Without any test, 4294967297 cut to 32 bits would turn into
    // index 1.
    if (it->is_number_unsigned() ? it->get<uint64_t>() > static_cast<uint64_t>(kMax)
                                 : (it->get<int64_t>() < kMin || it->get<int64_t>() > kMax)) {
      return core::Fail(TraceJSONError("index is out of range"));
    }
    h.Index = static_cast<int>(it->get<int64_t>());
  }
  ZA_ASSIGN_OR_RETURN(const ordered_json* addrs, ReadTraceArray(j, "addresses"));
  if (addrs) {
    for (const auto& a : *addrs) {
      if (!a.is_string()) return core::Fail(TraceJSONError("an address is not a string"));
      h.Addresses.push_back(a.get<std::string>());
    }
  }
  ZA_ASSIGN_OR_RETURN(const ordered_json* rtts, ReadTraceArray(j, "rtt_ms"));
  if (rtts) {
    for (const auto& v : *rtts) {
      // Whole numbers are accepted as well, so 5 is read as 5.0.
      if (!v.is_number()) return core::Fail(TraceJSONError("a round-trip time is not a number"));
      h.RTTMS.push_back(v.get<double>());
    }
  }
  ZA_RETURN_IF_ERROR(ReadTraceBool(j, "timed_out", h.TimedOut));
  return h;
}

core::Result<Trace> TraceFromJSON(const ordered_json& j) {
  if (!j.is_object()) return core::Fail(TraceJSONError("a trace is not an object"));
  Trace t;
  ZA_RETURN_IF_ERROR(ReadTraceString(j, "target_ip", t.TargetIP));
  ZA_RETURN_IF_ERROR(ReadTraceString(j, "tool", t.Tool));
  ZA_RETURN_IF_ERROR(ReadTraceString(j, "status", t.Status));
  ZA_RETURN_IF_ERROR(ReadTraceBool(j, "reached", t.Reached));
  ZA_ASSIGN_OR_RETURN(const ordered_json* hops, ReadTraceArray(j, "hops"));
  if (hops) {
    for (const auto& h : *hops) {
      ZA_ASSIGN_OR_RETURN(Hop hop, HopFromJSON(h));
      t.Hops.push_back(std::move(hop));
    }
  }
  ZA_RETURN_IF_ERROR(ReadTraceString(j, "failure", t.Failure));
  return t;
}

}  // namespace

ordered_json ToJSON(const Hop& hop) {
  ordered_json j = {{"index", hop.Index}};
  // The three optional keys are written only when they say something; a reader that finds them
  // missing keeps the empty list or false, which is the same record.
  if (!hop.Addresses.empty()) j["addresses"] = hop.Addresses;
  if (!hop.RTTMS.empty()) j["rtt_ms"] = hop.RTTMS;
  if (hop.TimedOut) j["timed_out"] = true;
  return j;
}

ordered_json ToJSON(const Trace& trace) {
  // These four keys are written in any case, even with "reached" false or an empty tool; only the
  // hops and the failure below depend on their content.
  ordered_json j = {
      {"target_ip", trace.TargetIP}, {"tool", trace.Tool}, {"status", trace.Status}, {"reached", trace.Reached}};
  if (!trace.Hops.empty()) {
    ordered_json hops = ordered_json::array();
    for (const auto& h : trace.Hops) hops.push_back(ToJSON(h));
    j["hops"] = std::move(hops);
  }
  if (!trace.Failure.empty()) j["failure"] = trace.Failure;
  return j;
}

ordered_json ToJSON(const Report& report) {
  ordered_json traces = ordered_json::array();
  for (const auto& t : report.Traces) traces.push_back(ToJSON(t));
  // An empty report still carries "traces" as an empty list, unlike the hops of a trace.
  return {{"schema", report.Schema}, {"traces", std::move(traces)}};
}

// Checks shape and types, not meaning: a hop index of 21 or a made-up status is kept as read. The
// limits are applied by SanitizeReport, not here.
core::Result<Report> ReportFromJSON(const ordered_json& j) {
  if (!j.is_object()) return core::Fail(TraceJSONError("not an object"));
  Report r;
  ZA_RETURN_IF_ERROR(ReadTraceString(j, "schema", r.Schema));
  ZA_ASSIGN_OR_RETURN(const ordered_json* traces, ReadTraceArray(j, "traces"));
  if (traces) {
    for (const auto& t : *traces) {
      ZA_ASSIGN_OR_RETURN(Trace trace, TraceFromJSON(t));
      r.Traces.push_back(std::move(trace));
    }
  }
  return r;
}

std::string EncodeReport(const Report& report) { return core::EncodeJSON(ToJSON(report)); }

core::Result<Report> ParseReport(std::string_view text) {
  auto j = core::ParseJSON(text);
  // Text that is no JSON keeps the parser's own error; the "invalid route-trace report" prefix is
  // for valid JSON of the wrong shape.
  if (!j) return core::Fail(j.error());
  return ReportFromJSON(*j);
}

}  // namespace zanthera::clienttrace
