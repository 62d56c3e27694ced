#pragma once
// The user's routing profile as the device commands and the daemon see it:
// the store of route-profile.json, the two revisions that name what the
// engine should run, the route policy record the daemon publishes, the
// change receipt and the one path by which commands change the profile.
//
//   ZA_RETURN_IF_ERROR(cmd::withProfile(inv, "routing", [&](v1::RoutingProfile& p) -> core::Result<void> {
//     p.set_mode(v1::ROUTING_MODE_GLOBAL);
//     return core::Ok();
//   }));
//   ZA_RETURN_IF_ERROR(cmd::waitForRouteApplication(inv.ctx, dir, wait));   //
//   cmd/zanthera/commands/device/routing_wait.h
//
//   // the daemon, building its snapshot:
//   cmd::publishRoutePolicy(snapshot, published, facts.publicIPv6);
//
// The revisions are profileRevision and routeRuntimeRevisionFor
// (daemon_engine_config.h). The daemon publishes the IPv6 verdict it used
// (route_public_ipv6), and readers take it from the snapshot, so that both
// sides hash the same input; only a snapshot without it (an older daemon)
// makes the reader judge the host itself.
//
// Nothing is cached: every call reads the files again. Thread-safe as far as
// the seams are.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "device/daemon/resident.h"
#include "device/routing/profile_store.h"
#include "device/state/snapshot.h"
#include "platform/cmdline/command.h"

namespace zanthera::v1 {
class RoutingProfile;
}  // namespace zanthera::v1

namespace zanthera::cmd {

inline constexpr char kRouteProfileChangeFile[] = "route-profile-change.json";
inline constexpr char kManagedByEnv[] = "ZANTHERA_MANAGED_BY";

// The store of route-profile.json in `state_dir`: the new file handed to the
// invoking user under root, routing-profile.lock taken with
// clientcoord::Acquire.
clientrouting::ProfileStore routeProfileStore(const std::string& state_dir);

// The runtime revision (routeRuntimeRevisionFor) with this host's own IPv6
// verdict (DefaultInterfaceHasPublicIPv6; it may block for about 1.5 s).
std::string routeRuntimeRevision(std::string_view portal_url, bool capture_suspended);

// Writes `record` into the route keys of `s`, with the IPv6 verdict its
// runtime revision was computed with.
void publishRoutePolicy(clientstate::Snapshot& s, const appliedRoutePolicy& record, bool public_ipv6);

// The published record of a snapshot; none gives an empty record.
appliedRoutePolicy appliedRouteFromSnapshot(const clientstate::Snapshot* s);

// The record the engine should run: the stored profile (its load error is
// returned), the runtime inputs, the cached smart policy ("cn_split" and no
// id when none is cached or the cache cannot be read). `public_ipv6` unset:
// this host's own verdict.
[[nodiscard]] core::Result<appliedRoutePolicy> readDesiredRoutePolicy(const std::string& state_dir,
                                                                      std::string_view portal_url,
                                                                      bool capture_suspended,
                                                                      std::optional<bool> public_ipv6 = std::nullopt);
// The desired record against a daemon's snapshot: its portal URL, its
// suspension and its IPv6 verdict (this host's own when it published none).
[[nodiscard]] core::Result<appliedRoutePolicy> desiredRoutePolicyFor(const std::string& state_dir,
                                                                     const clientstate::Snapshot& s);

// The receipt of the last change made through withProfile.
struct profileChange {
  std::string operation_id;
  std::string revision;
  std::string source;  // "desktop" or "cli"
  std::string kind;    // "routing", "rule" or "network"
  int64_t changed_at_unix_ms = 0;
  bool operator==(const profileChange&) const = default;
};

// One compact JSON line, keys in field order.
std::string encodeProfileChange(const profileChange& c);

// Writes route-profile-change.json (0600, atomically, handed to the
// invoking user under root) for `profile` and returns the record.
[[nodiscard]] core::Result<profileChange> recordProfileChange(const std::string& state_dir, std::string_view kind,
                                                              const v1::RoutingProfile& profile);

// The stored receipt when it is whole, names a known source and is for
// `revision`; otherwise none.
std::optional<profileChange> loadProfileChange(const std::string& state_dir, std::string_view revision);

// Whether a daemon of `state_dir` runs (a stray one counts), through the
// program's resident runtime.
clientdaemon::PresenceResult routeDaemonPresence(const core::Context& ctx, const std::string& state_dir);

// Receives the loaded profile and changes it in place; a failure abandons
// the change (nothing is saved).
using profileMutation = std::function<core::Result<void>(v1::RoutingProfile&)>;

// Changes the profile in `state_dir` under the routing-profile lock (waiting
// for as long as another process holds it), records the receipt (a failure
// only prints a note) and prints on `out` whether and when the change takes
// effect. Lock, load, validation and save failures are returned unchanged.
[[nodiscard]] core::Result<void> withProfileIn(const std::string& state_dir, std::string_view kind,
                                               const profileMutation& mutation, const core::Output& out);
// The same in the state directory of the command's --state, printing on its
// output.
[[nodiscard]] core::Result<void> withProfile(const cmdline::Invocation& inv, std::string_view kind,
                                             const profileMutation& mutation);

}  // namespace zanthera::cmd
