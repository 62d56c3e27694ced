#pragma once
// runDeviceLoop: the body of the resident device daemon. The start path of
// `connect --foreground` authenticates the device, fetches and applies the
// first configuration and then calls it; it returns only when the daemon
// stops.
//
//   ZA_RETURN_IF_ERROR(cmd::runDeviceLoop(cmd::deviceLoopArgs{
//       .ctx = daemon_ctx, .client = client, .identity = &identity,
//       .applier = applier.get(), .stateDir = dir, .interfaceName = "za0", .host = host}));
//
// Success is an orderly stop (a signal, a stop request through `ctx`, or a
// terminal failure after which the boot supervisor stopped this process);
// an error ends `connect` with that error.
//
// Set-up order: exit switcher and exit server, path state and stored
// selection, tracker and portal guard, engine, private lanes, capture,
// wg.pid, start-attempt clean-up and intent, lock release, first poll, Worker
// path warm-up, engine configuration and wg.iface, snapshot publisher and
// first publication (at the Worker's first handshake when that comes before
// the first probe's verdict, see daemon_health.h), traffic publisher, heartbeat, progress watchdog,
// timers and network watcher, then the main loop (daemon_loop.h).
//
// What the way out removes grows with set-up (each file only while it still
// holds this daemon's content):
//
//   stage 1 (wg.pid written)        wg.pid
//   stage 2 (engine configured)     wg.iface, internet-exit-refresh.request, wg.pid
//   stage 3 (traffic publisher up)  daemon-status.json, wg.iface, wg.pid
//
// Interrupt and terminate signals reach the daemon through `ctx`: the
// program binds them to the context every command derives from.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zanthera/daemon/daemon_loop.h"
#include "cmd/zanthera/daemon/loop_state.h"
#include "cmd/zanthera/host/boot_registration.h"
#include "cmd/zanthera/host/device_linux.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/dir_watch.h"
#include "core/err.h"
#include "device/capture/controller.h"
#include "device/netchange/watcher.h"
#include "device/share/remote_listener.h"
#include "device/state/portal_guard.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/control/identity.h"

namespace zanthera::zantheraclient {
class Client;
}  // namespace zanthera::zantheraclient

namespace zanthera::cmd {

struct deviceLoopArgs {
  // Cancelled by the start path when a stop request for this daemon arrives.
  core::Context ctx;
  std::shared_ptr<zantheraclient::Client> client;
  zantheraclient::Identity* identity = nullptr;
  // Already brought the WireGuard interface up.
  zantheraclient::Applier* applier = nullptr;
  std::string stateDir;
  std::string interfaceName = "za0";
  std::string runConfigDigest;
  // Rebuilds the control client after re-resolving the control plane; may be empty.
  std::function<std::shared_ptr<zantheraclient::Client>(const core::Context&)> controlClientFactory;
  // The control plane's base URLs, the session's first: their health
  // endpoints are the egress canaries before the fixed public one.
  std::vector<std::string> controlBaseURLs;
  // Releases connect-start.lock when this daemon took it itself; may be empty.
  std::function<void()> releaseTunnelActionLock;
  // The host side of `applier`, detached (userspace) before the interface is
  // deleted on the way out; null: the interface is only deleted.
  std::shared_ptr<hostApplier> host;
  // Opens a published rule's port on its Worker (SSH remote forwarding);
  // empty: port publishing reports forwarding as unavailable.
  clientshare::RemoteListenFunc remoteListener;
};

inline constexpr char kExitMaxConnsEnv[] = "ZANTHERA_CLIENT_EXIT_MAX_CONNS";
inline constexpr int kDefaultExitMaxConns = 16384;
inline constexpr std::chrono::seconds kEngineCloseLimit{3};
inline constexpr std::chrono::seconds kTrafficPublishEvery{1};
inline constexpr std::chrono::seconds kHeartbeatEvery{15};
inline constexpr std::chrono::seconds kWarmupProbeLimit{8};
inline constexpr size_t kWarmupProbeSize = 64;

// The traffic publisher task, from set-up to the way out: at every
// kTrafficPublishEvery tick at which the desktop traffic view is open
// (desktopTrafficMonitorActive at the tick's wall time) it calls `publish`
// with that time. While the view is closed it does not tick: it sleeps until
// the view's file (desktop-traffic-monitor) is created, written, renamed or
// touched (core::DirWatch; other files of the state directory wake it not)
// and looks again, so an idle daemon spends no wake-up on it. Where the
// directory cannot be watched it looks at every tick instead.
class trafficPublisherTask {
 public:
  trafficPublisherTask(std::string stateDir, std::function<void(core::WallTime)> publish);
  ~trafficPublisherTask();  // Stop()
  trafficPublisherTask(const trafficPublisherTask&) = delete;
  trafficPublisherTask& operator=(const trafficPublisherTask&) = delete;
  // Stops the task and waits for it; later calls do nothing.
  void Stop();

 private:
  void Run(const core::Context& ctx);
  std::string dir_;
  std::function<void(core::WallTime)> publish_;
  std::unique_ptr<core::DirWatch> watch_;  // null where dir_ cannot be watched
  std::function<void()> cancel_;
  std::thread thread_;
  std::once_flag stopped_;
};

// The exit connector's capacity: unset or empty 16384, a decimal integer
// above 0 that value, anything else "ZANTHERA_CLIENT_EXIT_MAX_CONNS must be
// a positive integer".
[[nodiscard]] core::Result<int> deviceExitMaxConnections();

// What the way out removes (see the table above); 0 removes nothing.
struct daemonArtifacts {
  int stage = 0;
  std::string pidText;
  std::string instanceID;
};
void removeDaemonArtifacts(const deviceLoopState& st, const daemonArtifacts& a);

// The Worker path warm-up: one 64-byte UDP echo with an 8 s limit to this
// device's Worker egress address, when the document names one.
struct warmupResult {
  bool attempted = false;
  bool reached = false;
  std::chrono::nanoseconds elapsed{0};
};
using udpProbeFunc = std::function<bool(std::string_view endpoint, size_t size, std::chrono::nanoseconds timeout)>;
warmupResult warmInitialWorkerPath(const v1::NetworkConfig* doc, const zantheraclient::Identity* identity,
                                   const udpProbeFunc& probe);

// The Internet exit of the daemon: the switcher, the loopback exit server
// over it and the address it listens on.
struct daemonExit {
  virtual ~daemonExit() = default;
  std::optional<networkpolicy::AddrPort> address;
  loopExitSwitcher* switcher = nullptr;  // may be null
  clientexit::Server* server = nullptr;  // may be null
  // The oldest queued observation of the switcher.
  std::function<std::optional<v1::InternetExitObserved>()> takeObservation;
  // Notified when the switcher queues an observation; may be null.
  core::Wakeup* observed = nullptr;
};

// The engine as set-up builds it: the view a pass drives and the stop the
// bounded closer runs.
struct daemonEngine {
  virtual ~daemonEngine() = default;
  deviceRouteEngine* view = nullptr;
  std::function<void()> stop;
};

// The private lanes as set-up builds them.
struct daemonLanes {
  virtual ~daemonLanes() = default;
  loopPrivateLanes* view = nullptr;
  // Closes the runtime; an error is logged.
  std::function<core::Result<void>()> close;
};

// Everything set-up builds or asks the system, so that a test runs set-up
// and shutdown with stand-ins. daemonParts() gives the daemon's own.
struct daemonPartsSet {
  // The state directory, claimed for the process (StateDir::Claim: checked
  // under root, anchored, stale temporaries removed).
  std::function<core::Result<clientstatefile::StateDir>(const std::string& dir)> claimDir;
  std::function<void()> configureLog;
  // The switcher with the exit server on `ctx` at capacity `max_conns`,
  // started; `flow` is the server's failure signal.
  std::function<core::Result<std::unique_ptr<daemonExit>>(const core::Context& ctx, int max_conns, core::Wakeup* flow)>
      startExit;
  std::function<std::unique_ptr<daemonEngine>(const core::Context& ctx)> buildEngine;
  std::function<core::Result<std::unique_ptr<daemonLanes>>(const core::Context& ctx,
                                                           const zantheraclient::Identity* identity)>
      buildLanes;
  std::function<std::unique_ptr<loopCapture>(const std::string& dir, std::function<void()> stop_engine)> buildCapture;
  clientstate::CaptivePortalGuard::ProbeFunc portalProbe;  // null: ProbeCaptivePortal
  std::function<void(const std::string& dir, const std::string& iface)> adoptIntent;
  std::function<core::Result<bool>(deviceLoopState& st, const core::Context& ctx)> poll;
  udpProbeFunc udpProbe;
  std::function<pid_t(const core::Context& ctx)> supervisedPID;
  std::function<core::Result<std::unique_ptr<clientnetwork::Watcher>>()> startWatcher;
  std::function<core::Result<void>(const core::Context& ctx, deviceLoopState& st, const mainLoopSources& sources)>
      mainLoop;
  // Detaches the applier and deletes the interface.
  std::function<void(const std::string& iface)> teardown;
  std::function<bootRegistration()> bootRegistered;
  std::function<bootDaemonStopResult(const std::string& dir)> bootStop;
};

// The daemon's components for `args` (teardown through args.host).
daemonPartsSet daemonParts(const deviceLoopArgs& args);

[[nodiscard]] core::Result<void> runDeviceLoop(deviceLoopArgs args);
// The same with the given parts.
[[nodiscard]] core::Result<void> runDeviceLoopWith(deviceLoopArgs args, daemonPartsSet parts);

}  // namespace zanthera::cmd
