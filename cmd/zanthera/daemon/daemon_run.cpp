#include "cmd/zanthera/daemon/daemon_run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/zanthera/daemon/connect_intent.h"
#include "cmd/zanthera/daemon/daemon_health.h"
#include "cmd/zanthera/daemon/daemon_hooks.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/daemon/daemon_watchdog.h"
#include "cmd/zanthera/daemon/flow_history.h"
#include "cmd/zanthera/daemon/private_lanes.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/services.h"
#include "core/env.h"
#include "core/format.h"
#include "core/log.h"
#include "device/capture/preflight.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/log_caps.h"
#include "device/daemon/process_runtime.h"
#include "device/engine/engine_host.h"
#include "device/exit/server.h"
#include "device/log/logger.h"
#include "device/networkpolicy/rules.h"
#include "device/share/runtime.h"
#include "device/statefile/statefile.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/exit/exit_switcher.h"
#include "platform/net/stream.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

constexpr char kBootLogName[] = "boot.log";
constexpr char kTunPreflightHint[] = "zanthera network proxy";

// The same check refuses the engine's start and, after each TUN apply,
// reports another tunnel that came up beside the running one.
core::Result<void> daemonTUNSafetyCheck(const networkpolicy::RouterConfig& config) {
  return clientcapture::PreflightTUN(config, kTunPreflightHint);
}

// Steps registered for the way out, run in reverse order of registration.
class onReturnSteps {
 public:
  ~onReturnSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// A task that calls `fn` at every tick of a `period` ticker until stopped.
class tickerTask {
 public:
  tickerTask(std::chrono::nanoseconds period, std::function<void()> fn) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, period, fn = std::move(fn)] {
      core::Ticker ticker(period);
      while (ticker.Wait(ctx) == core::Woke::kDue) fn();
    });
  }
  ~tickerTask() { Stop(); }
  tickerTask(const tickerTask&) = delete;
  tickerTask& operator=(const tickerTask&) = delete;
  // Stops the task and waits for it; later calls do nothing.
  void Stop() {
    std::call_once(stopped_, [this] {
      cancel_();
      if (thread_.joinable()) thread_.join();
    });
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
  std::once_flag stopped_;
};

// ---- The daemon's own components ----

class switcherView final : public loopExitSwitcher {
 public:
  explicit switcherView(std::shared_ptr<zantheraclient::ExitSwitcher> sw) : sw_(std::move(sw)) {}
  exitSwitcherState State() override {
    auto [desired, actual, status] = sw_->State();
    return {.desired = desired, .actual = actual, .status = status};
  }
  core::Result<void> ApplyResponse(const v1::GetNetworkConfigResponse& response) override {
    return sw_->ApplyResponse(&response);
  }
  clientstate::InternetExit InternetExit() override { return sw_->InternetExit(); }

 private:
  std::shared_ptr<zantheraclient::ExitSwitcher> sw_;
};

struct switchedExit final : daemonExit {
  std::shared_ptr<zantheraclient::ExitSwitcher> sw;
  std::unique_ptr<switcherView> view;
  std::unique_ptr<clientexit::Server> srv;
  ~switchedExit() override {
    if (srv) srv->Close();
    if (sw) sw->Close();
  }
};

core::Result<std::unique_ptr<daemonExit>> StartSwitchedExit(const core::Context& ctx, int max_conns,
                                                            core::Wakeup* flow) {
  auto out = std::make_unique<switchedExit>();
  out->sw = zantheraclient::NewExitSwitcher({.protect = deviceOuterSocketProtect()});
  out->view = std::make_unique<switcherView>(out->sw);
  out->srv = std::make_unique<clientexit::Server>(net::Runtime::Process().Executor(), ctx,
                                                  std::make_shared<zantheraclient::ExitFlowDialer>(out->sw), flow);
  ZA_RETURN_IF_ERROR(out->srv->SetMaxConnections(max_conns));
  auto addr = out->srv->Start();
  if (!addr) return core::Fail(core::Wrap(addr.error(), "start Device-to-Worker Exit connector"));
  out->address = networkpolicy::AddrPort{.Addr = addr->ip, .Port = addr->port};
  out->switcher = out->view.get();
  out->server = out->srv.get();
  out->takeObservation = [sw = out->sw] { return sw->TakeObservation(); };
  out->observed = &out->sw->ObservationWakeup();
  return std::unique_ptr<daemonExit>(std::move(out));
}

struct hostEngine final : daemonEngine {
  std::shared_ptr<clientengine::Engine> host;
  std::unique_ptr<engineHostView> hostView;
};

std::unique_ptr<daemonEngine> BuildHostEngine(const core::Context& /*ctx*/) {
  auto out = std::make_unique<hostEngine>();
  out->host = std::make_shared<clientengine::Engine>(daemonTUNSafetyCheck);
  out->hostView = std::make_unique<engineHostView>(*out->host);
  out->view = out->hostView.get();
  out->stop = [host = out->host] { host->Stop(); };
  return out;
}

// Port publishing's part in a pass, over the runtime it owns.
class runtimePublishing final : public loopPortPublishing {
 public:
  explicit runtimePublishing(std::unique_ptr<clientshare::Runtime> rt) : rt_(std::move(rt)) {}
  void PrepareWG(const networkpolicy::WGConfig& config) override {
    rt_->PrepareWG(std::make_shared<networkpolicy::WGConfig>(config));
  }
  void SetAuthority(const std::string& worker_id, const std::string& interface_name, const v1::NetworkConfig* doc,
                    const networkpolicy::WGConfig* wg) override {
    rt_->SetAuthority(clientshare::NewAuthority(worker_id, interface_name, doc,
                                                wg ? std::make_shared<networkpolicy::WGConfig>(*wg) : nullptr));
  }
  // Stops publishing; returns once the final status is written. Repeatable.
  void Close() { rt_->Close(); }
  clientshare::Runtime& Runtime() { return *rt_; }

 private:
  std::unique_ptr<clientshare::Runtime> rt_;
};

class laneRuntimeView final : public loopPrivateLanes {
 public:
  explicit laneRuntimeView(desktopPrivateLaneRuntime& rt) : rt_(rt) {}
  std::optional<networkpolicy::AddrPort> ProxyAddress() const override {
    const net::AddrPort a = rt_.proxyAddress();
    if (!a.IsValid()) return std::nullopt;
    return networkpolicy::AddrPort{.Addr = a.ip, .Port = a.port};
  }
  core::Result<bool> Refresh(const v1::GetNetworkConfigResponse& response, const v1::NetworkConfig* previous) override {
    return rt_.refresh(&response, previous);
  }
  core::Result<void> NetworkChanged() override { return rt_.networkChanged(); }
  void Probe(const std::string& destination) override { rt_.probe(destination); }

 private:
  desktopPrivateLaneRuntime& rt_;
};

struct runtimeLanes final : daemonLanes {
  std::unique_ptr<desktopPrivateLaneRuntime> rt;
  std::unique_ptr<laneRuntimeView> laneView;
};

core::Result<std::unique_ptr<daemonLanes>> BuildRuntimeLanes(const core::Context& ctx,
                                                             const zantheraclient::Identity* identity) {
  ZA_ASSIGN_OR_RETURN(auto rt, newDesktopPrivateLaneRuntime({.executor = net::Runtime::Process().Executor(),
                                                             .ctx = ctx,
                                                             .identity = identity,
                                                             .protect = deviceOuterSocketProtect()}));
  auto out = std::make_unique<runtimeLanes>();
  out->rt = std::move(rt);
  out->laneView = std::make_unique<laneRuntimeView>(*out->rt);
  out->view = out->laneView.get();
  out->close = [lanes = out->rt.get()] { return lanes->close(); };
  return std::unique_ptr<daemonLanes>(std::move(out));
}

}  // namespace

trafficPublisherTask::trafficPublisherTask(std::string stateDir, std::function<void(core::WallTime)> publish)
    : dir_(std::move(stateDir)), publish_(std::move(publish)) {
  if (auto w = core::DirWatch::Start(dir_, {kDesktopTrafficMonitorFile})) watch_ = std::move(*w);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel_ = cancel;
  thread_ = std::thread([this](core::Context c) { Run(c); }, ctx);
}

trafficPublisherTask::~trafficPublisherTask() { Stop(); }

void trafficPublisherTask::Stop() {
  std::call_once(stopped_, [this] {
    cancel_();
    if (thread_.joinable()) thread_.join();
  });
}

void trafficPublisherTask::Run(const core::Context& ctx) {
  core::Ticker ticker(kTrafficPublishEvery);
  for (;;) {
    // Closed: nothing to publish until the shell touches the view's file.
    // A late tick fires at once, so the first write follows the touch.
    while (watch_ && !desktopTrafficMonitorActive(dir_, core::WallNow())) {
      if (watch_->Wait(ctx) != core::DirWatch::Woke::kChanged) {
        if (ctx.Done()) return;
        watch_.reset();  // the watch failed: look at every tick instead
      }
    }
    if (ticker.Wait(ctx) != core::Woke::kDue) return;
    const core::WallTime now = core::WallNow();
    if (desktopTrafficMonitorActive(dir_, now)) publish_(now);
  }
}

core::Result<int> deviceExitMaxConnections() {
  const std::string raw = core::Getenv(kExitMaxConnsEnv).value_or("");
  if (raw.empty()) return kDefaultExitMaxConns;
  int n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size() || n <= 0) {
    return core::Fail(fmt::format("{} must be a positive integer", kExitMaxConnsEnv));
  }
  return n;
}

void removeDaemonArtifacts(const deviceLoopState& st, const daemonArtifacts& a) {
  if (a.stage <= 0 || !st.dir.IsOpen()) return;
  const auto iface = [&] {
    if (!st.recordedInterface.empty())
      clientdaemon::RemoveArtifactIfContents(st.dir, clientdaemon::kInterfaceFile, st.recordedInterface);
  };
  if (a.stage == 2) {
    iface();
    clientdaemon::RemoveArtifactIfContents(st.dir, clientdaemon::kExitRefreshRequestFile, a.pidText);
  } else if (a.stage >= 3) {
    (void)daemonSnapshotStore(st.stateDir).RemoveIfInstance(a.instanceID);
    iface();
  }
  clientdaemon::RemoveArtifactIfContents(st.dir, clientdaemon::kPIDFile, a.pidText);
}

warmupResult warmInitialWorkerPath(const v1::NetworkConfig* doc, const zantheraclient::Identity* identity,
                                   const udpProbeFunc& probe) {
  if (doc == nullptr || identity == nullptr || !probe) return {};
  const auto egress = networkpolicy::WorkerEgressFor(*doc, identity->WorkerID);
  if (!egress) return {};
  const core::MonoTime start = core::MonoNow();
  const bool reached = probe(addrPortText(*egress), kWarmupProbeSize, kWarmupProbeLimit);
  return {.attempted = true, .reached = reached, .elapsed = core::MonoNow() - start};
}

daemonPartsSet daemonParts(const deviceLoopArgs& args) {
  daemonPartsSet p;
  p.claimDir = [](const std::string& dir) { return clientstatefile::StateDir::Claim(dir, core::WallNow()); };
  p.configureLog = [] { clientlog::ConfigureStandard("client-daemon"); };
  p.startExit = StartSwitchedExit;
  p.buildEngine = BuildHostEngine;
  p.buildLanes = BuildRuntimeLanes;
  p.buildCapture = [](const std::string& dir, std::function<void()> stop_engine) -> std::unique_ptr<loopCapture> {
    return std::make_unique<controllerCapture>(newCaptureController(dir, std::move(stop_engine)));
  };
  p.adoptIntent = [](const std::string& dir, const std::string& iface) {
    adoptRunningTunnelAsIntent(dir, iface, [](std::string_view text) -> core::Result<void> {
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      if (!text.empty()) core::Log(std::string(text));
      return core::Ok();
    });
  };
  p.poll = [](deviceLoopState& st, const core::Context& ctx) { return pollControlPlane(st, ctx); };
  p.udpProbe = [](std::string_view endpoint, size_t size, std::chrono::nanoseconds timeout) {
    return zantheraclient::ProbeUDPEndpoint(endpoint, size, timeout);
  };
  p.supervisedPID = supervisedDaemonPID;
  p.startWatcher = [] { return clientnetwork::StartDefaultWatcher(); };
  p.mainLoop = [](const core::Context& ctx, deviceLoopState& st, const mainLoopSources& sources) {
    return runMainLoop(ctx, st, sources, daemonLoopSteps(st, ctx));
  };
  p.teardown = [host = args.host](const std::string& iface) { teardownTunnel(host, iface); };
  p.bootRegistered = bootRegistrationState;
  p.bootStop = bootDaemonStop;
  return p;
}

core::Result<void> runDeviceLoop(deviceLoopArgs args) {
  daemonPartsSet parts = daemonParts(args);
  return runDeviceLoopWith(std::move(args), std::move(parts));
}

namespace {

// One run of the daemon, from claiming the state directory to the way out,
// in the phases of its set-up (see daemon_run.h for their order). Each phase
// registers what undoes it on `onReturn_`; the members it builds are
// declared before `onReturn_`, so they outlive the steps that refer to them
// (only the main loop's change notification, which no step uses, goes
// first).
// One owner: the task that calls Run.
class deviceLoopRun {
 public:
  deviceLoopRun(deviceLoopArgs args, daemonPartsSet parts) : args_(std::move(args)), parts_(std::move(parts)) {}

  core::Result<void> Run() {
    ZA_RETURN_IF_ERROR(ClaimStateDirectory());
    FollowTheCommandContext();
    if (ctx_.Done()) {
      core::Logf("stopping before daemon initialization completed: removing tunnel");
      Teardown();
      return core::Ok();
    }
    AdoptArguments();
    if (auto started = StartExitConnector(); !started) {
      Teardown();
      return started;
    }
    StartPortPublishing();
    RestorePathSelection();
    BuildEngine();
    BuildPrivateLanes();
    BuildCapture();
    ZA_RETURN_IF_ERROR(WritePIDFile());
    TakeOverFromTheStarter();
    if (auto polled = parts_.poll(st_, ctx_); !polled) return StopAfterTerminalFailure(polled.error());
    if (ctx_.Done()) return RemoveTunnel("stopping during daemon initialization: removing tunnel");
    WarmUpWorkerPath();
    ConfigureEngineAndInterface();
    StartPublishing();
    // The start is over once a snapshot says what the daemon runs: until
    // then the record tells a second connect that this daemon is starting.
    (void)startAttemptStore(dir_).ClearOwned(self_);
    StartHeartbeatAndWatchdog();
    WatchForChanges();
    if (auto ran = RunMainLoop(); !ran) return StopAfterTerminalFailure(ran.error());
    return RemoveTunnel("shutting down: removing tunnel");
  }

 private:
  // One descriptor for the whole run: what is checked is what every store
  // of the daemon writes into, whatever is later renamed under its path.
  // The logs are trimmed before the daemon writes to them.
  core::Result<void> ClaimStateDirectory() {
    ZA_ASSIGN_OR_RETURN(dir_, parts_.claimDir(args_.stateDir));
    for (const char* name : {clientdaemon::kLogFile, kBootLogName}) {
      clientdaemon::RetainLogs(dir_, name, core::WallNow());
    }
    if (parts_.configureLog) parts_.configureLog();
    return core::Ok();
  }

  // Signals cancel the command's context, which the run's derives from.
  void FollowTheCommandContext() {
    auto [ctx, release] = core::WithCancel(args_.ctx);
    ctx_ = ctx;
    onReturn_.push(release);
  }

  void AdoptArguments() {
    st_.stateDir = args_.stateDir;
    st_.dir = dir_;
    st_.interfaceName = args_.interfaceName;
    st_.runConfigDigest = args_.runConfigDigest;
    st_.identity = args_.identity;
    st_.applier = args_.applier;
    st_.controlClientFactory = args_.controlClientFactory;
    st_.client = args_.client;
    st_.controlBaseURLs = args_.controlBaseURLs;
    st_.preflightTUN = daemonTUNSafetyCheck;
  }

  // The Device-to-Worker exit: the switcher and its server.
  core::Result<void> StartExitConnector() {
    ZA_ASSIGN_OR_RETURN(int max_conns, deviceExitMaxConnections());
    ZA_ASSIGN_OR_RETURN(exit_, parts_.startExit(ctx_, max_conns, &flow_));
    onReturn_.push([this] { exit_.reset(); });
    st_.exitSwitcher = exit_->switcher;
    st_.exitServer = exit_->server;
    st_.exitAddress = exit_->address;
    return core::Ok();
  }

  // Port publishing for this run: its session is this process and its start.
  void StartPortPublishing() {
    const std::string session = fmt::format("{}-{}", self_, core::UnixNanos(core::WallNow()));
    publishing_ = std::make_unique<runtimePublishing>(clientshare::Runtime::New(ctx_, args_.stateDir, session));
    if (args_.remoteListener) publishing_->Runtime().SetRemoteListener(args_.remoteListener);
    st_.portPublishing = publishing_.get();
    onReturn_.push([this] { publishing_->Close(); });
  }

  // The record starts with a fresh path state (newPathState), then the
  // stored selection; and a fresh connection tracker and portal guard.
  void RestorePathSelection() {
    st_.selectionStore = std::make_unique<clientpath::SelectionStore>(dir_, st_.paths.state.get());
    if (auto r = st_.selectionStore->Load(); !r) {
      core::Logf("load path selection: {} (starting from the compiled pool order)", r.error().Message());
    }
    st_.tracker = newConnectionTracker(core::WallNow());
    st_.portalGuard = clientstate::CaptivePortalGuard(parts_.portalProbe);
  }

  void BuildEngine() {
    engine_ = parts_.buildEngine(ctx_);
    st_.engine = engine_->view;
    engineCloser_ = std::make_shared<boundedCloser>(engine_->stop);
    onReturn_.push([this] { CloseEngine(); });
  }

  // Without the lanes' runtime the device still has lane zero.
  void BuildPrivateLanes() {
    auto built = parts_.buildLanes(ctx_, args_.identity);
    if (!built) {
      clientlog::Warn("private_lane.runtime_unavailable", "{} (lane zero remains active)", built.error().Message());
      return;
    }
    lanes_ = std::move(*built);
    st_.lanes = lanes_->view;
    onReturn_.push([this] {
      if (!lanes_->close) return;
      if (auto r = lanes_->close(); !r) clientlog::Warn("private_lane.close_failed", "{}", r.error().Message());
    });
  }

  void BuildCapture() {
    capture_ = parts_.buildCapture(args_.stateDir, engine_->stop);
    st_.capture = capture_.get();
    onReturn_.push([this] { capture_->Release(); });
  }

  core::Result<void> WritePIDFile() {
    st_.instanceID = InstanceID(core::WallNow(), self_);
    st_.pidText = std::to_string(self_);
    ZA_RETURN_IF_ERROR(clientstatefile::AtomicWrite(clientdaemon::PIDPath(args_.stateDir), st_.pidText, 0600));
    cleanup_ = {.stage = 1, .pidText = st_.pidText, .instanceID = st_.instanceID};
    onReturn_.push([this] { removeDaemonArtifacts(st_, cleanup_); });
    return core::Ok();
  }

  // The start attempt this daemon made is over, the running tunnel is what
  // the user wants, and a starting parent may let go of the lock.
  void TakeOverFromTheStarter() {
    if (parts_.adoptIntent) parts_.adoptIntent(args_.stateDir, args_.interfaceName);
    if (args_.releaseTunnelActionLock) args_.releaseTunnelActionLock();
  }

  void WarmUpWorkerPath() {
    const warmupResult warm = warmInitialWorkerPath(st_.networkConfig.get(), args_.identity, parts_.udpProbe);
    if (!warm.attempted) return;
    clientlog::Event("path.warmup", "worker path reached={} elapsed={}", warm.reached,
                     core::FormatDuration(std::chrono::round<std::chrono::milliseconds>(warm.elapsed)));
  }

  void ConfigureEngineAndInterface() {
    applyRouteConfig(st_);
    recordInterfaceName(st_);
    cleanup_.stage = 2;
  }

  // The snapshot publisher and the first publication after the portal and
  // health checks, then the traffic view's publisher. The Worker's first
  // handshake is published by the health check itself, the moment it is
  // seen, without waiting for the probe's verdict.
  void StartPublishing() {
    st_.publisher = std::make_unique<clientstate::SnapshotPublisher>(daemonSnapshotStore(args_.stateDir),
                                                                     clientstate::kDaemonHeartbeatPolicy);
    st_.ownerProduct = std::string(snapshotName(selfProduct()));
    st_.ownerProgram = selfPath();
    flowHistory_ = std::make_unique<proxyFlowHistoryRecorder>(
        newProxyFlowHistoryRecorder(args_.stateDir, loadProxyFlowHistory(args_.stateDir)));
    st_.flowHistory = flowHistory_.get();
    // A handshake the Worker already completed is published before the
    // portal check and the probe, which can take seconds; "connected" also
    // spares the portal check (a sign-in page lets no handshake through).
    if (noteWorkerHandshake(st_)) publishSnapshot(st_);
    reconcilePortal(st_, ctx_);
    (void)probeHealth(st_, ctx_);
    if (st_.tracker.State() == clientstate::kStateConnected) reconcilePortal(st_, ctx_);
    publishSnapshot(st_);
    traffic_ = std::make_unique<trafficPublisherTask>(args_.stateDir,
                                                      [this](core::WallTime now) { (void)publishTraffic(st_, now); });
    onReturn_.push([this] { traffic_->Stop(); });
    cleanup_.stage = 3;
  }

  void StartHeartbeatAndWatchdog() {
    heartbeat_ =
        std::make_unique<tickerTask>(kHeartbeatEvery, [this] { (void)st_.publisher->HeartbeatAt(core::MonoNow()); });
    onReturn_.push([this] { heartbeat_->Stop(); });
    const bool supervised = parts_.supervisedPID && parts_.supervisedPID(ctx_) == self_;
    watchdog_ =
        std::make_unique<progressWatchdog>(st_.progress, kReconcileStallLimit, kReconcileCheckInterval, supervised);
    onReturn_.push([this] { watchdog_->stop(); });
  }

  // The network watcher and the main loop's change notification; without
  // either the loop polls on its timers (the reconcile timer and the 250 ms
  // tick belong to the main loop).
  void WatchForChanges() {
    if (parts_.startWatcher) {
      if (auto w = parts_.startWatcher(); !w) {
        core::Logf("watch network changes: {} (continuing with periodic polling)", w.error().Message());
      } else {
        watcher_ = std::move(*w);
        onReturn_.push([this] { watcher_->Close(); });
      }
    }
    if (auto w = loopWatch::Start(args_.stateDir)) loopWatch_ = std::move(*w);
  }

  core::Result<void> RunMainLoop() {
    const mainLoopSources sources{.network = watcher_ ? &watcher_->Updates() : nullptr,
                                  .flow = &flow_,
                                  .takeObservation = exit_->takeObservation,
                                  .observed = exit_->observed,
                                  .watch = loopWatch_.get()};
    return parts_.mainLoop(ctx_, st_, sources);
  }

  // ---- The way out ----

  void Teardown() {
    if (parts_.teardown) parts_.teardown(args_.interfaceName);
  }

  void CloseEngine() {
    if (!engineCloser_->Wait(kEngineCloseLimit)) {
      core::Logf("routing engine close exceeded {}; process exit will release its sockets",
                 core::FormatDuration(kEngineCloseLimit));
    }
  }

  // The orderly stop once set-up got as far as the capture.
  core::Result<void> RemoveTunnel(std::string_view why) {
    core::Logf("{}", why);
    if (publishing_) publishing_->Close();
    if (traffic_) traffic_->Stop();
    capture_->Release();
    CloseEngine();
    removeDaemonArtifacts(st_, cleanup_);
    Teardown();
    return core::Ok();
  }

  // A revoked registration: the tunnel goes, and under the boot supervisor
  // so does its job, so it does not start this daemon again. Success only
  // when the supervisor stopped this very process.
  core::Result<void> StopAfterTerminalFailure(const core::Err& err) {
    core::Logf("{}", err.Message());
    core::Logf(
        "this device's registration was revoked (or moved to another account) — shutting down; "
        "`zanthera login` and `{}` re-register it",
        clientdaemon::TextFor().ConnectCommand());
    capture_->Release();
    CloseEngine();
    removeDaemonArtifacts(st_, cleanup_);
    Teardown();
    if (!parts_.bootRegistered || !parts_.bootRegistered().installed) return core::Fail(err);
    const bootDaemonStopResult stop = parts_.bootStop(args_.stateDir);
    if (stop.err) {
      core::Logf("stop {} after terminal daemon failure: {}", supervisorName(), stop.err->Message());
      return core::Fail(err);
    }
    if (stop.stopped && stop.pid == self_) return core::Ok();
    return core::Fail(err);
  }

  const deviceLoopArgs args_;
  const daemonPartsSet parts_;
  const pid_t self_ = ::getpid();
  core::Context ctx_;
  clientstatefile::StateDir dir_;
  deviceLoopState st_;
  core::Wakeup flow_;
  std::unique_ptr<daemonExit> exit_;
  std::unique_ptr<runtimePublishing> publishing_;
  std::unique_ptr<daemonEngine> engine_;
  std::shared_ptr<boundedCloser> engineCloser_;
  std::unique_ptr<daemonLanes> lanes_;
  std::unique_ptr<loopCapture> capture_;
  std::unique_ptr<proxyFlowHistoryRecorder> flowHistory_;
  std::unique_ptr<trafficPublisherTask> traffic_;
  std::unique_ptr<tickerTask> heartbeat_;
  std::unique_ptr<progressWatchdog> watchdog_;
  std::unique_ptr<clientnetwork::Watcher> watcher_;
  daemonArtifacts cleanup_;
  onReturnSteps onReturn_;  // its steps run before the members above go
  // The main loop's change notification goes before the steps run.
  std::unique_ptr<loopWatch> loopWatch_;
};

}  // namespace

core::Result<void> runDeviceLoopWith(deviceLoopArgs args, daemonPartsSet parts) {
  deviceLoopRun run(std::move(args), std::move(parts));
  return run.Run();
}

}  // namespace zanthera::cmd
