/*
 * Replaces the running executable with the published release and brings the tunnel back on it, or
 * with --check only reports whether a newer version exists. RunUpdate refuses what it must before
 * any download, fetches the manifest, decides on the version, downloads, stages the new file
 * beside the old one and swaps it in. restartDaemonAfterUpdate then works under the tunnel-action
 * lock: it stops only a tunnel this install may touch, and chooseRestart picks how it comes back.
 * From the swap on nothing is rolled back, so later errors begin with "updated, but" and say how
 * to finish.
 */
#include "cmd/zanthera/commands/device/update.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/connect_steps.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/device_update_openwrt_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/json.h"
#include "core/os_error.h"
#include "device/control/transport.h"
#include "device/coord/lock.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/process_runtime.h"
#include "device/state/intent.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/http/curl_doer.h"
#include "foundations/versioncheck/versioncheck.h"

#ifndef ZANTHERA_RELEASE_PUBLIC_KEY
#error "the build sets ZANTHERA_RELEASE_PUBLIC_KEY"
#endif

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

constexpr auto kManifestTimeout = std::chrono::seconds(30);
// The restart waits for this port to be free before it starts a daemon, for at most
// kEnginePortWait.
constexpr int kEnginePort = 9918;
constexpr auto kEnginePortWait = std::chrono::seconds(5);

// The data of `update --check`.
struct updateCheckStatus {
  std::string current_version;
  std::string published_version;
  bool update_available = false;
  bool managed = false;
  std::string managed_by;
  // "update-app" for a managed install with an update, "run-update" for a standalone one with an
  // update, "none" otherwise.
  std::string action;
};

core::ordered_json ToJSON(const updateCheckStatus& s) {
  core::ordered_json j{{"current_version", s.current_version},
                       {"published_version", s.published_version},
                       {"update_available", s.update_available},
                       {"managed", s.managed}};
  // Left out, not written as an empty string, for a standalone install. The object keeps insertion
  // order, so when present it stands before "action".
  if (!s.managed_by.empty()) j["managed_by"] = s.managed_by;
  j["action"] = s.action;
  return j;
}

std::string CheckLine(const updateCheckStatus& s) {
  const auto text = clientdaemon::TextFor();
  // The managed case has to be tested before the plain one below: otherwise a bundled CLI would be
  // told to run the update command, which RunUpdate refuses for managed installs.
  if (s.update_available && s.managed) {
    return fmt::format("{} is available (this bundled CLI is on {}) — update {}; the CLI ships with it",
                       s.published_version, s.current_version, s.managed_by);
  }
  if (s.update_available) {
    return fmt::format("{} is available (you are on {}) — install with `{}`", s.published_version, s.current_version,
                       text.UpdateCommand());
  }
  if (s.managed) {
    return fmt::format("the CLI bundled with {} is current ({}); update the app itself for future bundled versions",
                       s.managed_by, s.current_version);
  }
  return fmt::format("already on the latest CLI version ({})", s.current_version);
}

// A platform error with a hint, used for failures that come after the executable has been
// replaced.
core::Err Updated5(std::string msg, std::string hint) {
  return domain::New(domain::kCodePlatform, std::move(msg)).WithHint(std::move(hint));
}

// The running executable with its links resolved (as found when they cannot be).
std::string ResolvedSelf() {
  // With links resolved, the staged file lands next to the real program and the swap works on that
  // file, not on a link to it. If realpath fails, the unresolved path is used rather than giving
  // up.
  auto self = clientdaemon::SelfExecutable();
  std::string path = self ? *self : selfPath();
  char buf[PATH_MAX];
  if (!path.empty() && ::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

Result<void> PrintUpdated(const core::Output& out, const std::string& path, const std::string& version,
                          const clientupdate::Manifest& m) {
  std::string text = fmt::format("updated {}: {} -> {}\n", path, version, m.version);
  if (!m.notes.empty()) text += m.notes + "\n";
  return out(text);
}

// Under sudo or pkexec the invoker may run this program as root but may
// not choose what root trusts: a key, a server or an older build of their
// choosing would make root install their code.
Result<void> RefuseTrustOverrides(const cmdline::Invocation& inv, bool check) {
  // Only one override is named per refusal, in the order key, server, downgrade. A user who passes
  // several learns of the next one on the next run.
  if (!updateElevatedForInvoker()) return Ok();
  std::string what;
  // With --check nothing is installed, so a foreign key or server is let through there;
  // --allow-downgrade is refused even then.
  if (inv.Changed("pubkey") && !check) {
    what = "--pubkey";
  } else if (!inv.String("url").empty() && !check) {
    what = inv.Changed("url") ? "--url" : "ZANTHERA_DL_URL";
  } else if (inv.Bool("allow-downgrade")) {
    what = "--allow-downgrade";
  }
  if (what.empty()) return Ok();
  return Fail(
      domain::New(domain::kCodeUser, what + " is refused when zanthera runs as root for another user (sudo or pkexec)")
          .WithHint("run `" + clientdaemon::TextFor().UpdateCommand() +
                    "` without it: the built-in servers and signing key are the only ones root trusts"));
}

// The order keeps failures harmless for as long as possible: refusals and the state directory come
// before the network, the version decision before the download, and the download before anything
// is written beside the executable. The old program stays in place until ReplaceExecutable or the
// OpenWrt step runs.
Result<void> RunUpdate(const cmdline::Invocation& inv) {
  const core::Output out = inv.cmd.Out();
  const bool check = inv.Bool("check");
  const bool json = commandRuntime(inv).json;
  ZA_RETURN_IF_ERROR(RefuseTrustOverrides(inv, check));
  const installDescription install = detectInstall();
  // A managed install may still use --check, which reports "update-app" instead of changing files
  // that belong to the app.
  if (!check && !install.managedBy.empty()) {
    return Fail(
        domain::New(domain::kCodeUser, "this zanthera is managed by " + install.managedBy + " and does not self-update")
            .WithHint("update the app itself; the bundled CLI ships with it"));
  }
  if (!check) {
    // The restart works in the state directory: it is claimed (and, under
    // root, checked) before anything is fetched or replaced. Without a
    // resolvable one there is no tunnel to restart.
    if (auto dir = stateDir(inv.String("state"))) ZA_RETURN_IF_ERROR(claimStateDir(*dir));
  }
  // Read before the first request, so an unusable --pubkey fails without any network traffic.
  ZA_ASSIGN_OR_RETURN(const clientupdate::ReleaseKey key, releasePublicKey(inv.String("pubkey")));
  std::vector<std::string> bases = defaultReleaseBaseURLs();
  // A pinned server replaces the whole list; the built-in servers are then not a fallback.
  if (const std::string& pinned = inv.String("url"); !pinned.empty()) bases = {pinned};

  // Skipped under --json, so that the output is not preceded by a line of plain text. A failure to
  // print progress does not stop the update.
  if (!json) (void)out("checking for a newer version …\n");
  const core::Output warnings = inv.cmd.Err();
  ZA_ASSIGN_OR_RETURN(clientupdate::FetchedManifest found,
                      clientupdate::FetchManifest(inv.ctx, releaseManifestClient(), key, bases, warnings));
  const clientupdate::Manifest& m = found.manifest;
  const std::string current = programVersion();

  if (check) {
    updateCheckStatus s{.current_version = current, .published_version = m.version};
    // Strictly newer only: with 1.2.0 running, a published 1.3.0 counts as an update, while 1.2.0
    // or a rolled-back 1.1.0 gives false and the action "none".
    s.update_available = versioncheck::Compare(m.version, current) > 0;
    s.managed = !install.managedBy.empty();
    s.managed_by = install.managedBy;
    s.action = s.update_available ? (s.managed ? "update-app" : "run-update") : "none";
    return commandRuntime(inv).EmitJSON(kUpdateCheckSchema, ToJSON(s), [&] { (void)out(CheckLine(s) + "\n"); });
  }

  // False means only that the versions are equal. An older published version is either an error
  // or, with --allow-downgrade, true.
  ZA_ASSIGN_OR_RETURN(const bool install_it, decideUpdateVersion(m.version, current, inv.Bool("allow-downgrade")));
  if (!install_it) return out(fmt::format("already on the latest version ({})\n", current));

  const std::string artifact = updateArtifactName();
  (void)out(fmt::format("downloading {} {} …\n", artifact, m.version));
  // The whole artifact is held in memory, and staging starts only after this call has succeeded.
  // It gets the server that delivered the manifest as well as the full list.
  ZA_ASSIGN_OR_RETURN(const std::string bytes,
                      clientupdate::DownloadVerifiedArtifact(inv.ctx, m, artifact, found.base, warnings, bases));
  (void)out(fmt::format("downloaded {:.1f} MB, signature verified\n", static_cast<double>(bytes.size()) / 1048576.0));

  const std::string exe = ResolvedSelf();
  // For /usr/local/bin/zanthera this is /usr/local/bin/zanthera.new. Being in the same directory,
  // it is on the same file system as its target, and a directory that cannot be written shows up
  // here, while the old program is still untouched.
  const std::string staged = exe + ".new";
  const clientdaemon::ProcessRuntime proc;
  if (auto w = proc.StageExecutable(staged, bytes); !w) {
    // Missing rights and a read-only file system become the permission error with the sudo hint.
    // Others, such as a full disk, are returned as they are, since sudo would not help.
    if (core::IsErrno(w.error(), EACCES) || core::IsErrno(w.error(), EPERM) || core::IsErrno(w.error(), EROFS)) {
      return Fail(domain::New(domain::kCodePermission, "no permission to replace " + exe)
                      .WithHint("re-run as `" + clientdaemon::TextFor().UpdateCommand() +
                                "` — the password sudo asks for is this computer's own login password"));
    }
    return w;
  }

  // Asked before the ordinary swap. When it reports the update as handled, the replacement and
  // restart below are skipped, so the two paths never both run for one update.
  ZA_ASSIGN_OR_RETURN(const bool handled, installOpenWrtSupervisedUpdate(inv.ctx, openWrtUpdateRequest{
                                                                                      .staged = staged,
                                                                                      .executable = exe,
                                                                                      .version = m.version,
                                                                                      .stateFlag = inv.String("state"),
                                                                                      .waitPortFree = waitProxyPortFree,
                                                                                  }));
  if (handled) return PrintUpdated(out, exe, current, m);

  ZA_RETURN_IF_ERROR(proc.ReplaceExecutable(staged, exe));
  ZA_RETURN_IF_ERROR(PrintUpdated(out, exe, current, m));
  // The swap is done and reported by now, so a failure in here concerns only the tunnel. The path
  // passed on is the one resolved before the swap.
  return restartDaemonAfterUpdate(inv.ctx, inv.String("state"), exe, out);
}

}  // namespace

// Both conditions are needed. An ordinary user is not privileged, and a direct root login has no
// invoking user; in both cases the overrides stay allowed, since nobody else's choice is being run
// as root.
core::Seam<bool()> updateElevatedForInvoker{
    [] { return clientstatefile::Privileged() && clientstatefile::InvokingUID().has_value(); }};

core::Seam<http::HttpDoer()> releaseManifestClient{[] {
  // Read once for each client and copied into the proxy callback, so the callback does not depend
  // on a local that is gone when requests are made.
  const clientcontrol::Transport transport = clientcontrol::CommandLineTransport();
  return http::NewCurlDoer({
      .timeout = kManifestTimeout,
      .proxy = [transport](const http::HttpRequest& req) { return transport.Proxy(req); },
      .max_response_bytes = clientupdate::kMaxDownloadBytes,
      .keep_body_prefix = true,
  });
}};

Result<clientupdate::ReleaseKey> releasePublicKey(std::string_view flag) {
  // An empty flag selects the key built into the program, so leaving out --pubkey and passing an
  // empty value mean the same here.
  return clientupdate::PublicKey(flag.empty() ? std::string_view(ZANTHERA_RELEASE_PUBLIC_KEY) : flag);
}

std::vector<std::string> defaultReleaseBaseURLs() {
  return {"https://dl.zanthera.app", "https://dl.zanthera.net", "https://dl-asia.zanthera.app",
          "https://dl-asia.zanthera.net"};
}

std::string updateArtifactName() { return fmt::format("zanthera-{}-{}", "linux", "amd64"); }

Result<bool> decideUpdateVersion(const std::string& published, const std::string& current, bool allow_downgrade) {
  // With 1.5.0 running, a published 1.6.0 gives true and 1.5.0 gives false, even with
  // allow_downgrade, so an equal version is not installed again. A published 1.4.0 gives true only
  // with allow_downgrade and is an error without it.
  const int order = versioncheck::Compare(published, current);
  if (order > 0) return true;
  if (order == 0) return false;
  if (allow_downgrade) return true;
  return Fail(domain::New(domain::kCodeUser,
                          "the published version (" + published + ") is older than this one (" + current + ")")
                  .WithHint("this is normal right after a release is rolled back; pass --allow-downgrade to install "
                            "it anyway"));
}

// The order of the tests is the rule: a tunnel that this update stopped comes back the way it ran,
// whatever the intent says. The intent counts only when nothing was stopped. For example, a swept
// daemon with no wish on record still gives direct, while nothing swept, a wish and an installed
// registration in our slot give supervised.
restartKind chooseRestart(bool stopped_supervised, bool swept_any, bool intent_wants, bool registration_installed,
                          bool boot_slot_ours) {
  if (stopped_supervised) return restartKind::supervised;
  if (swept_any) return restartKind::direct;
  if (!intent_wants) return restartKind::none;
  return registration_installed && boot_slot_ours ? restartKind::supervised : restartKind::direct;
}

Result<void> restartDaemonAfterUpdate(const core::Context& ctx, const std::string& state_flag,
                                      const std::string& executable, const core::Output& out) {
  auto dir = stateDir(state_flag);
  // Without a state directory there is no tunnel to restart, so the update counts as complete.
  if (!dir) return Ok();
  if (auto claimed = claimStateDir(*dir); !claimed) {
    return Fail(
        domain::New(domain::kCodePlatform, "updated, but the tunnel was not restarted: " + claimed.error().Message()));
  }
  // Taken before the ownership is read and kept in a local until the function returns, so that
  // another tunnel action cannot change the state between the look, the stop and the start.
  auto lock = clientcoord::AcquireTunnelAction(ctx, *dir);
  if (!lock) {
    return Fail(domain::New(domain::kCodePlatform,
                            "updated, but could not serialize the tunnel restart: " + lock.error().Message()));
  }
  const auto text = clientdaemon::TextFor();
  const ownership own = currentOwnership(*dir);
  // Nobody and this install pass. The other holders keep their tunnel, and the result is still a
  // success, because the executable itself was updated; only the advice differs by holder.
  if (own.daemonHolder == holderOther || own.daemonHolder == holderOlder || own.daemonHolder == holderUnidentified) {
    std::string lines =
        fmt::format("this install is updated; the tunnel is run by {} and was left alone\n", String(own.daemonProduct));
    if (own.daemonHolder == holderOther) {
      lines += "update that one from its own app to move the tunnel to the new version\n";
    } else if (own.daemonHolder == holderOlder) {
      lines += "`" + text.ConnectCommand() + " --restart` moves it to this version\n";
    } else {
      lines += "the tunnel could not be attributed to an install; if it is this machine's own older Zanthera, `" +
               text.ConnectCommand() +
               " --restart` moves it — if it belongs to another user of this machine, leave it to "
               "them\n";
    }
    return out(lines);
  }

  const bootRegistration reg = bootRegistrationState();
  // Also true when nobody holds the boot slot, which is why chooseRestart asks separately whether
  // a registration is installed.
  const bool boot_ours = mineOrAbsent(own.bootHolder);
  bool stopped_supervised = false;
  // The supervisor is stopped before the sweep below; a supervisor still in charge could start the
  // daemon again as soon as it was swept. A failure here returns before anything is swept.
  if (reg.CarriesTunnel() && boot_ours) {
    const bootDaemonStopResult stop = bootDaemonStop(*dir);
    if (stop.err) {
      return Fail(
          Updated5("updated, but could not stop the old tunnel under " + supervisorName() + ": " + stop.err->Message(),
                   "the existing tunnel was left in place; reconnect after resolving the supervisor error"));
    }
    stopped_supervised = true;
  }

  // Failing to open the directory is not an error yet: the sweep is skipped, and a supervised
  // restart can go on without it. Only a direct restart needs the directory and reports the error
  // then.
  auto sd = clientstatefile::StateDir::Open(*dir);
  std::vector<pid_t> swept;
  if (sd) {
    // The processes it returns tell chooseRestart that a daemon was running outside the
    // supervisor. If the sweep fails, no second daemon is started.
    auto r = residentRuntime().Sweep(ctx, *sd, {});
    if (!r) {
      return Fail(
          Updated5("updated, but could not stop the running tunnel daemon: " + r.error().Message(),
                   "stop it and reconnect: `" + text.DisconnectCommand() + " && " + text.ConnectCommand() + "`"));
    }
    swept = std::move(*r);
  }
  // Matters only when neither the supervisor nor the sweep stopped anything: a tunnel that is
  // wanted but was down is then started too.
  const bool wants = clientstate::Wants(intentStore(*dir).Read(), core::WallNow());
  const restartKind kind = chooseRestart(stopped_supervised, !swept.empty(), wants, reg.installed, boot_ours);
  if (kind == restartKind::none) return Ok();

  ZA_RETURN_IF_ERROR(out("restarting the tunnel daemon on the new version\n"));
  // The old daemon can hold the port for a moment after it was told to stop, and a new one could
  // not listen on it until then. This applies to both kinds of restart.
  ZA_RETURN_IF_ERROR(waitProxyPortFree(ctx, kEnginePort, kEnginePortWait));
  if (kind == restartKind::supervised) {
    if (auto r = bootDaemonStart(); !r) {
      return Fail(
          Updated5("updated, but could not restart the boot tunnel: " + r.error().Message(),
                   "`sudo zanthera autostart on` reinstalls it, or `" + text.ConnectCommand() + "` runs one directly"));
    }
    // Only the start was requested; the tunnel is not yet known to be up, so the line points to
    // the status command.
    return out(
        fmt::format("tunnel restarting under {} (autostart) — `zanthera status` shows it once up\n", supervisorName()));
  }
  // Run on the spot, so that three failures (directory not opened, arguments not loaded, process
  // not started) end in one Result and share the message below. The daemon gets the arguments
  // saved in the state directory, so it comes back with the options it had, not with those of this
  // command.
  auto respawn = [&]() -> Result<void> {
    if (!sd) return Fail(sd.error());
    ZA_ASSIGN_OR_RETURN(std::vector<std::string> args, clientdaemon::LoadArgs(*sd));
    return residentRuntime().RespawnExecutableArgs(ctx, *sd, executable, args);
  }();
  if (!respawn) {
    return Fail(Updated5("updated, but the tunnel did not come back: " + respawn.error().Message(),
                         "run `" + text.ConnectCommand() + "` to reconnect"));
  }
  return Ok();
}

// Only declares the flags and hands over to RunUpdate. Which flags may be combined with root or
// --check is decided there, not by the parser.
std::unique_ptr<cmdline::Command> updateCmd() {
  auto c = std::make_unique<cmdline::Command>("update");
  c->SetShort("Replace this binary with the published version, and restart the tunnel on it");
  c->SetLong(
      "Replace this binary with the published version, and restart the tunnel on it.\n\n"
      "Run as root for another user (sudo or pkexec), the update trusts only the built-in download servers and "
      "signing key: --url (and ZANTHERA_DL_URL), --pubkey and --allow-downgrade are refused there; --check keeps "
      "--url and --pubkey.");
  // The environment variable is the flag's default, so RunUpdate reads one value for both, and a
  // flag on the command line wins over the variable.
  c->Flags().String("url", core::Getenv("ZANTHERA_DL_URL").value_or(""),
                    "pin a specific download server (default: automatic; refused under sudo)");
  c->Flags().String("pubkey", "",
                    "release signing key (base64), explicitly overriding the built-in one (refused under sudo)");
  c->Flags().Bool("allow-downgrade", false, "install the published version even if it is older (refused under sudo)");
  c->Flags().Bool("check", false, "only report whether a newer version exists (needs no root)");
  addStateFlag(*c);
  c->SetArgs(cmdline::NoArgs());
  c->SetRun(RunUpdate);
  return c;
}

}  // namespace zanthera::cmd
