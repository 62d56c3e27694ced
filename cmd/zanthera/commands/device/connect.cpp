/*
 * Implements `connect`, from its flags to a running tunnel. The command either becomes the daemon
 * in this terminal or, under the tunnel-action lock, looks at who runs the tunnel now and
 * attaches, refuses, starts or replaces. A start first prepares the session and configuration,
 * then stops what is running, then brings the daemon up through the boot supervisor or detached.
 * The steps share a start record and a connect intent in the state directory: a failure is noted
 * in the record, and an interrupt puts the intent back unless a daemon is already up.
 */
#include "cmd/zanthera/commands/device/connect.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/capture_residue.h"
#include "cmd/zanthera/commands/device/connect_foreground.h"
#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/device/ssh.h"
#include "cmd/zanthera/daemon/connect_intent.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/ssh_key.h"
#include "cmd/zanthera/host/state_dir.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/path.h"
#include "device/control/bearer.h"
#include "device/control/resolver.h"
#include "device/control/transport.h"
#include "device/coord/lock.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/process_runtime.h"
#include "device/path/assembly.h"
#include "device/routing/summary.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/state/intent.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "device/tunnel/applier/netlink_tun.h"
#include "device/tunnel/control/control_client.h"
#include "foundations/domain/error.h"
#include "protocol/connect/error.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {

// A seam, so that a test can replace the SSH configuration refresh that follows a successful
// start.
core::Seam<void(const core::Context&, const std::string&)> refreshManagedSSHConfig{refreshManagedSSHConfigNow};

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// How long an interrupted start may look for the daemon it began.
constexpr auto kInterruptedStartCheck = std::chrono::seconds(5);

// The daemon of `sd` that is starting: its start record is current and
// unfailed, and was last written by the daemon the directory records, a
// process alive since before that write (a reused pid started later). 0
// when there is none.
pid_t startingDaemon(const clientstatefile::StateDir& sd) {
  const auto attempt = startAttemptStore(sd).Read();
  const core::WallTime now = core::WallNow();
  if (!attempt || attempt->failed || attempt->Stale(now)) return 0;
  const pid_t pid = clientdaemon::RecordedPID(sd);
  // Signal 0 delivers nothing and only asks whether the process can be signalled. A process that
  // may not be signalled counts as not starting too.
  if (pid <= 0 || attempt->pid != pid || ::kill(pid, 0) != 0) return 0;
  const auto started = clientdaemon::ProcessStartTime(pid);
  // The record's time counts seconds, so one is added for the fraction it drops. A write at 100.9
  // stored as 100 would seem to precede a daemon started at 100.4; the limit of 101 accepts that
  // daemon and still rejects a process started at 102, which merely reuses the pid.
  if (!started || *started > core::FromUnixSeconds(attempt->updated_at_unix + 1)) return 0;
  return pid;
}

// One tunnel runs at a time, but another state directory's daemon is not
// this command's to stop: it is named, and nothing is changed.
Result<void> refuseTunnelElsewhere(const clientstatefile::StateDir& sd) {
  if (const auto others = residentRuntime().DaemonsElsewhere(sd); !others.empty()) {
    const auto& other = others.front();
    return Fail(domain::Newf(domain::kCodeUser, "a tunnel for the state directory {} is already running (pid {})",
                             other.state, other.pid)
                    .WithHint(fmt::format("one tunnel runs at a time — `{} --state {}` stops it; nothing was changed",
                                          clientdaemon::TextFor().DisconnectCommand(), other.state)));
  }
  return Ok();
}

// The boot supervisor's or a detached daemon, up to its pid file.
Result<void> StartResident(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                           const clientstatefile::StateDir& sd, const ownership& own, bool replace,
                           const connectPreparation& prep) {
  const std::string& dir = sd.Path();
  const std::string& supervisor = supervisorName();
  auto rt = residentRuntime();
  // Checked again here: one may have started since the command's own check.
  ZA_RETURN_IF_ERROR(refuseTunnelElsewhere(sd));
  // A supervisor restarts a daemon that dies, so it is told to stop before the sweep; the other
  // way round, the swept daemon could come back while the new one starts.
  bootRegistration reg = bootRegistrationState();
  if (reg.installed) {
    auto stop = bootDaemonStop(dir);
    if (stop.err) {
      return Fail(domain::New(domain::kCodePlatform,
                              "could not stop the existing tunnel under " + supervisor + ": " + stop.err->Message())
                      .WithHint("nothing new was started; retry after the supervisor can be stopped"));
    }
  }
  // Stops the daemons of this directory that remain. One is the ordinary case and passes without a
  // word; more than one means strays the pid file did not name, which the user is told of.
  ZA_ASSIGN_OR_RETURN(auto stopped, rt.Sweep(ctx, sd, {}));
  if (stopped.size() > 1)
    sayLine(out, fmt::format("stopped {} daemon instances — strays beyond the pidfile", stopped.size()));
  // A stopped daemon may take a moment to let go of its port, and the new one needs that port, so
  // the start waits for a limited time and fails if it stays taken.
  ZA_RETURN_IF_ERROR(waitProxyPortFree(ctx, detail::EnginePort(), kProxyPortBudget));

  // A registration whose program is gone would start nothing. It is repaired only when the desktop
  // app does not own it, and a failed repair does not end the start.
  if (reg.installed && reg.broken && !reg.desktopOwned) {
    const std::string gone = reg.program;
    if (auto repaired = repairBootRegistration(dir); !repaired) {
      sayLine(out, fmt::format("{} points at a program that is gone ({}) and could not be repaired: {}", supervisor,
                               gone, repaired.error().Message()));
      sayLine(out,
              fmt::format("starting an unsupervised tunnel instead — `{}` restores start-at-boot", kAutostartCommand));
      // Emptied so that the start below goes the detached way instead of through a registration
      // that cannot work.
      reg = bootRegistration{};
    } else {
      sayLine(out, fmt::format("repaired {}: it pointed at {}, which is no longer installed", supervisor, gone));
      // `reg` was read before the repair, so its flag is cleared by hand for the checks that
      // follow.
      reg.broken = false;
    }
  }
  const bool foreign_boot =
      own.bootHolder == holderOther || own.bootHolder == holderOlder || own.bootHolder == holderUnidentified;
  // Without `replace` the start leaves the registration with its holder, so the daemon that comes
  // up is the other install's program; the user is told so and how to change it.
  if (foreign_boot && !replace && reg.Usable()) {
    sayLine(out, fmt::format("starting the tunnel through the boot registration, which runs {} — `{} --restart` moves "
                             "that to this install",
                             String(own.bootProduct), connectCommandText()));
  }
  sayLine(out, "starting the tunnel in the background (fetching your workspace config, bringing up WireGuard) …");
  const std::chrono::nanoseconds budget = opts.json ? kSpawnWaitJSON : kSpawnWait;
  if (reg.Usable()) {
    if (auto started = bootDaemonStart(); !started) {
      return Fail(domain::New(domain::kCodePlatform,
                              "could not start the tunnel under " + supervisor + ": " + started.error().Message()));
    }
    // Here the supervisor creates the daemon and this process does not, so its arrival has to be
    // awaited separately. The detached branch gives the same budget to its respawn.
    ZA_RETURN_IF_ERROR(rt.WaitSupervised(ctx, sd, budget));
  } else {
    ZA_ASSIGN_OR_RETURN(std::string self, clientdaemon::SelfExecutable());
    ZA_RETURN_IF_ERROR(rt.WithStartupWait(budget).RespawnExecutableArgs(ctx, sd, self, connectDaemonArgs(opts, dir)));
  }
  // The summary fetches the device configuration again over the network; a JSON caller is spared
  // both the text and that call.
  if (!opts.json) printConnectedSummary(ctx, out, prep.session, prep.identity, prep.keyPath, dir);
  refreshManagedSSHConfig(ctx, dir);
  // Asked afresh, because `reg` may have been emptied after a failed repair. The registration is
  // then still installed, and a tip to install one would mislead.
  if (!bootRegistrationState().installed) {
    sayLine(out, fmt::format("tip: `{}` makes the tunnel start at boot and survive reboots", kAutostartCommand));
  }
  return Ok();
}

// The connect intent as it was before this start wrote its own.
struct startIntentBefore {
  // Kept apart from `intent` so that a file that was there but unreadable is not taken for an
  // absent one, which settling an interrupted start would delete.
  bool existed = false;
  std::optional<clientstate::Intent> intent;  // none: absent or unreadable
};

startIntentBefore RememberIntent(const std::string& dir) {
  const auto store = intentStore(dir);
  return {.existed = ::access(store.Path().c_str(), F_OK) == 0, .intent = store.Read()};
}

// An interrupt (the command's context ended) during a start: a daemon that
// is already detached and running keeps the tunnel, and the command says so
// and succeeds; without one nothing was started, and the intent goes back
// to what it was.
Result<void> SettleInterruptedStart(const core::Output& out, const clientstatefile::StateDir& sd,
                                    const startIntentBefore& before, const core::Err& err) {
  // The command's own context has already ended and would end this check at once, so the check
  // runs on a fresh one with its own limit.
  auto [check, release] = core::WithTimeout(core::Background(), kInterruptedStartCheck);
  const auto presence = residentRuntime().Presence(check, sd);
  release();
  // This process's own pid does not count: only a separate daemon can keep the tunnel after the
  // command exits.
  if (presence.present && presence.pid > 0 && presence.pid != ::getpid()) {
    sayLine(out, fmt::format("interrupted: the tunnel daemon (pid {}) is detached and keeps running — `zanthera "
                             "status` shows it, `{}` stops it",
                             presence.pid, clientdaemon::TextFor().DisconnectCommand()));
    return Ok();
  }
  const auto store = intentStore(sd.Path());
  // A readable earlier intent is written back. If there was no file before, the new one is
  // removed, and ENOENT is fine then because the interrupt may have come before any was written.
  // Trouble with either is only a note, as the interrupt is the error to report.
  if (before.intent) {
    if (auto restored = store.Write(core::WallNow(), *before.intent); !restored) {
      sayLine(out, "note: could not restore the connect intent: " + restored.error().Message());
    }
  } else if (!before.existed && ::unlink(store.Path().c_str()) != 0 && errno != ENOENT) {
    sayLine(out, "note: could not remove the connect intent: " + core::ErrnoErr(errno, "unlink").Message());
  }
  return Fail(domain::New(domain::kCodePlatform, "connect interrupted: " + err.Message())
                  .WithHint("no tunnel daemon was started and the connect intent is as it was"));
}

// The command line after its checks, under the tunnel-action lock.
Result<void> RunCommandLine(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                            const std::string& dir) {
  ZA_ASSIGN_OR_RETURN(auto sd, clientstatefile::StateDir::Open(dir));
  const ownership own = ownershipFor(dir, [&]() -> daemonPresence {
    auto p = residentRuntime().Presence(ctx, sd);
    return {p.present, p.pid};
  });
  const auto snapshot = liveDaemonSnapshot(dir);
  // A daemon of this install that has not published yet may be starting:
  // replacing it would end a start that is going well.
  if (!snapshot && !opts.restart && own.daemonHolder == holderThis) {
    // Typical for a second `connect` typed right after the first: no snapshot is published yet,
    // but the start record is current and names a live daemon. The command then records the wanted
    // intent and succeeds without touching that daemon.
    if (const pid_t starting = startingDaemon(sd); starting > 0) {
      recordConnectIntent(dir, opts.device, out);
      sayLine(out,
              fmt::format("the tunnel daemon (pid {}) is starting — this install's tunnel comes up with it", starting));
      sayLine(out, fmt::format("`zanthera status` shows when it is up; `{} --restart` rebuilds it from this install",
                               connectCommandText()));
      return Ok();
    }
  }
  const std::string digest = localRunConfigDigest(dir, opts.device);
  connectDecision decision = decideConnect(snapshot, opts.restart, programVersion(), digest, own.daemonHolder);
  bool replace = false;
  switch (decision.action) {
    case connectAttach:
      // Nothing is started, but the user has asked for a tunnel, so that wish is recorded as it
      // would be for a start.
      recordConnectIntent(dir, opts.device, out);
      printAttachedTunnel(out, snapshot, own);
      return Ok();
    case connectReplace:
      replace = true;
      if (!decision.reason.empty()) sayLine(out, "replacing the running tunnel daemon — " + decision.reason);
      break;
    case connectRefuse:
      return Fail(foreignDaemonRefusal(decision.reason, own));
    case connectStart:
      break;
  }
  // Decided before anything is registered, claimed or written.
  ZA_RETURN_IF_ERROR(refuseTunnelElsewhere(sd));
  // `own` was read before the claim and still names the old holder. Setting `replace` keeps
  // StartResident from announcing that the boot registration runs another install's program.
  if (claimsBootSlot(own, opts.restart, decision.action)) {
    ZA_RETURN_IF_ERROR(claimBootRegistration(dir, own));
    replace = true;
  }

  // With no daemon, a redirect table or rules of ours are what a killed one
  // left: they refuse the preparation's control-plane calls.
  if (decision.action == connectStart && !residentRuntime().Presence(ctx, sd).present) {
    for (const auto& line : sweepCaptureResidueForStart()) sayLine(out, line);
  }
  const auto attempt = startAttemptStore(sd);
  // Must come before run(), in the course of which the new intent replaces the old one.
  const startIntentBefore intent_before = RememberIntent(dir);
  // Wrapped in a lambda so that an early return from any step lands in `r`, and failure and
  // interrupt are settled in one place below.
  auto run = [&]() -> Result<void> {
    ZA_RETURN_IF_ERROR(attempt.Advance(core::WallNow(), clientdaemon::kPhasePreparing));
    // Preparation comes before StartResident, which is what stops the running tunnel; a failed
    // login or fetch therefore leaves the old tunnel up.
    ZA_ASSIGN_OR_RETURN(auto prep, prepareConnect(ctx, out, opts, dir, false, attempt));
    return StartResident(ctx, out, opts, sd, own, replace, prep);
  };
  auto r = run();
  // Only an ended context counts as an interrupt; another failure leaves the intent as written.
  // Settling can turn the error into success when the daemon is already detached, and then no
  // failure is recorded.
  if (!r && ctx.Done()) r = SettleInterruptedStart(out, sd, intent_before, r.error());
  // The start is not marked failed when the daemon on record is this very process.
  if (!r && clientdaemon::RecordedPID(sd) != ::getpid()) {
    (void)attempt.Fail(core::WallNow(), r.error().Message(), domain::ReasonOf(r.error()));
  }
  return r;
}

Result<void> RunConnect(const cmdline::Invocation& inv) {
  connectOptions opts = connectOptionsFrom(inv);
  const core::Output out = inv.cmd.Out();
  ZA_RETURN_IF_ERROR(checkConnectOptions(opts));
  // A name the daemon would refuse as another program's link never costs
  // the running tunnel: it is refused before anything is stopped.
  if (std::string refusal = foreignInterfaceRefusal(opts.device); !refusal.empty()) {
    return Fail(domain::New(domain::kCodeUser, refusal).WithHint("nothing was changed"));
  }
  // Leaves before the lock is taken. The daemon that a resident start brings up is itself run as
  // `connect --foreground`, while its parent still holds that lock, so asking for it here would
  // set the two waiting on each other.
  if (opts.foreground) return runDaemonStart(inv.ctx, out, opts);
  ZA_ASSIGN_OR_RETURN(std::string dir, connectStateDir(opts));
  // Checked before the lock is requested, because the lock belongs to this directory and a refused
  // one must not be used for it.
  ZA_RETURN_IF_ERROR(requirePrivateStateDir(dir));
  ZA_ASSIGN_OR_RETURN(auto release, clientcoord::AcquireTunnelAction(inv.ctx, dir));
  auto r = RunCommandLine(inv.ctx, out, opts, dir);
  release();
  return r;
}

}  // namespace

// Works without a snapshot, as each detail is printed only if its field is there. With transport
// "T", region "R" and 3 peers the line reads "carrying 3 peer(s) over T via R"; with no region the
// "via" part is dropped.
void printAttachedTunnel(const core::Output& out, const std::optional<clientstate::Snapshot>& snapshot,
                         const ownership& own) {
  if (own.daemonHolder == holderThis) {
    sayLine(out, "already connected — this install is running the tunnel");
  } else {
    sayLine(out, fmt::format("already connected — the tunnel is run by {}", String(own.daemonProduct)));
  }
  if (snapshot && !snapshot->transport.empty()) {
    std::string over = snapshot->transport;
    if (!snapshot->edge_region.empty()) over += " via " + snapshot->edge_region;
    sayLine(out, fmt::format("carrying {} peer(s) over {}", snapshot->peers, over));
  }
  if (snapshot && !snapshot->network_access.empty()) sayLine(out, "network access: " + snapshot->network_access);
  sayLine(out, fmt::format("`zanthera status` shows the details; `{} --restart` rebuilds it from this install",
                           connectCommandText()));
}

// `reason` is set after "and" in the sentence, so it has to read as a clause that continues it.
core::Err foreignDaemonRefusal(const std::string& reason, const ownership& own) {
  return domain::Newf(domain::kCodeUser, "the tunnel is being run by {}, and {}", String(own.daemonProduct), reason)
      .WithHint(
          fmt::format("`{} --restart` stops it and runs the tunnel from this install instead", connectCommandText()));
}

// The tunnel is already up when this runs, so it is best effort: a fetch or compile that fails
// ends the summary quietly and the command still succeeds.
void printConnectedSummary(const core::Context& ctx, const core::Output& out, const clientsession::Session& session,
                           const zantheraclient::Identity& identity, const std::string& key_path,
                           const std::string& state_dir) {
  zantheraclient::Client cp(clientcontrol::CommandLineTransport().Client(), session.ControlURL,
                            std::make_shared<zantheraclient::Identity>(identity));
  auto reply = cp.FetchDeviceConfig(ctx, 0, "", nullptr, programVersion(), {}, true);
  if (!reply || !reply->has_config()) return;
  auto cfg = clientpath::CompileWireGuard(*reply, identity.WorkerID,
                                          std::string(identity.WGPrivate.begin(), identity.WGPrivate.end()));
  if (!cfg) return;
  sayLine(out, fmt::format("tunnel is up for {}: {} (config v{}, {} peers) — verifying the Worker path", session.Email,
                           cfg->Interface.Address.String(), reply->config().version(), cfg->Peers.size()));
  (void)out(peerSSHLines(*cfg, key_path));
  // Two tests: the load may fail, and a load that works may still find no stored profile. The
  // traffic line is printed only when there is one.
  if (auto profile = routeProfileStore(state_dir).Load(); profile && *profile) {
    const std::string_view network = clientrouting::TakeoverModeWord((*profile)->takeover());
    // A policy that cannot be loaded is passed on as null, and the routing is then summarized
    // without it.
    auto policy = clientsmartpolicy::Load(state_dir);
    sayLine(out, fmt::format(
                     "traffic: network {} · routing {}", network,
                     clientrouting::SummaryForSmartPolicy(**profile, "127.0.0.1:9918", policy ? &*policy : nullptr)));
  }
  // The ssh_config file in the state directory tells whether the short `ssh zanthera` form can be
  // offered or the setup command has to be suggested first.
  if (::access((state_dir + "/ssh_config").c_str(), F_OK) != 0) {
    sayLine(out,
            "next: the ssh line above opens your worker (`zanthera ssh setup` makes it `ssh zanthera`); `za` opens "
            "the Worker menu");
  } else {
    sayLine(out, "next: `ssh zanthera` opens a shell on your worker; `za` opens the Worker menu");
  }
}

// Builds the command without running anything; the flags declared here are what RunConnect reads
// back through connectOptionsFrom.
std::unique_ptr<cmdline::Command> connectCmd() {
  auto c = std::make_unique<cmdline::Command>("connect");
  c->SetShort("Join this machine to your workspace's private network (stays resident)");
  const std::string command = connectCommandText();
  c->SetExample("  " + command + "\n  " + command + " --name work-laptop");
  c->SetArgs(cmdline::NoArgs());
  c->Flags().String("device", "za0", "WireGuard interface name");
  c->Flags().String("name", "", "device name to register (default: hostname)");
  addStateFlag(*c);
  c->Flags().Bool("foreground", false, "run the tunnel in this terminal instead of resident");
  c->Flags().Bool("restart", false, "stop whatever is running the tunnel and run it from this install");
  // Hidden from the help because the desktop app's boot unit passes it, not a person: that unit
  // runs `connect --foreground --desktop-service` and names no state directory on its command
  // line.
  c->Flags()
      .Bool("desktop-service", false, "read the state directory from the Desktop system-service configuration")
      .Hide();
  c->SetRun(RunConnect);
  return c;
}

}  // namespace zanthera::cmd
