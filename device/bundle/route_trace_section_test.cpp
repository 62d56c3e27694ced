/*
 * Checks the route-trace section from building through scrubbing to the version choice. The tests
 * build it with AppendRouteTraceSection, or paste one by hand where that function would not write
 * it, then run ScrubDiagnosticReport. Results are compared as whole text, parsed back with
 * ParseReport, or searched for strings that have to be gone.
 */
#include "device/bundle/route_trace_section.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::clientbundle {
namespace {

// Hops are numbered from 1 in the order of hop_addrs, each with a single address.
clienttrace::Trace Reached(std::string target, std::vector<std::string> hop_addrs) {
  clienttrace::Trace t{.TargetIP = std::move(target), .Tool = "traceroute", .Status = "reached", .Reached = true};
  int i = 1;
  for (auto& a : hop_addrs) t.Hops.push_back({.Index = i++, .Addresses = {std::move(a)}, .RTTMS = {1.5}});
  return t;
}

// The two closing line feeds give the trimming something to remove.
const std::string kSnapshot = "device: laptop.example.com at 203.0.113.7\nlog: token=abc\n\n";

TEST(RouteTraceSection, RoundTripKeepsPublicHopsExact) {
  std::string snap =
      AppendRouteTraceSection(kSnapshot, {Reached("198.51.100.9", {"10.0.0.1", "203.0.113.1", "198.51.100.9"})});
  ASSERT_NE(snap.find(kRouteTraceHeading), std::string::npos);
  // The heading starts with a line feed itself, so the snapshot's two, left untrimmed, would make
  // the run of three searched for here.
  EXPECT_EQ(snap.find("\n\n" + std::string(kRouteTraceHeading)), std::string::npos) << "trailing line feeds dropped";
  EXPECT_TRUE(snap.ends_with("}\n"));
  EXPECT_EQ(DisclosureVersionFor(snap), kDisclosureV2);

  std::string sent = ScrubDiagnosticReport(snap);
  size_t at = sent.find(kRouteTraceHeading);
  ASSERT_NE(at, std::string::npos);
  // The match starts at the heading's own line feed, so the text before it ends right after the
  // token. MaskIP keeps "203.0" and ".7" and puts ".**" between them.
  EXPECT_EQ(sent.substr(0, at), "device: [redacted hostname] at 203.0.**.7\nlog: token=\"[redacted]\"");
  auto report = clienttrace::ParseReport(sent.substr(at + kRouteTraceHeading.size()));
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  ASSERT_EQ(report->Traces.size(), 1u);
  EXPECT_EQ(report->Schema, clienttrace::kReportSchema);
  EXPECT_EQ(report->Traces[0].Hops[1].Addresses, std::vector<std::string>{"203.0.113.1"});
  EXPECT_EQ(report->Traces[0].Hops[0].Addresses, std::vector<std::string>{"private"});
  // Scrubbing what was sent changes nothing more, and is still disclosed.
  EXPECT_EQ(ScrubDiagnosticReport(sent), sent);
  EXPECT_EQ(DisclosureVersionFor(sent), kDisclosureV2);
}

// The section is sanitised twice: a trace to a private or shared-space
// target must survive the second pass too.
TEST(RouteTraceSection, MaskedTargetsSurviveTheSecondPass) {
  for (std::string target : {"10.20.0.1", "100.64.0.7"}) {
    SCOPED_TRACE(target);
    std::string sent = ScrubDiagnosticReport(AppendRouteTraceSection(kSnapshot, {Reached(target, {target})}));
    EXPECT_EQ(DisclosureVersionFor(sent), kDisclosureV2);
    size_t at = sent.find(kRouteTraceHeading);
    ASSERT_NE(at, std::string::npos);
    auto report = clienttrace::ParseReport(sent.substr(at + kRouteTraceHeading.size()));
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->Traces.size(), 1u);
    EXPECT_TRUE(report->Traces[0].Reached);
  }
}

TEST(RouteTraceSection, WithoutTracesOrReport) {
  // Nothing survives sanitising: no section at all.
  EXPECT_EQ(AppendRouteTraceSection(kSnapshot, {Reached("gateway.example", {"203.0.113.1"})}), kSnapshot);
  EXPECT_EQ(AppendRouteTraceSection(kSnapshot, {}), kSnapshot);

  struct Case {
    const char* name;
    std::string after;
    std::string want;
  };
  // The line feeds stay at the end here, unlike in the round trip: these cases return Scrub's
  // result directly and never reach the trimming in WithSection.
  const std::string scrubbed_before = "device: [redacted hostname] at 203.0.**.7\nlog: token=\"[redacted]\"\n\n";
  const std::vector<Case> cases = {
      {"a report whose traces all drop loses the section",
       R"({"schema":"zanthera.route-traces/v1","traces":[{"target_ip":"gw.example","hops":[{"index":1,"addresses":["203.0.113.1"]}]}]})"
       "\n",
       scrubbed_before},
      {"text that is no report is scrubbed with the rest", "free text 203.0.113.1 at host.example\n",
       scrubbed_before + std::string(kRouteTraceHeading) + "free text 203.0.**.1 at [redacted hostname]\n"},
      {"a report with trailing text is no report", R"({"traces":[]} and 203.0.113.1)",
       scrubbed_before + std::string(kRouteTraceHeading) + R"({"traces":[]} and 203.0.**.1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined by hand because AppendRouteTraceSection writes no section when no trace survives, and
    // never writes free text after the heading.
    std::string snap = kSnapshot + std::string(kRouteTraceHeading) + c.after;
    EXPECT_EQ(ScrubDiagnosticReport(snap), c.want);
    // The first case parses but is left with no traces; the other two do not parse at all. Both
    // routes lead to v1.
    EXPECT_EQ(DisclosureVersionFor(snap), kDisclosureV1);
  }
  EXPECT_EQ(DisclosureVersionFor(kSnapshot), kDisclosureV1);
}

// Only the record's own fields go out again: anything else placed in the
// section is dropped, and addresses in it are sanitised.
TEST(RouteTraceSection, OnlyTheRecordLeaves) {
  std::string forged =
      kSnapshot + std::string(kRouteTraceHeading) +
      R"({"schema":"x","note":"laptop.example.com","traces":[{"target_ip":"203.0.113.9","tool":"sh -c",)"
      R"("hops":[{"index":1,"addresses":["192.168.7.7","alice@example.com"],"extra":"/home/alice"}]}]})";
  std::string sent = ScrubDiagnosticReport(forged);
  // The name stands in the snapshot text and in the report's "note", so this needs both the scrub
  // before the heading and the loss of unknown fields after it.
  EXPECT_EQ(sent.find("laptop"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("alice"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("192.168.7.7"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("sh -c"), std::string::npos) << sent;
  // Also shows that the section is still there, so the searches above did not pass merely because
  // it was dropped whole.
  EXPECT_NE(sent.find("\"tool\": \"unavailable\""), std::string::npos) << sent;
}

}  // namespace
}  // namespace zanthera::clientbundle
