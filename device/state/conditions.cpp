/*
 * Turns a snapshot of the client's state into a list of statements for the user, each with a
 * severity and, where one applies, a remedy and command. The checks run in a fixed sequence and
 * append as they go, so list order is also priority: Blocking returns the first blocking entry.
 * Some causes suppress their consequences, so the user is not shown several statements for one
 * problem.
 */
#include "device/state/conditions.h"

#include <fmt/format.h>

namespace zanthera::clientstate {

core::ordered_json EncodeCondition(const Condition& c) {
  core::ordered_json j = core::ordered_json::object();
  j["code"] = c.code;
  j["severity"] = c.severity;
  j["title"] = c.title;
  // Code, severity and title are written in every case; the optional texts appear only when they
  // are set.
  if (!c.detail.empty()) j["detail"] = c.detail;
  if (!c.remedy.empty()) j["remedy"] = c.remedy;
  if (!c.command.empty()) j["command"] = c.command;
  return j;
}

std::vector<Condition> Conditions(const ConditionInputs& in) {
  std::vector<Condition> out;
  // Kept for later checks too: an outdated client also hides the start failure and the unreachable
  // Worker.
  const bool outdated = !in.compatibility_error.empty();

  if (outdated) {
    out.push_back({"client-outdated", kSeverityBlocking,
                   "This version is no longer supported — update Zanthera to reconnect", in.compatibility_error,
                   kRemedyUpdateClient, in.update_command});
  }

  // Nothing the tunnel learns or the user chooses can be recorded: every
  // other statement here may be stale.
  if (in.state_dir_full) {
    out.push_back({"state-dir-full", kSeverityBlocking, "state directory is full",
                   fmt::format("no space is left in {} for the tunnel's state and your choices: free some space "
                               "there, then reconnect",
                               in.state_dir.empty() ? std::string("the state directory") : in.state_dir),
                   kRemedyReconnect, in.connect_command});
  }

  // One chain, so at most one sign-in statement appears. A rejected session outranks an expired
  // one, and neither is looked at when nobody is signed in.
  if (!in.signed_in) {
    out.push_back(
        {"not-signed-in", kSeverityInfo, "Sign in to use your workspace", "", kRemedySignIn, in.sign_in_command});
  } else if (in.session_rejected_at >= 1) {
    out.push_back({"session-rejected", kSeverityBlocking, "Your session is no longer valid — sign in again",
                   "the service refused this session, and renewing it was refused too", kRemedySignIn,
                   in.sign_in_command});
  } else if (in.session_expired) {
    out.push_back({"session-expired", kSeverityInfo, "Your session is due for renewal — the next command renews it"});
  }

  const bool captive = in.network_access == "captive";
  if (captive) {
    out.push_back({"portal-pending", kSeverityBlocking, "Wi-Fi sign-in required", "", kRemedyOpenPortal});
  }

  // A captive portal already explains why nothing gets out, and it has its own remedy, so this
  // statement gives way to it. It also stays away while the connection state is "connected".
  if (in.carrier_outage && in.connection_state != "connected" && !captive) {
    out.push_back({"carriers-down", kSeverityBlocking,
                   "The tunnel is up, but nothing can get out through this network — try a different one",
                   in.outage_evidence});
  }

  if (!in.start_failure.empty() && !outdated) {
    out.push_back({"start-failed", kSeverityBlocking, "The tunnel could not start", in.start_failure, kRemedyConnect,
                   in.connect_command});
  }

  // The list decides whether the statement appears; the entries just fill its detail. Empty
  // entries are skipped without a stray separator: "a", "" and "b" give "a, b".
  if (!in.capture_residue.empty()) {
    std::string detail;
    for (const auto& entry : in.capture_residue) {
      if (entry.empty()) continue;
      if (!detail.empty()) detail += ", ";
      detail += entry;
    }
    out.push_back({"capture-residue", kSeverityBlocking,
                   "Traffic capture left by a stopped tunnel daemon is still in place", detail, kRemedyConnect,
                   in.connect_command});
  }

  if (in.tunnel_running && in.internet_exit.status == "unavailable") {
    out.push_back(
        {"internet-exit-unavailable", kSeverityDegraded, "Private network connected, but Internet Exit is unavailable",
         in.internet_exit.message.empty() ? "the selected public egress path is not ready" : in.internet_exit.message});
  }

  // Either counter is enough, and both are printed, so 2 and 0 reads as two configuration fetch
  // failures and zero route-policy ones.
  if (in.config_refresh_failures > 0 || in.policy_refresh_failures > 0) {
    out.push_back({"config-refresh-delayed", kSeverityDegraded,
                   "Network policy refresh is delayed — the last known-good policy remains active",
                   fmt::format("{} configuration fetch and {} route-policy refresh failures remain unresolved",
                               in.config_refresh_failures, in.policy_refresh_failures)});
  }

  if (!in.tunnel_owner.empty()) {
    // Built as a variable because the version and the takeover remedy are added only when known or
    // offered; without an offer the statement is purely informative.
    Condition c{"tunnel-owned-elsewhere", kSeverityInfo, "The tunnel is run by another Zanthera install",
                in.tunnel_owner};
    if (!in.tunnel_version.empty()) c.detail += " (version " + in.tunnel_version + ")";
    if (in.takeover_offered) {
      c.remedy = kRemedyTakeoverTunnel;
      c.command = in.takeover_command;
    }
    out.push_back(std::move(c));
  }

  // Needs a request for capture first. A degraded flag then suffices by itself, while a capture
  // that is not ok counts only with the tunnel running, since it cannot be expected to work before
  // that.
  if (in.capture_requested && (in.capture_degraded || (in.tunnel_running && !in.capture_ok))) {
    out.push_back({"capture-degraded", kSeverityDegraded, "Your traffic setting is not in effect",
                   in.last_capture_error, kRemedyReconnect, in.connect_command});
  }

  // A missing sign-in, a rejected session or an outdated client has its own entry above, so the
  // Worker is mentioned only when none of these applies.
  if (in.workers_unavailable && in.signed_in && in.session_rejected_at == 0 && !outdated) {
    out.push_back({"worker-unreachable", kSeverityDegraded, "Your Worker could not be checked right now"});
  }
  return out;
}

// Returns a copy of the first match, so the result stays valid after the list is gone. Info and
// degraded entries are passed over, and a list without a blocking entry gives nullopt.
std::optional<Condition> Blocking(const std::vector<Condition>& list) {
  for (const auto& c : list) {
    if (c.severity == kSeverityBlocking) return c;
  }
  return std::nullopt;
}

}  // namespace zanthera::clientstate
