#pragma once
// deviceLoopState: everything the resident daemon keeps between reconcile
// passes, and the narrow views of the components a pass drives.
//
//   cmd::deviceLoopState st;
//   st.stateDir = dir; st.interfaceName = "za0"; st.identity = &identity;
//   st.applier = &applier; st.engine = &engine_view; st.client = client;
//   (void)pollControlPlane(st, ctx);   // daemon_poll.h
//   applyRouteConfig(st);
//   publishSnapshot(st);               // daemon_health.h
//
// The record belongs to the daemon's main-loop task: set-up, passes and
// shutdown never overlap, and nothing here locks. The background tasks touch
// only `publisher` (its own lock), the exit server's atomic counters and the
// progress record of the watchdog.
//
// Components that live in their own packages are seen through the small
// interfaces below, so a pass can be driven by the real component or by a
// test's recording one:
//   - deviceRouteEngine: Apply, Running, Stop of the engine host;
//   - loopExitSwitcher: Internet-exit state, authority updates, snapshot view;
//   - loopCapture: the capture controller's Sync and Release;
//   - loopPortPublishing: PrepareWG and the authority of port publishing;
//   - loopPrivateLanes: the private-lane runtime (lane one);
//   - loopFlowHistory: the hourly proxy-flow history.
// A missing component is a null pointer: the steps skip what needs it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zanthera/daemon/daemon_watchdog.h"
#include "cmd/zanthera/daemon/path_state.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "device/networkpolicy/router_config.h"
#include "device/networkpolicy/rules.h"
#include "device/networkpolicy/wireguard.h"
#include "device/path/selection_store.h"
#include "device/path/state.h"
#include "device/path/throughput.h"
#include "device/recovery/recovery_lane.h"
#include "device/recovery/runtime.h"
#include "device/state/connection_tracker.h"
#include "device/state/portal_guard.h"
#include "device/state/proxy_flow.h"
#include "device/state/snapshot.h"
#include "device/state/snapshot_publisher.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/control/identity.h"

namespace zanthera::v1 {
class NetworkConfig;
class GetNetworkConfigResponse;
enum TakeoverMode : int;
}  // namespace zanthera::v1

namespace zanthera::zantheraclient {
class Client;
}  // namespace zanthera::zantheraclient

namespace zanthera::clientexit {
class Server;
}  // namespace zanthera::clientexit

namespace zanthera::clientengine {
class Engine;
}  // namespace zanthera::clientengine

namespace zanthera::cmd {

// ---- Records ----

// Route engine states the daemon publishes.
inline constexpr char kRouteNormal[] = "normal";
inline constexpr char kRouteFailClosed[] = "fail_closed";
inline constexpr char kRouteUnavailable[] = "unavailable";

// Which routing the engine runs (published) or should run (desired: empty
// state, zero applied time). The five fields from profileRevision to
// strategy are the identity.
struct appliedRoutePolicy {
  std::string state;
  std::string profileRevision;
  std::string runtimeRevision;
  std::string policyID;
  uint64_t policyRevision = 0;
  std::string strategy;
  core::WallTime applied{};

  bool operator==(const appliedRoutePolicy&) const = default;

  // Writes the record into the snapshot's route fields.
  void publish(clientstate::Snapshot& snapshot) const;
  // Whether this published record is "normal" with the identity of `desired`.
  bool Confirms(const appliedRoutePolicy& desired) const;
};

// Failure counters of one kind of refresh.
struct refreshHealth {
  int failures = 0;
  core::WallTime lastFailure{};
  core::WallTime lastSuccess{};

  void recordFailure(core::WallTime now) {
    ++failures;
    lastFailure = now;
  }
  // Returns the failures before this success.
  int recordSuccess(core::WallTime now) {
    const int before = failures;
    failures = 0;
    lastSuccess = now;
    return before;
  }
};

// Unix seconds, or 0 for a zero time.
int64_t unixOrZero(core::WallTime t);

// ---- Component views ----

// The engine host as a pass sees it.
class deviceRouteEngine {
 public:
  virtual ~deviceRouteEngine() = default;
  [[nodiscard]] virtual core::Result<void> Apply(const networkpolicy::RouterConfig& config) = 0;
  virtual bool Running() const = 0;
  virtual void Stop() = 0;
};

// Desired region, actual region and status of the Internet exit.
struct exitSwitcherState {
  std::string desired;
  std::string actual;
  std::string status;
  bool operator==(const exitSwitcherState&) const = default;
};

class loopExitSwitcher {
 public:
  virtual ~loopExitSwitcher() = default;
  virtual exitSwitcherState State() = 0;
  // Takes the authorities of a configuration reply.
  [[nodiscard]] virtual core::Result<void> ApplyResponse(const v1::GetNetworkConfigResponse& response) = 0;
  // The snapshot's `internet_exit`.
  virtual clientstate::InternetExit InternetExit() = 0;
};

class loopCapture {
 public:
  virtual ~loopCapture() = default;
  // Makes the system capture follow `mode` (system proxy, TUN or off).
  [[nodiscard]] virtual core::Result<void> Sync(v1::TakeoverMode mode) = 0;
  virtual void Release() = 0;
};

// Port publishing's part in a pass. The default does nothing.
class loopPortPublishing {
 public:
  virtual ~loopPortPublishing() = default;
  // Called before a WireGuard configuration is applied.
  virtual void PrepareWG(const networkpolicy::WGConfig& /*config*/) {}
  // The authority after every accepted poll.
  virtual void SetAuthority(const std::string& /*worker_id*/, const std::string& /*interface_name*/,
                            const v1::NetworkConfig* /*doc*/, const networkpolicy::WGConfig* /*wg*/) {}
};

class loopPrivateLanes {
 public:
  virtual ~loopPrivateLanes() = default;
  // Lane one's loopback proxy while that lane is enabled.
  virtual std::optional<networkpolicy::AddrPort> ProxyAddress() const = 0;
  // Takes a configuration reply; true when lane one became active.
  [[nodiscard]] virtual core::Result<bool> Refresh(const v1::GetNetworkConfigResponse& response,
                                                   const v1::NetworkConfig* previous) = 0;
  // The device's network changed: lane one is rebuilt on the new underlay.
  [[nodiscard]] virtual core::Result<void> NetworkChanged() { return core::Ok(); }
  // One probe of lane one towards `destination` ("host:port").
  virtual void Probe(const std::string& /*destination*/) {}
};

class loopFlowHistory {
 public:
  virtual ~loopFlowHistory() = default;
  virtual void record(const clientstate::ProxyFlowCounters& totals, core::WallTime now) = 0;
};

// ---- The state ----

struct deviceLoopState {
  deviceLoopState();
  ~deviceLoopState();
  deviceLoopState(const deviceLoopState&) = delete;
  deviceLoopState& operator=(const deviceLoopState&) = delete;

  // Fixed for the run.
  std::string stateDir;
  // The state directory, opened (closed: the steps that need it skip).
  clientstatefile::StateDir dir;
  std::string interfaceName = "za0";
  std::string runConfigDigest;
  zantheraclient::Identity* identity = nullptr;
  zantheraclient::Applier* applier = nullptr;
  // Rebuilds the control client after re-resolving the control plane; may be empty.
  std::function<std::shared_ptr<zantheraclient::Client>(const core::Context&)> controlClientFactory;

  std::shared_ptr<zantheraclient::Client> client;
  // The control plane's candidate base URLs, whose health endpoints are
  // egress canaries besides the fixed public one.
  std::vector<std::string> controlBaseURLs;
  loopExitSwitcher* exitSwitcher = nullptr;
  clientexit::Server* exitServer = nullptr;
  std::optional<networkpolicy::AddrPort> exitAddress;
  loopPortPublishing* portPublishing = nullptr;  // null: the no-op publishing
  // Per-peer path state, the Worker probe budget, the downlink pace and
  // the throughput observations waiting for the next poll.
  pathState paths;
  std::unique_ptr<clientpath::SelectionStore> selectionStore;
  clientstate::ConnectionTracker tracker;
  clientstate::CaptivePortalGuard portalGuard;
  deviceRouteEngine* engine = nullptr;
  loopPrivateLanes* lanes = nullptr;
  loopCapture* capture = nullptr;
  // The TUN safety check run after a TUN apply; its refusal is a conflict
  // to report, never a reason to stop the engine. Null: no check.
  std::function<core::Result<void>(const networkpolicy::RouterConfig&)> preflightTUN;

  std::unique_ptr<v1::NetworkConfig> networkConfig;
  std::optional<networkpolicy::WGConfig> wgConfig;
  uint64_t knownConfigVersion = 0;
  std::string knownPlanRevision;
  std::string compatibilityError;
  int consecutivePollFailures = 0;
  int nodeAuthRejects = 0;
  refreshHealth configRefresh;
  refreshHealth policyRefresh;
  bool smartPolicyFailing = false;
  core::WallTime configAppliedAt{};
  appliedRoutePolicy appliedRoute{.state = kRouteUnavailable};
  // The public-IPv6 verdict of the running configuration, so that readers
  // can take the daemon's verdict instead of judging it themselves; none
  // while no configuration runs normally.
  std::optional<bool> routePublicIPv6;
  std::optional<networkpolicy::RouterConfig> lastGoodRouteConfig;
  bool captureOK = false;
  bool captureDegraded = false;
  std::string lastCaptureError;
  std::string captureMode;
  std::string tunConflict;
  std::string retiredProxyError;
  std::string egressHealth;
  std::string egressReason;
  core::WallTime egressObservedAt{};
  core::WallTime lastDataSuccess{};
  std::string recordedInterface;
  clientrecovery::RecoveryLane recoveryLane;
  std::string instanceID;
  std::string pidText;
  std::unique_ptr<clientstate::SnapshotPublisher> publisher;
  loopFlowHistory* flowHistory = nullptr;
  std::string ownerProduct = "unknown";
  std::string ownerProgram;
  // Watched by the progress watchdog (its own lock).
  reconcileProgressState progress;
  core::WallTime lastTick{};
};

// Writes wg.iface with the interface name unless `recordedInterface`
// already holds it; a failed write is tried again by the next call.
void recordInterfaceName(deviceLoopState& st);

// "host:port", the host in brackets for IPv6.
std::string addrPortText(const networkpolicy::AddrPort& a);

// "<start unix nanos>-<pid>".
std::string InstanceID(core::WallTime started, int64_t pid);

// The engine host behind deviceRouteEngine; `host` must outlive the view.
class engineHostView : public deviceRouteEngine {
 public:
  explicit engineHostView(clientengine::Engine& host) : host_(host) {}
  [[nodiscard]] core::Result<void> Apply(const networkpolicy::RouterConfig& config) override;
  bool Running() const override;
  void Stop() override;

 private:
  clientengine::Engine& host_;
};

}  // namespace zanthera::cmd
