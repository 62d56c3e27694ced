/*
 * Undoes an install: it gathers facts about the program, the boot registration and who holds the
 * tunnel, turns them into a plan, and carries that plan out. The checks that can refuse
 * (confirmation, privilege, purge blocker) run before the first removal, because later steps are
 * not rolled back. Removal then goes from tunnel to boot registration to state directory to the
 * binary, and a failure in one of these ends the run before the next. The prompt text is built
 * from the same plan as the actions, so the two have to change together.
 */
#include "cmd/zanthera/commands/device/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/disconnect.h"
#include "cmd/zanthera/commands/device/shell_proxy.h"
#include "cmd/zanthera/commands/device/ssh.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "common/menu/menu.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/path.h"
#include "core/random.h"
#include "device/coord/lock.h"
#include "device/daemon/process_runtime.h"
#include "device/ssh/store.h"
#include "device/statefile/file_identity.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/remove_tree.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// Attached to both permission failures, the check up front and the refused unlink at the end, so
// they carry the same reason.
constexpr char kElevationReason[] = "elevation-required";

std::string UninstallCommand() { return clientdaemon::TextFor().UninstallCommand(); }

Result<void> Say(const core::Output& out, const std::string& line) { return out(line + "\n"); }

Result<void> SayAll(const core::Output& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) ZA_RETURN_IF_ERROR(Say(out, line));
  return Ok();
}

// A failed write to the output ends the run like any other error, so steps after that message do
// not happen.
Result<void> RunUninstall(const cmdline::Invocation& inv) {
  const core::Output out = inv.cmd.Out();
  const bool purge = inv.Bool("purge");
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(inv.String("state")));
  // Uninstalling creates nothing: a missing state directory is neither
  // claimed (which makes it under root) nor locked (which makes it and the
  // lock file), and nothing is said about files that were never there.
  const bool have_state = stateDirPresent(dir);
  // Declared outside the block so that what AcquireTunnelAction returns lives through the whole
  // teardown. It stays default-constructed when there is no state directory.
  clientcoord::Release lock;
  if (have_state) {
    ZA_RETURN_IF_ERROR(claimStateDir(dir));
    ZA_ASSIGN_OR_RETURN(lock, clientcoord::AcquireTunnelAction(inv.ctx, dir));
  }

  // Read after the lock step, and the plan is built from this one snapshot.
  const installDescription install = detectInstall();
  const bootRegistration reg = bootRegistrationState();
  const ownership own = currentOwnership(dir);
  const uninstallPlan plan = planUninstall(reg, own, install);
  ZA_RETURN_IF_ERROR(confirmUninstall(inv.Bool("yes"), purge, install, plan));
  ZA_RETURN_IF_ERROR(requireUninstallPrivilege(inv.ctx, dir, install));
  // Checked before anything is undone: found later, a blocker would stop the purge with the tunnel
  // already down.
  if (purge) {
    if (auto blocker = purgeBlocker(plan)) {
      return Fail(domain::Newf(domain::kCodeUser, "cannot delete {}: it is shared with {}", dir, *blocker)
                      .WithHint("that install would lose its login and device identity too — remove it first, or "
                                "run `" +
                                UninstallCommand() + "` without --purge"));
    }
  }

  // From here on what is undone stays undone.
  if (plan.stopsTunnel && !have_state) {
    // A daemon claims its state directory before it runs: without one no
    // tunnel of this install can be up.
    ZA_RETURN_IF_ERROR(Say(out, "nothing to disconnect: without a state directory no tunnel of this install runs"));
  } else if (plan.stopsTunnel) {
    ZA_ASSIGN_OR_RETURN(tunnelTeardown t, tearDownTunnel(inv.ctx, dir, inv.String("device"), plan.ownsBoot));
    ZA_RETURN_IF_ERROR(print(t, out));
  } else {
    ZA_RETURN_IF_ERROR(
        Say(out, fmt::format("left the tunnel up: it is run by {}, not by this install", plan.tunnelHolderLabel)));
    ZA_RETURN_IF_ERROR(Say(out, "removing only this install's own files and settings"));
  }
  if (plan.ownsBoot) {
    ZA_RETURN_IF_ERROR(removeBootRegistration());
  } else if (reg.installed) {
    // Reached only when the registration names a readable program other than this one, since
    // ownsBootRegistration claims every other installed case. That is why reg.program can be
    // printed without an empty check.
    ZA_RETURN_IF_ERROR(Say(out, fmt::format("left the boot registration alone: it starts {}, which this uninstall is "
                                            "not removing — a reboot brings that tunnel back",
                                            reg.program)));
  }
  if (purge) {
    ZA_RETURN_IF_ERROR(Say(out,
                           "no other Zanthera install was found — note that a desktop app which has never run cannot "
                           "be detected, and it shares this login"));
    uninstallLines purged = purgeState(inv.ctx, dir, have_state);
    // The lines are printed before the result is looked at, so work done ahead of a failure is
    // still reported.
    ZA_RETURN_IF_ERROR(SayAll(out, purged.lines));
    ZA_RETURN_IF_ERROR(purged.result);
  } else if (!have_state) {
    ZA_RETURN_IF_ERROR(
        Say(out, fmt::format("found no state directory at {}: no login, keys or preferences to keep", dir)));
  } else {
    ZA_RETURN_IF_ERROR(Say(out, fmt::format("kept {} — your login, keys and preferences, ready for a reinstall "
                                            "(`{} --purge` removes them)",
                                            dir, UninstallCommand())));
  }
  // A managed install stops here, before the unlink, because its files belong to the package or
  // app that put them there.
  if (!install.managedBy.empty()) {
    ZA_RETURN_IF_ERROR(
        Say(out, fmt::format("this zanthera is part of {}, which owns the files on disk", install.managedBy)));
    return Say(out, "remove the app itself with `sudo apt remove zanthera`, or by deleting the AppImage");
  }
  // The binary goes last, so that after an earlier failure the command still exists to be run
  // again.
  uninstallLines removed = removeStandaloneInstall(install.program);
  ZA_RETURN_IF_ERROR(SayAll(out, removed.lines));
  return removed.result;
}

}  // namespace

std::unique_ptr<cmdline::Command> uninstallCmd() {
  auto c = std::make_unique<cmdline::Command>("uninstall");
  c->SetShort("Undo this client's changes to the machine and remove it").SetArgs(cmdline::NoArgs());
  c->Flags().Bool("purge", false, "also delete the state directory: login, keys and network preferences");
  c->Flags().Bool("yes", false, "confirm, for scripts and installers with no terminal to ask at");
  // Used only when this install stops the tunnel; otherwise the value is never read.
  c->Flags().String("device", "za0", "WireGuard interface name");
  addStateFlag(*c);
  c->SetRun(RunUninstall);
  return c;
}

// Ownership is denied only when both paths are known and differ. A broken registration, one
// without a program, or an unknown executable counts as ours, so a registration that cannot be
// matched is removed and not left behind.
bool ownsBootRegistration(const bootRegistration& reg, const std::string& executable) {
  if (!reg.installed) return false;
  if (!reg.broken && !reg.program.empty() && !executable.empty()) return samePath(reg.program, executable);
  return true;
}

// Boot ownership and stopping the tunnel are decided separately, so an uninstall may do either one
// without the other. The holder label is filled in only when the tunnel stays up, and readers must
// check stopsTunnel before using it.
uninstallPlan planUninstall(const bootRegistration& reg, const ownership& own, const installDescription& install) {
  uninstallPlan plan;
  plan.own = own;
  plan.ownsBoot = ownsBootRegistration(reg, install.program);
  plan.stopsTunnel = stoppableOnUninstall(own.daemonHolder, own.bootHolder);
  if (!plan.stopsTunnel) plan.tunnelHolderLabel = ownerLabel(own.daemonHolder, own.daemonProduct);
  return plan;
}

// Must describe what RunUninstall will do with the same plan. With stopsTunnel true, ownsBoot
// false and no purge, it reads "This stops the tunnel, releases the system proxy, and leaves the
// boot registration alone.", followed by the binary's path if the install is standalone.
std::string uninstallPromise(bool purge, const installDescription& install, const uninstallPlan& plan) {
  std::string s;
  const char* boot = plan.ownsBoot ? " and removes the boot registration." : nullptr;
  if (plan.stopsTunnel) {
    s = "This stops the tunnel, releases the system proxy,";
    s += boot ? boot : " and leaves the boot registration alone.";
  } else {
    s = "This removes this install's settings";
    s += boot ? boot : ".";
    s += fmt::format(" The tunnel keeps running: {} is running it, not this install.", plan.tunnelHolderLabel);
  }
  if (purge) s += " Your login, keys and network preferences are deleted with it.";
  if (install.managedBy.empty() && !install.program.empty()) s += fmt::format(" {} is removed too.", install.program);
  return s;
}

Result<void> confirmUninstall(bool yes, bool purge, const installDescription& install, const uninstallPlan& plan) {
  if (yes) return Ok();
  const std::string promise = uninstallPromise(purge, install, plan);
  // With nobody to ask, the run fails instead of waiting for input, and the hint carries the
  // promise so the user sees what --yes would agree to.
  if (!clientmenu::Interactive()) {
    return Fail(domain::New(domain::kCodeUser, "uninstalling was not confirmed")
                    .WithHint("re-run with --yes to confirm: " + promise));
  }
  auto answer = clientmenu::Ask(promise + "\nUninstall Zanthera from this machine? [y/N] ");
  // A failed read becomes an empty word and so counts as no, as does plain Enter.
  const std::string word = answer ? core::ToLowerASCII(*answer) : "";
  if (word == "y" || word == "yes") return Ok();
  return Fail(domain::New(domain::kCodeUser, "nothing was removed"));
}

// Tests in order for a present daemon, an installed boot registration and a standalone binary in
// an unwritable directory; the first that applies demands root. A state directory that cannot be
// opened is no error here, it just moves on to the next test.
Result<void> requireUninstallPrivilege(const core::Context& ctx, const std::string& state_dir,
                                       const installDescription& install) {
  if (clientdaemon::ProcessRuntime{}.Elevated()) return Ok();
  bool needs_root = false;
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (dir && residentRuntime().Presence(ctx, *dir).present) {
    needs_root = true;
  } else if (bootRegistrationState().installed) {
    needs_root = true;
  } else if (install.managedBy.empty() && !install.program.empty()) {
    // Deleting a file needs write access to its directory, not to the file, so for
    // /usr/local/bin/zanthera the directory /usr/local/bin is probed.
    needs_root = !dirWritable(core::SplitPath(install.program).first);
  }
  if (!needs_root) return Ok();
  return Fail(domain::New(domain::kCodePermission, "uninstalling needs root")
                  .WithReason(kElevationReason)
                  .WithHint("re-run as `" + UninstallCommand() + "`"));
}

// Finds out by creating a file, which also takes account of read-only mounts and access lists that
// mode bits do not show.
bool dirWritable(const std::string& dir) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t r = 0;
    if (!core::FillRandom(&r, sizeof r)) return false;
    // Root is mapped to an empty prefix so the path does not start with two slashes. The number is
    // padded to 16 hex digits: 255 gives 00000000000000ff.
    const std::string probe = fmt::format("{}/.zanthera-uninstall-{:016x}", dir == "/" ? "" : dir, r);
    // O_EXCL means success proves the file is new, so the unlink below cannot delete somebody
    // else's.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    // Only a name collision is worth another random name; any other error is the answer. Eight
    // collisions in a row count as not writable.
    if (errno != EEXIST) return false;
  }
  return false;
}

// Only ENOENT means absent. An error such as EACCES counts as present, so the later steps run into
// it and report it. lstat does not follow links, so a dangling symlink is present too.
bool stateDirPresent(const std::string& state_dir) {
  struct stat st {};
  return ::lstat(state_dir.c_str(), &st) == 0 || errno != ENOENT;
}

uninstallLines purgeState(const core::Context& ctx, const std::string& state_dir, bool state_present) {
  uninstallLines res;
  // The user's own files go first, each on its own: what fails here is
  // left for the user and never stops the purge.
  if (auto user_config = userSSHConfigPath()) {
    const std::string include = clientssh::NewStore(state_dir, clientstatefile::AtomicWrite).ConfigPath();
    // Kept outside the lambda, which can return only success or failure, so that an Include that
    // was not there is not reported as removed.
    bool removed = false;
    auto r = clientstatefile::AsInvokingUser(*user_config, [&]() -> Result<void> {
      ZA_ASSIGN_OR_RETURN(removed, clientssh::RemoveInclude(*user_config, include, clientstatefile::AtomicWrite));
      return Ok();
    });
    if (r && removed) res.lines.push_back("removed the Zanthera Include from " + *user_config);
  }
  if (auto targets = shellProxyTargets(ctx, "")) {
    for (const shellProxyTarget& t : targets->targets) {
      auto removed = removeShellProxyBlock(t.ProfilePath);
      if (removed && *removed) res.lines.push_back("removed the Zanthera block from " + t.ProfilePath);
    }
  }
  // Tested only after the user's own files are handled, so leftover Include lines and shell blocks
  // are cleaned up even when the state directory is already gone.
  if (!state_present) {
    res.lines.push_back("found no state directory at " + state_dir + ": no login, keys or preferences to remove");
    return res;
  }
  // Root removes in a tree the user owns: relative to directory
  // descriptors, never through a link the user may swap in meanwhile.
  if (auto r = securefile::RemoveTree(state_dir); !r) {
    res.result = Fail(domain::Newf(domain::kCodePlatform, "remove {}: {}", state_dir, r.error().Message())
                          .WithHint("the tunnel and boot registration are already removed; `" + UninstallCommand() +
                                    " --purge` finishes the rest"));
    return res;
  }
  res.lines.push_back("removed " + state_dir + " (login, keys and network preferences)");
  return res;
}

// An empty path and a file that is already gone both succeed without a line, so running the
// uninstall again is harmless.
uninstallLines removeStandaloneInstall(const std::string& path) {
  uninstallLines res;
  if (path.empty()) return res;
  // Linux allows unlinking a running program: the name disappears now, and the data stays until
  // the process exits.
  if (::unlink(path.c_str()) == 0) {
    res.lines.push_back("removed " + path);
    return res;
  }
  // Saved at once, because later calls may overwrite errno.
  const int err = errno;
  if (err == ENOENT) return res;
  // Can still happen after the directory probe succeeded, for instance in a sticky directory where
  // another user owns the file.
  if (err == EACCES || err == EPERM) {
    res.result = Fail(domain::Newf(domain::kCodePermission, "removing {} needs root", path)
                          .WithReason(kElevationReason)
                          .WithHint("everything else is undone; `" + UninstallCommand() + "` removes the binary too"));
    return res;
  }
  res.result = Fail(domain::Newf(domain::kCodePlatform, "remove {}: {}", path, core::ErrnoText(err)));
  return res;
}

}  // namespace zanthera::cmd
