/*
 * Refines the doctor's check results before they are reported. ApplyPrecondition rewrites the list
 * around one known blocking condition, and AnnotateSlow adds the elapsed time to a slow check.
 * Finalize reconciles the peer and engine checks and derives the overall health from the statuses
 * present at that moment, so later changes to the list would not be reflected in it.
 */
#include "device/doctor/run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::clientdoctor {

namespace {

using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

// Matched by exact check name: a failing check whose name is not listed here stays a failure under
// a precondition.
constexpr std::array<std::string_view, 8> kPreconditionSet = {"daemon",       "tunnel", "engine", "connection",
                                                              "system-proxy", "peer",   "relay",  "outbound"};

constexpr auto kReconnectGrace = std::chrono::seconds(60);

agent::v1::Remedy RemedyFor(std::string_view code) {
  if (code == "not-signed-in" || code == "session-rejected") return agent::v1::REMEDY_SIGN_IN;
  if (code == "client-outdated") return agent::v1::REMEDY_UPDATE_CLIENT;
  if (code == "tunnel-owned-elsewhere") return agent::v1::REMEDY_TAKEOVER_TUNNEL;
  return agent::v1::REMEDY_UNSPECIFIED;
}

}  // namespace

// An absent check passes through untouched. Time comes from the monotonic clock, and a slow check
// that took 12.34 s gets " (12.3s)" appended.
std::optional<Check> AnnotateSlow(std::optional<Check> c, core::MonoTime start) {
  if (!c) return c;
  const auto elapsed = core::MonoNow() - start;
  if (elapsed >= kSlowCheck) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    c->set_detail(fmt::format("{} ({:.1f}s)", c->detail(), secs));
  }
  return c;
}

bool CoveredByPrecondition(const std::string& name) {
  return std::find(kPreconditionSet.begin(), kPreconditionSet.end(), name) != kPreconditionSet.end();
}

// Inserts after the last of the three account checks: for daemon, account, session, peer the index
// is 3. With none of them present it stays 0 and the check goes first.
std::vector<Check> insertAfterAccount(std::vector<Check> checks, Check c) {
  size_t at = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    const std::string& n = checks[i].name();
    if (n == "account" || n == "session" || n == "identity") at = i + 1;
  }
  checks.insert(checks.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
  return checks;
}

// The returned flag tells whether a condition was applied, not whether a check changed; a null
// condition returns the list as it came.
std::pair<std::vector<Check>, bool> ApplyPrecondition(std::vector<Check> checks,
                                                      const clientstate::Condition* condition) {
  if (!condition) return {std::move(checks), false};
  Check blocking = MakeCheck(
      "connection", CHECK_STATUS_FAIL,
      condition->detail.empty() ? condition->title : condition->title + " — " + condition->detail, condition->command);
  blocking.set_remedy(RemedyFor(condition->code));
  std::vector<Check> out;
  out.reserve(checks.size() + 1);
  bool replaced = false;
  for (Check& c : checks) {
    if (!CoveredByPrecondition(c.name())) {
      out.push_back(std::move(c));
    } else if (c.name() == "connection") {
      // Copied rather than moved, because the loop may meet another check of this name.
      out.push_back(blocking);
      replaced = true;
    } else if (c.status() == CHECK_STATUS_FAIL) {
      // The failure is taken as a consequence of the condition and lowered to a warning. The new
      // check takes over only name and detail, so the old hint and remedy are not carried along.
      out.push_back(MakeCheck(c.name(), CHECK_STATUS_WARN, c.detail() + " — not checked while " + condition->title));
    } else {
      out.push_back(std::move(c));
    }
  }
  if (!replaced) out = insertAfterAccount(std::move(out), std::move(blocking));
  return {std::move(out), true};
}

void Finalize(agent::v1::DoctorResponse& response, bool engine_reached_peer) {
  std::map<std::string, Check*> byName;
  // The pointers refer into the response, so no check may be added or removed while they are in
  // use. With duplicate names the last one wins.
  for (Check& c : *response.mutable_checks()) byName[c.name()] = &c;
  auto peer = byName.find("peer");
  auto engine = byName.find("engine");
  // A working engine path disproves a dead tunnel, so the failed ping is lowered to a warning.
  // This has to precede the health loop, or the ping alone would make the result unhealthy.
  if (engine_reached_peer && peer != byName.end() && engine != byName.end() &&
      peer->second->status() == CHECK_STATUS_FAIL && engine->second->status() == CHECK_STATUS_OK) {
    Check& p = *peer->second;
    p.set_status(CHECK_STATUS_WARN);
    p.set_detail(p.detail() +
                 " — but the engine check below reached that same worker through the tunnel, so the tunnel does "
                 "carry data");
    p.set_hint(
        "the silence is ICMP-only: either replies are filtered on the way back (a local firewall or a VPN client "
        "such as Tailscale — inspect INPUT chains), or the tunnel was switching to WG_TLS between the two checks (a "
        "size-shaped line does that in its first minute); re-running doctor usually shows the ping answering");
  }
  // Only a failure counts against health: warnings do not, and an empty list is healthy.
  bool healthy = true;
  for (const Check& c : response.checks()) healthy = healthy && c.status() != CHECK_STATUS_FAIL;
  response.set_healthy(healthy);
}

bool ReconnectGraceActive(const clientstate::Snapshot* snapshot, core::WallTime now) {
  if (!snapshot) return false;
  // The later event restarts the window: connected 90 s ago but configured 20 s ago gives an age
  // of 20 s, still in grace.
  const int64_t since = std::max(snapshot->connection_since_unix, snapshot->config_applied_unix);
  if (since <= 0) return false;
  const auto age = now - std::chrono::system_clock::from_time_t(static_cast<time_t>(since));
  // A timestamp in the future gives a negative age and no grace; at exactly 60 s the window is
  // over.
  return age >= std::chrono::seconds(0) && age < kReconnectGrace;
}

}  // namespace zanthera::clientdoctor
