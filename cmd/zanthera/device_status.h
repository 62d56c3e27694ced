#pragma once
// The device's own status: who is signed in, whether the device is
// registered, whether the resident daemon runs and how it is doing (its fresh
// snapshot and the statistics of za0), who owns the tunnel and the boot job,
// the routing profile and smart policy, the workspace's Workers and the
// user-facing conditions, as one record or a short aligned text report.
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

#include "cmd/zanthera/ownership.h"
#include "cmd/zanthera/runtime_observe.h"
#include "packages/clientsmartpolicy/smart_policy.h"
#include "packages/clientstate/carrier_outage.h"
#include "packages/clientstate/conditions.h"
#include "packages/clientstate/proxy_flow.h"
#include "packages/clientstate/snapshot.h"
#include "packages/core/context.h"
#include "packages/core/err.h"
#include "packages/core/json.h"
#include "packages/core/seam.h"
#include "packages/zantheraclient/applier/wg_control.h"
#include "platform/cmdline/command.h"

namespace zanthera::v1 {
class RoutingProfile;
}  // namespace zanthera::v1

namespace zanthera::cmd {

inline constexpr char kDeviceStatusSchema[] = "zanthera.cli.device-status/v1";
// The interface whose statistics status reads, whatever --device other
// commands are given.
inline constexpr char kStatusInterface[] = "za0";
inline constexpr char kStatusProxyAddress[] = "127.0.0.1:9918";
// A newest handshake at most this old still counts as connected.
inline constexpr int64_t kConnectedHandshakeAgeSeconds = 180;
inline constexpr auto kWorkerListTimeout = std::chrono::seconds(5);

struct deviceStatusWorker {
  std::string id;
  std::string state;  // "ready", "provisioning", ...; "unknown" for an unnamed number
  std::string overlay_ip;
  bool operator==(const deviceStatusWorker&) const = default;
};

// The record; ToJSON writes its keys in field order.
struct deviceStatus {
  bool logged_in = false;
  std::string account;
  bool session_expired = false;
  int64_t session_rejected_unix = 0;
  bool registered = false;
  bool account_mismatch = false;
  std::string device_id;
  std::string overlay_ip;
  bool tunnel_running = false;
  bool tunnel_stray = false;
  bool tunnel_starting = false;
  std::string lifecycle_state = "stopped";
  bool runtime_tracking_degraded = false;
  std::string tunnel_version;
  uint64_t tunnel_rx_bytes = 0;
  uint64_t tunnel_tx_bytes = 0;
  std::string tunnel_owner;
  std::string boot_owner;
  int64_t peers = 0;
  int64_t last_handshake_age_seconds = -1;
  std::string transport;
  std::string endpoint;
  std::string edge_region;
  std::string connection_state = "disconnected";
  std::string connection_reason;
  std::string compatibility_error;
  int64_t config_refresh_failures = 0;
  int64_t config_refresh_last_failure_unix = 0;
  int64_t config_refresh_last_success_unix = 0;
  int64_t policy_refresh_failures = 0;
  int64_t policy_refresh_last_failure_unix = 0;
  int64_t policy_refresh_last_success_unix = 0;
  int64_t connection_since_unix = 0;
  int64_t last_link_success_age_seconds = -1;
  int64_t last_data_success_age_seconds = -1;
  std::string egress_health;
  std::string egress_reason;
  int64_t egress_observed_age_seconds = -1;
  std::optional<clientstate::InternetExit> internet_exit;
  std::optional<clientstate::ProxyFlowSummary> proxy_flows;
  uint64_t recovery_episode = 0;
  bool recovery_active = false;
  int64_t recovery_started_unix = 0;
  std::optional<bool> intent_connected;  // present whenever an intent exists
  int64_t intent_since_unix = 0;
  int64_t recovery_attempts = 0;
  int64_t recovery_next_attempt_unix = 0;
  std::string network;  // "tun", "off", "proxy"; empty without a readable profile
  std::string network_access;
  std::vector<std::string> capture_residue;
  bool capture_suspended = false;
  std::string capture_mode;
  bool capture_ok = false;
  bool capture_degraded = false;
  std::string last_capture_error;
  bool captive_portal_available = false;
  std::string start_phase;
  int64_t start_since_unix = 0;
  std::string last_start_error;
  std::string last_start_reason;
  std::string proxy_address;
  std::string profile_revision;
  std::optional<core::ordered_json> last_profile_change;
  std::string routing;  // "global", "direct", "smart", "unset"; empty without a readable profile
  int64_t rules = 0;
  std::string smart_policy;
  uint64_t smart_policy_revision = 0;
  std::string access_region;
  std::string smart_policy_selection;
  int64_t smart_policy_updated_unix = 0;
  std::vector<deviceStatusWorker> workers;
  bool workers_unavailable = false;
  std::vector<clientstate::Condition> conditions;
  std::string version;
  std::string state_dir;
};

core::ordered_json ToJSON(const deviceStatus& st);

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
// The detail texts of the failing system-proxy check for the engine's port
// while no daemon runs; empty when the check passes or is not available.
extern core::Seam<std::vector<std::string>(const std::string& state_dir, const runtimeObservation& obs)>
    captureResidueDetails;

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
                                                     const ownership& own, core::WallTime now);

// The owner text of a holder, empty for nobody and this install.
std::string ownerText(holder h, product p);

// The collection with the presence, ownership and clock it reads given.
struct deviceStatusSources {
  std::function<runtimeObservation(const core::Context&, const std::string&)> observe;
  std::function<ownership(const std::string&, const presenceTest&)> owners;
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
