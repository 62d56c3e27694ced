#pragma once
// The diagnostic snapshot of a device and the two ways the doctor offers it:
// `doctor --bundle` writes it to a local file, `doctor --report` sends it to
// the control plane at once.
//
//   ZA_ASSIGN_OR_RETURN(auto snap, cmd::collectDeviceDiagnosticSnapshot(ctx, state_flag, "za0"));
//   // snap.Content: the header and thirteen sections, scrubbed
//
// The snapshot is one text: a header, then the status record, the doctor
// checks, a live probe through the local engine, the network and proxy
// settings, the proxy-flow counters, the latest enhanced diagnostic run and
// the last 24 hours of the daemon's and the desktop shell's logs, each
// section under "==== <title> ====". Whatever a section cannot read becomes
// a line of it. The whole text passes ScrubDiagnosticReport before it is
// returned, so only the disclosed route traces of an enhanced run stay
// exact.
//
// Logs in the user's tree are read, when root works for a user (sudo,
// pkexec), with that user's file-system identity, never with root's: the
// bundle leaves the device, and a link the user placed must not copy a file
// out that the user could not read.
//
// Everything runs on the caller's thread, one section after the other; the
// probes block for their own limits (2 s per proxy connection, 8 s per
// exchange, the document fetch's 10 s). Thread-safe as far as the seams are.

#include <string>
#include <string_view>

#include "cmd/zanthera/commands/device/status.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "device/doctor/runtime.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr char kBundleSchema[] = "zanthera.cli.doctor.bundle/v1";
inline constexpr char kReportSchema[] = "zanthera.cli.doctor.report/v1";
inline constexpr char kDiagnosticPlatform[] = "linux/amd64";
// The local engine's mixed proxy, which the snapshot's probe goes through.
inline constexpr char kBundleProxyAddress[] = "127.0.0.1:9918";
inline constexpr auto kBundleProxyConnectLimit = std::chrono::seconds(2);
inline constexpr auto kBundleProbeLimit = std::chrono::seconds(8);

struct deviceDiagnosticSnapshot {
  std::string Content;  // the finished, scrubbed text
  bool Healthy = false;
  std::string DeviceID;  // empty when the status could not be collected
  core::WallTime CollectedAt;
};

// The snapshot of this device with `device` as the doctor's interface.
// Fails only when the state directory (`state_flag` as --state) cannot be
// resolved.
[[nodiscard]] core::Result<deviceDiagnosticSnapshot> collectDeviceDiagnosticSnapshot(const core::Context& ctx,
                                                                                     std::string_view state_flag,
                                                                                     const std::string& device);

// The "engine egress probe" section: whether the local proxy listens, a
// SOCKS session through it to the Worker's egress named in the network
// document, and the public address proxied traffic leaves from (masked).
// Never fails; write failures are ignored.
void bundleEngineProbe(const core::Context& ctx, const core::Output& out, const std::string& state_dir);
// The same through the proxy at `proxy` with the document `document` gives.
void bundleEngineProbeVia(const core::Context& ctx, const core::Output& out, const std::string& proxy,
                          const clientdoctor::DocumentGetter& document);

// The "network and proxy" section: routing profile, smart policy, boot
// registration, the small state files, the proxy variables and the
// interfaces (addresses through MaskAddr). Never fails.
void bundleNetworkSummary(const core::Output& out, const std::string& state_dir);

// Where the desktop shell of the user of `state_dir` logs: under the
// state directory's parent when it is named ".zanthera", else under the
// invoking user's home, honouring XDG_DATA_HOME.
std::string desktopShellLogPath(const std::string& state_dir);

// `doctor --bundle`: the snapshot written (0600) into the working
// directory, else TMPDIR (or /tmp); prints the path. Succeeds whatever the
// doctor found. Failure: code 5 "could not write the bundle file: <last
// error>".
[[nodiscard]] core::Result<void> runDeviceBundleCommand(const cmdline::Invocation& inv, const std::string& device);

// `doctor --report`: collects first, then sends the snapshot with
// SubmitDiagnosticReport under the account session and prints the
// reference. Failures: the session store's (after the collection, nothing
// sent), the call's mapped by remoteErr.
[[nodiscard]] core::Result<void> runDeviceDiagnosticReportCommand(const cmdline::Invocation& inv,
                                                                  const std::string& device);

namespace detail {
// The status the snapshot's first section shows
// (collectDeviceStatusWithWorkers with the Workers); tests make it fail.
extern core::Seam<core::Result<deviceStatusView>(const core::Context&, std::string_view state_flag)> SnapshotStatus;
}  // namespace detail

}  // namespace zanthera::cmd
