/*
 * Moves the device tunnel from the old daemon to the newly installed program in a fixed order: a
 * preflight, the replacement, then a wait for the new daemon. A failed preflight returns before
 * either route has stopped anything, while a wait that runs out changes only the printed lines and
 * not the result. The supervised route gets its preflight, replacement and wait from the caller;
 * the direct route checks ownership, sweeps the daemons and respawns one itself, and both end in
 * the same committed completion. One start time covers the whole handoff and one covers each
 * phase, so the "total" line spans the phase lines before it. A small hidden command at the end
 * answers for a desktop link that this packaging does not use.
 */
#include "cmd/zanthera/commands/device/desktop_handoff.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/connect_steps.h"
#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/env.h"
#include "device/control/resolver.h"
#include "device/control/transport.h"
#include "device/daemon/daemon_args.h"
#include "device/path/assembly.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/control/control_client.h"
#include "device/tunnel/control/identity.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace detail {
core::Seam<core::Output()> HandoffOutput{[] { return core::StdoutOutput(); }};
}  // namespace detail

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// Both texts must read well in two places, after "now runs under" and before "is still
// recovering".
constexpr char kRunnerService[] = "the system service";
constexpr char kRunnerLogin[] = "this login";

// The write result is dropped on purpose: an output that cannot be written must not stop a handoff
// halfway.
void Say(const std::string& line) { (void)detail::HandoffOutput()(line); }

// The preflight between its two timing lines; a failure also ends the whole
// handoff.
Result<void> TimedPreflight(const core::Context& ctx, const std::string& state_dir,
                            const desktopHandoffPreflight& preflight, core::MonoTime handoff_started) {
  // Kept apart from `handoff_started`, so the preflight line counts this phase alone while a
  // failed total counts from the start of the handoff.
  const core::MonoTime started = core::MonoNow();
  auto r = preflight(ctx, state_dir);
  recordDesktopHandoffTiming("preflight", r ? "ok" : "failed", started);
  // On success no total line is printed here, because the caller still has phases to run and
  // prints it at its own end.
  if (!r) recordDesktopHandoffTiming("total", "failed", handoff_started);
  return r;
}

// Whether the daemon (or, with none running, the recorded arguments) belongs
// to the desktop app of this kind.
bool DirectHandoffAllowed(const std::string& state_dir, const runtimeObservation& observed, const ownership& own) {
  // Both halves are needed: a command-line daemon of this same install also has `holderThis`, and
  // only the product tells it from the desktop's.
  const bool ours = own.daemonHolder == holderThis && own.daemonProduct == product::desktop;
  // A running daemon without a snapshot is refused even when the ownership matches.
  if (observed.running) return observed.snapshot.has_value() && ours;
  // With nothing running, the recorded arguments are all a restart can go by, so a directory that
  // does not open or arguments that do not load mean refusal.
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (!dir || !clientdaemon::LoadArgs(*dir)) return false;
  // `holderNobody` is accepted only on this path, where no daemon runs; another or an unidentified
  // holder is still refused.
  return own.daemonHolder == holderNobody || ours;
}

}  // namespace

std::string formatDesktopHandoffTiming(std::string_view phase, std::string_view outcome,
                                       std::chrono::milliseconds elapsed) {
  const int64_t ms = elapsed.count() < 0 ? 0 : static_cast<int64_t>(elapsed.count());
  return fmt::format("handoff timing phase={} outcome={} elapsed_ms={}", phase, outcome, ms);
}

void recordDesktopHandoffTiming(std::string_view phase, std::string_view outcome,
                                std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(core::MonoNow() - started);
  Say(formatDesktopHandoffTiming(phase, outcome, elapsed) + "\n");
}

Result<void> commitDesktopHandoffControlURL(const core::Context& ctx, const std::string& state_dir,
                                            const std::string& stored_url, const std::string& effective_url) {
  if (effective_url == stored_url) return Ok();
  // The store's error is wrapped under the platform code, so its message survives but its own code
  // does not.
  if (auto r = sessionStore(state_dir).UpdateControlURL(ctx, effective_url); !r) {
    return Fail(domain::New(domain::kCodePlatform,
                            "remember the live control route for the updated tunnel: " + r.error().Message()));
  }
  return Ok();
}

namespace {

// Goes from local checks to the network and writes the session last, so a refused fetch or a
// failed compile leaves the stored URL as it was.
Result<void> PreflightWithin(const core::Context& ctx, const std::string& state_dir) {
  ZA_ASSIGN_OR_RETURN(clientsession::Session session, sessionStore(state_dir).Read());
  auto identity = zantheraclient::LoadOrCreate(state_dir);
  if (!identity) {
    return Fail(
        domain::New(domain::kCodePlatform, "read this device's tunnel identity: " + identity.error().Message()));
  }
  // LoadOrCreate also yields an identity for a device that never had one, so an unregistered
  // device shows up here as an empty worker id and not as an error above.
  if (identity->WorkerID.empty()) {
    return Fail(domain::New(domain::kCodePermission, "this device has no registered tunnel identity")
                    .WithHint("sign in and connect once before finishing the Desktop update"));
  }
  const auto transport = clientcontrol::CommandLineTransport();
  // The same `url` is used for the fetch and for the commit at the end, so what gets stored is a
  // route that has just served a usable document.
  const std::string url = clientcontrol::CommandLineResolver(transport).Effective(
      ctx, session.ControlURL, core::Getenv("ZANTHERA_CONTROL_URL").value_or(""));
  auto shared = std::make_shared<zantheraclient::Identity>(*identity);
  zantheraclient::Client client(transport.Client(), url, shared);
  auto reply = client.FetchDeviceConfig(ctx, 0, "", nullptr, programVersion(), {}, true);
  if (!reply) {
    core::Err mapped = remoteErr(reply.error());
    // These four codes are answers that a later retry would not change, so they pass through with
    // their reason. Everything else, from a closed port to an internal server error, becomes one
    // retry-later error.
    switch (domain::CodeOf(mapped)) {
      case domain::kCodeUser:
      case domain::kCodePermission:
      case domain::kCodeQuota:
      case domain::kCodeIncompatible:
        return Fail(mapped);
      default:
        return Fail(
            domain::New(domain::kCodeRetryLater, "the update is ready, but Zanthera cannot reach the control plane yet")
                .WithReason("handoff-preflight-unavailable")
                .WithHint("the current tunnel was left running; Zanthera Desktop will retry before replacing it"));
    }
  }
  if (!reply->has_config()) {
    return Fail(domain::New(domain::kCodePlatform, "control plane returned no network config during update preflight"));
  }
  // The compiled configuration is only checked for success and then dropped; nothing is applied to
  // the running tunnel.
  auto compiled = clientpath::CompileWireGuard(*reply, identity->WorkerID,
                                               std::string(identity->WGPrivate.begin(), identity->WGPrivate.end()));
  if (!compiled) {
    return Fail(
        domain::New(domain::kCodePlatform, "compile the updated tunnel configuration: " + compiled.error().Message()));
  }
  return commitDesktopHandoffControlURL(ctx, state_dir, session.ControlURL, url);
}

}  // namespace

Result<void> preflightDesktopTunnelHandoff(const core::Context& parent, const std::string& state_dir) {
  // One limit covers all the steps together. PreflightWithin is a function of its own so that its
  // many early returns still come back here and `cancel` runs on each path.
  auto [ctx, cancel] = core::WithTimeout(parent, kHandoffPreflightLimit);
  auto r = PreflightWithin(ctx, state_dir);
  cancel();
  return r;
}

Result<void> completeSupervisedDesktopHandoff(const core::Context& ctx, const std::string& state_dir, int old_pid,
                                              const desktopHandoffPreflight& preflight,
                                              const desktopHandoffReplace& replace, const desktopHandoffWait& wait) {
  const core::MonoTime started = core::MonoNow();
  ZA_RETURN_IF_ERROR(TimedPreflight(ctx, state_dir, preflight, started));
  const core::MonoTime replace_started = core::MonoNow();
  auto replaced = replace();
  recordDesktopHandoffTiming("runtime_replace", replaced ? "ok" : "failed", replace_started);
  if (!replaced) {
    recordDesktopHandoffTiming("total", "failed", started);
    return replaced;
  }
  (void)completeCommittedDesktopHandoff(state_dir, old_pid, wait, kRunnerService);
  // Printed as completed even when the daemon was not seen in time; the "daemon_observe" line
  // before it then says "recovering".
  recordDesktopHandoffTiming("total", "completed", started);
  return Ok();
}

Result<void> completeCommittedDesktopHandoff(const std::string& state_dir, int old_pid, const desktopHandoffWait& wait,
                                             std::string_view runner) {
  const core::MonoTime started = core::MonoNow();
  const std::string version = programVersion();
  // Only success or failure of the wait is used; its error text and hint are not shown.
  auto appeared = wait(state_dir, old_pid, version, kHandoffDaemonWait);
  if (appeared) {
    recordDesktopHandoffTiming("daemon_observe", "ok", started);
    Say(fmt::format("tunnel handoff started: version {} now runs under {}\n", version, runner));
  } else {
    recordDesktopHandoffTiming("daemon_observe", "recovering", started);
    Say(fmt::format("tunnel handoff committed: version {} is installed and {} is still recovering\n", version, runner));
  }
  return Ok();
}

Result<void> waitForDesktopTunnelVersion(const std::string& state_dir, int old_pid, const std::string& version,
                                         std::chrono::milliseconds limit) {
  const core::MonoTime deadline = core::Later(core::MonoNow(), limit);
  for (;;) {
    // Uses the background context, so cancelling the caller does not end this wait; only `limit`
    // does.
    const runtimeObservation o = observeRuntime(core::Background(), state_dir);
    // The snapshot must name the running pid, which rules out a file the old daemon left behind.
    // With old pid 100, new pid 200 and a snapshot still naming 100, the loop goes on.
    if (o.running && o.pid > 0 && o.pid != old_pid && o.snapshot && o.snapshot->pid == o.pid &&
        o.snapshot->owner_version == version) {
      return Ok();
    }
    // Checked after the look, so a zero limit still looks once. The sleep is cut to the time left:
    // 950 ms into a 1 s limit it lasts 50 ms, and one last look follows.
    if (core::MonoNow() >= deadline) break;
    (void)core::Sleep(core::Background(),
                      std::min<std::chrono::nanoseconds>(kHandoffWaitPoll, deadline - core::MonoNow()));
  }
  return Fail(domain::New(domain::kCodePlatform, "the updated Desktop tunnel did not become resident")
                  .WithHint("the app update is installed; run Diagnostics to inspect the system-service log, then "
                            "retry"));
}

// Asks for a connected tunnel, unlike waitForDesktopTunnelVersion, which accepts a new daemon that
// is still connecting.
bool desktopHandoffAlreadyComplete(const runtimeObservation& observed) {
  return observed.running && observed.snapshot && observed.snapshot->owner_version == programVersion() &&
         observed.snapshot->connection_state == "connected";
}

Result<void> handoffDirectDesktopTunnel(const core::Context& ctx, const std::string& state_dir,
                                        const runtimeObservation& observed, const ownership& own) {
  const core::MonoTime started = core::MonoNow();
  if (!DirectHandoffAllowed(state_dir, observed, own)) {
    recordDesktopHandoffTiming("total", "failed", started);
    return Fail(domain::New(domain::kCodePlatform, "the running tunnel is not owned by this Desktop app")
                    .WithHint("finish the update from the app that currently runs the tunnel"));
  }
  // Must come before the sweep: once the daemons are stopped, a failed preflight would leave the
  // device without a tunnel.
  ZA_RETURN_IF_ERROR(TimedPreflight(ctx, state_dir, preflightDesktopTunnelHandoff, started));

  const core::MonoTime replace_started = core::MonoNow();
  // Shared exit for the failing steps below, so each prints the phase line and then the total
  // line.
  auto fail_replace = [&](core::Err e) -> Result<void> {
    recordDesktopHandoffTiming("runtime_replace", "failed", replace_started);
    recordDesktopHandoffTiming("total", "failed", started);
    return Fail(std::move(e));
  };
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (!dir) return fail_replace(dir.error());
  const auto rt = residentRuntime();
  // The sweep comes before the port wait because a daemon that still runs can hold the engine
  // port, and the new one is started only once that port is free.
  if (auto swept = rt.Sweep(ctx, *dir, {}); !swept) return fail_replace(swept.error());
  if (auto free = waitProxyPortFree(ctx, detail::EnginePort(), kHandoffPortWait); !free) {
    return fail_replace(free.error());
  }
  // Started as an ordinary detached daemon: this process's tunnel-action
  // lock stays with this process.
  if (auto started_daemon = rt.Respawn(ctx, *dir); !started_daemon) {
    return fail_replace(
        domain::New(domain::kCodePlatform, "start the updated Desktop tunnel: " + started_daemon.error().Message()));
  }
  // The phase ends with the spawn; seeing the daemon is timed separately. An observed pid of 0
  // matches no live daemon, so the wait then accepts whichever one carries this version.
  recordDesktopHandoffTiming("runtime_replace", "ok", replace_started);
  (void)completeCommittedDesktopHandoff(state_dir, static_cast<int>(observed.pid), waitForDesktopTunnelVersion,
                                        kRunnerLogin);
  recordDesktopHandoffTiming("total", "completed", started);
  return Ok();
}

// ---- desktop-cli-link ----

namespace {

// The command-line link of another platform's desktop packaging.
struct desktopCLILinkStatus {
  bool supported = false;
  bool installed = false;
  bool owned = false;
  bool conflict = false;
  std::string target, program, program_version, existing_version, upgrade_command, detail;
};

nlohmann::ordered_json ToJSON(const desktopCLILinkStatus& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.supported;
  j["installed"] = s.installed;
  j["owned"] = s.owned;
  j["conflict"] = s.conflict;
  // The flags are written even when false, but empty strings leave their key out, so a default
  // status has four keys.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("target", s.target);
  put("program", s.program);
  put("program_version", s.program_version);
  put("existing_version", s.existing_version);
  put("upgrade_command", s.upgrade_command);
  put("detail", s.detail);
  return j;
}

Result<void> RunDesktopCLILink(const cmdline::Invocation& inv) {
  // ExactArgs(1) in desktopCLILinkCmd guarantees this element; loosening it there needs a check
  // here.
  const std::string& action = inv.args[0];
  if (action == "status") {
    return commandRuntime(inv).EmitJSON(kDesktopCLILinkSchema, ToJSON(desktopCLILinkStatus{}), [&] {
      (void)inv.cmd.Out()("this packaging does not use the macOS desktop command-line link\n");
    });
  }
  // Known actions get their own refusal, so a user can tell a wrong platform from a mistyped
  // action.
  if (action == "install" || action == "remove") {
    return Fail(domain::New(domain::kCodeUser, "the desktop command-line link is only used on macOS"));
  }
  return Fail(domain::New(domain::kCodeUser, "action must be status, install, or remove"));
}

}  // namespace

std::unique_ptr<cmdline::Command> desktopCLILinkCmd() {
  auto c = std::make_unique<cmdline::Command>("desktop-cli-link status|install|remove");
  c->SetShort("Manage the desktop app's command-line link");
  c->SetHidden(true);
  c->SetArgs(cmdline::ExactArgs(1));
  addStateFlag(*c, false, "state directory (unused)");
  c->SetRun(RunDesktopCLILink);
  return c;
}

}  // namespace zanthera::cmd
