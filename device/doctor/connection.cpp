/*
 * Turns the connection state in a daemon snapshot into one doctor check with a status, a detail
 * text and, unless all is well, a hint. A compatibility error is judged first and hides everything
 * else. After that the state string picks a branch, and a connected state is split again by its
 * egress health. Elapsed time and reason phrase are worked out once, ahead of the branches for
 * blocked and connecting states that print them.
 */
#include "device/doctor/connection.h"

#include <fmt/format.h>

#include "core/format.h"

namespace zanthera::clientdoctor {

namespace {

using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

// Whole seconds from `since_unix` to `now`; 0 for an unknown or future time.
std::chrono::seconds Since(int64_t since_unix, core::WallTime now) {
  // Without this, an unset time of 0 would count from 1970 and read as decades.
  if (since_unix <= 0) return std::chrono::seconds(0);
  // Rounds to the nearest second instead of cutting off, so 119.6 s counts as 120 and already
  // reaches a 120 s grace.
  auto d = std::chrono::round<std::chrono::seconds>(now - core::FromUnixSeconds(since_unix));
  return std::max(d, std::chrono::seconds(0));
}

}  // namespace

// Matches exactly and with case. An empty or unlisted reason gets the general phrase at the end,
// so a reason this table does not know still yields readable text.
std::string ConnectionReasonPhrase(std::string_view reason) {
  struct Row {
    std::string_view reason, phrase;
  };
  static constexpr Row kRows[] = {
      {"starting", "starting the local network engine"},
      {"starting_engine", "starting the local network engine"},
      {"link_slow", "this network is slow right now — your traffic is still going through"},
      {"searching_path", "trying another network path"},
      {"verifying_data", "verifying Worker and proxy reachability"},
      {"verifying_egress", "verifying the Worker's Internet access"},
      {"fetching_config", "fetching network configuration"},
      {"network_changed", "re-establishing the carrier on the current network"},
      {"worker_unavailable", "waiting for an available Worker"},
      {"client.carriers_down", "nothing can get out through this network — try a different one"},
      {"client.portal_pending", "sign in to this Wi-Fi to continue"},
      {"client.version_rejected", "this version is no longer accepted — update Zanthera"},
  };
  for (const Row& r : kRows) {
    if (r.reason == reason) return std::string(r.phrase);
  }
  return "establishing the private network";
}

Check ConnectionCheck(const clientstate::Snapshot& s, core::WallTime now, std::chrono::seconds grace) {
  if (!s.compatibility_error.empty()) {
    return MakeCheck("connection", CHECK_STATUS_FAIL, s.compatibility_error,
                     "run `zanthera update` or update the Zanthera Desktop app");
  }
  const std::chrono::seconds duration = Since(s.connection_since_unix, now);
  const std::string reason = ConnectionReasonPhrase(s.connection_reason);
  const std::string& state = s.connection_state;
  // Fails at any age; the grace period applies only to states that may still resolve by
  // themselves.
  if (state == "blocked") {
    return MakeCheck("connection", CHECK_STATUS_FAIL,
                     fmt::format("not connected for {} ({})", core::FormatDuration(duration), reason),
                     "retrying cannot clear this one; the reason in parentheses names what does");
  }
  if (state == "connecting" || state == "reconnecting") {
    std::string phrase = state == "connecting" ? "establishing the private network" : "restoring the private network";
    // The bound is inclusive: with a 120 s grace, 119 s warns and 120 s fails. An unknown start
    // time gives a duration of 0, which stays a warning under any positive grace.
    return MakeCheck("connection", duration >= grace ? CHECK_STATUS_FAIL : CHECK_STATUS_WARN,
                     fmt::format("{} for {} ({})", phrase, core::FormatDuration(duration), reason),
                     "candidate rotation is automatic; if this persists, the proxy and transport checks below identify "
                     "the blocking layer");
  }
  if (state == "connected") {
    if (s.egress_health == "degraded") {
      return MakeCheck("connection", CHECK_STATUS_FAIL,
                       "private link is connected, but the effective proxy-to-Internet path failed every egress canary",
                       "the private tunnel remains available; inspect the reported Internet Exit path rather than "
                       "reconnecting it");
    }
    if (s.egress_health == "healthy") {
      std::string link_age = "just now";
      if (s.last_link_success_unix > 0) {
        // Floored at 0 below, so a link time 30 s ahead of this clock reads "0s ago", not a
        // negative age.
        int64_t ago = core::UnixSeconds(now) - s.last_link_success_unix;
        link_age = fmt::format("{}s ago", std::max<int64_t>(ago, 0));
      }
      std::string detail = "healthy now; the Worker and local proxy link was verified " + link_age;
      if (s.initial_connection_duration_ms > 0) {
        detail += fmt::format("; initial connection completed in {:.1f}s",
                              static_cast<double>(s.initial_connection_duration_ms) / 1000.0);
      }
      if (s.recovery_last_completed_unix > 0) {
        auto ago =
            std::chrono::round<std::chrono::seconds>(now - core::FromUnixSeconds(s.recovery_last_completed_unix));
        // Not clamped as in Since: a completion time in the future is left out, not shown as 0 s
        // ago. At 600 s the recovery is still mentioned, at 601 s it is not.
        if (ago >= std::chrono::seconds(0) && ago <= kRecentRecovery) {
          detail += fmt::format("; most recent recovery completed {} ago in {}s", core::FormatDuration(ago),
                                s.recovery_last_duration_seconds);
        }
      }
      return MakeCheck("connection", CHECK_STATUS_OK, std::move(detail));
    }
    // Any other egress value, the empty one included, lands here, so missing health is never taken
    // for healthy.
    return MakeCheck("connection", CHECK_STATUS_WARN,
                     "private link is connected, but this daemon has not independently reported Internet egress "
                     "health",
                     "re-run doctor after the next probe; older daemon snapshots do not imply healthy egress");
  }
  // Also reached by a state string that none of the branches above knows.
  return MakeCheck("connection", CHECK_STATUS_WARN, "the daemon has not published a connection state yet",
                   "re-run doctor after the next 15s daemon tick");
}

}  // namespace zanthera::clientdoctor
