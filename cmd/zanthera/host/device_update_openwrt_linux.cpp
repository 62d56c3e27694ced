/*
 * Replaces the program of a procd-supervised service with a staged one, and puts the old program
 * and init script back when the new one does not prove itself. installOpenWrtSupervisedUpdate
 * first runs the checks that can refuse, then records the current service in previousService and
 * describes each change and its reversal as a callback. runSupervisedUpdateTransaction knows
 * nothing of OpenWrt: it fixes the order of the callbacks and decides how far to roll back. The
 * file swap and its rollback share a swapState, so only renames that took place are undone. A
 * false result means there was nothing here to update, true means the new version is in place, and
 * an error means a refusal or a failed update.
 */
#include "cmd/zanthera/host/device_update_openwrt_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/os_error.h"
#include "core/path.h"
#include "core/process.h"
#include "core/random.h"
#include "device/coord/lock.h"
#include "device/daemon/daemon_args.h"
#include "device/statefile/state_dir.h"
#include "device/update/clientupdate.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

constexpr auto kVerifyPoll = std::chrono::milliseconds(250);
// Bounds a staged program that hangs when asked for its version. The run uses a background
// context, so the caller's cancellation does not end it sooner.
constexpr auto kVersionRunLimit = std::chrono::seconds(10);

core::Err Code5(std::string msg) { return domain::New(domain::kCodePlatform, std::move(msg)); }

// A code-5 record whose text is `prefix` and the cause's, with the cause reachable.
core::Err Code5Wrap(std::string_view prefix, const core::Err& cause) {
  std::string msg = std::string(prefix) + cause.Message();
  return core::Err::WithPayload(msg, domain::New(domain::kCodePlatform, msg), {cause});
}

std::string Trimmed(const std::string& s) { return std::string(core::TrimSpace(s)); }

// Whether the executable sits at the backup name, and whether the staged one
// sits at the executable's path; shared by the swap and its rollback.
struct swapState {
  bool parked = false;
  bool installed = false;
};

Result<void> swapOpenWrtUpdateFiles(const std::string& staged, const std::string& target, const std::string& backup,
                                    swapState& st) {
  // Two renames are needed to keep the old program, and between them no file exists at the target
  // path. The service is therefore stopped before this runs.
  if (::rename(target.c_str(), backup.c_str()) != 0) {
    return Fail(core::Wrap(core::ErrnoErr(errno, "rename", target + " " + backup), "park the previous executable"));
  }
  // Each flag is set right after its rename, so the rollback is correct even when a later step,
  // such as the directory sync, fails.
  st.parked = true;
  if (::rename(staged.c_str(), target.c_str()) == 0) {
    st.installed = true;
    // A failed sync is returned with both flags set. The transaction treats it as a failed install
    // and moves the old program back.
    return openWrtUpdateSyncDir(core::SplitPath(target).first);
  }
  // Built before the next rename, which may overwrite errno.
  const core::Err err = core::ErrnoErr(errno, "rename", staged + " " + target);
  if (::rename(backup.c_str(), target.c_str()) != 0) {
    const core::Err back = core::ErrnoErr(errno, "rename", backup + " " + target);
    // parked stays true here, so the transaction's rollback tries the same rename once more.
    return Fail(core::WrapAs(err, "install the staged executable: " + err.Message() +
                                      "; immediate old executable restore also failed: " + back.Message()));
  }
  // The old program is back under its own name; with the flag cleared, the later rollback call
  // does nothing.
  st.parked = false;
  return Fail(core::Wrap(err, "install the staged executable"));
}

Result<void> rollbackOpenWrtUpdateFiles(const std::string& target, const std::string& backup, swapState& st) {
  if (!st.parked) return Ok();
  if (st.installed) {
    // The staged copy is deleted, not moved back to its staged name. A file that is already gone
    // counts as removed, so the old program can still be put back.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(core::ErrnoErr(errno, "remove", target));
    st.installed = false;
  }
  if (::rename(backup.c_str(), target.c_str()) != 0) {
    return Fail(core::ErrnoErr(errno, "rename", backup + " " + target));
  }
  st.parked = false;
  return openWrtUpdateSyncDir(core::SplitPath(target).first);
}

// An init script that names no program cannot be tied to an owner and is refused as a platform
// error. One that names another program is a user error, because running the update from the right
// executable solves it.
Result<void> validateOpenWrtUpdateOwner(const bootRegistration& reg, const std::string& executable) {
  if (reg.program.empty()) {
    return Fail(domain::New(domain::kCodePlatform,
                            "OpenWrt has an unattributable /etc/init.d/zanthera service; refusing to race it with a "
                            "direct update")
                    .WithHint("reinstall the Zanthera autostart service, then retry the update"));
  }
  if (!samePath(reg.program, executable)) {
    return Fail(
        domain::New(domain::kCodeUser,
                    "the OpenWrt procd service belongs to another Zanthera executable: " + reg.program)
            .WithHint("run update from the registered executable, or explicitly migrate the autostart owner first"));
  }
  return Ok();
}

// S: the command line's state directory when the script names none or the
// user named one, else the script's; a disagreement is refused.
Result<std::string> openWrtUpdateStateDir(const std::string& registered, const std::string& flag) {
  // A variable that is set but empty counts as not set.
  const auto env = core::Getenv("ZANTHERA_STATE_DIR");
  std::string state = registered;
  if (registered.empty() || !flag.empty() || (env && !env->empty())) {
    ZA_ASSIGN_OR_RETURN(state, stateDir(flag));
  }
  // Both sides are cleaned first, so a mere difference in spelling is not a disagreement. With
  // nothing registered there is nothing to disagree with, and the command line's directory stands.
  if (!registered.empty() && core::CleanPath(registered) != core::CleanPath(state)) {
    return Fail(domain::New(domain::kCodeUser, "the OpenWrt service uses state " + registered + ", not " + state)
                    .WithHint("retry with --state " + registered));
  }
  return state;
}

// What the update learned before changing anything.
struct previousService {
  // Either this or readErr is set, never both; restoreRegistration relies on that when it reads
  // the error.
  std::optional<std::string> script;
  std::optional<core::Err> readErr;
  mode_t mode = 0755;
  bool enabled = false;
  // Also the pid that the replacement must not have: verification ignores procd's daemon while it
  // still shows this number.
  pid_t pid = 0;           // the procd daemon, 0 when none
  bool direct = false;     // a direct daemon runs instead
  std::string program;     // P
  std::string restartDir;  // R, or S when proven
  bool implicit = false;   // legacy script without a state directory, proven
};

}  // namespace

core::Seam<Result<void>(const std::string&)> openWrtUpdateSyncDir{syncUpdateDirectory};

Result<void> syncUpdateDirectory(const std::string& dir) { return securefile::SyncDirectory(dir); }

// Runs stop, prepare, register, swap, start and verify in that order, and undoes the swap before
// the registration. The caller gets the error that began the rollback, with later failures added
// to it. Apart from restoreAuthority, the callbacks are called without a check and must be set.
Result<void> runSupervisedUpdateTransaction(const supervisedUpdateOps& ops) {
  if (auto stop = ops.stopPrevious(); !stop) {
    if (ops.restoreAuthority) {
      if (auto restored = ops.restoreAuthority(); !restored) {
        return Fail(core::JoinAlso(stop.error(), "restoring authority after the failed stop", restored.error()));
      }
    }
    return stop;
  }
  // From here on a failure restarts the previous service, unless a rollback
  // step failed: then what is in place stays, so that one authority remains.
  bool restart = true;
  auto fail = [&](const core::Err& err) -> Result<void> {
    if (!restart) return Fail(err);
    if (auto again = ops.restartPrevious(); !again) {
      return Fail(core::JoinAlso(err, "restarting the previous service", again.error()));
    }
    return Fail(err);
  };
  // A rollback step; its failure clears the restart and ends the rollback.
  auto undo = [&](const core::Err& err, const updateOp& op, std::string_view what) -> std::optional<core::Err> {
    // An empty result means the step worked and the rollback may go on; an error means the caller
    // must return it at once.
    if (auto r = op(); !r) {
      restart = false;
      return core::JoinAlso(err, what, r.error());
    }
    return std::nullopt;
  };
  constexpr std::string_view kRestoreRegistration = "restoring the previous procd registration";
  constexpr std::string_view kRestoreExecutable = "restoring the previous executable";

  // Neither the script nor the program has changed yet, so restarting the previous service is
  // enough.
  if (auto r = ops.prepareReplacement(); !r) return fail(r.error());
  if (auto r = ops.installRegistration(); !r) {
    // The failing step itself is undone too, since it may have got halfway: the new script can be
    // in place when the following "disable" fails.
    if (auto e = undo(r.error(), ops.restoreRegistration, kRestoreRegistration)) return Fail(*e);
    return fail(r.error());
  }
  if (auto r = ops.installExecutable(); !r) {
    // When the swap already restored itself, its swapState makes this call do nothing.
    if (auto e = undo(r.error(), ops.restoreExecutable, kRestoreExecutable)) return Fail(*e);
    if (auto e = undo(r.error(), ops.restoreRegistration, kRestoreRegistration)) return Fail(*e);
    return fail(r.error());
  }
  auto started = ops.startReplacement();
  // A replacement that did not start is not verified, but both failures take the same way back.
  if (started) started = ops.verifyReplacement();
  if (started) return Ok();

  const core::Err err = started.error();
  // The replacement must be down before the files move. Otherwise the restart below could add the
  // previous daemon to one that still runs.
  if (auto stop = ops.stopReplacement(); !stop) {
    restart = false;
    return Fail(core::WrapAs(err, err.Message() +
                                      "; stopping the failed replacement also failed, so rollback was aborted to "
                                      "preserve one authority: " +
                                      stop.error().Message()));
  }
  if (auto e = undo(err, ops.restoreExecutable, kRestoreExecutable)) return Fail(*e);
  if (auto e = undo(err, ops.restoreRegistration, kRestoreRegistration)) return Fail(*e);
  return fail(err);
}

// Serves twice: on the staged file before any change, and on the installed file when no service
// ran that could prove itself. The version must match exactly, so asking for 2.0.0 and getting
// 1.9.9 is refused.
Result<void> verifyStagedZanthera(const std::string& path, const std::string& version) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kVersionRunLimit);
  auto out = core::RunCommand(ctx, core::Command{.argv = {path, "--version"}});
  cancel();
  if (!out) {
    std::string output;
    // A program that ran and failed explains itself in its output; other failures, such as one
    // that could not be started, have only the error's own text.
    if (const auto* failure = out.error().Find<core::ProcessFailure>()) {
      output = failure->output;
    } else {
      output = out.error().Message();
    }
    return Fail(Code5("the staged OpenWrt executable cannot run: " + Trimmed(output)));
  }
  auto reported = clientupdate::ParseZantheraVersionOutput(*out);
  if (!reported || *reported != version) {
    return Fail(Code5("the staged OpenWrt executable reports the wrong version: " + Trimmed(*out)));
  }
  return Ok();
}

// Picks an unused name beside the program, because rename cannot cross file systems. Creating the
// file shows that the name is free and the directory writable. It is removed again, so the
// returned name has no file behind it until the swap parks the old program there.
Result<std::string> reserveUpdateBackup(const std::string& path) {
  const std::string dir = core::SplitPath(core::CleanPath(path)).first;
  for (;;) {
    uint8_t suffix[8];
    ZA_RETURN_IF_ERROR(core::FillRandom(suffix, sizeof suffix));
    // The 8 random bytes become 16 hex digits. A bare file name has no directory part, so "."
    // takes its place.
    const std::string name =
        (dir.empty() ? std::string(".") : dir) + "/.zanthera-update-old-" + core::HexEncode(suffix);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // O_EXCL makes a taken name fail instead of being reused; the loop then draws another.
      if (errno == EEXIST) continue;
      return Fail(core::ErrnoErr(errno, "open", name));
    }
    if (::close(fd) != 0) {
      const core::Err err = core::ErrnoErr(errno, "close", name);
      ::unlink(name.c_str());
      return Fail(err);
    }
    if (::unlink(name.c_str()) != 0) return Fail(core::ErrnoErr(errno, "remove", name));
    return name;
  }
}

// Polls until procd's pid and the snapshot tell the same story. Suppose pid 400 was replaced by
// 500: a snapshot still written by 400 may be fresh, but its pid does not match, so the loop waits
// until 500 reports the wanted version as running. A previous_pid of 0 accepts whichever pid procd
// shows.
Result<void> verifyOpenWrtUpdatedDaemon(const core::Context& ctx, const std::string& state_dir, pid_t previous_pid,
                                        const std::string& version, std::chrono::nanoseconds budget) {
  const auto deadline = core::MonoNow() + budget;
  for (;;) {
    const pid_t pid = procdDaemonPID();
    if (pid > 0 && (previous_pid == 0 || pid != previous_pid)) {
      auto snap = snapshotStore(state_dir).ReadFresh(core::WallNow());
      if (snap && snap->pid == pid && snap->owner_version == version && snap->lifecycle_state == "running") {
        return Ok();
      }
    }
    // Checked after the attempt, so the daemon is looked at once even with no budget left.
    if (core::MonoNow() >= deadline) break;
    if (!core::Sleep(ctx, kVerifyPoll)) return Fail(ctx.Err().value_or(core::Canceled()));
  }
  return Fail(
      core::Err(fmt::format("procd did not publish a fresh {} daemon snapshot before the rollback deadline", version)));
}

Result<bool> installOpenWrtSupervisedUpdate(const core::Context& ctx, const openWrtUpdateRequest& req) {
  if (!IsOpenWrt()) return false;
  const bootRegistration reg = procdRegistrationState();
  if (!reg.installed) return false;

  ZA_RETURN_IF_ERROR(validateOpenWrtUpdateOwner(reg, req.executable));
  const std::string registered = procdRegistrationStateDir();
  ZA_ASSIGN_OR_RETURN(const std::string state, openWrtUpdateStateDir(registered, req.stateFlag));
  // Runs before the lock is taken, so a bad staged file is refused without holding up other tunnel
  // actions.
  ZA_RETURN_IF_ERROR(verifyStagedZanthera(req.staged, req.version));

  // The lock lives in this scope and so spans the whole transaction. The pids and the script are
  // read after it is taken, so they describe the service as the update will find it.
  auto lock = clientcoord::AcquireTunnelAction(ctx, state);
  if (!lock) return Fail(Code5Wrap("serialize the OpenWrt update: ", lock.error()));

  auto pids = procdDaemonPIDs();
  if (!pids) return Fail(Code5Wrap("read procd state before update: ", pids.error()));
  if (pids->size() > 1) {
    return Fail(Code5(fmt::format(
        "procd reports multiple Zanthera daemons {}; refusing to update an ambiguous authority", FormatPIDs(*pids))));
  }

  previousService prev;
  prev.pid = pids->empty() ? 0 : pids->front();
  prev.program = reg.program;
  prev.restartDir = registered;
  const std::string script_path = ProcdInitPath();
  // An unreadable script does not stop the update here. The error is kept, and the rollback
  // returns it if it ever needs the old text.
  if (auto bytes = securefile::ReadFile(script_path)) {
    prev.script = std::move(*bytes);
  } else {
    prev.readErr = bytes.error();
  }
  // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755. If stat
  // fails, the default of 0755 stays.
  if (struct stat st{}; ::stat(script_path.c_str(), &st) == 0) prev.mode = st.st_mode & 07777;
  // Has to be asked now, because registering the new script enables the service.
  prev.enabled = procdServiceOK("enabled");

  // A rollback must know which directory to restart the old daemon with, and this script does not
  // say. The directory counts as proven only if its fresh snapshot names procd's own pid as
  // running; otherwise the update refuses while nothing has changed.
  if (prev.pid > 0 && registered.empty()) {
    auto snap = snapshotStore(state).ReadFresh(core::WallNow());
    if (!snap || snap->pid != prev.pid || snap->lifecycle_state != "running") {
      return Fail(
          domain::New(domain::kCodePlatform,
                      "the active legacy procd service has no explicit state and its current state directory "
                      "cannot be proven")
              .WithHint("run `zanthera autostart on --state PATH` from a console-safe session before updating"));
    }
    prev.restartDir = state;
    prev.implicit = true;
  }

  const auto resident = residentRuntime();
  ZA_ASSIGN_OR_RETURN(clientstatefile::StateDir dir, clientstatefile::StateDir::Open(state));
  // With no daemon under procd, a tunnel may still run directly. It is taken over unless it
  // belongs to another install or cannot be identified.
  if (prev.pid == 0) {
    const presenceTest presence = [&] {
      auto p = resident.Presence(ctx, dir);
      return daemonPresence{p.present, p.pid};
    };
    if (presence().present) {
      const holder h = ownershipFor(state, presence).daemonHolder;
      if (h == holderOther || h == holderUnidentified) {
        return Fail(domain::New(domain::kCodeUser,
                                "a running direct tunnel belongs to another install; refusing to absorb it into this "
                                "procd update"));
      }
      prev.direct = true;
    }
  }

  ZA_ASSIGN_OR_RETURN(const std::string backup, reserveUpdateBackup(req.executable));
  // Decides whether the replacement is started at all. A direct daemon counts, so its tunnel comes
  // back under procd.
  const bool was_running = prev.pid > 0 || prev.direct;
  swapState swap;

  supervisedUpdateOps ops;
  ops.stopPrevious = [&]() -> Result<void> {
    auto stop = procdDaemonStop();
    if (stop.err) return Fail(core::Wrap(*stop.err, "stop the old tunnel under procd"));
    return Ok();
  };
  ops.prepareReplacement = [&]() -> Result<void> {
    // Comes after the procd stop. Both the sweep and the port wait must succeed before the files
    // change, so that the replacement does not meet an old daemon on the engine port.
    if (auto swept = resident.Sweep(ctx, dir, {}); !swept) {
      return Fail(core::Wrap(swept.error(), "stop a leftover direct daemon before the procd update"));
    }
    if (!req.waitPortFree) return Fail(core::Err("no engine port wait was given to the OpenWrt update"));
    return req.waitPortFree(ctx, kOpenWrtEnginePort, kOpenWrtPortWait);
  };
  ops.installRegistration = [&]() -> Result<void> {
    // The new script names the state directory explicitly, also where the old one named none.
    if (auto r = applyProcdRegistration(procdInitScript(req.executable, state), false); !r) {
      return Fail(core::Wrap(r.error(), "install the managed procd registration"));
    }
    // Registering leaves the service enabled, so a service the user had disabled is disabled again
    // before the program is swapped.
    if (!prev.enabled) {
      if (auto r = runProcdInit("disable"); !r) {
        std::string output = r.error().Message();
        if (const auto* failure = r.error().Find<core::ProcessFailure>()) output = failure->output;
        return Fail(core::WrapAs(r.error(), "preserve the disabled procd intent: " + Trimmed(output)));
      }
    }
    return Ok();
  };
  ops.installExecutable = [&] { return swapOpenWrtUpdateFiles(req.staged, req.executable, backup, swap); };
  ops.startReplacement = [&]() -> Result<void> {
    if (!was_running) return Ok();
    if (auto r = procdDaemonStart(); !r) return Fail(core::Wrap(r.error(), "start the replacement under procd"));
    return Ok();
  };
  ops.verifyReplacement = [&]() -> Result<void> {
    // For a direct daemon prev.pid is 0, so the first daemon procd shows is accepted, provided its
    // snapshot matches.
    if (was_running) return verifyOpenWrtUpdatedDaemon(ctx, state, prev.pid, req.version, kProcdStartTimeout);
    // Where nothing ran before, nothing may run now. The installed program is then only asked for
    // its version, which shows that the file works in its final place.
    if (const pid_t started = procdDaemonPID(); started > 0) {
      return Fail(core::Err(fmt::format("inactive procd intent unexpectedly started pid {}", started)));
    }
    return verifyStagedZanthera(req.executable, req.version);
  };
  ops.stopReplacement = [&]() -> Result<void> {
    auto stop = procdDaemonStop();
    if (stop.err) return Fail(*stop.err);
    return Ok();
  };
  ops.restoreExecutable = [&] { return rollbackOpenWrtUpdateFiles(req.executable, backup, swap); };
  ops.restoreRegistration = [&]() -> Result<void> {
    // Without the old text there is nothing to write back. The failure ends the rollback, and the
    // previous service is not restarted.
    if (!prev.script) return Fail(*prev.readErr);
    ZA_RETURN_IF_ERROR(writeRootFile(script_path, *prev.script, prev.mode));
    // Writing the file does not restore whether it starts at boot; that is a separate action of
    // the script.
    auto r = runProcdInit(prev.enabled ? "enable" : "disable");
    if (!r) return Fail(r.error());
    return Ok();
  };
  ops.restartPrevious = [&]() -> Result<void> {
    if (prev.pid > 0) {
      return startVerifiedProcdRegistrationMode(prev.program, prev.restartDir, prev.pid, prev.implicit,
                                                kProcdStartTimeout);
    }
    if (prev.direct) {
      ZA_ASSIGN_OR_RETURN(std::vector<std::string> args, clientdaemon::LoadArgs(dir));
      // Uses the executable's normal path. A restart happens only before the swap or after a
      // successful rollback, so the previous program is the one found there, and it gets the
      // arguments saved in the state directory.
      return resident.RespawnExecutableArgs(ctx, dir, req.executable, args);
    }
    return Ok();
  };

  if (auto r = runSupervisedUpdateTransaction(ops); !r) {
    return Fail(Code5Wrap("OpenWrt update transaction failed: ", r.error()));
  }
  // The old program is kept until the new one has been verified. The result is ignored: a backup
  // left behind does not turn a finished update into a failure.
  if (swap.parked) ::unlink(backup.c_str());
  return true;
}

}  // namespace zanthera::cmd
