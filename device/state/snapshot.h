#pragma once
// The daemon's status snapshot: the one record that tells every other
// process what the running tunnel is doing (daemon-status.json).
//
//   clientstate::Snapshot s{.instance_id = id, .pid = getpid(), .interface = "za0",
//                           .lifecycle_state = "running"};
//   std::string text = clientstate::MarshalSnapshot(s);    // compact, no newline
//   auto back = clientstate::UnmarshalSnapshot(text);
//
// Keys appear in a fixed order. `written_at_unix`, `peers`,
// `last_handshake_unix`, `network_up`, the four byte counters,
// `proxy_flows`, `capture_ok` and `internet_exit` are always written; every
// other key is left out when zero, false or empty. The desktop tray relies on
// `instance_id`, `written_at_unix`, `connection_state`, the byte counters,
// `captive_portal_url` and `network_access` keeping their names and meaning.
// Plain values; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/json.h"
#include "device/state/carrier_outage.h"
#include "device/state/proxy_flow.h"

namespace zanthera::clientstate {

// Internet-exit state; every key is left out when empty, so it may be "{}".
struct InternetExit {
  std::string desired_region;  // "worker" when the authority asks for the Worker or names no region
  std::string actual_region;   // empty unless status is "ready"
  std::string pending_region;
  bool pending_failed = false;
  std::string via;      // "edge" or "worker"
  std::string status;   // "ready", "connecting" or "unavailable"
  std::string message;  // the authority's message, or why public traffic is blocked
  int64_t observed_unix = 0;
  bool operator==(const InternetExit&) const = default;
};

struct Snapshot {
  std::string instance_id;  // "<start unix nanos>-<pid>", fixed for one daemon run
  int64_t pid = 0;
  std::string interface;
  std::string lifecycle_state;  // "running"
  int64_t written_at_unix = 0;  // stamped by the publisher, never by the builder
  int64_t peers = 0;
  int64_t last_handshake_unix = 0;
  bool network_up = false;
  uint64_t tunnel_rx_bytes = 0;
  uint64_t tunnel_tx_bytes = 0;
  uint64_t public_exit_rx_bytes = 0;
  uint64_t public_exit_tx_bytes = 0;
  ProxyFlowSummary proxy_flows;
  std::string transport;  // "wg_tcp", "wg_tls" or "wg_quic"; empty for plain UDP or no endpoint
  std::string endpoint_host;
  uint32_t endpoint_port = 0;
  std::string edge_region;
  std::string connection_state;
  std::string connection_reason;
  std::string compatibility_error;
  int64_t connection_since_unix = 0;
  int64_t initial_connection_duration_ms = 0;
  int64_t config_applied_unix = 0;
  int64_t config_refresh_failures = 0;
  int64_t config_refresh_last_failure_unix = 0;
  int64_t config_refresh_last_success_unix = 0;
  int64_t policy_refresh_failures = 0;
  int64_t policy_refresh_last_failure_unix = 0;
  int64_t policy_refresh_last_success_unix = 0;
  std::string route_engine_state;
  std::string route_profile_revision;
  std::string route_runtime_revision;
  std::string route_smart_policy_id;
  uint64_t route_smart_policy_revision = 0;
  std::string route_smart_policy_strategy;
  int64_t route_applied_unix = 0;
  // The daemon's own verdict on public IPv6 egress, which its runtime
  // revision was computed with; readers take it instead of judging the host
  // themselves. Written whenever set (true or false); absent from an older
  // daemon.
  std::optional<bool> route_public_ipv6;
  std::string network_access;  // "online", "captive" or "recovering"
  bool capture_suspended = false;
  std::string capture_mode;  // "system-proxy" or "tun"
  bool capture_ok = false;
  bool capture_degraded = false;
  std::string last_capture_error;
  std::string captive_portal_url;
  int64_t last_link_success_unix = 0;
  int64_t last_data_success_unix = 0;
  std::string egress_health;
  std::string egress_reason;
  int64_t egress_observed_unix = 0;
  InternetExit internet_exit;
  uint64_t recovery_episode = 0;
  bool recovery_active = false;
  int64_t recovery_started_unix = 0;
  int64_t recovery_last_completed_unix = 0;
  int64_t recovery_last_duration_seconds = 0;
  int64_t recovery_attempts = 0;
  int64_t recovery_next_attempt_unix = 0;
  std::string owner_product;  // "cli", "desktop" or "unknown"
  std::string owner_version;
  std::string owner_program;
  std::string run_config_digest;
  std::vector<CarrierDial> carriers;  // left out when empty

  bool operator==(const Snapshot&) const = default;
};

// The snapshot's `internet_exit` object; empty fields are left out.
core::ordered_json EncodeInternetExit(const InternetExit& e);
core::ordered_json EncodeSnapshot(const Snapshot& s);
// One compact JSON object without a trailing newline.
std::string MarshalSnapshot(const Snapshot& s);
// Strict: fails on text that is not a JSON object or on a value of the wrong
// type ("cannot decode <key>"); unknown keys are ignored.
[[nodiscard]] core::Result<Snapshot> UnmarshalSnapshot(std::string_view text);

// Whether the daemon's "connected" rests on a verified service-path check
// (a Worker request through the local proxy passed: last_link_success_unix
// is set), not only on the first WireGuard handshake with the Worker that
// the daemon publishes before any check's verdict.
bool ConnectionVerified(const Snapshot& s);

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the worker
// id, the account id, the interface name and the lexically cleaned state
// directory, joined by single NUL bytes. `connect` compares it with its own
// run configuration's to decide whether to attach to a running daemon.
std::string RunConfigDigest(std::string_view worker_id, std::string_view account_id, std::string_view iface,
                            std::string_view state_dir);

}  // namespace zanthera::clientstate
