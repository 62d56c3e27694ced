#pragma once
// Waiting until the running daemon confirms the saved routing profile: the
// command polls the daemon's fresh snapshot (every 200 ms, first at once)
// until the route policy it publishes confirms the desired one computed
// from the files here.
//
//   ZA_RETURN_IF_ERROR(cmd::withProfile(inv, "rule", add));
//   ZA_RETURN_IF_ERROR(cmd::waitForRouteApplication(inv.ctx, dir, inv.Duration("wait")));
//
// Only reads files; runs in the caller's flow of control on core's clock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"

namespace zanthera::cmd {

inline constexpr auto kRouteWaitPoll = std::chrono::milliseconds(200);

// A wait of 0 or less succeeds at once and checks nothing. Otherwise:
//   code 2 "cannot wait for routing policy application while the tunnel is
//     not running" when no daemon of `state_dir` runs (a stray one counts);
//   code 5 "routing settings were saved but the live engine did not confirm
//     them within <wait>" when `wait` passes first;
//   the context's error when `ctx` ends first.
// A missing or stale snapshot, or a desired record that cannot be computed,
// is not confirmed yet.
[[nodiscard]] core::Result<void> waitForRouteApplication(const core::Context& ctx, const std::string& state_dir,
                                                         std::chrono::nanoseconds wait);

// Whether the daemon runs the saved routing, as the routing views show it.
struct routeApplication {
  std::string apply_state;  // "applied", "pending", "inactive", "unavailable", "fail_closed"
  std::string applied_profile_revision;
  uint64_t applied_smart_policy_revision = 0;
  int64_t applied_unix = 0;
  bool operator==(const routeApplication&) const = default;
};

// "inactive" when no daemon runs (`running`: the caller's Presence answer);
// "pending" without a fresh snapshot; otherwise the applied fields from the
// snapshot and "applied" when its record confirms the desired one,
// "unavailable" when the desired one cannot be computed, else the published
// "fail_closed" or "unavailable", else "pending".
routeApplication routeApplicationState(const std::string& state_dir, bool running);

// The "applied" line of the show commands; `profile_revision` is the stored
// profile's.
[[nodiscard]] core::Result<void> writeRouteApplicationLine(const core::Output& out, const routeApplication& a,
                                                           std::string_view profile_revision);

}  // namespace zanthera::cmd
