/*
 * Turns a Snapshot into JSON with a fixed key order and reads it back, and derives two small facts
 * that other processes use: whether a connection is verified, and a digest of the run
 * configuration. Encoder and decoder each spell out the keys, so a new field has to be added to
 * both or it is lost on the way. The encoder leaves out most empty values, and the decoder fills a
 * default Snapshot, so a left-out key returns as the same empty value. Decoding faults gather in
 * the JSON records and surface when Result() is asked.
 */
#include "device/state/snapshot.h"

#include <openssl/sha.h>

#include "core/hex.h"
#include "core/json_put.h"
#include "core/json_record.h"
#include "core/path.h"

namespace zanthera::clientstate {

namespace {

// Returns nothing: a value of the wrong type is kept as a fault in `f`, so the caller has to check
// f.Result() afterwards.
void ReadInternetExit(core::JSONRecord& f, InternetExit& e) {
  f.String("desired_region", e.desired_region);
  f.String("actual_region", e.actual_region);
  f.String("pending_region", e.pending_region);
  f.Bool("pending_failed", e.pending_failed);
  f.String("via", e.via);
  f.String("status", e.status);
  f.String("message", e.message);
  f.Int("observed_unix", e.observed_unix);
}

}  // namespace

core::ordered_json EncodeInternetExit(const InternetExit& e) {
  // Starting from object() makes an all-empty exit encode as {}; a default-constructed value would
  // encode as null.
  core::ordered_json j = core::ordered_json::object();
  core::PutUnlessEmpty(j, "desired_region", e.desired_region);
  core::PutUnlessEmpty(j, "actual_region", e.actual_region);
  core::PutUnlessEmpty(j, "pending_region", e.pending_region);
  core::PutUnlessEmpty(j, "pending_failed", e.pending_failed);
  core::PutUnlessEmpty(j, "via", e.via);
  core::PutUnlessEmpty(j, "status", e.status);
  core::PutUnlessEmpty(j, "message", e.message);
  core::PutUnlessEmpty(j, "observed_unix", e.observed_unix);
  return j;
}

// The order of the statements is the order of the keys in the output, because ordered_json keeps
// insertion order. Moving a line changes the text that is written.
core::ordered_json EncodeSnapshot(const Snapshot& s) {
  core::ordered_json j = core::ordered_json::object();
  core::PutUnlessEmpty(j, "instance_id", s.instance_id);
  core::PutUnlessEmpty(j, "pid", s.pid);
  core::PutUnlessEmpty(j, "interface", s.interface);
  core::PutUnlessEmpty(j, "lifecycle_state", s.lifecycle_state);
  // Plain assignment writes the key even when the value is 0 or false, so a reader sees "peers":0
  // instead of a missing key. PutUnlessEmpty would drop it.
  j["written_at_unix"] = s.written_at_unix;
  j["peers"] = s.peers;
  j["last_handshake_unix"] = s.last_handshake_unix;
  j["network_up"] = s.network_up;
  j["tunnel_rx_bytes"] = s.tunnel_rx_bytes;
  j["tunnel_tx_bytes"] = s.tunnel_tx_bytes;
  j["public_exit_rx_bytes"] = s.public_exit_rx_bytes;
  j["public_exit_tx_bytes"] = s.public_exit_tx_bytes;
  // Always an object, since its attempts, successes and failures are written even at 0.
  j["proxy_flows"] = EncodeProxyFlowSummary(s.proxy_flows);
  core::PutUnlessEmpty(j, "transport", s.transport);
  core::PutUnlessEmpty(j, "endpoint_host", s.endpoint_host);
  core::PutUnlessEmpty(j, "endpoint_port", s.endpoint_port);
  core::PutUnlessEmpty(j, "edge_region", s.edge_region);
  core::PutUnlessEmpty(j, "connection_state", s.connection_state);
  core::PutUnlessEmpty(j, "connection_reason", s.connection_reason);
  core::PutUnlessEmpty(j, "compatibility_error", s.compatibility_error);
  core::PutUnlessEmpty(j, "connection_since_unix", s.connection_since_unix);
  core::PutUnlessEmpty(j, "initial_connection_duration_ms", s.initial_connection_duration_ms);
  core::PutUnlessEmpty(j, "config_applied_unix", s.config_applied_unix);
  core::PutUnlessEmpty(j, "config_refresh_failures", s.config_refresh_failures);
  core::PutUnlessEmpty(j, "config_refresh_last_failure_unix", s.config_refresh_last_failure_unix);
  core::PutUnlessEmpty(j, "config_refresh_last_success_unix", s.config_refresh_last_success_unix);
  core::PutUnlessEmpty(j, "policy_refresh_failures", s.policy_refresh_failures);
  core::PutUnlessEmpty(j, "policy_refresh_last_failure_unix", s.policy_refresh_last_failure_unix);
  core::PutUnlessEmpty(j, "policy_refresh_last_success_unix", s.policy_refresh_last_success_unix);
  core::PutUnlessEmpty(j, "route_engine_state", s.route_engine_state);
  core::PutUnlessEmpty(j, "route_profile_revision", s.route_profile_revision);
  core::PutUnlessEmpty(j, "route_runtime_revision", s.route_runtime_revision);
  core::PutUnlessEmpty(j, "route_smart_policy_id", s.route_smart_policy_id);
  core::PutUnlessEmpty(j, "route_smart_policy_revision", s.route_smart_policy_revision);
  core::PutUnlessEmpty(j, "route_smart_policy_strategy", s.route_smart_policy_strategy);
  core::PutUnlessEmpty(j, "route_applied_unix", s.route_applied_unix);
  // Tests whether a verdict exists, not what it is, so false is written too. PutUnlessEmpty on the
  // bool would make "no IPv6" look the same as "not known".
  if (s.route_public_ipv6) j["route_public_ipv6"] = *s.route_public_ipv6;
  core::PutUnlessEmpty(j, "network_access", s.network_access);
  core::PutUnlessEmpty(j, "capture_suspended", s.capture_suspended);
  core::PutUnlessEmpty(j, "capture_mode", s.capture_mode);
  // Assigned directly, unlike the capture keys around it, so that a capture that is not working
  // shows up as an explicit false.
  j["capture_ok"] = s.capture_ok;
  core::PutUnlessEmpty(j, "capture_degraded", s.capture_degraded);
  core::PutUnlessEmpty(j, "last_capture_error", s.last_capture_error);
  core::PutUnlessEmpty(j, "captive_portal_url", s.captive_portal_url);
  core::PutUnlessEmpty(j, "last_link_success_unix", s.last_link_success_unix);
  core::PutUnlessEmpty(j, "last_data_success_unix", s.last_data_success_unix);
  core::PutUnlessEmpty(j, "egress_health", s.egress_health);
  core::PutUnlessEmpty(j, "egress_reason", s.egress_reason);
  core::PutUnlessEmpty(j, "egress_observed_unix", s.egress_observed_unix);
  j["internet_exit"] = EncodeInternetExit(s.internet_exit);
  core::PutUnlessEmpty(j, "recovery_episode", s.recovery_episode);
  core::PutUnlessEmpty(j, "recovery_active", s.recovery_active);
  core::PutUnlessEmpty(j, "recovery_started_unix", s.recovery_started_unix);
  core::PutUnlessEmpty(j, "recovery_last_completed_unix", s.recovery_last_completed_unix);
  core::PutUnlessEmpty(j, "recovery_last_duration_seconds", s.recovery_last_duration_seconds);
  core::PutUnlessEmpty(j, "recovery_attempts", s.recovery_attempts);
  core::PutUnlessEmpty(j, "recovery_next_attempt_unix", s.recovery_next_attempt_unix);
  core::PutUnlessEmpty(j, "owner_product", s.owner_product);
  core::PutUnlessEmpty(j, "owner_version", s.owner_version);
  core::PutUnlessEmpty(j, "owner_program", s.owner_program);
  core::PutUnlessEmpty(j, "run_config_digest", s.run_config_digest);
  // The array is built only when there is something in it, and keeps the order of s.carriers.
  if (!s.carriers.empty()) {
    core::ordered_json carriers = core::ordered_json::array();
    for (const auto& c : s.carriers) carriers.push_back(EncodeCarrierDial(c));
    j["carriers"] = std::move(carriers);
  }
  return j;
}

std::string MarshalSnapshot(const Snapshot& s) { return core::EncodeJSONCompact(EncodeSnapshot(s)); }

// Either the whole text decodes or an error comes back: each failure returns before `s` does, so a
// caller never receives a half-filled snapshot. Faults of the top-level keys wait in `f` until the
// check at the end.
core::Result<Snapshot> UnmarshalSnapshot(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(auto j, core::ParseJSON(text));
  // Text such as [] or 5 is valid JSON but has no keys to read, so it is refused before the record
  // is built on it.
  if (!j.is_object()) return core::Fail("snapshot: not an object");
  Snapshot s;
  core::JSONRecord f(j);
  f.String("instance_id", s.instance_id);
  f.Int("pid", s.pid);
  f.String("interface", s.interface);
  f.String("lifecycle_state", s.lifecycle_state);
  f.Int("written_at_unix", s.written_at_unix);
  f.Int("peers", s.peers);
  f.Int("last_handshake_unix", s.last_handshake_unix);
  f.Bool("network_up", s.network_up);
  f.Uint("tunnel_rx_bytes", s.tunnel_rx_bytes);
  f.Uint("tunnel_tx_bytes", s.tunnel_tx_bytes);
  f.Uint("public_exit_rx_bytes", s.public_exit_rx_bytes);
  f.Uint("public_exit_tx_bytes", s.public_exit_tx_bytes);
  // The nested object is a record with faults of its own, so it is checked here. If there is no
  // such object, the summary keeps its zeros.
  if (auto flows = f.Object("proxy_flows")) {
    ReadProxyFlowSummary(*flows, s.proxy_flows);
    ZA_RETURN_IF_ERROR(flows->Result());
  }
  f.String("transport", s.transport);
  f.String("endpoint_host", s.endpoint_host);
  f.Uint("endpoint_port", s.endpoint_port);
  f.String("edge_region", s.edge_region);
  f.String("connection_state", s.connection_state);
  f.String("connection_reason", s.connection_reason);
  f.String("compatibility_error", s.compatibility_error);
  f.Int("connection_since_unix", s.connection_since_unix);
  f.Int("initial_connection_duration_ms", s.initial_connection_duration_ms);
  f.Int("config_applied_unix", s.config_applied_unix);
  f.Int("config_refresh_failures", s.config_refresh_failures);
  f.Int("config_refresh_last_failure_unix", s.config_refresh_last_failure_unix);
  f.Int("config_refresh_last_success_unix", s.config_refresh_last_success_unix);
  f.Int("policy_refresh_failures", s.policy_refresh_failures);
  f.Int("policy_refresh_last_failure_unix", s.policy_refresh_last_failure_unix);
  f.Int("policy_refresh_last_success_unix", s.policy_refresh_last_success_unix);
  f.String("route_engine_state", s.route_engine_state);
  f.String("route_profile_revision", s.route_profile_revision);
  f.String("route_runtime_revision", s.route_runtime_revision);
  f.String("route_smart_policy_id", s.route_smart_policy_id);
  f.Uint("route_smart_policy_revision", s.route_smart_policy_revision);
  f.String("route_smart_policy_strategy", s.route_smart_policy_strategy);
  f.Int("route_applied_unix", s.route_applied_unix);
  // Looks in `j` directly because f.Bool alone could not tell a missing key from false. Missing or
  // null leaves the optional unset, while true and false both set it.
  if (auto v6 = j.find("route_public_ipv6"); v6 != j.end() && !v6->is_null()) {
    bool verdict = false;
    // With a value of the wrong type the fault stays in `f` and the final check rejects the
    // snapshot, so the placeholder false does not get out.
    f.Bool("route_public_ipv6", verdict);
    s.route_public_ipv6 = verdict;
  }
  f.String("network_access", s.network_access);
  f.Bool("capture_suspended", s.capture_suspended);
  f.String("capture_mode", s.capture_mode);
  f.Bool("capture_ok", s.capture_ok);
  f.Bool("capture_degraded", s.capture_degraded);
  f.String("last_capture_error", s.last_capture_error);
  f.String("captive_portal_url", s.captive_portal_url);
  f.Int("last_link_success_unix", s.last_link_success_unix);
  f.Int("last_data_success_unix", s.last_data_success_unix);
  f.String("egress_health", s.egress_health);
  f.String("egress_reason", s.egress_reason);
  f.Int("egress_observed_unix", s.egress_observed_unix);
  // An empty object is normal here and leaves each field at its default.
  if (auto exit = f.Object("internet_exit")) {
    ReadInternetExit(*exit, s.internet_exit);
    ZA_RETURN_IF_ERROR(exit->Result());
  }
  f.Uint("recovery_episode", s.recovery_episode);
  f.Bool("recovery_active", s.recovery_active);
  f.Int("recovery_started_unix", s.recovery_started_unix);
  f.Int("recovery_last_completed_unix", s.recovery_last_completed_unix);
  f.Int("recovery_last_duration_seconds", s.recovery_last_duration_seconds);
  f.Int("recovery_attempts", s.recovery_attempts);
  f.Int("recovery_next_attempt_unix", s.recovery_next_attempt_unix);
  f.String("owner_product", s.owner_product);
  f.String("owner_version", s.owner_version);
  f.String("owner_program", s.owner_program);
  f.String("run_config_digest", s.run_config_digest);
  for (auto& c : f.ObjectList("carriers")) {
    // A fresh value per element, so that a key left out of one carrier does not take over the
    // value of the carrier before it.
    CarrierDial dial;
    ReadCarrierDial(c, dial);
    // Checked before the push: one carrier that cannot be decoded fails the whole snapshot instead
    // of being skipped.
    ZA_RETURN_IF_ERROR(c.Result());
    s.carriers.push_back(std::move(dial));
  }
  // Must stay behind the last read from `f`. A wrong type in an early key such as pid is reported
  // only here.
  ZA_RETURN_IF_ERROR(f.Result());
  return s;
}

// Needs both halves. "connected" with last_link_success_unix 0 is not verified yet, and an old
// success does not count once the state is something else. A snapshot without these keys decodes
// to "" and 0 and gives false.
bool ConnectionVerified(const Snapshot& s) { return s.connection_state == "connected" && s.last_link_success_unix > 0; }

// The order of the parts, the separators and the length are all part of the result. Changing one
// of them changes the digest, so a daemon started before the change would no longer match the same
// configuration.
std::string RunConfigDigest(std::string_view worker_id, std::string_view account_id, std::string_view iface,
                            std::string_view state_dir) {
  std::string input;
  // The NUL after each part keeps the borders visible: "ab" and "c" give other bytes than "a" and
  // "bc", which would be equal if simply joined.
  input.append(worker_id).push_back('\0');
  input.append(account_id).push_back('\0');
  input.append(iface).push_back('\0');
  // Cleaning comes first, so that two spellings of a directory that clean to the same path give
  // the same digest. Being the last part, it needs no separator after it.
  input.append(core::CleanPath(state_dir));
  unsigned char sum[SHA256_DIGEST_LENGTH];
  // The length is passed explicitly because the input contains NUL bytes.
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), sum);
  // Half of the 32-byte hash is kept; 16 bytes make 32 hex digits.
  return core::HexEncode(std::span<const uint8_t>(sum, 16));
}

}  // namespace zanthera::clientstate
