#pragma once
// Route traces: run the system's trace program toward one address, turn its
// text output into a small record, and sanitise such records before they
// leave the device.
//
//   clienttrace::Trace t = clienttrace::TraceRoute(ctx, "203.0.113.7");
//   // t.Tool "traceroute", t.Status "reached", t.Hops {1: ..., 2: ...}
//   clienttrace::Report safe = clienttrace::SanitizeReport({.Traces = {t}});
//   std::string json = clienttrace::EncodeReport(safe);
//
// Nothing here fails: every problem becomes a Trace with Status "failed"
// and a Failure name. A sanitised report holds at most two traces of at most
// twenty hops each, and no address that is private, loopback, link-local,
// unspecified or in the shared address space except as the words "private"
// and "cgnat".
//
// Stateless; every function is thread-safe.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"

namespace zanthera::clienttrace {

inline constexpr std::string_view kReportSchema = "zanthera.route-traces/v1";

// Limits of one run and of a sanitised report.
inline constexpr int kMaxHops = 20;
inline constexpr size_t kMaxHopAddresses = 3;
inline constexpr size_t kMaxHopRTTs = 3;
inline constexpr std::chrono::seconds kRunLimit{25};
inline constexpr size_t kMaxReportTraces = 2;
inline constexpr double kMaxRTTMS = 120000;

// One way to run a trace program.
struct commandSpec {
  std::string Name;  // program name or path
  std::vector<std::string> Args;
  bool operator==(const commandSpec&) const = default;
};

struct Hop {
  int Index = 0;                       // 1 to 20
  std::vector<std::string> Addresses;  // at most three: an address, "private" or "cgnat"
  std::vector<double> RTTMS;           // at most three, milliseconds
  bool TimedOut = false;               // no address
  bool operator==(const Hop&) const = default;
};

struct Trace {
  std::string TargetIP;  // as passed in; in a sanitised report an address, "private" or "cgnat"
  std::string Tool;      // "traceroute", "tracepath", "tracert"; empty when none ran
  std::string Status;    // "reached", "partial" or "failed"
  bool Reached = false;
  std::vector<Hop> Hops;  // ascending index
  std::string Failure;    // for a failed trace: see kFailures
  bool operator==(const Trace&) const = default;
};

struct Report {
  std::string Schema;
  std::vector<Trace> Traces;
  bool operator==(const Report&) const = default;
};

// The failure names a trace can carry.
inline constexpr std::string_view kFailures[] = {"invalid_target", "unsupported_platform", "tool_unavailable",
                                                 "timeout",        "execution_failed",     "no_hops"};

// A program search: the path to run for a name, or a failure when there is
// none (a name with a slash is checked as it stands).
using LookPathFn = std::function<core::Result<std::string>(const std::string& name)>;
// What one run gave: standard output and standard error together, whatever
// the outcome, and the run's failure (a non-zero exit, a signal, the end of
// the context), if any.
struct RunOutput {
  std::string Output;
  std::optional<core::Err> Error;
};
using RunFn = std::function<RunOutput(const core::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args)>;

// Traces the path to `target` (an address text; a host name gives
// "invalid_target") with this system's trace programs found in PATH:
// traceroute with ICMP probes, then tracepath only when traceroute printed
// no hop and failed before its time limit. Each run is bounded by 25 s and
// by `ctx`, and its process group is killed at the end. Blocks.
Trace TraceRoute(const core::Context& ctx, std::string_view target);

// TraceRoute with the system name ("linux", "darwin", "windows"), the
// program search and the runner given.
Trace traceRoute(const core::Context& ctx, std::string_view os, std::string_view target, const LookPathFn& look_path,
                 const RunFn& run);

// The programs to try for `os`, in order of preference, and whether the
// system is supported at all.
std::pair<std::vector<commandSpec>, bool> commandFor(std::string_view os, std::string_view address);

// "traceroute" for "/usr/sbin/traceroute", "tracert" for "C:\\x\\TRACERT.EXE".
std::string toolName(std::string_view program);

// The hops of a trace program's output (ascending index, a later line of
// one index replacing an earlier one) and whether `target` appeared on any
// hop line.
std::pair<std::vector<Hop>, bool> parseOutput(std::string_view output, const core::IPAddr& target);

// How an address is reported: "cgnat" inside 100.64.0.0/10, "private" for
// private, loopback, link-local and unspecified addresses (an IPv4-mapped
// address judged as IPv4), else its standard text.
std::string reportAddress(const core::IPAddr& addr);

// A new report with the schema id, at most two traces whose targets are
// addresses (or the words "private" and "cgnat" of an earlier pass), each
// with valid, capped hops and its reached flag and status recomputed from
// them. A target that is reported as a word matches every hop of that word,
// so for it the incoming reached flag (or the raw target among the raw
// hops) decides, and only with a hop of that word; otherwise the given
// schema, statuses and reached flags are not looked at. Sanitising a
// sanitised report gives it back unchanged.
Report SanitizeReport(const Report& report);

// The report as JSON indented by two spaces (see trace_json.h for the
// keys), and read back from such a text; a text that is no report fails
// ("invalid json: ..." or "invalid route-trace report: ...").
std::string EncodeReport(const Report& report);
[[nodiscard]] core::Result<Report> ParseReport(std::string_view text);

}  // namespace zanthera::clienttrace
