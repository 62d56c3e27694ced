#pragma once
// The device's own status: who is signed in, whether the device is
// registered, whether the resident daemon runs and how it is doing (its fresh
// snapshot and the statistics of za0), who owns the tunnel and the boot job,
// the routing profile and smart policy, the workspace's Workers and the
// user-facing conditions, collected into the record of device/status
// or a short aligned text report.
//
//   ZA_ASSIGN_OR_RETURN(auto view, cmd::collectDeviceStatusWithWorkers(ctx, state_flag, /*withWorkers=*/true));
//   std::string text = cmd::deviceStatusText(view);
//   auto json = cmd::ToJSON(view.st);
//
// Collection only reads: it takes no locks, and every source that is
// missing or unreadable leaves its keys at their defaults. The Worker list
// is the only network call (5 s). Thread-safe as far as the seams are.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/context.h"
#include "core/err.h"
#include "core/json.h"
#include "core/seam.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/state/carrier_outage.h"
#include "device/state/conditions.h"
#include "device/state/proxy_flow.h"
#include "device/state/snapshot.h"
#include "device/status/device_status.h"
#include "device/tunnel/applier/wg_control.h"
#include "platform/cmdline/command.h"

namespace zanthera::v1 {
class RoutingProfile;
}  // namespace zanthera::v1

namespace zanthera::cmd {

using devicestatus::deviceStatus;
using devicestatus::deviceStatusWorker;
using devicestatus::kDeviceStatusSchema;
using devicestatus::ToJSON;

// The interface whose statistics status reads, whatever --device other
// commands are given.
inline constexpr char kStatusInterface[] = "za0";
inline constexpr char kStatusProxyAddress[] = "127.0.0.1:9918";
// A newest handshake at most this old still counts as connected.
inline constexpr int64_t kConnectedHandshakeAgeSeconds = 180;
inline constexpr auto kWorkerListTimeout = std::chrono::seconds(5);

// What the collection hands its callers.
struct deviceStatusView {
  deviceStatus st;
  std::shared_ptr<const v1::RoutingProfile> profile;  // null when it could not be read
  std::optional<core::Err> profErr;
  std::optional<clientsmartpolicy::State> policy;
  bool statOK = false;  // interface statistics or the snapshot's were available
  pid_t daemonPID = 0;
};

// The statistics of kStatusInterface, as wg(8) reads them (control socket,
// else kernel WireGuard).
extern core::Seam<core::Result<zantheraclient::PeerStatSummary>()> StatusInterfaceStat;
// While no daemon runs: what a killed one left of its traffic capture (our
// redirect table, rules and routes, then a system proxy still pointing at
// its port), one text each; empty when nothing is left.
extern core::Seam<std::vector<std::string>(const std::string& state_dir, const runtimeObservation& obs)>
    captureResidueDetails;
// The system-proxy part of that: the failing system-proxy check's detail.
std::vector<std::string> systemProxyResidue(const std::string& state_dir, const runtimeObservation& obs);

// Everything the start attempt contributes.
struct startAttemptReport {
  std::string phase;
  int64_t since = 0;
  bool connecting = false;
  std::string lastError;
  std::string lastReason;
  bool operator==(const startAttemptReport&) const = default;
};
startAttemptReport reportStartAttempt(bool running, const std::optional<clientdaemon::StartAttempt>& attempt,
                                      core::WallTime now, const std::function<bool(pid_t)>& alive);

// The snapshot's part of the record and the connection state from it and
// from the interface statistics (`stat`; a failure falls back to the
// snapshot when it says network_up). Only for a running daemon. Returns
// whether statistics were available.
bool applyRunningDaemon(deviceStatus& st, const runtimeObservation& obs,
                        const core::Result<zantheraclient::PeerStatSummary>& stat, core::WallTime now);

// The masked address of a carrier's route ("wg_tls" and "wg_quic" only);
// empty when none can be shown.
std::string maskedCandidate(std::string_view carrier, std::string_view route);

struct outageEvidence {
  bool outage = false;
  std::string text;
};
outageEvidence carrierOutageEvidence(const std::vector<clientstate::CarrierDial>& carriers, core::WallTime now);

std::vector<clientstate::Condition> statusConditions(const deviceStatus& st,
                                                     const std::vector<clientstate::CarrierDial>& carriers,
                                                     const ownership& own, core::WallTime now,
                                                     bool state_dir_full = false);

// True when the file system of the state directory has no room left for a
// small file's atomic replacement (under 64 KiB or no inode free); a
// failed statvfs is no evidence and reads as false.
extern core::Seam<bool(const std::string& state_dir)> StateDirFull;

// The owner text of a holder, empty for nobody and this install.
std::string ownerText(holder h, product p);

// The collection with the presence, ownership and clock it reads given.
struct deviceStatusSources {
  std::function<runtimeObservation(const core::Context&, const std::string&)> observe;
  // With the observation's fresh snapshot, which it need not read again.
  std::function<ownership(const std::string&, const presenceTest&, const std::optional<clientstate::Snapshot>&)> owners;
  std::function<bool(pid_t)> alive;  // signal 0 succeeds or fails only for lack of permission
};
deviceStatusSources defaultDeviceStatusSources();

// Only an unresolvable state directory (`state_flag` as --state) fails.
[[nodiscard]] core::Result<deviceStatusView> collectDeviceStatusWithWorkers(const core::Context& ctx,
                                                                            std::string_view state_flag,
                                                                            bool withWorkers);
[[nodiscard]] core::Result<deviceStatusView> collectDeviceStatusFrom(const core::Context& ctx,
                                                                     std::string_view state_flag, bool withWorkers,
                                                                     const deviceStatusSources& sources);

// The aligned text report; every line ends with a newline.
std::string deviceStatusText(const deviceStatusView& view);

// The phrase of a connecting or reconnecting reason.
std::string connectionReasonPhrase(std::string_view reason);

// Collects (the Worker list unless `withWorkers` is false) and emits the
// record with --json, else the text report on the command's output.
[[nodiscard]] core::Result<void> runDeviceStatus(const cmdline::Invocation& inv, bool withWorkers);

}  // namespace zanthera::cmd
