#pragma once
// `doctor --enhanced` on a device: a bounded carrier echo test on a
// short-lived plan from the control plane, without touching the live
// tunnel. The plan is checked against fixed safety bounds, every candidate
// runs through the real carriers until the plan expires, at most two
// candidate networks are traced, and the run is kept in
// enhanced-diagnostic.json of the state directory (0600, replaced
// atomically) until a report sends it.
//
//   runDeviceEnhancedDiagnostic = runDeviceEnhancedDiagnosticCommand;   // shared/status_doctor.cpp
//   ZA_RETURN_IF_ERROR(validateEnhancedDiagnosticPlan(&plan, core::WallNow()));   // code 7 when refused
//   auto run = decodeEnhancedDiagnosticRun(text);   // the stored run, for readers
//
// The plan's passwords and route ticket go to the echo test only: they
// appear in no output, file or error text. Runs on the command's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/json.h"
#include "core/seam.h"
#include "device/trace/trace.h"
#include "device/tunnel/diagnostic/enhanced_echo.h"
#include "device/tunnel/diagnostic/enhanced_run.h"
#include "platform/cmdline/command.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace zanthera::v1 {
class GetEnhancedDiagnosticPlanResponse;
class EnhancedDiagnosticCandidate;
}  // namespace zanthera::v1

namespace zanthera::cmd {

inline constexpr char kEnhancedDiagnosticsSchema[] = "zanthera.cli.enhanced-diagnostics/v1";
inline constexpr char kEnhancedRunSchema[] = "zanthera.enhanced-diagnostics/v1";
inline constexpr char kEnhancedResultFile[] = "enhanced-diagnostic.json";
inline constexpr char kEnhancedPlatform[] = "linux/amd64";

// The stored run and the command's output: keys schema, started_unix_ms,
// completed_unix_ms, platform, results, route_traces (left out when empty).
struct enhancedDiagnosticRun {
  std::string schema = kEnhancedRunSchema;
  int64_t started_unix_ms = 0;
  int64_t completed_unix_ms = 0;
  std::string platform = kEnhancedPlatform;
  std::vector<zantheraclient::EnhancedDiagnosticResult> results;
  std::vector<clienttrace::Trace> route_traces;
};

core::ordered_json enhancedDiagnosticRunJSON(const enhancedDiagnosticRun& run);
// The run as the file holds it: JSON indented by two spaces and a line feed.
std::string encodeEnhancedDiagnosticRun(const enhancedDiagnosticRun& run);
// Reads a stored run back (unknown keys ignored, missing ones zero); a text
// that is no run fails ("invalid json: ..." or "invalid enhanced diagnostic
// run: ...").
[[nodiscard]] core::Result<enhancedDiagnosticRun> decodeEnhancedDiagnosticRun(std::string_view text);

// Refuses, with code 7 and no hint, a plan that is absent, has no id, fewer
// than 1 or more than 6 candidates, an expiry not after `now` or more than
// 600 s ahead, 5 to 30 s per candidate, 64 to 2048 bytes, 1 to 512 packets
// per second or 1 to 32 flows outside those ranges ("the enhanced diagnostic
// plan is missing or outside its safety bounds"); then the first candidate
// without id, server, server name, carrier password or route ticket, or
// whose profile does not run over its transport ("the enhanced diagnostic
// plan contains an invalid carrier candidate").
[[nodiscard]] core::Result<void> validateEnhancedDiagnosticPlan(const v1::GetEnhancedDiagnosticPlanResponse* plan,
                                                                core::WallTime now);

// The candidates' literal IP addresses to trace, in plan order, one per
// IPv4 /24 or IPv6 /48 (IPv4-mapped addresses as IPv4), at most two; host
// names and servers without a port are skipped.
std::vector<std::string> enhancedDiagnosticTraceTargets(
    const google::protobuf::RepeatedPtrField<v1::EnhancedDiagnosticCandidate>& candidates);

// The candidate's echo-test run for the plan's numbers; `dialer` for the
// carriers' outer connections (null: the system's).
zantheraclient::EnhancedCandidateRun enhancedCandidateRun(const v1::GetEnhancedDiagnosticPlanResponse& plan,
                                                          const v1::EnhancedDiagnosticCandidate& candidate,
                                                          std::shared_ptr<const net::Dialer> dialer);

// The trust the carriers' TLS starts from: none by default (the system's
// store); tests name their own servers' roots.
struct enhancedCarrierTrust {
  std::optional<net::TLSConfig> stream;
  std::optional<zantheraclient::WGQUICTLSConfig> datagram;
};
extern core::Seam<enhancedCarrierTrust()> enhancedDiagnosticTrust;

// One route trace (clienttrace::TraceRoute).
extern core::Seam<clienttrace::Trace(const core::Context& ctx, std::string_view target)> enhancedDiagnosticTrace;

// The whole command: identity, session, plan, bounds, candidates, traces,
// the file, the output.
core::Result<void> runDeviceEnhancedDiagnosticCommand(const cmdline::Invocation& inv);

}  // namespace zanthera::cmd
