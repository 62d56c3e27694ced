#include "cmd/zanthera/commands/device/disconnect.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/capture_residue.h"
#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/path.h"
#include "device/coord/lock.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/state/intent.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

constexpr char kElevationReason[] = "elevation-required";

// intent.json as it was before this command wrote it: its bytes, or absent.
struct previousIntent {
  bool known = false;  // false when it could not be read: nothing to put back
  std::optional<std::string> bytes;
};

previousIntent ReadPreviousIntent(const std::string& path) {
  auto bytes = securefile::ReadFile(path);
  if (bytes) return {true, std::move(*bytes)};
  if (core::IsErrno(bytes.error(), ENOENT)) return {true, std::nullopt};
  return {};
}

// Puts intent.json back as it was; the caller's failure is what it reports.
void RestoreIntent(const std::string& path, const previousIntent& prev) {
  if (!prev.known) return;
  if (!prev.bytes) {
    // Through the claimed directory, never by name: the name may lead elsewhere by now.
    auto [dir, base] = core::SplitPath(path);
    if (auto sd = clientstatefile::StateDir::Open(dir)) (void)sd->Unlink(base);
    return;
  }
  (void)securefile::AtomicWriteFile(path, *prev.bytes, 0600, clientstatefile::Prepare(path));
}

// Without root, a daemon this process may not signal (root's) cannot be
// stopped: that is found out before the intent says disconnected, so a
// refusal leaves the intent and the tunnel as they were.
Result<void> RequireRightToStop(const core::Context& ctx, const std::string& state_dir) {
  const clientdaemon::ProcessRuntime proc;
  if (proc.Elevated()) return Ok();
  std::vector<pid_t> daemons;
  if (const auto obs = observeRuntime(ctx, state_dir); obs.running && obs.pid > 0) daemons.push_back(obs.pid);
  if (auto scan = proc.ScanDaemons({::getpid()}, state_dir)) {
    daemons.insert(daemons.end(), scan->PIDs.begin(), scan->PIDs.end());
  }
  for (pid_t pid : daemons) {
    if (clientdaemon::SendSignal(pid, 0) != EPERM) continue;
    return Fail(domain::Newf(domain::kCodePermission, "stop tunnel daemon {}: {}", pid, core::ErrnoText(EPERM))
                    .WithReason(kElevationReason)
                    .WithHint("re-run as `" + clientdaemon::TextFor().DisconnectCommand() + "` — nothing was changed"));
  }
  return Ok();
}

// The running daemon of another state directory whose recorded interface
// is `device`, if there is one: that interface is its, not a leftover.
std::optional<clientdaemon::OtherDaemon> OtherDaemonWith(const clientstatefile::StateDir& dir,
                                                         const std::string& device) {
  for (const auto& other : residentRuntime().DaemonsElsewhere(dir)) {
    if (!other.state.starts_with('/')) continue;
    auto sd = clientstatefile::StateDir::Open(other.state);
    if (sd && clientdaemon::RecordedInterface(*sd, "") == device) return other;
  }
  return std::nullopt;
}

std::expected<tunnelTeardown, teardownFailure> Failed(core::Err err, bool untouched) {
  return std::unexpected(teardownFailure{std::move(err), untouched});
}

Result<void> RunDisconnect(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(clientcoord::Release lock, clientcoord::AcquireTunnelAction(inv.ctx, dir));
  const core::Output out = inv.cmd.Out();

  const ownership own = currentOwnership(dir);
  if (own.daemonHolder > holderThis) {
    ZA_RETURN_IF_ERROR(out(fmt::format("stopping the tunnel run by {}\n", String(own.daemonProduct))));
  }

  ZA_RETURN_IF_ERROR(requireFreshDesktopAction(inv.Int64(kDesktopDeadlineFlag), core::WallNow()));
  ZA_RETURN_IF_ERROR(RequireRightToStop(inv.ctx, dir));

  const auto store = intentStore(dir);
  const previousIntent prev = ReadPreviousIntent(store.Path());
  clientstate::Intent intent;
  intent.connected = false;
  intent.by = {std::string(snapshotName(selfProduct())), programVersion()};
  bool recorded = true;
  if (auto w = store.Write(core::WallNow(), intent); !w) {
    recorded = false;
    ZA_RETURN_IF_ERROR(out("note: could not record the disconnect intent: " + w.error().Message() + "\n"));
  }

  auto t = tearDownTunnelFor(inv.ctx, dir, inv.String("device"), true);
  if (!t) {
    // A refusal for lack of rights changed nothing, so the intent goes back
    // too: the hint tells the user that nothing was changed.
    if (recorded && t.error().untouched && domain::ReasonOf(t.error().err) == kElevationReason) {
      RestoreIntent(store.Path(), prev);
    }
    return Fail(t.error().err);
  }
  return print(*t, out);
}

}  // namespace

core::Err supervisorStopError(const bootDaemonStopResult& stop) {
  const std::string cause = stop.err ? stop.err->Message() : "unknown error";
  std::string msg = "could not stop the tunnel under " + supervisorName() + ": " + cause;
  domain::Error rec = domain::New(stop.needsRoot ? domain::kCodePermission : domain::kCodePlatform, msg);
  if (stop.needsRoot) {
    rec.WithReason(kElevationReason)
        .WithHint("re-run as `" + clientdaemon::TextFor().DisconnectCommand() + "` — nothing was changed");
  } else {
    rec.WithHint("the supervisor may restart it, so no partial disconnect was attempted");
  }
  if (!stop.err) return rec;
  return core::Err::WithPayload(msg, rec, {*stop.err});
}

void removeStoppedSnapshot(const std::string& state_dir, const std::optional<clientstate::Snapshot>& seen,
                           const std::vector<pid_t>& stopped) {
  if (!seen || seen->pid <= 0) return;
  if (std::find(stopped.begin(), stopped.end(), seen->pid) == stopped.end()) return;
  (void)daemonSnapshotStore(state_dir).RemoveIfInstance(seen->instance_id);
}

std::expected<tunnelTeardown, teardownFailure> tearDownTunnelFor(const core::Context& ctx, const std::string& state_dir,
                                                                 const std::string& device, bool allow_supervisor) {
  tunnelTeardown t;
  const clientdaemon::ProcessRuntime proc;
  const runtimeObservation first = observeRuntime(ctx, state_dir);
  // The daemon's record of its interface, read before it is stopped: a TUN
  // link of another name is never one of ours.
  std::string recorded;
  if (auto sd = clientstatefile::StateDir::Open(state_dir)) recorded = clientdaemon::RecordedInterface(*sd, "");

  if (allow_supervisor && bootRegistrationState().installed) {
    t.supervisor = bootDaemonStop(state_dir);
    if (t.supervisor->err) return Failed(supervisorStopError(*t.supervisor), true);
  }
  // Until a supervised daemon was actually stopped, a refusal leaves all as it was.
  const bool supervisor_stopped_one = t.supervisor && t.supervisor->wasRunning;

  if (allow_supervisor && first.trackingDegraded && first.snapshot && first.pid > 0 &&
      first.snapshot->pid == first.pid) {
    auto [stop_ctx, cancel] = core::WithTimeout(ctx, kSnapshotStopWait);
    auto r = requestSnapshotStop(stop_ctx, state_dir, first.pid, [&proc](pid_t p) { return proc.ProcessAlive(p); });
    cancel();
    if (!r) return Failed(r.error(), !supervisor_stopped_one);
  }

  auto sd = clientstatefile::StateDir::Open(state_dir);
  if (!sd) return Failed(sd.error(), false);
  auto swept = residentRuntime().Sweep(ctx, *sd, {});
  if (!swept) return Failed(swept.error(), false);
  t.stopped = std::move(*swept);

  // A daemon that ended after the supervisor stop or the stop request is
  // counted before its snapshot is cleared, so that it does not outlive it.
  if (t.stopped.empty() && first.running && first.pid > 0 && !proc.ProcessAlive(first.pid)) {
    t.stopped.push_back(first.pid);
  }
  removeStoppedSnapshot(state_dir, first.snapshot, t.stopped);

  if (observeRuntime(ctx, state_dir).running) {
    return Failed(domain::New(domain::kCodePlatform, "the tunnel daemon is still running after the stop request")
                      .WithHint("the tunnel is still active; open Diagnostics and retry disconnect"),
                  false);
  }

  if (t.stopped.empty() && !supervisor_stopped_one) {
    if (auto other = OtherDaemonWith(*sd, device)) {
      t.heldElsewhere = tunnelTeardown::otherOwner{state_dir, device, other->state, other->pid};
      return t;
    }
  }

  if (auto r = removeWGInterface(device, recorded); !r) return Failed(r.error(), false);
  t.releasedProxies = clearOurSystemProxies(state_dir);
  // No daemon runs now, so a redirect table or policy rules of ours are what
  // a killed one left; while they stay every outbound TCP connection fails.
  if (auto removed = removeCaptureResidue()) {
    t.removedResidue = std::move(*removed);
  } else {
    t.residueError = removed.error().Message();
  }
  return t;
}

Result<tunnelTeardown> tearDownTunnel(const core::Context& ctx, const std::string& state_dir, const std::string& device,
                                      bool allow_supervisor) {
  auto t = tearDownTunnelFor(ctx, state_dir, device, allow_supervisor);
  if (!t) return Fail(t.error().err);
  return std::move(*t);
}

Result<void> print(const tunnelTeardown& t, const core::Output& out) {
  std::string text;
  if (t.heldElsewhere) {
    const auto& h = *t.heldElsewhere;
    return out(fmt::format(
        "nothing to disconnect for {}: no tunnel daemon was running\n"
        "{} belongs to the tunnel daemon of {} (pid {}); `{} --state {}` stops that one\n",
        h.stateDir, h.device, h.otherStateDir, h.pid, clientdaemon::TextFor().DisconnectCommand(), h.otherStateDir));
  }
  if (t.stopped.size() > 1) {
    text =
        fmt::format("disconnected: stopped {} tunnel daemons (strays beyond the pidfile included)\n", t.stopped.size());
  } else if (t.stopped.size() == 1 || (t.supervisor && t.supervisor->wasRunning && t.supervisor->stopped)) {
    text = "disconnected: tunnel daemon stopped\n";
  } else {
    text = "nothing to disconnect: no tunnel daemon was running\n";
  }
  for (const auto& name : t.releasedProxies) text += "released the system proxy setting (" + name + ")\n";
  for (const auto& item : t.removedResidue) text += "removed leftover traffic capture: " + item + "\n";
  ZA_RETURN_IF_ERROR(out(text));
  // The tunnel is down but what still captures traffic keeps outbound TCP
  // refused: that is no success.
  if (!t.residueError.empty()) {
    return Fail(domain::New(domain::kCodePlatform, "could not remove leftover traffic capture: " + t.residueError)
                    .WithHint("outbound connections fail while it stays; run sudo zanthera disconnect again"));
  }
  return Ok();
}

void bindDesktopActionDeadline(cmdline::Command& cmd) {
  cmd.Flags().Int64(kDesktopDeadlineFlag, 0, "internal Desktop action deadline").Hide();
}

Result<void> requireFreshDesktopAction(int64_t deadline_unix_ms, core::WallTime now) {
  if (deadline_unix_ms == 0) return Ok();
  const int64_t now_ms = core::UnixMillis(now);
  if (deadline_unix_ms < 0 || deadline_unix_ms < now_ms) {
    return Fail(domain::New(domain::kCodeUser, "the Desktop disconnect request expired before it could be applied")
                    .WithHint("return to Zanthera and choose Disconnect again if you still want to disconnect"));
  }
  const auto ahead = std::chrono::milliseconds(deadline_unix_ms - now_ms);
  if (ahead > kDesktopDeadlineBound) {
    const auto rounded = std::chrono::round<std::chrono::seconds>(ahead);
    return Fail(domain::New(domain::kCodeUser, "the Desktop disconnect deadline is outside its safety bound (" +
                                                   core::FormatDuration(rounded) + ")"));
  }
  return Ok();
}

std::unique_ptr<cmdline::Command> disconnectCmd() {
  auto c = std::make_unique<cmdline::Command>("disconnect");
  c->SetShort("Tear down this machine's workspace tunnel");
  c->Flags().String("device", "za0", "WireGuard interface name");
  addStateFlag(*c);
  bindDesktopActionDeadline(*c);
  c->SetRun(RunDisconnect);
  return c;
}

}  // namespace zanthera::cmd
