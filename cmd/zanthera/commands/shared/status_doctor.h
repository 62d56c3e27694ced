#pragma once
// `status` and `doctor`, the two questions that make sense on a device and
// on a Worker: on a device they hand over to the device's own status report
// and doctor modes; on a Worker they ask the local agent and print its
// answer.
//
//   root.AddCommand(cmd::statusCmd());
//   root.AddCommand(cmd::doctorCmd());
//
// The doctor's three collection modes (--bundle, --report, --enhanced)
// exclude each other on both sides, checked before anything else.

#include <memory>
#include <string>

#include "core/err.h"
#include "core/seam.h"
#include "platform/cmdline/command.h"
#include "worker/cli/runtime.h"

namespace zanthera::agent::v1 {
class GetStatusResponse;
}  // namespace zanthera::agent::v1

namespace zanthera::cmd {

inline constexpr char kWorkerStatusSchema[] = "zanthera.cli.status/v1";
inline constexpr char kWorkerDoctorSchema[] = "zanthera.cli.doctor/v1";
inline constexpr auto kAgentCallTimeout = std::chrono::seconds(10);

// The runtime through which the Worker side reaches its agent (the
// command's own: the agent's fixed socket, the command's output).
extern core::Seam<clientcli::Runtime(const cmdline::Invocation&)> WorkerRuntime;

// The device doctor modes, each with the command and the value of
// --device (the enhanced test takes none); each returns the command's result.
using deviceDoctorMode = core::Result<void>(const cmdline::Invocation& inv, const std::string& device);
extern core::Seam<deviceDoctorMode> runDeviceDoctor;
extern core::Seam<deviceDoctorMode> runDeviceBundle;
extern core::Seam<deviceDoctorMode> runDeviceDiagnosticReport;
extern core::Seam<core::Result<void>(const cmdline::Invocation& inv)> runDeviceEnhancedDiagnostic;

// The Worker status in its human form: one line per field, labels padded to
// 11 characters; the resources line only when the response carries limits.
std::string workerStatusText(const agent::v1::GetStatusResponse& status);

std::unique_ptr<cmdline::Command> statusCmd();
std::unique_ptr<cmdline::Command> doctorCmd();

}  // namespace zanthera::cmd
