#pragma once
// The first steps of every reconcile pass: poll the control plane, accept
// what the reply carries, apply a changed WireGuard configuration with the
// path state's rotation, and compile and apply the engine configuration with
// the capture mode it asks for, falling back to the public reject
// configuration when that fails.
//
//   if (auto r = pollControlPlane(st, ctx); !r) return handleTerminalFailure(r.error());
//   applyRouteConfig(st);
//
// Outcomes other than "the control plane no longer recognizes this device"
// are logged and counted in the state, never returned.
//
// Published route states, moved only by applyRouteConfig:
//
//   unavailable ──applied──▶ normal ──compile/apply fails, reject runs──▶ fail_closed
//        ▲                     │                                              │
//        └──engine stopped─────┴──────────────────────────────────────────────┘
//
// Everything runs on the daemon's main-loop task and reads and writes the
// deviceLoopState; the components lock internally.

#include <functional>
#include <utility>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::v1 {
class GetNetworkConfigResponse;
}  // namespace zanthera::v1

namespace zanthera::cmd {

// Trusted node-authentication rejections in a row that end the daemon.
inline constexpr int kNodeAuthRejectLimit = 6;
// Failed polls in a row after which a control-client factory is tried.
inline constexpr int kFailoverAfterPolls = 3;

// The program version sent with every poll.
extern core::Seam<std::string()> daemonClientVersion;
// Clean-up of a legacy proxy bypass that older versions left behind.
extern core::Seam<core::Result<void>()> retireExternalProxyBypassStep;

// One poll and the acceptance of its reply. Returns whether a reply was
// accepted; the error is set only when the control plane no longer
// recognizes this device ("the control plane no longer recognizes this
// device: %w"). Honours `ctx` for the fetch.
[[nodiscard]] core::Result<bool> pollControlPlane(deviceLoopState& st, const core::Context& ctx);

// Applies `config` with the rotation reconciled from the applied one; on
// failure nothing of the state changes and the applier's error is returned.
[[nodiscard]] core::Result<void> applyWireGuardConfig(deviceLoopState& st, const networkpolicy::WGConfig& config);

using wgApplyFunc = std::function<core::Result<void>(const networkpolicy::WGConfig&)>;

// Compiles the reply's WireGuard configuration ("compile: %w") and applies
// it ("apply: %w"), recording the outcome in `health`. Returns the
// configuration and the failures before this success.
[[nodiscard]] core::Result<std::pair<networkpolicy::WGConfig, int>> convergeFreshDeviceConfig(
    const v1::GetNetworkConfigResponse& response, const zantheraclient::Identity& identity, const wgApplyFunc& apply,
    refreshHealth& health, core::WallTime now);

// Compiles and applies the engine configuration; nothing without a
// network document.
void applyRouteConfig(deviceLoopState& st);

// Replaces the running configuration with the public reject variant of
// `last_good`. Without one: stops the engine and returns "no last
// known-good route config is available"; an apply failure stops the engine
// and is returned.
[[nodiscard]] core::Result<void> replaceWithFailClosedV2(deviceRouteEngine& engine,
                                                         const std::optional<networkpolicy::RouterConfig>& last_good);

// Stops the engine when `stop` and it runs.
void failClosedV2Route(deviceRouteEngine& engine, bool stop);

// False only when the stored profile loads and its takeover is OFF.
bool desiredAutomaticCapture(const std::string& state_dir);

}  // namespace zanthera::cmd
