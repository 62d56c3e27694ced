/*
 * Pins the JSON form of the status record and two helpers that work on its data. Encoding is
 * compared byte for byte with golden files, and the same files are decoded back into records.
 * Full() and snapshot_full.json describe one record and have to change together. Smaller tables
 * cover what the decoder accepts, the optional IPv6 verdict, when a connection counts as verified,
 * and the run configuration digest.
 */
#include "device/state/snapshot.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::clientstate {
namespace {

// An empty result is reported with EXPECT because ASSERT cannot be used in a function that returns
// a value. The caller goes on with the empty text, and its own comparison then fails too.
std::string Golden(const std::string& name) {
  std::string text = testsupport::ReadAll(std::string(ZA_CLIENTSTATE_TESTDATA) + "/" + name);
  EXPECT_FALSE(text.empty()) << "missing golden file " << name;
  return text;
}

// Every key set, with the values of testdata/snapshot_full.json.
Snapshot Full() {
  Snapshot s;
  s.instance_id = "1700000000123456789-4242";
  s.pid = 4242;
  s.interface = "za0";
  s.lifecycle_state = "running";
  s.written_at_unix = 1700000100;
  s.peers = 2;
  s.last_handshake_unix = 1700000090;
  s.network_up = true;
  // The largest unsigned 64-bit value has to survive exactly; a path through a signed integer or a
  // double would change it.
  s.tunnel_rx_bytes = UINT64_MAX;
  s.tunnel_tx_bytes = 2048;
  s.public_exit_rx_bytes = 300;
  s.public_exit_tx_bytes = 400;
  s.proxy_flows.WindowSeconds = 300;
  s.proxy_flows.Attempts = 9;
  s.proxy_flows.Successes = 7;
  s.proxy_flows.Failures = 2;
  s.proxy_flows.Denied = 1;
  s.proxy_flows.HostUnreachable = 1;
  s.proxy_flows.LastSuccessUnix = 1700000095;
  s.proxy_flows.LastFailureUnix = 1700000080;
  s.proxy_flows.LastPathFailureUnix = 1700000070;
  s.proxy_flows.LastFailure = "host_unreachable";
  s.proxy_flows.DistinctPathFailures = 1;
  s.transport = "wg_tls";
  s.endpoint_host = "edge-fra.example.net";
  s.endpoint_port = 443;
  s.edge_region = "eu-central";
  s.connection_state = "connected";
  s.connection_reason = "link_slow";
  // The comparison with the golden file also fixes how "<", ">" and "&" are written, characters
  // that some JSON encoders escape.
  s.compatibility_error = "client <too> old & gone";
  s.connection_since_unix = 1700000010;
  s.initial_connection_duration_ms = 2500;
  s.config_applied_unix = 1700000011;
  s.config_refresh_failures = 1;
  s.config_refresh_last_failure_unix = 1700000050;
  s.config_refresh_last_success_unix = 1700000040;
  s.policy_refresh_failures = 2;
  s.policy_refresh_last_failure_unix = 1700000051;
  s.policy_refresh_last_success_unix = 1700000041;
  s.route_engine_state = "normal";
  s.route_profile_revision = "rev-7";
  s.route_runtime_revision = std::string(64, 'a');
  // Turns the 64 'a' characters into "abab...ab" by replacing those at odd positions, so the
  // length stays 64.
  for (size_t i = 1; i < 64; i += 2) s.route_runtime_revision[i] = 'b';
  s.route_smart_policy_id = "sp_01";
  s.route_smart_policy_revision = 3;
  s.route_smart_policy_strategy = "balanced";
  s.route_applied_unix = 1700000012;
  // Set to false rather than left unset, since an unset verdict would leave the key out of the
  // text.
  s.route_public_ipv6 = false;
  s.network_access = "recovering";
  s.capture_suspended = true;
  s.capture_mode = "tun";
  s.capture_ok = true;
  s.capture_degraded = true;
  s.last_capture_error = "set dns: busy";
  s.captive_portal_url = "http://portal.test/login?a=1&b=2";
  s.last_link_success_unix = 1700000099;
  s.last_data_success_unix = 1700000098;
  s.egress_health = "healthy";
  s.egress_reason = "ok";
  s.egress_observed_unix = 1700000097;
  s.internet_exit = {.desired_region = "us-east",
                     .actual_region = "worker",
                     .pending_region = "us-east",
                     .pending_failed = true,
                     .via = "edge",
                     .status = "ready",
                     .message = "switching",
                     .observed_unix = 1700000096};
  s.recovery_episode = 5;
  s.recovery_active = true;
  s.recovery_started_unix = 1700000060;
  s.recovery_last_completed_unix = 1700000030;
  s.recovery_last_duration_seconds = 12;
  s.recovery_attempts = 4;
  s.recovery_next_attempt_unix = 1700000120;
  s.owner_product = "cli";
  s.owner_version = "0.2.176+50697214";
  s.owner_program = "/usr/local/bin/zanthera";
  s.run_config_digest = "0123456789abcdef0123456789abcdef";
  // The first entry leaves the failure fields at their defaults and the second leaves `connected`
  // at its default. Decoding has to restore those defaults as well as the values that are set.
  s.carriers = {
      {.route = "edge-fra/stls", .carrier = "wg_tls", .connected = true},
      {.route = "edge-fra/hy2",
       .carrier = "wg_quic",
       .failures = 3,
       .last_error = "dial udp: timeout",
       .last_attempt_unix = 1700000088,
       .not_carrying_since_unix = 1700000020},
  };
  return s;
}

// The golden text fixes which keys are written even when their values are zero; adding or dropping
// one changes it.
TEST(Snapshot, ZeroRecordKeepsTheAlwaysKeys) { EXPECT_EQ(MarshalSnapshot(Snapshot{}), Golden("snapshot_zero.json")); }

TEST(Snapshot, KeyOrderOfAFullRecord) {
  const std::string golden = Golden("snapshot_full.json");
  // Comparing whole texts pins key order and number format as well as the values.
  EXPECT_EQ(MarshalSnapshot(Full()), golden);
  auto back = UnmarshalSnapshot(golden);
  ASSERT_TRUE(back) << back.error().Message();
  // A key that the decoder dropped would leave its field at the default, which shows here because
  // Full() sets values that differ from the defaults.
  EXPECT_EQ(*back, Full());
  auto zero = UnmarshalSnapshot(Golden("snapshot_zero.json"));
  ASSERT_TRUE(zero) << zero.error().Message();
  // Keys absent from the text have to leave their fields at the defaults.
  EXPECT_EQ(*zero, Snapshot{});
}

// Unknown keys are ignored and null is accepted for an integer, but one value of the wrong type
// fails the whole record, also inside nested objects and arrays. Integers must be whole and fit
// their field: -1 fails for an unsigned counter. Port 65536 decodes while 4294967296 (2^32) does
// not, so a decoded port is not guaranteed to be a valid one.
TEST(Snapshot, StrictDecoding) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"written_at_unix":5,"unknown_key":[1,2]})", true},
      {R"({"written_at_unix":null})", true},
      {R"({"written_at_unix":"5"})", false},
      {R"({"written_at_unix":5.5})", false},
      {R"({"tunnel_rx_bytes":-1})", false},
      {R"({"endpoint_port":65536})", true},
      {R"({"endpoint_port":4294967296})", false},
      {R"({"network_up":1})", false},
      {R"({"proxy_flows":[]})", false},
      {R"({"proxy_flows":{"attempts":"x"}})", false},
      {R"({"internet_exit":{"status":7}})", false},
      {R"({"carriers":{}})", false},
      {R"({"carriers":[{"route":"a","failures":true}]})", false},
      {R"([])", false},
      {R"({"written_at_unix":5)", false},
      {R"({"route_public_ipv6":"yes"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UnmarshalSnapshot(c.text).has_value(), c.ok);
  }
}

// The published IPv6 verdict keeps "false" apart from "not published".
TEST(Snapshot, PublicIPv6VerdictHasThreeStates) {
  struct Case {
    std::optional<bool> verdict;
    const char* fragment;  // in the marshalled text, or nullptr: key absent
  } cases[] = {{std::nullopt, nullptr}, {false, R"("route_public_ipv6":false)"}, {true, R"("route_public_ipv6":true)"}};
  for (const auto& c : cases) {
    Snapshot s;
    s.route_public_ipv6 = c.verdict;
    const std::string text = MarshalSnapshot(s);
    // An unset verdict must leave no trace of the key; writing it as false would turn "not
    // published" into a negative verdict.
    if (c.fragment == nullptr) {
      EXPECT_EQ(text.find("route_public_ipv6"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    }
    auto back = UnmarshalSnapshot(text);
    ASSERT_TRUE(back) << back.error().Message();
    // Compares the optionals themselves, so an absent key that came back as false would fail.
    EXPECT_EQ(back->route_public_ipv6, c.verdict) << text;
  }
}

// Both conditions are needed: the state is "connected" and a link success has been recorded. A
// success stamp beside "reconnecting" or "blocked" does not count, nor does "connected" with a
// stamp of 0.
TEST(Snapshot, ConnectionVerifiedNeedsAPassedCheck) {
  struct Case {
    const char* state;
    int64_t last_link_success_unix;
    bool want;
  } cases[] = {
      {"connected", 1'800'000'000, true},     {"connected", 0, false},           {"connecting", 1'800'000'000, false},
      {"reconnecting", 1'800'000'000, false}, {"blocked", 1'800'000'000, false}, {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.last_link_success_unix));
    Snapshot s;
    s.connection_state = c.state;
    s.last_link_success_unix = c.last_link_success_unix;
    EXPECT_EQ(ConnectionVerified(s), c.want);
  }
}

// The digest is the first 32 hex digits of a SHA-256 over the four values joined by NUL bytes. The
// separator keeps neighbouring values apart: "ab" and "c" hash differently from "a" and "bc".
TEST(RunConfigDigest, HashesTheCleanedRunConfiguration) {
  // printf 'wkr_1\0acct_2\0za0\0/home/u/.zanthera' | sha256sum | cut -c1-32
  const std::string want = "5424b22927ee121f6077d4c614ac4f8f";
  EXPECT_EQ(RunConfigDigest("wkr_1", "acct_2", "za0", "/home/u/.zanthera"), want);
  // The directory is cleaned before hashing: the doubled slash, the "." component and the trailing
  // slash all disappear, which gives the path of the line above and so the same digest.
  EXPECT_EQ(RunConfigDigest("wkr_1", "acct_2", "za0", "/home//u/./.zanthera/"), want);
  // Changing a single value, here the interface from za0 to za1, must change the digest.
  EXPECT_NE(RunConfigDigest("wkr_1", "acct_2", "za1", "/home/u/.zanthera"), want);
}

}  // namespace
}  // namespace zanthera::clientstate
