#pragma once
// The device-status record: what `zanthera status` reports about this
// device (sign-in, registration, the resident daemon and its connection, the
// capture, the routing profile and smart policy, the workspace's Workers and
// the user-facing conditions), and its JSON form, the data of
// "zanthera.cli.device-status/v1".
//
//   devicestatus::deviceStatus st;
//   st.logged_in = true;
//   core::ordered_json j = devicestatus::ToJSON(st);   // keys in field order
//
// The record is a plain value; who fills it lives with the status command.
// Thread-compatible.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "device/state/conditions.h"
#include "device/state/proxy_flow.h"
#include "device/state/snapshot.h"

namespace zanthera::v1 {
enum WorkerState : int;
}  // namespace zanthera::v1

namespace zanthera::devicestatus {

inline constexpr char kDeviceStatusSchema[] = "zanthera.cli.device-status/v1";

struct deviceStatusWorker {
  std::string id;
  std::string state;  // "ready", "provisioning", ...; "unknown" for an unnamed number
  std::string overlay_ip;
  bool operator==(const deviceStatusWorker&) const = default;
};

// The record; ToJSON writes its keys in field order. The keys marked
// "always" in ToJSON are written whatever their value; the others are left
// out when empty (core::PutUnlessEmpty).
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

// A Worker's state as users read it: the enum name without its
// "WORKER_STATE_" prefix, in lower case ("ready", "provisioning"); "unknown"
// for a number that names no state.
std::string workerStateName(v1::WorkerState state);

}  // namespace zanthera::devicestatus
