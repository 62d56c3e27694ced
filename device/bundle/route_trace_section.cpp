/*
 * Adds a route-trace section to diagnostic text, scrubs the text around it and picks the
 * disclosure version. Appending and scrubbing both write through WithSection; scrubbing and the
 * version choice both read through SplitAtHeading, so they agree on what counts as a section. No
 * state is kept between calls.
 */
#include "device/bundle/route_trace_section.h"

#include <optional>

#include "device/bundle/scrub.h"

namespace zanthera::clientbundle {

namespace {

std::string_view TrimTrailingLineFeeds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The heading opens with its own line feed, so after trimming exactly one separates text and
// heading, and a second pass reproduces the same layout.
std::string WithSection(std::string_view before, const clienttrace::Report& report) {
  std::string out(TrimTrailingLineFeeds(before));
  out += kRouteTraceHeading;
  out += clienttrace::EncodeReport(report);
  out += '\n';
  return out;
}

struct SplitSnapshot {
  // Points into the caller's snapshot, so it is valid only while that text lives.
  std::string_view before;
  clienttrace::Report report;  // sanitised
};

// The part before the first heading and the sanitised report after it;
// nothing when there is no heading or no report after it.
std::optional<SplitSnapshot> SplitAtHeading(std::string_view snapshot) {
  size_t at = snapshot.find(kRouteTraceHeading);
  if (at == std::string_view::npos) return std::nullopt;
  auto report = clienttrace::ParseReport(snapshot.substr(at + kRouteTraceHeading.size()));
  if (!report) return std::nullopt;
  return SplitSnapshot{snapshot.substr(0, at), clienttrace::SanitizeReport(*report)};
}

}  // namespace

std::string AppendRouteTraceSection(std::string_view snapshot, const std::vector<clienttrace::Trace>& traces) {
  clienttrace::Report report = clienttrace::SanitizeReport({.Traces = traces});
  if (report.Traces.empty()) return std::string(snapshot);
  return WithSection(snapshot, report);
}

std::string ScrubDiagnosticReport(std::string_view snapshot) {
  auto split = SplitAtHeading(snapshot);
  if (!split) return Scrub(snapshot);
  if (split->report.Traces.empty()) return Scrub(split->before);
  // The temporary from Scrub lives until this full expression ends; WithSection has copied it by
  // then.
  return WithSection(Scrub(split->before), split->report);
}

std::string DisclosureVersionFor(std::string_view snapshot) {
  auto split = SplitAtHeading(snapshot);
  return std::string(split && !split->report.Traces.empty() ? kDisclosureV2 : kDisclosureV1);
}

}  // namespace zanthera::clientbundle
