/*
 * Turns a deviceStatus record into an ordered JSON object, and a Worker state number into a
 * lower-case word. Keys come out in the order they are inserted, so the order of the statements in
 * ToJSON is part of the output. A plain assignment writes its key whatever the value,
 * PutUnlessEmpty drops false, 0 and "", and optional fields are written when they are engaged. The
 * record is only read, and the result shares nothing with it.
 */
#include "device/status/device_status.h"

#include <utility>

#include "core/format.h"
#include "core/json_put.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::devicestatus {

// To add a field, put its line at the same place as in the struct and choose between assignment
// and PutUnlessEmpty with care: moving a key from the first to the second makes it vanish for
// readers that expect it in each record.
core::ordered_json ToJSON(const deviceStatus& st) {
  core::ordered_json j = core::ordered_json::object();
  j["logged_in"] = st.logged_in;
  core::PutUnlessEmpty(j, "account", st.account);
  // A reader has to take a missing key as the empty value: false is left out here, so absence and
  // false mean the same.
  core::PutUnlessEmpty(j, "session_expired", st.session_expired);
  core::PutUnlessEmpty(j, "session_rejected_unix", st.session_rejected_unix);
  j["registered"] = st.registered;
  core::PutUnlessEmpty(j, "account_mismatch", st.account_mismatch);
  core::PutUnlessEmpty(j, "device_id", st.device_id);
  core::PutUnlessEmpty(j, "overlay_ip", st.overlay_ip);
  j["tunnel_running"] = st.tunnel_running;
  j["tunnel_stray"] = st.tunnel_stray;
  j["tunnel_starting"] = st.tunnel_starting;
  j["lifecycle_state"] = st.lifecycle_state;
  core::PutUnlessEmpty(j, "runtime_tracking_degraded", st.runtime_tracking_degraded);
  core::PutUnlessEmpty(j, "tunnel_version", st.tunnel_version);
  core::PutUnlessEmpty(j, "tunnel_rx_bytes", st.tunnel_rx_bytes);
  core::PutUnlessEmpty(j, "tunnel_tx_bytes", st.tunnel_tx_bytes);
  core::PutUnlessEmpty(j, "tunnel_owner", st.tunnel_owner);
  core::PutUnlessEmpty(j, "boot_owner", st.boot_owner);
  j["peers"] = st.peers;
  // Written even at its default of -1. An age of 0 seconds is a real value, so 0 could neither
  // stand for "no age" nor be dropped as empty.
  j["last_handshake_age_seconds"] = st.last_handshake_age_seconds;
  core::PutUnlessEmpty(j, "transport", st.transport);
  core::PutUnlessEmpty(j, "endpoint", st.endpoint);
  core::PutUnlessEmpty(j, "edge_region", st.edge_region);
  j["connection_state"] = st.connection_state;
  core::PutUnlessEmpty(j, "connection_reason", st.connection_reason);
  core::PutUnlessEmpty(j, "compatibility_error", st.compatibility_error);
  core::PutUnlessEmpty(j, "config_refresh_failures", st.config_refresh_failures);
  core::PutUnlessEmpty(j, "config_refresh_last_failure_unix", st.config_refresh_last_failure_unix);
  core::PutUnlessEmpty(j, "config_refresh_last_success_unix", st.config_refresh_last_success_unix);
  core::PutUnlessEmpty(j, "policy_refresh_failures", st.policy_refresh_failures);
  core::PutUnlessEmpty(j, "policy_refresh_last_failure_unix", st.policy_refresh_last_failure_unix);
  core::PutUnlessEmpty(j, "policy_refresh_last_success_unix", st.policy_refresh_last_success_unix);
  core::PutUnlessEmpty(j, "connection_since_unix", st.connection_since_unix);
  j["last_link_success_age_seconds"] = st.last_link_success_age_seconds;
  j["last_data_success_age_seconds"] = st.last_data_success_age_seconds;
  core::PutUnlessEmpty(j, "egress_health", st.egress_health);
  core::PutUnlessEmpty(j, "egress_reason", st.egress_reason);
  j["egress_observed_age_seconds"] = st.egress_observed_age_seconds;
  // Presence of the optional decides, not its content: an engaged value is encoded even if its own
  // fields are all at their defaults. The check also guards the dereference.
  if (st.internet_exit) j["internet_exit"] = clientstate::EncodeInternetExit(*st.internet_exit);
  if (st.proxy_flows) j["proxy_flows"] = clientstate::EncodeProxyFlowSummary(*st.proxy_flows);
  core::PutUnlessEmpty(j, "recovery_episode", st.recovery_episode);
  core::PutUnlessEmpty(j, "recovery_active", st.recovery_active);
  core::PutUnlessEmpty(j, "recovery_started_unix", st.recovery_started_unix);
  // Tested by hand because an engaged false has to be written. Passing the inner bool to
  // PutUnlessEmpty would drop it, and "intent is off" would look like "no intent".
  if (st.intent_connected) j["intent_connected"] = *st.intent_connected;
  core::PutUnlessEmpty(j, "intent_since_unix", st.intent_since_unix);
  core::PutUnlessEmpty(j, "recovery_attempts", st.recovery_attempts);
  core::PutUnlessEmpty(j, "recovery_next_attempt_unix", st.recovery_next_attempt_unix);
  j["network"] = st.network;
  core::PutUnlessEmpty(j, "network_access", st.network_access);
  if (!st.capture_residue.empty()) j["capture_residue"] = st.capture_residue;
  core::PutUnlessEmpty(j, "capture_suspended", st.capture_suspended);
  core::PutUnlessEmpty(j, "capture_mode", st.capture_mode);
  j["capture_ok"] = st.capture_ok;
  core::PutUnlessEmpty(j, "capture_degraded", st.capture_degraded);
  core::PutUnlessEmpty(j, "last_capture_error", st.last_capture_error);
  core::PutUnlessEmpty(j, "captive_portal_available", st.captive_portal_available);
  core::PutUnlessEmpty(j, "start_phase", st.start_phase);
  core::PutUnlessEmpty(j, "start_since_unix", st.start_since_unix);
  core::PutUnlessEmpty(j, "last_start_error", st.last_start_error);
  core::PutUnlessEmpty(j, "last_start_reason", st.last_start_reason);
  core::PutUnlessEmpty(j, "proxy_address", st.proxy_address);
  core::PutUnlessEmpty(j, "profile_revision", st.profile_revision);
  // The value is already JSON and is copied in as it stands, with no encoder in between.
  if (st.last_profile_change) j["last_profile_change"] = *st.last_profile_change;
  j["routing"] = st.routing;
  j["rules"] = st.rules;
  core::PutUnlessEmpty(j, "smart_policy", st.smart_policy);
  core::PutUnlessEmpty(j, "smart_policy_revision", st.smart_policy_revision);
  core::PutUnlessEmpty(j, "access_region", st.access_region);
  core::PutUnlessEmpty(j, "smart_policy_selection", st.smart_policy_selection);
  core::PutUnlessEmpty(j, "smart_policy_updated_unix", st.smart_policy_updated_unix);
  // Starts as an explicit array: a default-constructed JSON value is null, so without this a
  // record with no Workers would yield null instead of [].
  core::ordered_json workers = core::ordered_json::array();
  for (const auto& w : st.workers) {
    // The list of pairs becomes an object with its keys in this order. All three are written for
    // each Worker, so one without an address has "overlay_ip":"".
    workers.push_back(core::ordered_json{{"id", w.id}, {"state", w.state}, {"overlay_ip", w.overlay_ip}});
  }
  j["workers"] = std::move(workers);
  // Added beside the array, not in place of it: "workers" is present whether or not this flag is
  // set.
  core::PutUnlessEmpty(j, "workers_unavailable", st.workers_unavailable);
  // Unlike "workers", an empty list leaves the key out altogether. The conditions keep the order
  // they have in the record.
  if (!st.conditions.empty()) {
    core::ordered_json list = core::ordered_json::array();
    for (const auto& c : st.conditions) list.push_back(clientstate::EncodeCondition(c));
    j["conditions"] = std::move(list);
  }
  j["version"] = st.version;
  j["state_dir"] = st.state_dir;
  return j;
}

// Works on the generated enum name, so a state added to the enum gets its word without a change
// here. WORKER_STATE_READY loses its prefix to become READY, then "ready".
std::string workerStateName(v1::WorkerState state) {
  // The enum has int as its underlying type and can hold numbers that name no state, such as 999
  // or -1; these stop here, before a name is looked up.
  if (!v1::WorkerState_IsValid(state)) return "unknown";
  std::string_view name = v1::WorkerState_Name(state);
  if (name.empty()) return "unknown";
  constexpr std::string_view kPrefix = "WORKER_STATE_";
  // Cut only after the prefix is found, since remove_prefix drops characters without looking at
  // them. A name without the prefix is kept whole and just lowered.
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return core::ToLowerASCII(name);
}

}  // namespace zanthera::devicestatus
