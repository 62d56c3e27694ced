#pragma once
// The one part of a diagnostic snapshot that is not scrubbed: the route
// traces the user disclosed with an enhanced diagnostic run, sanitised to
// public hops in exact form and appended after a fixed heading.
//
//   std::string snap = clientbundle::AppendRouteTraceSection(text, run.route_traces);
//   std::string sent = clientbundle::ScrubDiagnosticReport(snap);
//   std::string version = clientbundle::DisclosureVersionFor(sent);
//
// Everything after the first heading is one JSON route-trace report; what
// is not such a report is scrubbed like the rest, and a section whose
// traces all sanitise away is dropped. Nothing here fails.
//
// Stateless; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "device/trace/trace.h"

namespace zanthera::clientbundle {

inline constexpr std::string_view kRouteTraceHeading = "\n==== enhanced route traces — exact public hops ====\n";
inline constexpr std::string_view kDisclosureV1 = "zanthera-diagnostic-snapshot/v1";
inline constexpr std::string_view kDisclosureV2 = "zanthera-diagnostic-snapshot/v2-route-traces";

// The snapshot (trailing line feeds removed), the heading, the sanitised
// report indented by two spaces and a line feed; the snapshot unchanged
// when no trace survives sanitising.
std::string AppendRouteTraceSection(std::string_view snapshot, const std::vector<clienttrace::Trace>& traces);

// Scrub of the text before the heading, with the section's report
// sanitised again and re-encoded after it; Scrub of everything when the
// section holds no report, and of the part before it alone when no trace
// is left.
std::string ScrubDiagnosticReport(std::string_view snapshot);

// kDisclosureV2 when the snapshot carries a section with at least one
// trace that survives sanitising, else kDisclosureV1.
std::string DisclosureVersionFor(std::string_view snapshot);

}  // namespace zanthera::clientbundle
