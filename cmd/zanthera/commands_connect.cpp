/*
 * Joins this machine to the private network, either in the foreground or through a resident
 * daemon. RunConnect checks the options, settles the state directory and holds the tunnel-action
 * lock while RunCommandLine compares the running daemon with this install and then attaches,
 * refuses, replaces or starts. For the last two, prepareConnect fills one connectPreparation with
 * session, identity and key path, and StartResident stops what is left of the old daemon before it
 * starts the new one. The order counts: the session carries the token for the Worker and device
 * calls, and the device must be registered before a daemon starts.
 */
#include "cmd/zanthera/commands_connect.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/autostart_linux.h"
#include "cmd/zanthera/daemon_start.h"
#include "cmd/zanthera/program.h"
#include "cmd/zanthera/remote_err.h"
#include "cmd/zanthera/route_profile.h"
#include "cmd/zanthera/runtime_observe.h"
#include "cmd/zanthera/services.h"
#include "cmd/zanthera/ssh_key.h"
#include "cmd/zanthera/state_dir.h"
#include "cmd/zanthera/system_proxy.h"
#include "packages/clientcontrol/bearer.h"
#include "packages/clientcontrol/resolver.h"
#include "packages/clientcontrol/transport.h"
#include "packages/clientcoord/lock.h"
#include "packages/clientdaemon/artifacts.h"
#include "packages/clientdaemon/daemon_args.h"
#include "packages/clientdaemon/process_runtime.h"
#include "packages/clientpath/assembly.h"
#include "packages/clientrouting/summary.h"
#include "packages/clientsmartpolicy/smart_policy.h"
#include "packages/clientstate/intent.h"
#include "packages/clientstatefile/state_dir.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/connect/error.h"
#include "packages/core/clock.h"
#include "packages/core/env.h"
#include "packages/core/format.h"
#include "packages/core/os_error.h"
#include "packages/core/path.h"
#include "packages/domain/error.h"
#include "packages/zantheraclient/control/control_client.h"
#include "packages/zantheraclient/applier/netlink_tun.h"
#include "packages/zantherav1connect/device.connect.h"
#include "packages/zantherav1connect/worker.connect.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {

// The default succeeds at once, so with it EnsureWorker goes straight on after creating a Worker.
core::Seam<core::Result<void>(const core::Context&, const std::string&, const std::string&)> waitForWorker{
    [](const core::Context&, const std::string&, const std::string&) -> core::Result<void> { return core::Ok(); }};

core::Seam<void(const core::Context&, const std::string&)> refreshManagedSSHConfig{
    [](const core::Context&, const std::string&) {}};

// The default fails, and connectStateDir passes that error on for --desktop-service before the
// directory is claimed.
core::Seam<core::Result<std::string>()> desktopServiceStateDir{[]() -> core::Result<std::string> {
  return core::Fail(domain::New(domain::kCodeIncompatible,
                                "the desktop system service is not available in this build of the command-line client"));
}};

namespace {

using core::Fail;
using core::Ok;
using core::Result;

void Say(const core::Output& out, const std::string& line) { (void)out(line + "\n"); }

std::string ConnectCommandText() { return clientdaemon::TextFor().ConnectCommand(); }

// The Worker state as users read it: the enum name without its prefix, in
// lower case.
std::string WorkerStateName(v1::WorkerState state) {
  // A server may send a number this build has no name for. WorkerState_Name would give an empty
  // string for it, and the user's message would have a gap.
  if (!v1::WorkerState_IsValid(state)) return "unknown";
  std::string name = v1::WorkerState_Name(state);
  constexpr std::string_view kPrefix = "WORKER_STATE_";
  // WORKER_STATE_READY, for example, loses its first 13 characters and ends as ready.
  if (name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
  return core::ToLowerASCII(name);
}

std::string HostName() {
  // gethostname need not end a cut-off name with a zero byte. The buffer starts zeroed and its
  // last byte is kept out of the call, so the returned text is terminated even then.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& key) {
  // The raw key bytes, not a hex form. The length is passed along because a key may contain zero
  // bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

bool IsAccountRejection(const core::Err& err) {
  // These two codes mean the server answered and turned the account down. Other failures, such as
  // an unreachable server, do not count and so do not lead to the device identity.
  auto code = connect::CodeOf(err);
  return code == connect::Code::kPermissionDenied || code == connect::Code::kUnauthenticated;
}

// Step 9: the account session, or the stored one when only the device
// identity can carry this connect.
Result<void> LoadSession(const core::Context& ctx, const core::Output& out, const clientsession::Store& store,
                         const std::string& state_dir, connectPreparation& prep) {
  auto loaded = store.load(ctx, false);
  if (loaded) {
    prep.session = std::move(*loaded);
    prep.sessionUsable = true;
    return Ok();
  }
  // The identity is looked at only after the session failed to load. Without a registered device
  // there is nothing else to connect with, so the session's own error is returned, even when it
  // was the identity that could not be read.
  auto identity = zantheraclient::LoadOrCreate(state_dir);
  if (!identity || !identity->Registered()) return Fail(loaded.error());
  // The stored session is still needed for fields such as ControlURL. With sessionUsable false,
  // prepareConnect skips EnsureWorker and RegisterIfNeeded does not compare accounts.
  ZA_ASSIGN_OR_RETURN(prep.session, store.Read());
  prep.sessionUsable = false;
  Say(out, "account session expired — connecting with the device identity; run `zanthera login` when convenient");
  return Ok();
}

// Step 11: the account's Worker exists (and, when it was just created, is
// waited for unless the caller scripts us).
Result<void> EnsureWorker(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                          const std::string& state_dir, const clientdaemon::StartAttemptStore& attempt,
                          connectPreparation& prep) {
  auto workers = zantherav1connect::NewWorkerServiceClient(clientcontrol::CommandLineTransport().Client(),
                                                           prep.session.ControlURL);
  connect::Request<v1::EnsureWorkerRequest> req;
  auto r = workers.EnsureWorker(ctx, clientcontrol::Bearer(req, prep.session.AccessToken));
  if (!r) {
    // Loaded separately because prepareConnect fills prep.identity only after this step.
    ZA_ASSIGN_OR_RETURN(auto identity, zantheraclient::LoadOrCreate(state_dir));
    noteAccountRejection(ctx, state_dir, r.error());
    // Both conditions are needed to go on: the account was turned down, and the device has a
    // registration of its own to connect with. Clearing sessionUsable then keeps RegisterIfNeeded
    // from using the rejected token.
    if (identity.Registered() && IsAccountRejection(r.error())) {
      Say(out, "account session unavailable — connecting with the device identity; run `zanthera login` when "
               "convenient");
      prep.sessionUsable = false;
      return Ok();
    }
    return Fail(remoteErr(r.error()));
  }
  const v1::Worker& worker = r->message.worker();
  if (r->message.created()) {
    (void)attempt.Advance(core::WallNow(), clientdaemon::kPhaseProvisioningWorker);
    Say(out, fmt::format("setting up your worker (first connect) — {}", worker.id()));
    if (opts.json) {
      Say(out, "connecting now; it joins the tunnel when ready");
    } else {
      ZA_RETURN_IF_ERROR(waitForWorker(ctx, state_dir, worker.id()));
    }
  } else if (worker.state() != v1::WORKER_STATE_READY) {
    // A Worker that existed before this call is not waited for, with or without --json; its state
    // is just reported.
    Say(out, fmt::format("your worker {} is {} — connecting anyway; it joins the tunnel when ready", worker.id(),
                         WorkerStateName(worker.state())));
  }
  return Ok();
}

// Step 12: registers the device when it has no registration or belongs to
// another account than the session's.
Result<void> RegisterIfNeeded(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                              const std::string& state_dir, const clientdaemon::StartAttemptStore& attempt,
                              connectPreparation& prep) {
  // A reference, so the ids and the overlay address set below reach StartResident through prep.
  zantheraclient::Identity& id = prep.identity;
  // The account comparison counts only while the session is usable. A registered device with an
  // expired session therefore needs nothing here, while a usable session for account B on a device
  // registered to account A leads to a new registration.
  const bool needed = !id.Registered() || (prep.sessionUsable && id.AccountID != prep.session.AccountID);
  if (!needed) return Ok();
  // Both places that clear sessionUsable had just seen a registered identity, so this is reached
  // only if the stored identity changed in between. Registering needs an access token that works,
  // hence the advice to log in.
  if (!prep.sessionUsable) {
    return Fail(domain::New(domain::kCodePermission, "session has expired").WithHint("run `zanthera login` again"));
  }
  (void)attempt.Advance(core::WallNow(), clientdaemon::kPhaseRegisteringDevice);
  Say(out, id.Registered() ? "this login is a different account — re-registering the device …"
                           : "registering this device …");
  // Used for the request and for the closing message, so the user sees the name that was sent.
  const std::string name = opts.name.empty() ? HostName() : opts.name;
  auto devices = zantherav1connect::NewDeviceServiceClient(clientcontrol::CommandLineTransport().Client(),
                                                           prep.session.ControlURL);
  connect::Request<v1::RegisterDeviceRequest> req;
  req.message.set_name(name);
  req.message.set_platform("linux");
  req.message.set_client_version(programVersion());
  req.message.set_api_public_key(Bytes(id.APIPublic()));
  req.message.set_wg_public_key(Bytes(id.WGPublic()));
  auto r = devices.RegisterDevice(ctx, clientcontrol::Bearer(req, prep.session.AccessToken));
  if (!r) return Fail(remoteErr(r.error()));
  const v1::Device& device = r->message.device();
  // WorkerID takes the id of the device, not that of the Worker. recordConnectIntent relies on
  // this when it copies the field to device_id, and printConnectedSummary passes it on when it
  // compiles the config.
  id.WorkerID = device.id();
  id.AccountID = prep.session.AccountID;
  id.OverlayIP = device.overlay_ip();
  // Saved before success is reported, because the daemon is a separate process and later
  // LoadOrCreate calls read the registration from disk.
  ZA_RETURN_IF_ERROR(id.Save(state_dir));
  Say(out, fmt::format("registered device {} ({})", id.WorkerID, name));
  return Ok();
}

// Step 19: the boot supervisor's or a detached daemon, up to its pid file.
Result<void> StartResident(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                           const clientstatefile::StateDir& sd, const ownership& own, bool replace,
                           const connectPreparation& prep) {
  const std::string& dir = sd.Path();
  const std::string& supervisor = supervisorName();
  auto rt = residentRuntime();
  // One tunnel runs at a time, but another state directory's daemon is not
  // this command's to stop: it is named, and nothing is changed.
  if (const auto others = rt.DaemonsElsewhere(sd); !others.empty()) {
    // Only the first daemon found is named. If there are more, the next run reports the next one.
    const auto& other = others.front();
    return Fail(domain::Newf(domain::kCodeUser, "a tunnel for the state directory {} is already running (pid {})",
                             other.state, other.pid)
                    .WithHint(fmt::format("one tunnel runs at a time — `{} --state {}` stops it; nothing was changed",
                                          clientdaemon::TextFor().DisconnectCommand(), other.state)));
  }
  // A registered daemon is stopped through its supervisor before the sweep. Ending the process
  // behind the supervisor's back could make it start another one.
  bootRegistration reg = bootRegistrationState();
  if (reg.installed) {
    auto stop = bootDaemonStop(dir);
    if (stop.err) {
      return Fail(domain::New(domain::kCodePlatform,
                              "could not stop the existing tunnel under " + supervisor + ": " + stop.err->Message())
                      .WithHint("nothing new was started; retry after the supervisor can be stopped"));
    }
  }
  // Runs with or without a boot registration and clears what still runs for this state directory.
  // An error ends the connect before anything new is started.
  ZA_ASSIGN_OR_RETURN(auto stopped, rt.Sweep(ctx, sd, {}));
  // One stopped daemon is the ordinary case and passes in silence. From two on, the number printed
  // is the total, not just the extra ones.
  if (stopped.size() > 1) Say(out, fmt::format("stopped {} daemon instances — strays beyond the pidfile", stopped.size()));
  // The new engine has to listen on this port. Starting it while the old listener is still closing
  // would make it fail on a port that is free a moment later.
  ZA_RETURN_IF_ERROR(waitProxyPortFree(ctx, detail::EnginePort(), kProxyPortBudget));

  // A broken registration owned by the desktop is left as it is; repair is for the others.
  if (reg.installed && reg.broken && !reg.desktopOwned) {
    const std::string gone = reg.program;
    if (auto repaired = repairBootRegistration(dir); !repaired) {
      Say(out, fmt::format("{} points at a program that is gone ({}) and could not be repaired: {}", supervisor, gone,
                           repaired.error().Message()));
      Say(out, fmt::format("starting an unsupervised tunnel instead — `{}` restores start-at-boot", kAutostartCommand));
      // Emptying this copy sends the start below down the detached branch. The registration itself
      // stays installed, which is why the tip at the end asks for its state again.
      reg = bootRegistration{};
    } else {
      Say(out, fmt::format("repaired {}: it pointed at {}, which is no longer installed", supervisor, gone));
      // The repair changed the registration, not this copy of its state. The flag is cleared by
      // hand so that reg.Usable() below answers for the repaired one.
      reg.broken = false;
    }
  }
  // The boot slot may start another product's program. The user is told so unless replace is set,
  // which covers both a daemon being replaced and a slot just claimed by RunCommandLine.
  const bool foreign_boot = own.bootHolder == holderOther || own.bootHolder == holderOlder ||
                            own.bootHolder == holderUnidentified;
  if (foreign_boot && !replace && reg.Usable()) {
    Say(out, fmt::format("starting the tunnel through the boot registration, which runs {} — `{} --restart` moves "
                         "that to this install",
                         String(own.bootProduct), ConnectCommandText()));
  }
  Say(out, "starting the tunnel in the background (fetching your workspace config, bringing up WireGuard) …");
  // The same budget bounds the wait in both branches below.
  const std::chrono::nanoseconds budget = opts.json ? kSpawnWaitJSON : kSpawnWait;
  if (reg.Usable()) {
    if (auto started = bootDaemonStart(); !started) {
      return Fail(domain::New(domain::kCodePlatform,
                              "could not start the tunnel under " + supervisor + ": " + started.error().Message()));
    }
    ZA_RETURN_IF_ERROR(rt.WaitSupervised(ctx, sd, budget));
  } else {
    // The child is this same executable. The --foreground that connectDaemonArgs adds sends its
    // RunConnect to runDaemonStart, so it runs the tunnel instead of spawning yet another process.
    ZA_ASSIGN_OR_RETURN(std::string self, clientdaemon::SelfExecutable());
    ZA_RETURN_IF_ERROR(rt.WithStartupWait(budget).RespawnExecutableArgs(ctx, sd, self, connectDaemonArgs(opts, dir)));
  }
  if (!opts.json) printConnectedSummary(ctx, out, prep.session, prep.identity, prep.keyPath, dir);
  refreshManagedSSHConfig(ctx, dir);
  // Read afresh rather than from reg, which is emptied after a failed repair although a
  // registration is still there. The tip is thus kept for machines that have none.
  if (!bootRegistrationState().installed) {
    Say(out, fmt::format("tip: `{}` makes the tunnel start at boot and survive reboots", kAutostartCommand));
  }
  return Ok();
}

// Steps 6 to 19 of the command line, under the tunnel-action lock.
Result<void> RunCommandLine(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                            const std::string& dir) {
  ZA_ASSIGN_OR_RETURN(auto sd, clientstatefile::StateDir::Open(dir));
  // Taken once, before anything is stopped or claimed. The decision, the refusal text and
  // StartResident all work from this one picture of who held the daemon and the boot slot.
  const ownership own = ownershipFor(dir, [&]() -> daemonPresence {
    auto p = residentRuntime().Presence(ctx, sd);
    return {p.present, p.pid};
  });
  const auto snapshot = liveDaemonSnapshot(dir);
  const std::string digest = localRunConfigDigest(dir, opts.device);
  // Sets what the live daemon reports against what this install would run: its version, and a
  // digest that depends on the state directory and the interface name. The answer picks one of the
  // four branches below.
  connectDecision decision = decideConnect(snapshot, opts.restart, programVersion(), digest, own.daemonHolder);
  bool replace = false;
  switch (decision.action) {
    case connectAttach:
      // The user asked for the tunnel, so the wish is recorded even though one is running.
      // prepareConnect is not run on this path: no login is checked and nothing is registered.
      recordConnectIntent(dir, opts.device, out);
      printAttachedTunnel(out, snapshot, own);
      return Ok();
    case connectReplace:
      replace = true;
      if (!decision.reason.empty()) Say(out, "replacing the running tunnel daemon — " + decision.reason);
      break;
    case connectRefuse:
      // Returns before anything is stopped or recorded, so the other install's tunnel and the
      // stored intent stay as they were.
      return Fail(foreignDaemonRefusal(decision.reason, own));
    case connectStart:
      break;
  }
  // The boot slot can be claimed even when no daemon runs, so this is asked apart from the switch.
  // It must come before StartResident, which reads the registration to choose how to start.
  if (claimsBootSlot(own, opts.restart, decision.action)) {
    ZA_RETURN_IF_ERROR(claimBootRegistration(dir, own));
    // own still names the former holder, because it was read before the claim. Setting replace
    // keeps StartResident from announcing that the registration runs another install.
    replace = true;
  }

  const auto attempt = startAttemptStore(sd);
  // Wrapped in a lambda so that an early return from any step inside still passes the failure
  // record below.
  auto run = [&]() -> Result<void> {
    ZA_RETURN_IF_ERROR(attempt.Advance(core::WallNow(), clientdaemon::kPhasePreparing));
    // The false means that nothing is inherited, so the control URL is resolved again and the
    // Worker is checked.
    ZA_ASSIGN_OR_RETURN(auto prep, prepareConnect(ctx, out, opts, dir, false, attempt));
    return StartResident(ctx, out, opts, sd, own, replace, prep);
  };
  auto r = run();
  // The failure is noted for readers of the start attempt unless the pid file names this very
  // process. The outcome of that write is dropped, so the caller gets the error that stopped the
  // connect.
  if (!r && clientdaemon::RecordedPID(sd) != ::getpid()) {
    (void)attempt.Fail(core::WallNow(), r.error().Message(), domain::ReasonOf(r.error()));
  }
  return r;
}

Result<void> RunConnect(const cmdline::Invocation& inv) {
  connectOptions opts = connectOptionsFrom(inv);
  const core::Output out = inv.cmd.Out();
  // Comes first so that a bad interface name is refused for foreground and resident runs alike,
  // before anything is touched.
  ZA_RETURN_IF_ERROR(checkConnectOptions(opts));
  // Branches off ahead of the lock. StartResident launches its detached child with --foreground
  // and waits for it while still holding the lock, so a child that asked for it here would be
  // waiting for its own parent.
  if (opts.foreground) return runDaemonStart(inv.ctx, out, opts);
  ZA_ASSIGN_OR_RETURN(std::string dir, connectStateDir(opts));
  ZA_RETURN_IF_ERROR(requirePrivateStateDir(dir));
  // Held from the decision to the finished start. Otherwise two connects on one directory could
  // both see no daemon and both start one.
  ZA_ASSIGN_OR_RETURN(auto release, clientcoord::AcquireTunnelAction(inv.ctx, dir));
  // The result is kept so that the lock is released on success and failure alike before returning.
  auto r = RunCommandLine(inv.ctx, out, opts, dir);
  release();
  return r;
}

}  // namespace

connectOptions connectOptionsFrom(const cmdline::Invocation& inv) {
  connectOptions o;
  o.device = inv.String("device");
  o.name = inv.String("name");
  o.state = inv.String("state");
  o.foreground = inv.Bool("foreground");
  o.restart = inv.Bool("restart");
  o.desktopService = inv.Bool("desktop-service");
  o.json = inv.Bool("json");
  return o;
}

Result<void> checkConnectOptions(const connectOptions& opts) {
  const std::string& name = opts.device;
  // The limit is in bytes, not characters, so a name with non-ASCII letters reaches it sooner.
  if (name.size() > zantheraclient::kMaxInterfaceNameBytes) {
    return Fail(domain::Newf(domain::kCodeUser, "interface name {} is longer than {} bytes", core::Quote(name),
                             zantheraclient::kMaxInterfaceNameBytes)
                    .WithHint("nothing was changed"));
  }
  const bool bad_char = std::any_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be -61 and fall under the 0x20 test. As
    // unsigned it is 195 and passes, so the test catches control characters, space and DEL but not
    // UTF-8 letters.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == ':';
  });
  // The empty test must stand before name.front(), which is undefined on an empty string. A
  // leading dash is refused because a program given the name as an argument could take it for a
  // flag.
  if (name.empty() || bad_char || name == "." || name == ".." || name.front() == '-') {
    return Fail(domain::Newf(domain::kCodeUser, "invalid interface name {}", core::Quote(name))
                    .WithHint("nothing was changed"));
  }
  return Ok();
}

// Builds the command line of the detached daemon. With device za0, --json and no name it is
// connect --state DIR --device za0 --json --foreground. --restart is left out because the parent
// has already stopped the old daemon, and --desktop-service because DIR is already resolved.
std::vector<std::string> connectDaemonArgs(const connectOptions& opts, const std::string& state_dir) {
  std::vector<std::string> args = {"connect", "--state", core::CleanPath(state_dir), "--device", opts.device};
  if (!opts.name.empty()) clientdaemon::AppendFlagValue(args, "--name", opts.name);
  if (opts.json) args.emplace_back("--json");
  args.emplace_back("--foreground");
  return args;
}

Result<std::string> connectStateDir(connectOptions& opts) {
  if (opts.desktopService) {
    if (!opts.state.empty()) {
      return Fail(domain::New(domain::kCodeUser, "--desktop-service cannot be combined with --state"));
    }
    // Writes into the caller's options, so stateDir below and RunCommandLine's use of opts see the
    // resolved directory.
    ZA_ASSIGN_OR_RETURN(opts.state, desktopServiceStateDir());
  }
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(opts.state));
  // Checked ahead of requirePrivateStateDir, so a run without admin rights ends before the
  // directory is claimed.
  if (!clientdaemon::ProcessRuntime{}.Elevated()) {
    return Fail(domain::New(domain::kCodePermission, "creating the tunnel interface needs admin rights")
                    .WithReason("elevation-required")
                    .WithHint("re-run as `" + ConnectCommandText() +
                              "` — the password sudo asks for is this computer's own login password, not your "
                              "Zanthera account; your login carries over"));
  }
  return dir;
}

Result<void> requirePrivateStateDir(const std::string& dir) {
  ZA_RETURN_IF_ERROR(clientstatefile::StateDir::Claim(dir, core::WallNow()));
  return Ok();
}

// Each step feeds the next: LoadSession gives the URL and token, EnsureWorker may withdraw
// sessionUsable, and RegisterIfNeeded goes by both. With inherited set, the URL is taken as stored
// and the Worker is not checked. A failure does not undo what earlier steps saved, so a retry
// finds a device registered by the first try.
Result<connectPreparation> prepareConnect(const core::Context& ctx, const core::Output& out,
                                          const connectOptions& opts, const std::string& state_dir, bool inherited,
                                          const clientdaemon::StartAttemptStore& attempt) {
  connectPreparation prep;
  const auto store = sessionStore(state_dir);
  ZA_RETURN_IF_ERROR(LoadSession(ctx, out, store, state_dir, prep));
  if (!inherited) {
    const std::string url = clientcontrol::CommandLineResolver(clientcontrol::CommandLineTransport())
                                .Effective(ctx, prep.session.ControlURL,
                                           core::Getenv("ZANTHERA_CONTROL_URL").value_or(""));
    // The changed URL has to go into prep.session as well as the store, because EnsureWorker and
    // RegisterIfNeeded build their clients from it. A failed store update is ignored, and this run
    // still uses the new URL.
    if (url != prep.session.ControlURL) {
      (void)store.UpdateControlURL(ctx, url);
      prep.session.ControlURL = url;
      Say(out, "primary control plane unreachable — using the backup route");
    }
    if (prep.sessionUsable) ZA_RETURN_IF_ERROR(EnsureWorker(ctx, out, opts, state_dir, attempt, prep));
  }
  // Loaded after EnsureWorker and before registration, which sends this identity's public keys. On
  // a first run the result is not yet registered.
  ZA_ASSIGN_OR_RETURN(prep.identity, zantheraclient::LoadOrCreate(state_dir));
  ZA_RETURN_IF_ERROR(RegisterIfNeeded(ctx, out, opts, state_dir, attempt, prep));
  ZA_ASSIGN_OR_RETURN(bool lane_created, prep.identity.EnsurePrivateLane1());
  // The file is written again only if the call above added something, since a newly added lane
  // would otherwise be lost when the process ends.
  if (lane_created) ZA_RETURN_IF_ERROR(prep.identity.Save(state_dir));
  ZA_ASSIGN_OR_RETURN(prep.keyPath, exportSSHKey(prep.identity, state_dir));
  // The command runs with admin rights, so files it has just written belong to root. This hands
  // them to the invoking user and therefore has to follow the saves and the key export.
  clientstatefile::ChownToInvoker({state_dir, state_dir + "/" + zantheraclient::kIdentityFile, prep.keyPath,
                                   state_dir + "/" + clientsession::kSessionFile});
  // Leftovers of an earlier run go first, so that the takeover check below does not meet our own
  // old setting.
  for (const auto& released : clearOurSystemProxies(state_dir)) {
    Say(out, fmt::format("released a system proxy setting from a previous run ({})", released));
  }
  ZA_RETURN_IF_ERROR(confirmSystemProxyTakeover(state_dir));
  // Recorded after the steps that can fail, so a failed preparation leaves the earlier intent in
  // place. A start that fails later does not take it back.
  recordConnectIntent(state_dir, opts.device, out);
  return prep;
}

void recordConnectIntent(const std::string& state_dir, const std::string& iface, const core::Output& out) {
  clientstate::Intent intent;
  intent.connected = true;
  intent.iface = iface;
  intent.by = {.product = std::string(snapshotName(selfProduct())), .version = programVersion()};
  // If the identity does not load, the account and device ids stay blank and the intent is written
  // all the same.
  if (auto id = zantheraclient::LoadOrCreate(state_dir)) {
    intent.account_id = id->AccountID;
    intent.device_id = id->WorkerID;
  }
  if (auto w = intentStore(state_dir).Write(core::WallNow(), intent); !w) {
    Say(out, "note: could not record the connect intent: " + w.error().Message());
  }
}

void adoptRunningTunnelAsIntent(const std::string& state_dir, const std::string& iface, const core::Output& out) {
  // A stored intent is kept as it is, even if it names another interface; iface is not compared.
  if (intentStore(state_dir).Read()) return;
  recordConnectIntent(state_dir, iface, out);
}

void printAttachedTunnel(const core::Output& out, const std::optional<clientstate::Snapshot>& snapshot,
                         const ownership& own) {
  if (own.daemonHolder == holderThis) {
    Say(out, "already connected — this install is running the tunnel");
  } else {
    Say(out, fmt::format("already connected — the tunnel is run by {}", String(own.daemonProduct)));
  }
  // A missing snapshot or an empty transport drops this line. With 3 peers, transport quic and
  // region west it reads: carrying 3 peer(s) over quic via west.
  if (snapshot && !snapshot->transport.empty()) {
    std::string over = snapshot->transport;
    if (!snapshot->edge_region.empty()) over += " via " + snapshot->edge_region;
    Say(out, fmt::format("carrying {} peer(s) over {}", snapshot->peers, over));
  }
  if (snapshot && !snapshot->network_access.empty()) Say(out, "network access: " + snapshot->network_access);
  Say(out, fmt::format("`zanthera status` shows the details; `{} --restart` rebuilds it from this install",
                       ConnectCommandText()));
}

// The reason is set into the middle of a sentence after the word and, so it has to be a clause
// without a capital or a full stop.
core::Err foreignDaemonRefusal(const std::string& reason, const ownership& own) {
  return domain::Newf(domain::kCodeUser, "the tunnel is being run by {}, and {}", String(own.daemonProduct), reason)
      .WithHint(fmt::format("`{} --restart` stops it and runs the tunnel from this install instead",
                            ConnectCommandText()));
}

namespace {

// One try at listening on 127.0.0.1:`port`; the listener is closed at once.
// SO_REUSEADDR lets a port whose old connections linger in TIME_WAIT count
// as free, as it will for the engine's own listener.
Result<void> TryListen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(core::ErrnoErr(errno, "socket"));
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // With SO_REUSEADDR, Linux can let two sockets bind one port as long as neither listens. The
  // listen call is what settles that the port can be used.
  if (rc == 0) rc = ::listen(fd, 1);
  // Copied at once because close may overwrite errno. The value means something only when rc is
  // not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(core::ErrnoErr(err, "listen"));
  return Ok();
}

}  // namespace

// The port is tried before the clock is read, so a budget of zero still gets one try. If the
// budget were 2 s and the retry gap 500 ms, tries would fall near 0, 0.5, 1, 1.5 and 2 s, and the
// first failure at or past the deadline ends the wait.
Result<void> waitProxyPortFree(const core::Context& ctx, int port, std::chrono::nanoseconds budget) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  const auto deadline = core::Later(core::MonoNow(), budget);
  while (true) {
    if (TryListen(port)) return Ok();
    if (core::MonoNow() >= deadline) {
      return Fail(domain::New(domain::kCodePlatform, fmt::format("the engine port {} is in use", address))
                      .WithHint("another tunnel daemon or an unrelated process holds it — " +
                                clientdaemon::ProcessRuntime{}.PortOwnerCommand(port, true) + " shows which"));
    }
    // A sleep that was cut short ends the wait only if the context carries an error. Otherwise the
    // port is simply tried again.
    if (!core::Sleep(ctx, kProxyPortRetry)) {
      if (auto e = ctx.Err()) return Fail(*e);
    }
  }
}

Result<bool> syncOverlayIP(zantheraclient::Identity& identity, const networkpolicy::WGConfig& cfg,
                           const std::string& state_dir) {
  const std::string address = cfg.Interface.Address.Addr().String();
  if (address == identity.OverlayIP) return false;
  // The change is made and saved on a copy, and the caller's identity is replaced only afterwards.
  // A failed save thus leaves memory and file in agreement. The returned true means the address
  // changed.
  zantheraclient::Identity updated = identity;
  updated.OverlayIP = address;
  ZA_RETURN_IF_ERROR(updated.Save(state_dir));
  identity = std::move(updated);
  return true;
}

std::string peerSSHLines(const networkpolicy::WGConfig& cfg, const std::string& key_path) {
  std::string text;
  for (const auto& peer : cfg.Peers) {
    // A peer without an allowed prefix has no address to reach it by.
    if (peer.AllowedIPs.empty()) continue;
    // NodeRef is padded to 22 columns so the commands line up; a longer one is not cut and pushes
    // its own line to the right. The address is that of the peer's first allowed prefix.
    text += fmt::format("  {:<22} ssh -i {} zanthera@{}\n", peer.NodeRef, key_path,
                        peer.AllowedIPs.front().Addr().String());
  }
  return text;
}

void printConnectedSummary(const core::Context& ctx, const core::Output& out, const clientsession::Session& session,
                           const zantheraclient::Identity& identity, const std::string& key_path,
                           const std::string& state_dir) {
  zantheraclient::Client cp(clientcontrol::CommandLineTransport().Client(), session.ControlURL,
                            std::make_shared<zantheraclient::Identity>(identity));
  auto reply = cp.FetchDeviceConfig(ctx, 0, "", nullptr, programVersion(), {}, true);
  // The tunnel is already running when this is called, so a config that cannot be fetched or
  // compiled just leaves the summary out and does not fail the connect.
  if (!reply || !reply->has_config()) return;
  auto cfg = clientpath::CompileWireGuard(*reply, identity.WorkerID, Bytes(identity.WGPrivate));
  if (!cfg) return;
  Say(out, fmt::format("tunnel is up for {}: {} (config v{}, {} peers) — verifying the Worker path", session.Email,
                       cfg->Interface.Address.String(), reply->config().version(), cfg->Peers.size()));
  (void)out(peerSSHLines(*cfg, key_path));
  if (auto profile = routeProfileStore(state_dir).Load(); profile && *profile) {
    // A takeover mode other than TUN or OFF is shown as proxy.
    const char* network = "proxy";
    if ((*profile)->takeover() == v1::TAKEOVER_MODE_TUN) network = "tun";
    if ((*profile)->takeover() == v1::TAKEOVER_MODE_OFF) network = "off";
    // A smart policy that does not load is passed on as null, and the line is still printed.
    auto policy = clientsmartpolicy::Load(state_dir);
    Say(out, fmt::format("traffic: network {} · routing {}", network,
                         clientrouting::SummaryForSmartPolicy(**profile, "127.0.0.1:9918", policy ? &*policy : nullptr)));
  }
  // Whether ssh_config exists in the state directory decides between the raw ssh line with a setup
  // hint and the short form.
  if (::access((state_dir + "/ssh_config").c_str(), F_OK) != 0) {
    Say(out, "next: the ssh line above opens your worker (`zanthera ssh setup` makes it `ssh zanthera`); `za` opens "
             "the Worker menu");
  } else {
    Say(out, "next: `ssh zanthera` opens a shell on your worker; `za` opens the Worker menu");
  }
}

std::unique_ptr<cmdline::Command> connectCmd() {
  auto c = std::make_unique<cmdline::Command>("connect");
  c->SetShort("Join this machine to your workspace's private network (stays resident)");
  const std::string command = ConnectCommandText();
  c->SetExample("  " + command + "\n  " + command + " --name work-laptop");
  c->SetArgs(cmdline::NoArgs());
  // The default keeps the name non-empty when the flag is absent; an explicitly empty value is
  // refused by checkConnectOptions.
  c->Flags().String("device", "za0", "WireGuard interface name");
  c->Flags().String("name", "", "device name to register (default: hostname)");
  addStateFlag(*c);
  c->Flags().Bool("foreground", false, "run the tunnel in this terminal instead of resident");
  c->Flags().Bool("restart", false, "stop whatever is running the tunnel and run it from this install");
  c->Flags()
      .Bool("desktop-service", false, "read the state directory from the Desktop system-service configuration")
      .Hide();
  c->SetRun(RunConnect);
  return c;
}

}  // namespace zanthera::cmd
