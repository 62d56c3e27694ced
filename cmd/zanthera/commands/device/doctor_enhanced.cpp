/*
 * Fetches a short-lived test plan from the control plane, runs an echo test for each carrier
 * candidate in it, traces a few routes, then saves and prints the result. Control runs top to
 * bottom in runDeviceEnhancedDiagnosticCommand, and a failure before the tests start ends the
 * command with nothing written. The plan must pass validateEnhancedDiagnosticPlan before its
 * numbers or candidates are used. One enhancedDiagnosticRun collects everything, and the same JSON
 * builder feeds the stored file and the output, while the decoder reads that file back.
 */
#include "cmd/zanthera/commands/device/doctor_enhanced.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/ip.h"
#include "device/carrierprofile/carrierprofile.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "device/statefile/statefile.h"
#include "device/trace/trace_json.h"
#include "device/tunnel/carriers/protect.h"
#include "device/tunnel/control/identity.h"
#include "device/tunnel/diagnostic/enhanced_result_json.h"
#include "foundations/domain/error.h"
#include "platform/net/addr.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// Six candidates at the longest allowed 30 s each make 180 s of echo time, which fits within the
// 600 s a plan may live.
constexpr int kMaxCandidates = 6;
constexpr int64_t kMaxPlanLifetimeSeconds = 600;
constexpr size_t kMaxTraceTargets = 2;

// Both refusals go through here, so they carry the same code.
domain::Error PlanRefused(std::string msg) { return domain::New(domain::kCodeRetryLater, std::move(msg)); }

// Both ends are inclusive: for 5 to 30, the values 5 and 30 pass while 4 and 31 fail.
bool Within(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// The Salamander password isn't checked, so a candidate without one still passes. The cast doesn't
// check the transport number; SupportsTransport decides whether the profile runs over it.
bool CandidateUsable(const v1::EnhancedDiagnosticCandidate& c) {
  return !c.id().empty() && !c.server().empty() && !c.server_name().empty() && !c.carrier_password().empty() &&
         !c.route_ticket().empty() &&
         carrierprofile::SupportsTransport(c.profile_id(), static_cast<carrierprofile::Transport>(c.transport()));
}

// The cast drops the fraction of a millisecond: 1.9996 s after the epoch gives 1999.
int64_t UnixMillis(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Prints only measurements and counts, no server or credential. A delivery of 97.5 with 195 of 200
// packets shows as " 97.50% (195/200)".
std::string RunText(const enhancedDiagnosticRun& run) {
  std::string out = fmt::format("enhanced diagnostics completed: {} profiles, {} route traces\n", run.results.size(),
                                run.route_traces.size());
  for (const auto& r : run.results) {
    out += fmt::format("  {:<20} {:<8} {:6.2f}% ({}/{}), max gap {} ms\n", r.profile_id, r.status, r.delivery_pct,
                       r.received, r.sent, r.longest_gap_ms);
  }
  out += "results remain local until you choose Send diagnostics\n";
  return out;
}

}  // namespace

core::Seam<enhancedCarrierTrust()> enhancedDiagnosticTrust{[] { return enhancedCarrierTrust{}; }};

core::Seam<clienttrace::Trace(const core::Context&, std::string_view)> enhancedDiagnosticTrace{
    [](const core::Context& ctx, std::string_view target) { return clienttrace::TraceRoute(ctx, target); }};

// Keys keep the order in which they are inserted here, so moving a line changes the stored text.
// "results" is written even when it is empty.
core::ordered_json enhancedDiagnosticRunJSON(const enhancedDiagnosticRun& run) {
  core::ordered_json j;
  j["schema"] = run.schema;
  j["started_unix_ms"] = run.started_unix_ms;
  j["completed_unix_ms"] = run.completed_unix_ms;
  j["platform"] = run.platform;
  j["results"] = core::ordered_json::array();
  for (const auto& r : run.results) j["results"].push_back(zantheraclient::EnhancedResultToJSON(r));
  // The decoder reads a missing list as empty, so leaving the key out loses nothing on a round
  // trip.
  if (!run.route_traces.empty()) {
    j["route_traces"] = core::ordered_json::array();
    for (const auto& t : run.route_traces) j["route_traces"].push_back(clienttrace::ToJSON(t));
  }
  return j;
}

std::string encodeEnhancedDiagnosticRun(const enhancedDiagnosticRun& run) {
  return core::EncodeJSON(enhancedDiagnosticRunJSON(run)) + "\n";
}

Result<enhancedDiagnosticRun> decodeEnhancedDiagnosticRun(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(core::ordered_json j, core::ParseJSON(text));
  auto invalid = [](std::string_view why) { return Fail(fmt::format("invalid enhanced diagnostic run: {}", why)); };
  if (!j.is_object()) return invalid("not an object");
  enhancedDiagnosticRun run;
  // A new run starts with the current schema and platform filled in. Clearing them lets a text
  // without these keys read back as empty instead of passing for a current one.
  run.schema.clear();
  run.platform.clear();
  for (const char* key : {"schema", "platform"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return invalid(fmt::format("{} is not a string", key));
    (std::string_view(key) == "schema" ? run.schema : run.platform) = j[key].get<std::string>();
  }
  for (const char* key : {"started_unix_ms", "completed_unix_ms"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    // A fractional number such as 1.5 is refused here rather than cut down to 1.
    if (!j[key].is_number_integer()) return invalid(fmt::format("{} is not an integer", key));
    (std::string_view(key) == "started_unix_ms" ? run.started_unix_ms : run.completed_unix_ms) = j[key].get<int64_t>();
  }
  if (j.contains("results") && !j["results"].is_null()) {
    if (!j["results"].is_array()) return invalid("results is not a list");
    for (const auto& r : j["results"]) {
      auto res = zantheraclient::EnhancedResultFromJSON(r);
      if (!res) return invalid(res.error().Message());
      run.results.push_back(std::move(*res));
    }
  }
  if (j.contains("route_traces") && !j["route_traces"].is_null()) {
    if (!j["route_traces"].is_array()) return invalid("route_traces is not a list");
    // The trace parser takes a whole report, so the bare list is wrapped in one and only the
    // traces are taken out again.
    core::ordered_json report = {{"schema", clienttrace::kReportSchema}, {"traces", j["route_traces"]}};
    ZA_ASSIGN_OR_RETURN(auto r, clienttrace::ReportFromJSON(report));
    run.route_traces = std::move(r.Traces);
  }
  return run;
}

Result<void> validateEnhancedDiagnosticPlan(const v1::GetEnhancedDiagnosticPlanResponse* plan, core::WallTime now) {
  const int64_t now_unix = core::UnixSeconds(now);
  // The null test must stay first, because the later terms dereference the plan. With now at 1000,
  // expiries from 1001 to 1600 pass, while 1000 and 1601 are refused.
  const bool bounded =
      plan != nullptr && !plan->plan_id().empty() && plan->candidates_size() >= 1 &&
      plan->candidates_size() <= kMaxCandidates && plan->expires_unix() > now_unix &&
      plan->expires_unix() <= now_unix + kMaxPlanLifetimeSeconds &&
      Within(plan->duration_seconds_per_candidate(), 5, 30) &&
      Within(plan->packet_bytes(), zantheraclient::kEnhancedMinPacketBytes, zantheraclient::kEnhancedMaxPacketBytes) &&
      Within(plan->packets_per_second(), 1, zantheraclient::kEnhancedMaxPacketsPerSecond) &&
      Within(plan->logical_flows(), 1, zantheraclient::kEnhancedMaxFlows);
  if (!bounded) return Fail(PlanRefused("the enhanced diagnostic plan is missing or outside its safety bounds"));
  // One bad candidate refuses the whole plan, so a partly usable plan runs no test at all.
  for (const auto& c : plan->candidates()) {
    if (!CandidateUsable(c))
      return Fail(PlanRefused("the enhanced diagnostic plan contains an invalid carrier candidate"));
  }
  return Ok();
}

std::vector<std::string> enhancedDiagnosticTraceTargets(
    const google::protobuf::RepeatedPtrField<v1::EnhancedDiagnosticCandidate>& candidates) {
  std::vector<std::string> targets;
  std::vector<core::IPPrefix> networks;
  for (const auto& c : candidates) {
    // A server given by host name is skipped, not an error: its echo test still runs and only the
    // trace is missing.
    auto hp = net::SplitHostPortText(c.server());
    if (!hp) continue;
    auto addr = core::IPAddr::Parse(hp->first);
    if (!addr) continue;
    // Unmapping comes before the prefix is chosen. IPv4-mapped addresses all share the same first
    // 48 bits, so as IPv6 they would count as one network.
    const core::IPAddr ip = addr->Unmap();
    // Two IPv4 servers that differ only in the last octet mask to the same /24, so only the first
    // is traced.
    const core::IPPrefix network = core::IPPrefix(ip, ip.Is4() ? 24 : 48).Masked();
    bool seen = false;
    // The list holds at most one network when it is scanned, as the loop ends at the second.
    for (const auto& n : networks) seen = seen || n == network;
    if (seen) continue;
    networks.push_back(network);
    targets.push_back(ip.String());
    if (targets.size() == kMaxTraceTargets) break;
  }
  return targets;
}

zantheraclient::EnhancedCandidateRun enhancedCandidateRun(const v1::GetEnhancedDiagnosticPlanResponse& plan,
                                                          const v1::EnhancedDiagnosticCandidate& c,
                                                          std::shared_ptr<const net::Dialer> dialer) {
  // Read once per candidate, so the stream and datagram settings come from the same value.
  const enhancedCarrierTrust trust = enhancedDiagnosticTrust();
  return {.Transport = static_cast<carrierprofile::Transport>(c.transport()),
          .ProfileID = c.profile_id(),
          .Server = c.server(),
          .ServerName = c.server_name(),
          .CarrierPassword = c.carrier_password(),
          .SalamanderPassword = c.salamander_password(),
          .RouteTicket = c.route_ticket(),
          .StrictMode = c.strict_mode(),
          .Dialer = std::move(dialer),
          .TLSConfig = trust.stream,
          .QUICTLSConfig = trust.datagram,
          .Duration = std::chrono::seconds(plan.duration_seconds_per_candidate()),
          .PacketBytes = plan.packet_bytes(),
          .PacketsPerSecond = plan.packets_per_second(),
          .LogicalFlows = plan.logical_flows()};
}

Result<void> runDeviceEnhancedDiagnosticCommand(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(auto identity, zantheraclient::LoadOrCreate(dir));
  // Checked before the session is loaded and the plan requested, since the request names the
  // device by its WorkerID.
  if (!identity.Registered()) {
    return Fail(domain::New(domain::kCodeUser, "enhanced diagnostics requires a registered device")
                    .WithHint("connect this device once, then retry"));
  }
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(dir).load(inv.ctx, false));

  const clientcli::Runtime rt = commandRuntime(inv);
  auto devices =
      zantherav1connect::NewDeviceServiceClient(clientcontrol::CommandLineTransport().Client(), session.ControlURL);
  connect::Request<v1::GetEnhancedDiagnosticPlanRequest> req;
  req.message.set_device_id(identity.WorkerID);
  req.message.set_client_version(programVersion());
  for (const auto& id : zantheraclient::SupportedEnhancedDiagnosticProfileIDs())
    req.message.add_supported_profile_ids(id);
  auto reply = devices.GetEnhancedDiagnosticPlan(inv.ctx, clientcontrol::Bearer(req, session.AccessToken));
  if (!reply) return Fail(rt.Wrap(reply.error()));
  // Refers into reply, which must stay alive and unchanged until the traces are done.
  const v1::GetEnhancedDiagnosticPlanResponse& plan = reply->message;
  ZA_RETURN_IF_ERROR(validateEnhancedDiagnosticPlan(&plan, core::WallNow()));

  enhancedDiagnosticRun run;
  run.started_unix_ms = UnixMillis(core::WallNow());
  std::shared_ptr<const net::Dialer> dialer;
  // Without a protect function the dialer stays null; otherwise all candidates share one protected
  // dialer.
  if (zantheraclient::ProtectFunc protect = deviceOuterSocketProtect()) {
    dialer = zantheraclient::NewProtectedDialer(std::move(protect));
  }
  const core::WallTime expires = core::FromUnixSeconds(plan.expires_unix());
  // Later candidates get what time is left: if the plan expires in 100 s and each test takes 30 s,
  // the fourth starts with about 10 s. The loop doesn't stop early, so results holds one entry per
  // candidate, in plan order.
  for (const auto& candidate : plan.candidates()) {
    // The same deadline for every candidate: the plan's expiry.
    auto [ctx, release] = core::WithTimeout(inv.ctx, expires - core::WallNow());
    run.results.push_back(
        zantheraclient::RunEnhancedDiagnosticCandidate(ctx, enhancedCandidateRun(plan, candidate, dialer)));
    release();
  }
  // Traces use the command's own context, so the plan's expiry doesn't cut them short.
  for (const auto& target : enhancedDiagnosticTraceTargets(plan.candidates())) {
    run.route_traces.push_back(enhancedDiagnosticTrace(inv.ctx, target));
  }
  run.completed_unix_ms = UnixMillis(core::WallNow());

  const std::string text = encodeEnhancedDiagnosticRun(run);
  // Saving comes before printing: if the write fails, the command fails and shows no results.
  if (auto w = clientstatefile::AtomicWrite(dir + "/" + kEnhancedResultFile, text, 0600); !w) {
    return Fail(
        domain::New(domain::kCodePlatform, "could not save the enhanced diagnostic result: " + w.error().Message()));
  }
  return rt.EmitJSON(kEnhancedDiagnosticsSchema, enhancedDiagnosticRunJSON(run),
                     [&] { (void)inv.cmd.Out()(RunText(run)); });
}

}  // namespace zanthera::cmd
