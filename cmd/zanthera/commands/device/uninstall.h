#pragma once
// `uninstall`: undoes this client's changes to the machine and removes it.
// What it may touch follows from who runs the tunnel and who owns the boot
// registration, so uninstalling one install never tears down another
// install's tunnel or boot service.
//
//   root.AddCommand(cmd::uninstallCmd());
//   // sudo zanthera uninstall --purge --yes
//
// Order: plan, confirm (a prompt on a terminal, --yes otherwise), privilege,
// the purge blocker; nothing changes before the teardown, and from there on
// nothing is rolled back: the messages say how to finish. The tunnel-action
// lock of the state directory is held from the plan to the end, also while
// the prompt waits. Text output only.

#include <memory>
#include <string>
#include <vector>

#include "cmd/zanthera/host/boot_registration.h"
#include "cmd/zanthera/host/ownership.h"
#include "core/context.h"
#include "core/err.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> uninstallCmd();

// Whether uninstalling this executable removes the boot registration: not
// when none is installed; when it names an existing program and this
// executable's path is known, exactly when they are the same file; in every
// other case (broken, unnamed, own path unknown) yes.
bool ownsBootRegistration(const bootRegistration& reg, const std::string& executable);

// The plan: whether the teardown runs (stoppableOnUninstall), whether the
// boot registration goes, and who runs a tunnel that is left up.
uninstallPlan planUninstall(const bootRegistration& reg, const ownership& own, const installDescription& install);

// The one paragraph that says what this uninstall will do.
std::string uninstallPromise(bool purge, const installDescription& install, const uninstallPlan& plan);

// Nothing with `yes`. Otherwise, without a terminal on standard input and
// output: code 2 "uninstalling was not confirmed" with the promise in the
// hint. On a terminal the promise and "Uninstall Zanthera from this machine?
// [y/N] ", then one line: only "y" and "yes" (any case, blanks around) go
// on, anything else and the end of input give code 2 "nothing was removed".
[[nodiscard]] core::Result<void> confirmUninstall(bool yes, bool purge, const installDescription& install,
                                                  const uninstallPlan& plan);

// Root always passes. Otherwise root is needed (code 3 "uninstalling needs
// root", reason "elevation-required") when a tunnel daemon of `state_dir`
// is present, else when a boot registration is installed, else when a
// standalone executable lies in a directory this user cannot write.
[[nodiscard]] core::Result<void> requireUninstallPrivilege(const core::Context& ctx, const std::string& state_dir,
                                                           const installDescription& install);

// Whether a file can be created in `dir` (a ".zanthera-uninstall-<random>"
// file is created and removed again).
bool dirWritable(const std::string& dir);

// Lines to print and the outcome; the lines are printed also on failure.
struct uninstallLines {
  std::vector<std::string> lines;
  core::Result<void> result;
};

// Whether anything is at `state_dir` (an lstat that does not fail with
// ENOENT).
bool stateDirPresent(const std::string& state_dir);

// Takes the managed Include out of the invoking user's SSH configuration
// and the managed block out of the login shell's start-up files (both best
// effort, with the user's own rights), then removes `state_dir` and
// everything in it without following a link; with `state_present` false it
// says there was none and removes nothing. Failure: code 5 "remove
// <dir>: <error>".
[[nodiscard]] uninstallLines purgeState(const core::Context& ctx, const std::string& state_dir,
                                        bool state_present = true);

// Removes the executable: "removed <path>"; nothing for an empty path or a
// file already gone; code 3 "removing <path> needs root" for a permission
// failure; code 5 "remove <path>: <error>" otherwise.
[[nodiscard]] uninstallLines removeStandaloneInstall(const std::string& path);

}  // namespace zanthera::cmd
