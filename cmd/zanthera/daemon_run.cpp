/*
 * Runs the resident daemon from the claimed state directory to the removed tunnel. runDeviceLoop
 * fills a set of replaceable parts, and runDeviceLoopWith builds the exit, engine, lanes and
 * capture from it in a fixed order, keeping plain pointers to them in one deviceLoopState. It then
 * polls the control plane, publishes a first snapshot and stays in the main loop. Traffic
 * publishing, the heartbeat and the watchdog work beside that loop on the same state, so they must
 * stop before it is destroyed. Components register their undo steps as they are built, and these
 * run in reverse on the way out.
 */
#include "cmd/zanthera/daemon_run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/zanthera/commands_connect.h"
#include "cmd/zanthera/daemon_health.h"
#include "cmd/zanthera/daemon_hooks.h"
#include "cmd/zanthera/daemon_poll.h"
#include "cmd/zanthera/daemon_watchdog.h"
#include "cmd/zanthera/flow_history.h"
#include "cmd/zanthera/ownership.h"
#include "cmd/zanthera/private_lanes.h"
#include "cmd/zanthera/runtime_observe.h"
#include "cmd/zanthera/services.h"
#include "packages/clientcapture/preflight.h"
#include "packages/clientdaemon/artifacts.h"
#include "packages/clientdaemon/log_caps.h"
#include "packages/clientdaemon/process_runtime.h"
#include "packages/clientengine/engine_host.h"
#include "packages/clientexit/server.h"
#include "packages/clientlog/logger.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/core/env.h"
#include "packages/core/format.h"
#include "packages/core/log.h"
#include "packages/networkpolicy/rules.h"
#include "packages/zantheraclient/exit/exit_switcher.h"
#include "packages/zantheraclient/applier/udp_echo.h"
#include "platform/net/stream.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

constexpr char kBootLogName[] = "boot.log";
constexpr char kTunPreflightHint[] = "zanthera network proxy";

// Steps registered for the way out, run in reverse order of registration.
class onReturnSteps {
 public:
  // Runs inside a destructor, so a step that throws ends the process. Steps pushed as A, B, C run
  // as C, B, A, which lets a later component still use an earlier one while it closes.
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
    // The thread owns its copies of the context and `fn` and uses nothing of this object. `fn`
    // must not call Stop(), since the thread would then join itself.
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
    // call_once also makes a concurrent second caller wait until the first has joined the thread,
    // so after any return from Stop() no call of `fn` is still running.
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

// Owns the switcher and the server that dials through it. The plain pointers in the base point
// into these members and are valid only while this object lives.
struct switchedExit final : daemonExit {
  std::shared_ptr<zantheraclient::ExitSwitcher> sw;
  std::unique_ptr<switcherView> view;
  std::unique_ptr<clientexit::Server> srv;
  ~switchedExit() override {
    // The server closes first because its dialer sends flows through the switcher. Both checks
    // matter when StartSwitchedExit gives up halfway and destroys a partly filled object.
    if (srv) srv->Close();
    if (sw) sw->Close();
  }
};

// Starts the local exit server on top of a new switcher. An error from the connection limit or
// from Start() destroys `out`, which closes whatever was already created. `flow` is handed to the
// server and has to outlive it.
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
  // This callback shares ownership of the switcher, whereas `observed` on the next line is a plain
  // pointer into it and depends on this object staying alive.
  out->takeObservation = [sw = out->sw] { return sw->TakeObservation(); };
  out->observed = &out->sw->ObservationWakeup();
  return std::unique_ptr<daemonExit>(std::move(out));
}

struct hostEngine final : daemonEngine {
  std::shared_ptr<clientengine::Engine> host;
  std::unique_ptr<engineHostView> hostView;
};

// Gives the engine a TUN preflight callback and wraps it in the view that the loop uses.
std::unique_ptr<daemonEngine> BuildHostEngine(const core::Context& /*ctx*/) {
  auto out = std::make_unique<hostEngine>();
  out->host = std::make_shared<clientengine::Engine>(
      [](const networkpolicy::RouterConfig& config) { return clientcapture::PreflightTUN(config, kTunPreflightHint); });
  out->hostView = std::make_unique<engineHostView>(*out->host);
  out->view = out->hostView.get();
  // Holds its own reference to the engine, so the copies given to the closer and to the capture
  // controller remain callable after this object is gone.
  out->stop = [host = out->host] { host->Stop(); };
  return out;
}

class laneRuntimeView final : public loopPrivateLanes {
 public:
  explicit laneRuntimeView(desktopPrivateLaneRuntime& rt) : rt_(rt) {}
  std::optional<networkpolicy::AddrPort> ProxyAddress() const override {
    const net::AddrPort a = rt_.proxyAddress();
    // An invalid address becomes nullopt, so callers see either a usable proxy address or none.
    if (!a.IsValid()) return std::nullopt;
    return networkpolicy::AddrPort{.Addr = a.ip, .Port = a.port};
  }
  core::Result<bool> Refresh(const v1::GetNetworkConfigResponse& response,
                             const v1::NetworkConfig* previous) override {
    return rt_.refresh(&response, previous);
  }
  core::Result<void> NetworkChanged() override { return rt_.networkChanged(); }
  void Probe(const std::string& destination) override { rt_.probe(destination); }

 private:
  desktopPrivateLaneRuntime& rt_;
};

// `rt` is declared before `laneView`, so the view, which holds a reference to the runtime, is
// destroyed first.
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
  // Captures a plain pointer, so it may be called only while this runtimeLanes object exists.
  out->close = [lanes = out->rt.get()] { return lanes->close(); };
  return std::unique_ptr<daemonLanes>(std::move(out));
}

}  // namespace

// Sets up both descriptors and the cancel function before the thread starts, because Run uses them
// without a lock. If the directory can't be watched, the task still works: Run then checks the
// monitor at every tick instead of sleeping until a change.
trafficPublisherTask::trafficPublisherTask(std::string stateDir, std::function<void(core::WallTime)> publish)
    : dir_(std::move(stateDir)), publish_(std::move(publish)) {
  watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  constexpr uint32_t kChanged = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
  // A watch without the stop descriptor is given up as well, because Stop() could not wake a poll
  // that has no timeout.
  if (watchFd_ >= 0 && (stopFd_ < 0 || ::inotify_add_watch(watchFd_, dir_.c_str(), kChanged) < 0)) {
    ::close(watchFd_);
    watchFd_ = -1;
  }
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel_ = cancel;
  thread_ = std::thread([this](core::Context c) { Run(c); }, ctx);
}

trafficPublisherTask::~trafficPublisherTask() {
  // The thread must be joined before the descriptors close, or it could poll a number that has
  // since been reused for something else.
  Stop();
  for (int fd : {watchFd_, stopFd_})
    if (fd >= 0) ::close(fd);
}

void trafficPublisherTask::Stop() {
  std::call_once(stopped_, [this] {
    // The thread may be waiting in either of two places: cancelling wakes the ticker wait, and the
    // eventfd wakes the poll. The eventfd is not read anywhere, so it stays readable and also ends
    // a poll entered after this write.
    cancel_();
    if (stopFd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  });
}

// Alternates between two waits: for a directory change while the monitor is inactive, and for the
// next tick while it is active. A touch that lands between the activity check and the poll stays
// queued in inotify, so it is not lost.
void trafficPublisherTask::Run(const core::Context& ctx) {
  core::Ticker ticker(kTrafficPublishEvery);
  for (;;) {
    // Closed: nothing to publish until the shell touches the view's file.
    // A late tick fires at once, so the first write follows the touch.
    while (watchFd_ >= 0 && !desktopTrafficMonitorActive(dir_, core::WallNow())) {
      if (!AwaitDirectoryChange()) return;
    }
    if (ticker.Wait(ctx) != core::Woke::kDue) return;
    const core::WallTime now = core::WallNow();
    // Checked again because the monitor may have gone inactive while the ticker was waiting.
    if (desktopTrafficMonitorActive(dir_, now)) publish_(now);
  }
}

// Returns true after a change and false on a stop or a poll error. False ends the whole task in
// Run, so an interrupted poll is retried rather than reported.
bool trafficPublisherTask::AwaitDirectoryChange() {
  for (;;) {
    pollfd fds[2] = {{.fd = watchFd_, .events = POLLIN, .revents = 0}, {.fd = stopFd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stop is tested first, so it wins when a change arrives in the same poll.
    if (fds[1].revents != 0) return false;
    if ((fds[0].revents & POLLIN) == 0) return false;
    // Drain: any change is a reason to look at the view's file again.
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking, so the loop ends once the queue is empty. A burst of ten
    // events thus causes one new look at the file, not ten.
    while (::read(watchFd_, buf, sizeof buf) > 0) {
    }
    return true;
  }
}

// Reads the limit from the environment; unset and empty both give the default.
core::Result<int> deviceExitMaxConnections() {
  const std::string raw = core::Getenv(kExitMaxConnsEnv).value_or("");
  if (raw.empty()) return kDefaultExitMaxConns;
  int n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // The whole text has to be one number in int range. "64" passes; "64x" stops before the end,
  // "+64" and " 64" don't parse, "99999999999" overflows, and "0" and "-5" parse but fail the last
  // test.
  if (ec != std::errc() || end != raw.data() + raw.size() || n <= 0) {
    return core::Fail(fmt::format("{} must be a positive integer", kExitMaxConnsEnv));
  }
  return n;
}

// Removes what this run has written so far, as told by `stage`: 0 nothing, 1 the PID file, 2 and 3
// further files as well. Each removal names the expected contents or instance, so that a
// successor's files are left in place. Shutdown calls this directly and the registered step calls
// it again, so it has to cope with files already gone.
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
  // The PID file goes last, after the other files that belong to this process.
  clientdaemon::RemoveArtifactIfContents(st.dir, clientdaemon::kPIDFile, a.pidText);
}

// Sends one probe to the worker's egress address and times it. With no configuration, identity,
// probe function or egress for this worker it returns the default result, and the caller logs
// nothing.
warmupResult warmInitialWorkerPath(const v1::NetworkConfig* doc, const zantheraclient::Identity* identity,
                                   const udpProbeFunc& probe) {
  if (doc == nullptr || identity == nullptr || !probe) return {};
  const auto egress = networkpolicy::WorkerEgressFor(*doc, identity->WorkerID);
  if (!egress) return {};
  const core::MonoTime start = core::MonoNow();
  const bool reached = probe(addrPortText(*egress), kWarmupProbeSize, kWarmupProbeLimit);
  return {.attempted = true, .reached = reached, .elapsed = core::MonoNow() - start};
}

// The real implementations behind each part. Callers of runDeviceLoopWith may supply others, and
// several parts may be left empty where that function checks them before the call.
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
    // Drops trailing newlines before logging, so "adopted\n\n" is logged as "adopted" and a text
    // of newlines alone is not logged.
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
  // The parts are built before `args` is moved into the call below; the other way round they would
  // read a moved-from object.
  daemonPartsSet parts = daemonParts(args);
  return runDeviceLoopWith(std::move(args), std::move(parts));
}

// Numbered steps build the daemon in dependency order, then the main loop runs until it returns.
// An orderly stop returns success, also when it comes during initialization. Setup errors return
// directly, while a failed poll or main loop goes through `terminal`.
core::Result<void> runDeviceLoopWith(deviceLoopArgs args, daemonPartsSet parts) {
  // 1.
  // One descriptor for the whole run: what is checked is what every store
  // of the daemon writes into, whatever is later renamed under its path.
  ZA_ASSIGN_OR_RETURN(auto dir, parts.claimDir(args.stateDir));
  // 2-3.
  for (const char* name : {clientdaemon::kLogFile, kBootLogName}) clientdaemon::RetainLogs(dir, name, core::WallNow());
  if (parts.configureLog) parts.configureLog();

  // What the way out needs outlives the steps registered for it.
  const pid_t self = ::getpid();
  deviceLoopState st;
  // Declared before `exit`, whose server keeps a pointer to it.
  core::Wakeup flow;
  std::unique_ptr<daemonExit> exit;
  std::unique_ptr<daemonEngine> engine;
  std::shared_ptr<boundedCloser> engineCloser;
  std::unique_ptr<daemonLanes> lanes;
  std::unique_ptr<loopCapture> capture;
  std::unique_ptr<proxyFlowHistoryRecorder> flowHistory;
  std::unique_ptr<trafficPublisherTask> traffic;
  std::unique_ptr<tickerTask> heartbeat;
  std::unique_ptr<progressWatchdog> watchdog;
  std::unique_ptr<clientnetwork::Watcher> watcher;
  daemonArtifacts cleanup;
  // Declared after the components it refers to, so it is destroyed before them and its steps still
  // find them alive.
  onReturnSteps onReturn;

  // 4. Signals cancel the command's context, which `ctx` derives from.
  auto [ctx, release_ctx] = core::WithCancel(args.ctx);
  // Registered first and so run last: the context is released only after everything built on it
  // has closed.
  onReturn.push(release_ctx);
  const auto teardown = [&] {
    if (parts.teardown) parts.teardown(args.interfaceName);
  };
  // 5.
  if (ctx.Done()) {
    core::Logf("stopping before daemon initialization completed: removing tunnel");
    teardown();
    return core::Ok();
  }

  st.stateDir = args.stateDir;
  st.dir = dir;
  st.interfaceName = args.interfaceName;
  st.runConfigDigest = args.runConfigDigest;
  st.identity = args.identity;
  st.applier = args.applier;
  st.controlClientFactory = args.controlClientFactory;
  st.client = args.client;

  // 6.
  auto max_conns = deviceExitMaxConnections();
  // The interface is already up when this function is called, so a failure here has to remove the
  // tunnel before returning.
  if (!max_conns) {
    teardown();
    return core::Fail(max_conns.error());
  }
  auto started = parts.startExit(ctx, *max_conns, &flow);
  if (!started) {
    teardown();
    return core::Fail(started.error());
  }
  exit = std::move(*started);
  // Runs after the engine and lanes have closed, since their steps are registered later.
  onReturn.push([&] { exit.reset(); });
  st.exitSwitcher = exit->switcher;
  st.exitServer = exit->server;
  st.exitAddress = exit->address;
  // 7. Port publishing keeps its no-op default (st.portPublishing null).

  // 8.
  // The record starts with a fresh path state (newPathState).
  st.selectionStore = std::make_unique<clientpath::SelectionStore>(dir, st.paths.state.get());
  if (auto r = st.selectionStore->Load(); !r) {
    core::Logf("load path selection: {} (starting from the compiled pool order)", r.error().Message());
  }
  // 9.
  st.tracker = newConnectionTracker(core::WallNow());
  st.portalGuard = clientstate::CaptivePortalGuard(parts.portalProbe);

  // 10.
  engine = parts.buildEngine(ctx);
  st.engine = engine->view;
  engineCloser = std::make_shared<boundedCloser>(engine->stop);
  // Waits for a limited time and then only logs, so a stuck engine can't hold up the exit. It is
  // called directly at shutdown and again as a registered step.
  const auto close_engine = [&] {
    if (!engineCloser->Wait(kEngineCloseLimit)) {
      core::Logf("routing engine close exceeded {}; process exit will release its sockets",
                 core::FormatDuration(kEngineCloseLimit));
    }
  };
  onReturn.push(close_engine);

  // 11.
  if (auto built = parts.buildLanes(ctx, args.identity); !built) {
    // Lanes are optional: on failure the daemon goes on without them and registers no close step.
    clientlog::Warn("private_lane.runtime_unavailable", "{} (lane zero remains active)", built.error().Message());
  } else {
    lanes = std::move(*built);
    st.lanes = lanes->view;
    onReturn.push([&] {
      if (!lanes->close) return;
      if (auto r = lanes->close(); !r) clientlog::Warn("private_lane.close_failed", "{}", r.error().Message());
    });
  }

  // 12.
  capture = parts.buildCapture(args.stateDir, engine->stop);
  st.capture = capture.get();
  onReturn.push([&] { capture->Release(); });

  // 13.
  st.instanceID = InstanceID(core::WallNow(), self);
  st.pidText = std::to_string(self);
  // On failure the function returns before the removal step below is registered, so only the
  // components built so far are undone.
  ZA_RETURN_IF_ERROR(clientstatefile::Write(clientdaemon::PIDPath(args.stateDir), st.pidText, 0600));
  cleanup = {.stage = 1, .pidText = st.pidText, .instanceID = st.instanceID};
  // `cleanup` is captured by reference, so this step sees the stage reached at the time of the
  // exit, not the 1 set above.
  onReturn.push([&] { removeDaemonArtifacts(st, cleanup); });

  // 14.
  (void)startAttemptStore(dir).ClearOwned(self);
  if (parts.adoptIntent) parts.adoptIntent(args.stateDir, args.interfaceName);
  // Released only now, so that whoever takes the lock next finds the PID file already written.
  if (args.releaseTunnelActionLock) args.releaseTunnelActionLock();

  // The way out for a failed poll or main loop. It undoes the run and asks the boot supervisor, if
  // one is installed, to stop the daemon. A parts set that has `bootRegistered` must also have
  // `bootStop`, which is called without a check.
  const auto terminal = [&](const core::Err& err) -> core::Result<void> {
    core::Logf("{}", err.Message());
    core::Logf("this device's registration was revoked (or moved to another account) — shutting down; "
               "`zanthera login` and `{}` re-register it",
               clientdaemon::TextFor().ConnectCommand());
    // Done here rather than left to the registered steps, because those run only after this
    // function returns and so after teardown() has removed the tunnel.
    capture->Release();
    close_engine();
    removeDaemonArtifacts(st, cleanup);
    teardown();
    if (!parts.bootRegistered || !parts.bootRegistered().installed) return core::Fail(err);
    const bootDaemonStopResult stop = parts.bootStop(args.stateDir);
    if (stop.err) {
      core::Logf("stop {} after terminal daemon failure: {}", supervisorName(), stop.err->Message());
      return core::Fail(err);
    }
    // Success only if the supervisor stopped this very process. With self 4120, a stop of PID 4120
    // returns Ok, while a stop of PID 3999 still returns the error.
    if (stop.stopped && stop.pid == self) return core::Ok();
    return core::Fail(err);
  };

  // 15.
  if (auto polled = parts.poll(st, ctx); !polled) return terminal(polled.error());
  // 16.
  if (ctx.Done()) {
    // A stop that arrived during setup or the first poll is honoured here, before routes are
    // applied and a snapshot is published.
    core::Logf("stopping during daemon initialization: removing tunnel");
    capture->Release();
    close_engine();
    removeDaemonArtifacts(st, cleanup);
    teardown();
    return core::Ok();
  }
  // 17.
  const warmupResult warm = warmInitialWorkerPath(st.networkConfig.get(), args.identity, parts.udpProbe);
  // The probe's outcome is only logged; an unreached worker doesn't stop the start. The time is
  // rounded to the nearest millisecond, so 12.6 ms is logged as 13 ms.
  if (warm.attempted) {
    clientlog::Event("path.warmup", "worker path reached={} elapsed={}", warm.reached,
                     core::FormatDuration(std::chrono::round<std::chrono::milliseconds>(warm.elapsed)));
  }
  // 18.
  applyRouteConfig(st);
  recordInterfaceName(st);
  // From here on cleanup also covers the recorded interface file.
  cleanup.stage = 2;

  // 19.
  st.publisher =
      std::make_unique<clientstate::SnapshotPublisher>(daemonSnapshotStore(args.stateDir), clientstate::kDaemonHeartbeatPolicy);
  st.ownerProduct = std::string(snapshotName(selfProduct()));
  st.ownerProgram = selfPath();
  flowHistory = std::make_unique<proxyFlowHistoryRecorder>(
      newProxyFlowHistoryRecorder(args.stateDir, loadProxyFlowHistory(args.stateDir)));
  st.flowHistory = flowHistory.get();
  // 20.
  reconcilePortal(st, ctx);
  (void)probeHealth(st);
  // The health probe may just have moved the tracker to connected, so the portal state is
  // reconciled once more before the first snapshot is published.
  if (st.tracker.State() == clientstate::kStateConnected) reconcilePortal(st, ctx);
  publishSnapshot(st);
  // 21.
  traffic = std::make_unique<trafficPublisherTask>(args.stateDir, [&st](core::WallTime now) { (void)publishTraffic(st, now); });
  // The publisher calls into `st` from its own thread, so it has to be stopped while `st` and its
  // components still exist.
  onReturn.push([&] { traffic->Stop(); });
  // 22.
  cleanup.stage = 3;
  // 23.
  heartbeat = std::make_unique<tickerTask>(kHeartbeatEvery, [&st] { (void)st.publisher->HeartbeatAt(core::MonoNow()); });
  onReturn.push([&] { heartbeat->Stop(); });
  // 24.
  const bool supervised = parts.supervisedPID && parts.supervisedPID(ctx) == self;
  // `supervised` is true only when the supervisor reports this process's own PID; a daemon started
  // by hand beside a supervised one gets false.
  watchdog = std::make_unique<progressWatchdog>(st.progress, kReconcileStallLimit, kReconcileCheckInterval, supervised);
  onReturn.push([&] { watchdog->stop(); });
  // 25. The reconcile timer and the 250 ms tick belong to the main loop.
  // 26.
  if (parts.startWatcher) {
    // Without a watcher `sources.network` stays null and the loop relies on periodic polling.
    if (auto w = parts.startWatcher(); !w) {
      core::Logf("watch network changes: {} (continuing with periodic polling)", w.error().Message());
    } else {
      watcher = std::move(*w);
      onReturn.push([&] { watcher->Close(); });
    }
  }
  // The main loop's change notification; without it the loop ticks.
  std::unique_ptr<loopWatch> loop_watch;
  if (auto w = loopWatch::Start(args.stateDir)) loop_watch = std::move(*w);
  // 27.
  const mainLoopSources sources{.network = watcher ? &watcher->Updates() : nullptr,
                                .flow = &flow,
                                .takeObservation = exit->takeObservation,
                                .observed = exit->observed,
                                .watch = loop_watch.get()};
  if (auto ran = parts.mainLoop(ctx, st, sources); !ran) return terminal(ran.error());

  // The orderly shutdown.
  core::Logf("shutting down: removing tunnel");
  // Stopped first and joined, so the traffic thread can't publish again after the artifacts are
  // removed. Capture and engine then close before the tunnel goes.
  traffic->Stop();
  capture->Release();
  close_engine();
  removeDaemonArtifacts(st, cleanup);
  teardown();
  return core::Ok();
}

}  // namespace zanthera::cmd
