/*
 * Pins the exact status, detail and hint that ConnectionCheck gives for hand-built snapshots, and
 * the phrase for each connection reason. One table drives the check: a setter fills a fresh
 * snapshot, the check runs at a fixed time with the real grace period, and each field of the
 * result is compared. The texts are written out here in full, so a change of wording in the
 * implementation has to be made in both places.
 */
#include "device/doctor/connection.h"

#include <functional>

#include <gtest/gtest.h>

namespace zanthera::clientdoctor {
namespace {

using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

// A fixed present makes every age a plain subtraction. It is large enough that the offsets below
// stay positive, since a time of 0 or less counts as unknown.
constexpr int64_t kConnNow = 1'800'000'000;
const std::string kRotationHint =
    "candidate rotation is automatic; if this persists, the proxy and transport checks below identify the blocking "
    "layer";

TEST(ConnectionCheck, JudgesThePublishedState) {
  struct Case {
    std::string name;
    // Edits a default snapshot, so a row names just the fields its verdict depends on.
    std::function<void(clientstate::Snapshot&)> set;
    agent::v1::CheckStatus status;
    std::string detail, hint;
  };
  const std::string healthy = "healthy now; the Worker and local proxy link was verified ";
  std::vector<Case> cases = {
      {"connecting from the start", [](auto& s) { s.connection_state = "connecting"; }, CHECK_STATUS_WARN,
       "establishing the private network for 0s (establishing the private network)", kRotationHint},
      {"reconnecting for 119 s",
       [](auto& s) {
         s.connection_state = "reconnecting";
         // One second short of the 120 s grace, so this is still a warning.
         s.connection_since_unix = kConnNow - 119;
         s.connection_reason = "searching_path";
       },
       CHECK_STATUS_WARN, "restoring the private network for 1m59s (trying another network path)", kRotationHint},
      {"reconnecting for 120 s",
       [](auto& s) {
         s.connection_state = "reconnecting";
         // Exactly the grace period: the comparison is inclusive, so the status flips to failure
         // here.
         s.connection_since_unix = kConnNow - 120;
         s.connection_reason = "client.portal_pending";
       },
       CHECK_STATUS_FAIL, "restoring the private network for 2m0s (sign in to this Wi-Fi to continue)", kRotationHint},
      {"blocked",
       [](auto& s) {
         s.connection_state = "blocked";
         // The hour only shows in the text as 1h0m0s; a blocked state fails whatever its age.
         s.connection_since_unix = kConnNow - 3600;
         s.connection_reason = "client.version_rejected";
       },
       CHECK_STATUS_FAIL, "not connected for 1h0m0s (this version is no longer accepted — update Zanthera)",
       "retrying cannot clear this one; the reason in parentheses names what does"},
      {"compatibility error wins",
       [](auto& s) {
         s.connection_state = "connected";
         // Connected and healthy would pass without the error set below, so the row proves that
         // the error is judged first.
         s.egress_health = "healthy";
         s.compatibility_error = "client version 0.1.0 is no longer supported";
       },
       CHECK_STATUS_FAIL, "client version 0.1.0 is no longer supported",
       "run `zanthera update` or update the Zanthera Desktop app"},
      {"connected without egress health", [](auto& s) { s.connection_state = "connected"; }, CHECK_STATUS_WARN,
       "private link is connected, but this daemon has not independently reported Internet egress health",
       "re-run doctor after the next probe; older daemon snapshots do not imply healthy egress"},
      {"connected, egress degraded",
       [](auto& s) {
         s.connection_state = "connected";
         s.egress_health = "degraded";
       },
       CHECK_STATUS_FAIL,
       "private link is connected, but the effective proxy-to-Internet path failed every egress canary",
       "the private tunnel remains available; inspect the reported Internet Exit path rather than reconnecting it"},
      {"healthy, recovery 600 s ago",
       [](auto& s) {
         s.connection_state = "connected";
         s.egress_health = "healthy";
         s.last_link_success_unix = kConnNow - 12;
         // 2450 ms is 2.45 s, printed with one decimal as 2.5.
         s.initial_connection_duration_ms = 2450;
         // Equal to kRecentRecovery, the last age at which a recovery is still mentioned.
         s.recovery_last_completed_unix = kConnNow - 600;
         s.recovery_last_duration_seconds = 9;
       },
       CHECK_STATUS_OK,
       healthy + "12s ago; initial connection completed in 2.5s; most recent recovery completed 10m0s ago in 9s", ""},
      {"healthy, recovery 601 s ago",
       [](auto& s) {
         s.connection_state = "connected";
         s.egress_health = "healthy";
         // One second past the limit drops the recovery from the detail. The link time and initial
         // duration are unset too, so the text ends at "just now".
         s.recovery_last_completed_unix = kConnNow - 601;
         s.recovery_last_duration_seconds = 9;
       },
       CHECK_STATUS_OK, healthy + "just now", ""},
      {"healthy, link success in the future",
       [](auto& s) {
         s.connection_state = "connected";
         s.egress_health = "healthy";
         // The age would be -30 s; it is floored and printed as 0.
         s.last_link_success_unix = kConnNow + 30;
       },
       CHECK_STATUS_OK, healthy + "0s ago", ""},
      {"unknown state", [](auto& s) { s.connection_state = "idle"; }, CHECK_STATUS_WARN,
       "the daemon has not published a connection state yet", "re-run doctor after the next 15s daemon tick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that no field leaks from one case into the next.
    clientstate::Snapshot s;
    c.set(s);
    Check check = ConnectionCheck(s, core::FromUnixSeconds(kConnNow), kConnectionGrace);
    EXPECT_EQ(check.name(), "connection");
    EXPECT_EQ(check.status(), c.status);
    EXPECT_EQ(check.detail(), c.detail);
    EXPECT_EQ(check.hint(), c.hint);
  }
}

TEST(ConnectionCheck, ReasonPhrases) {
  // The three reasons absent here, searching_path, client.portal_pending and
  // client.version_rejected, are covered by the table above. The last two rows show the fallback:
  // an empty reason and one that differs only in case both get the general phrase.
  const std::pair<std::string, std::string> rows[] = {
      {"starting", "starting the local network engine"},
      {"starting_engine", "starting the local network engine"},
      {"link_slow", "this network is slow right now — your traffic is still going through"},
      {"verifying_data", "verifying Worker and proxy reachability"},
      {"verifying_egress", "verifying the Worker's Internet access"},
      {"fetching_config", "fetching network configuration"},
      {"network_changed", "re-establishing the carrier on the current network"},
      {"worker_unavailable", "waiting for an available Worker"},
      {"client.carriers_down", "nothing can get out through this network — try a different one"},
      {"", "establishing the private network"},
      {"Searching_Path", "establishing the private network"},
  };
  for (const auto& [reason, phrase] : rows) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(ConnectionReasonPhrase(reason), phrase);
  }
}

}  // namespace
}  // namespace zanthera::clientdoctor
