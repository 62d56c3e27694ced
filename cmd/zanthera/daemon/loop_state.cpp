/*
 * Holds the small working parts of the daemon's loop record: copying the applied route into a
 * snapshot and comparing it with a desired one, setting up the path state and tracker, noting the
 * interface name on disk, and turning times, ids and addresses into text. The engine view only
 * forwards to the host it refers to.
 */
#include "cmd/zanthera/daemon/loop_state.h"

#include <fmt/format.h>

#include "core/log.h"
#include "device/daemon/artifacts.h"
#include "device/engine/engine_host.h"
#include "device/statefile/statefile.h"
#include "device/tunnel/control/control_client.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

void appliedRoutePolicy::publish(clientstate::Snapshot& snapshot) const {
  snapshot.route_engine_state = state;
  snapshot.route_profile_revision = profileRevision;
  snapshot.route_runtime_revision = runtimeRevision;
  snapshot.route_smart_policy_id = policyID;
  snapshot.route_smart_policy_revision = policyRevision;
  snapshot.route_smart_policy_strategy = strategy;
  snapshot.route_applied_unix = unixOrZero(applied);
}

// The state of `desired` and both applied times stay out of the comparison. A desired record has
// an empty state and a zero time, so a plain == against a normal record would never hold.
bool appliedRoutePolicy::Confirms(const appliedRoutePolicy& desired) const {
  return state == kRouteNormal && profileRevision == desired.profileRevision &&
         runtimeRevision == desired.runtimeRevision && policyID == desired.policyID &&
         policyRevision == desired.policyRevision && strategy == desired.strategy;
}

int64_t unixOrZero(core::WallTime t) {
  if (t == core::WallTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

deviceLoopState::deviceLoopState()
    : paths(newPathState()), tracker(core::WallNow(), clientpath::NewRuntimePolicy(false).DataProbeFailureLimit) {}

// Defined here because the header only declares v1::NetworkConfig, and the unique_ptr to it needs
// the complete type to delete it.
deviceLoopState::~deviceLoopState() = default;

// The start time in nanoseconds tells apart two runs that were given the same pid.
std::string InstanceID(core::WallTime started, int64_t pid) {
  return fmt::format("{}-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count(),
                     pid);
}

void recordInterfaceName(deviceLoopState& st) {
  if (st.recordedInterface == st.interfaceName) return;
  const std::string path = clientdaemon::InterfacePath(st.stateDir);
  // Replaced whole: a write that fails (a full disk) leaves the old name,
  // never an empty file.
  if (auto r = clientstatefile::AtomicWrite(path, st.interfaceName, 0600); !r) {
    core::Logf("record interface name: {}", r.error().Message());
    return;
  }
  // Set only after the write succeeded; set any earlier, it would make the next call skip the
  // retry.
  st.recordedInterface = st.interfaceName;
}

std::string addrPortText(const networkpolicy::AddrPort& a) {
  // Without the brackets the colons of an IPv6 address would run into the one before the port.
  if (a.Addr.Is6()) return fmt::format("[{}]:{}", a.Addr.String(), a.Port);
  return fmt::format("{}:{}", a.Addr.String(), a.Port);
}

core::Result<void> engineHostView::Apply(const networkpolicy::RouterConfig& config) { return host_.Apply(config); }
bool engineHostView::Running() const { return host_.Running(); }
void engineHostView::Stop() { host_.Stop(); }

}  // namespace zanthera::cmd
