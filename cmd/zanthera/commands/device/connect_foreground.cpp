/*
 * Runs the tunnel daemon in the calling process, from the private state directory through to the
 * device loop. runDaemonStart puts the run under a stop watcher, whose context cancels the later
 * steps. RunWatched settles who owns the tunnel action and whether another daemon is present,
 * before FetchApplyAndRun fetches the first configuration, applies it to the interface and enters
 * the loop. The lock holder and the start attempt are shared along that path, so the end of the
 * run can release the one and mark the other failed. The remaining functions build callbacks that
 * the loop keeps: a control client that follows a changed address, and a listener for services on
 * a Worker.
 */
#include "cmd/zanthera/commands/device/connect_foreground.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/capture_residue.h"
#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/device/ssh.h"
#include "cmd/zanthera/commands/shared/interrupt.h"
#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/env.h"
#include "device/control/resolver.h"
#include "device/control/transport.h"
#include "device/coord/lock.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/path/assembly.h"
#include "device/share/ssh_listen.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

// Starts out as runDeviceLoop; a replacement with the same signature lets a caller run the whole
// start without entering the real loop.
core::Seam<core::Result<void>(deviceLoopArgs)> enterDeviceLoop{runDeviceLoop};

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// The tunnel-action lock when this daemon took it itself: released once,
// by the main loop after wg.pid is written or at the latest when the run
// ends.
class tunnelActionHold {
 public:
  // Takes over the release without calling one stored earlier, so a run hands over at most one
  // lock.
  void Hold(clientcoord::Release release) {
    std::lock_guard lock(mu_);
    release_ = std::move(release);
  }
  void Release() {
    std::lock_guard lock(mu_);
    release_();
  }

 private:
  std::mutex mu_;  // guards release_
  clientcoord::Release release_;
};

// Steps after the shared preparation: the first configuration, the
// interface, the main loop.
Result<void> FetchApplyAndRun(const core::Context& run_ctx, const core::Output& out, const connectOptions& opts,
                              const std::string& dir, const clientdaemon::StartAttemptStore& attempt,
                              connectPreparation& prep, const std::shared_ptr<tunnelActionHold>& hold) {
  (void)attempt.Advance(core::WallNow(), clientdaemon::kPhaseFetchingConfig);
  sayLine(out, "fetching your workspace network config …");
  auto identity = std::make_shared<zantheraclient::Identity>(prep.identity);
  auto client = std::make_shared<zantheraclient::Client>(clientcontrol::CommandLineTransport().Client(),
                                                         prep.session.ControlURL, identity);
  auto reply = client->FetchDeviceConfig(run_ctx, 0, "", nullptr, programVersion(), {}, true);
  if (!reply) return Fail(remoteErr(reply.error()));
  // A call can succeed and still carry no config, and the steps below read its version and peers,
  // so the start ends here.
  if (!reply->has_config()) {
    return Fail(domain::New(domain::kCodePlatform, "control plane returned no network config"));
  }
  // The key is raw bytes, so the length is passed explicitly; a zero byte inside it would
  // otherwise cut the string short.
  const std::string wg_private(reinterpret_cast<const char*>(identity->WGPrivate.data()), identity->WGPrivate.size());
  ZA_ASSIGN_OR_RETURN(auto cfg, clientpath::CompileWireGuard(*reply, identity->WorkerID, wg_private));
  // Failing to save the address does not stop the start, because cfg in memory is what gets
  // applied. When the sync reports a change, the identity file is handed back to the invoking
  // user.
  auto synced = syncOverlayIP(*identity, cfg, dir);
  if (!synced) {
    sayLine(out, "note: could not persist the refreshed overlay address: " + synced.error().Message());
  } else if (*synced) {
    clientstatefile::ChownToInvoker({dir + "/" + zantheraclient::kIdentityFile});
  }

  (void)attempt.Advance(core::WallNow(), clientdaemon::kPhaseBringingUpTunnel);
  ZA_ASSIGN_OR_RETURN(auto host, newApplier(opts.device));
  std::shared_ptr<zantheraclient::Applier> applier = host->Transport();
  if (!applier) return Fail(domain::New(domain::kCodePlatform, "the tunnel device has no configuration applier"));
  if (auto applied = applier->Apply(cfg); !applied) {
    // Whatever the refused configuration left of the interface would outlive
    // this failed start.
    teardownTunnel(host, opts.device);
    return Fail(applied.error());
  }
  // Printed once the interface has taken the configuration, but before the loop runs, so a later
  // loop error can still follow this line.
  sayLine(out, fmt::format("connected: {} is {} (config v{}, {} peers)", opts.device, cfg.Interface.Address.String(),
                           reply->config().version(), cfg.Peers.size()));
  (void)out(peerSSHLines(cfg, prep.keyPath));

  // The loop gets plain pointers to the identity and the applier. They stay valid because the
  // shared owners live in this frame until enterDeviceLoop returns, so the loop must not keep them
  // beyond that.
  deviceLoopArgs args{
      .ctx = run_ctx,
      .client = client,
      .identity = identity.get(),
      .applier = applier.get(),
      .stateDir = dir,
      .interfaceName = opts.device,
      .runConfigDigest = runConfigDigest(identity->WorkerID, identity->AccountID, opts.device, dir),
      .controlClientFactory = controlClientFactory(dir, prep.session.ControlURL, identity),
      .controlBaseURLs = controlCanaryBaseURLs(prep.session.ControlURL),
      .releaseTunnelActionLock = [hold] { hold->Release(); },
      .host = host,
      .remoteListener = daemonRemoteListener(dir),
  };
  return enterDeviceLoop(std::move(args));
}

// Everything under the stop watcher's context.
// `begun` is set once the start attempt is this run's: a refusal before
// that (another daemon runs) leaves the attempt of whoever is starting.
Result<void> RunWatched(const core::Context& run_ctx, const core::Output& out, const connectOptions& opts,
                        const clientstatefile::StateDir& sd, const std::shared_ptr<tunnelActionHold>& hold,
                        const clientdaemon::StartAttemptStore& attempt, bool& begun) {
  const std::string& dir = sd.Path();
  // Asked while the starter is still this process's parent.
  const bool inherited = clientcoord::InheritedConnectStart();
  const bool supervised = supervisedDaemonPID(run_ctx) == ::getpid();
  // A starter that passed its lock on still covers this run, and a supervised daemon does not take
  // the lock either. Any other start acquires it here, before looking for other daemons, so two
  // such starts cannot both find the directory free.
  if (!inherited && !supervised) {
    ZA_ASSIGN_OR_RETURN(auto release, clientcoord::AcquireTunnelAction(run_ctx, sd));
    hold->Hold(std::move(release));
  }
  const auto rt = residentRuntime();
  // A supervised desktop service replaces another daemon instead of being refused. With own pid
  // 500, a recorded pid 400 is swept and its proxy port awaited, while a recorded 500 is left
  // alone. This has to precede the conflict check, which reads the presence afresh.
  if (opts.desktopService && supervised) {
    const auto other = rt.Presence(run_ctx, sd);
    if (other.present && other.pid > 0 && other.pid != ::getpid()) {
      ZA_RETURN_IF_ERROR(rt.Sweep(run_ctx, sd, {}));
      ZA_RETURN_IF_ERROR(waitProxyPortFree(run_ctx, detail::EnginePort(), kProxyPortBudget));
    }
  }
  const auto presence = rt.Presence(run_ctx, sd);
  if (auto conflict = clientcoord::ForegroundDaemonConflict(true, presence.present, presence.pid,
                                                            clientdaemon::TextFor().DisconnectCommand())) {
    return Fail(*conflict);
  }
  sayLine(out, fmt::format("zanthera {} daemon starting (pid {})", programVersion(), ::getpid()));
  // A daemon killed in TUN mode left its redirect and rules: with them no
  // control-plane call can connect, and the first apply would meet them.
  for (const auto& line : sweepCaptureResidueForStart()) sayLine(out, line);

  // Set ahead of the first Advance, so that a failure to write the attempt is itself treated as a
  // failure of this run.
  begun = true;
  ZA_RETURN_IF_ERROR(attempt.Advance(core::WallNow(), clientdaemon::kPhasePreparing));
  ZA_ASSIGN_OR_RETURN(auto prep, prepareConnect(run_ctx, out, opts, dir, inherited, attempt));
  return FetchApplyAndRun(run_ctx, out, opts, dir, attempt, prep, hold);
}

}  // namespace

// Returns when the daemon ends. Errors before the watcher exists go straight to the caller and
// leave the start attempt untouched; later ones pass through the bookkeeping at the end.
Result<void> runDaemonStart(const core::Context& ctx, const core::Output& out, connectOptions opts) {
  // An interrupt here is the daemon's stop: its teardown takes what it takes.
  const InterruptCleanup teardown;
  ZA_ASSIGN_OR_RETURN(std::string dir, connectStateDir(opts));
  ZA_RETURN_IF_ERROR(requirePrivateStateDir(dir));
  ZA_ASSIGN_OR_RETURN(auto sd, clientstatefile::StateDir::Create(dir));
  auto watcher = clientdaemon::WatchStopRequests(ctx, sd, ::getpid(), kStopRequestPollInterval);
  auto hold = std::make_shared<tunnelActionHold>();
  const auto attempt = startAttemptStore(sd);

  bool begun = false;
  auto r = RunWatched(watcher->Context(), out, opts, sd, hold, attempt, begun);
  // Read once, so the attempt record and the return value agree even if a stop request arrives in
  // between.
  const bool stopping = watcher->Stopping();
  // Once the recorded pid is this process, the start itself has succeeded, and a later loop error
  // must not turn it into a failed start. A requested stop is not a failure either.
  if (!r && begun && !stopping && clientdaemon::RecordedPID(sd) != ::getpid()) {
    (void)attempt.Fail(core::WallNow(), r.error().Message(), domain::ReasonOf(r.error()));
  }
  // Comes after the attempt is written, so a start waiting for the lock cannot have its own
  // attempt overwritten by this one.
  hold->Release();
  watcher->Close();
  // A requested stop counts as success, whatever error the cancelled steps returned.
  if (stopping) return Ok();
  return r;
}

// Lists the session's address first, then the resolver's candidates in their order. Trailing
// slashes are cut before comparing, so the same address with and without a slash gives one entry,
// and an empty one is dropped.
std::vector<std::string> controlCanaryBaseURLs(const std::string& session_url) {
  std::vector<std::string> out;
  const auto add = [&out](std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty() && std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  };
  add(session_url);
  const auto resolver = clientcontrol::CommandLineResolver(clientcontrol::CommandLineTransport());
  for (const auto& url : resolver.Candidates()) add(url);
  return out;
}

std::function<std::shared_ptr<zantheraclient::Client>(const core::Context&)> controlClientFactory(
    const std::string& state_dir, std::string control_url, std::shared_ptr<zantheraclient::Identity> identity) {
  struct held {
    std::mutex mu;  // guards url and serialises the calls
    std::string url;
  };
  // Held through a shared pointer because std::function needs a copyable callable and a mutex
  // cannot be copied; copies of the factory therefore share one current address.
  auto state = std::make_shared<held>();
  state->url = std::move(control_url);
  return [state, state_dir, identity](const core::Context& ctx) -> std::shared_ptr<zantheraclient::Client> {
    std::lock_guard lock(state->mu);
    const auto transport = clientcontrol::CommandLineTransport();
    const auto choice = clientcontrol::CommandLineResolver(transport).Choose(
        ctx, state->url, core::Getenv("ZANTHERA_CONTROL_URL").value_or(""));
    // Callers must expect a null client when no address could be chosen; the remembered address
    // stays as it was, so the next call tries again from it.
    if (choice.url.empty()) return nullptr;
    // A custom control plane is probed first again next time.
    if (choice.replace && choice.url != state->url) {
      (void)sessionStore(state_dir).UpdateControlURL(ctx, choice.url);
      // Moves on even if saving to the session failed, so this daemon keeps using the new address.
      // A choice without replace serves the client returned below and is then forgotten.
      state->url = choice.url;
    }
    return std::make_shared<zantheraclient::Client>(transport.Client(), choice.url, identity);
  };
}

clientshare::RemoteListenFunc daemonRemoteListener(std::string state_dir, workerTargetResolver resolve) {
  if (!resolve) resolve = resolveWorkerSSHTarget;
  // One entry per Worker; its lock is held while that Worker is resolved,
  // so rules of one Worker wait for the same answer.
  struct entry {
    std::mutex mu;
    std::optional<core::MonoTime> at;                 // guarded by mu
    std::optional<Result<clientssh::Target>> target;  // guarded by mu
  };
  struct cache {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<entry>> workers;  // guarded by mu
  };
  auto shared = std::make_shared<cache>();
  return [state_dir = std::move(state_dir), resolve = std::move(resolve), shared](
             const core::Context& ctx, const clientshare::Worker& worker,
             const clientshare::Service& service) -> Result<std::unique_ptr<clientshare::RemoteListener>> {
    std::shared_ptr<entry> e;
    {
      // This lock covers just the lookup, not the resolving, so a slow Worker does not hold up
      // rules for another one.
      std::lock_guard lock(shared->mu);
      auto& slot = shared->workers[worker.ID];
      if (!slot) slot = std::make_shared<entry>();
      e = slot;
    }
    Result<clientssh::Target> target = Fail("Worker SSH target not resolved");
    {
      std::lock_guard lock(e->mu);
      // The age counts from the end of the last resolve. A failed answer is stored like a good
      // one, so callers within kWorkerTargetReuse get the same error without another attempt.
      if (!e->at || core::MonoNow() - *e->at >= kWorkerTargetReuse) {
        e->target = resolve(ctx, state_dir, worker.ID);
        e->at = core::MonoNow();
      }
      target = *e->target;
    }
    if (!target) return Fail(target.error());
    // The target may come from the cache while the worker comes from the caller. If its address
    // has changed since, the listen is refused until the entry expires and is resolved again.
    if (target->WorkerID != worker.ID || target->IP != worker.IP) {
      return Fail("Worker SSH identity does not match the active private network");
    }
    // Read anew for each listener, so a key file replaced under the same path takes effect without
    // waiting for the cached target to expire.
    ZA_ASSIGN_OR_RETURN(std::string key, securefile::ReadFile(target->KeyPath));
    return clientshare::SSHListen(ctx, worker.ID, worker.IP, service.Port, service.Access, key, target->HostPublicKey,
                                  clientshare::PlainSSHDialer(std::chrono::seconds(10)));
  };
}

}  // namespace zanthera::cmd
