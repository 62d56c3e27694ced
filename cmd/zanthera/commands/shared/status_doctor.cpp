/*
 * Builds the `status` and `doctor` commands and decides at run time, through onWorker(), which
 * side answers. On a Worker both go through the WorkerRuntime seam to the agent, with a ten-second
 * limit on the call, and wrap its errors with that runtime. On a device they pass the invocation
 * to the device commands, for doctor through one seam per mode. The flag names registered by the
 * builders are the ones the run functions look up, so the two must change together.
 */
#include "cmd/zanthera/commands/shared/status_doctor.h"

#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/doctor.h"
#include "cmd/zanthera/commands/device/doctor_bundle.h"
#include "cmd/zanthera/commands/device/doctor_enhanced.h"
#include "cmd/zanthera/commands/device/status.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/state_dir.h"
#include "foundations/domain/error.h"
#include "protocol/agentv1connect/local.connect.h"
#include "worker/statusview/statusview.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;

Result<void> RunStatus(const Invocation& inv) {
  // The flag is inverted on the way: plain `status` passes true and `status --local` passes false.
  // The Worker branch does not read it.
  if (!onWorker()) return runDeviceStatus(inv, !inv.Bool("local"));
  const clientcli::Runtime rt = WorkerRuntime(inv);
  auto res = rt.ClientWithTimeout(kAgentCallTimeout).GetStatus(inv.ctx, {});
  if (!res) return Fail(rt.Wrap(res.error()));
  const auto& status = res->message;
  // The runtime gets both the message under its schema name and a callback that writes the text
  // form.
  return rt.EmitProto(kWorkerStatusSchema, status, [&] { (void)inv.cmd.Out()(workerStatusText(status)); });
}

Result<void> RunDoctor(const Invocation& inv) {
  const bool bundle = inv.Bool("bundle");
  const bool report = inv.Bool("report");
  const bool enhanced = inv.Bool("enhanced");
  // Adds the flags as 0 or 1, so --bundle with --report gives 2 and is refused, while one flag or
  // none passes.
  if (int(bundle) + int(report) + int(enhanced) > 1) {
    return Fail(domain::New(domain::kCodeUser, "--bundle, --report, and --enhanced cannot be used together"));
  }
  if (onWorker()) {
    // Even a single collection mode is refused here; only the plain doctor goes on to the agent.
    if (bundle || report || enhanced) {
      return Fail(
          domain::New(domain::kCodeUser,
                      "--bundle and --report collect a device's diagnostics, and this machine is a Worker")
              .WithHint("run it on your device; inside the Worker, plain `za doctor` already reports everything the "
                        "agent knows"));
    }
    const clientcli::Runtime rt = WorkerRuntime(inv);
    auto res = rt.ClientWithTimeout(kAgentCallTimeout).Doctor(inv.ctx, {});
    if (!res) return Fail(rt.Wrap(res.error()));
    // The pointer refers into the local res, so it is valid only for the duration of this call.
    return rt.RenderDoctor(kWorkerDoctorSchema, &res->message);
  }
  const std::string& device = inv.String("device");
  // At most one of the three flags is set by now, so the order of these checks does not matter.
  // With none set the plain doctor runs.
  if (bundle) return runDeviceBundle(inv, device);
  if (report) return runDeviceDiagnosticReport(inv, device);
  if (enhanced) return runDeviceEnhancedDiagnostic(inv);
  return runDeviceDoctor(inv, device);
}

}  // namespace

core::Seam<clientcli::Runtime(const Invocation&)> WorkerRuntime{
    [](const Invocation& inv) { return commandRuntime(inv); }};

// RunDoctor calls these seams and not the command functions, so overriding one redirects that mode
// alone.
core::Seam<deviceDoctorMode> runDeviceDoctor{runDeviceDoctorCommand};
core::Seam<deviceDoctorMode> runDeviceBundle{runDeviceBundleCommand};
core::Seam<deviceDoctorMode> runDeviceDiagnosticReport{runDeviceDiagnosticReportCommand};
core::Seam<Result<void>(const Invocation&)> runDeviceEnhancedDiagnostic{runDeviceEnhancedDiagnosticCommand};

std::string workerStatusText(const agent::v1::GetStatusResponse& s) {
  // Pads on the right and does not cut: "state" gets six spaces, and a label of 11 or more
  // characters would touch its value.
  auto line = [](std::string_view label, std::string_view text) { return fmt::format("{:<11}{}\n", label, text); };
  std::string out;
  out += line("worker", s.worker_id());
  out += line("workspace", s.workspace_id());
  out += line("state", s.state());
  out += line("address", s.overlay_ip());
  out += line("config", fmt::format("version {}", s.config_version()));
  out += line("control", statusview::Control(&s));
  out += line("network", statusview::Network(&s));
  // An unset string field still prints its label with an empty value; this line is the one left
  // out altogether.
  if (s.has_resources()) out += line("resources", statusview::Resources(&s.resources()));
  out += line("agent", s.agent_version());
  return out;
}

std::unique_ptr<Command> statusCmd() {
  auto c = std::make_unique<Command>("status");
  c->SetShort("Is this machine connected, and as whom?");
  // Off by default, so a plain `status` on a device does query the control plane for workers.
  c->Flags().Bool("local", false, "answer from local device state without querying the control plane for workers");
  addStateFlag(*c);
  c->SetRun(RunStatus);
  return c;
}

std::unique_ptr<Command> doctorCmd() {
  auto c = std::make_unique<Command>("doctor");
  c->SetShort("Diagnose network, storage, and agent problems");
  // The default means the device modes that take an interface receive "za0" when the flag is not
  // given.
  c->Flags().String("device", "za0", "WireGuard interface to inspect (device side)");
  addStateFlag(*c);
  c->Flags().Bool("bundle", false,
                  "collect status, the doctor checks, daemon logs, and network state into one shareable file (secrets "
                  "redacted)");
  c->Flags().Bool("report", false, "send one redacted diagnostic snapshot to Zanthera after reviewing the disclosure");
  // That the three modes exclude each other is not expressed in the flags; RunDoctor enforces it,
  // so a further mode must be added to its sum as well.
  c->Flags().Bool("enhanced", false, "run a bounded multi-profile carrier echo test without changing the live tunnel");
  c->SetRun(RunDoctor);
  return c;
}

}  // namespace zanthera::cmd
