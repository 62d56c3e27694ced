#pragma once
// Replacing the program of a procd-supervised tunnel on OpenWrt without
// ever leaving two authorities for the tunnel, or none without saying so:
// an ordered transaction of eleven operations with an ordered rollback and
// a deferred restart of the previous service, the OpenWrt update built on
// it, and the checks the update and the bootstrap share.
//
//   supervisedUpdateOps ops{.stopPrevious = ..., .prepareReplacement = ..., ...};
//   ZA_RETURN_IF_ERROR(cmd::runSupervisedUpdateTransaction(ops));
//
//   ZA_ASSIGN_OR_RETURN(bool handled, cmd::installOpenWrtSupervisedUpdate(ctx, request));
//   if (!handled) ... replace the executable the ordinary way ...
//
// In a joined failure the first error stays the one callers test for; a
// rollback step's error is appended as text. Everything runs in the
// caller's one task; the OpenWrt update holds the tunnel-action lock of its
// state directory throughout.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::cmd {

// One step of a supervised update.
using updateOp = std::function<core::Result<void>()>;

// The eleven operations in their fixed order; only restoreAuthority may be
// left empty.
struct supervisedUpdateOps {
  updateOp stopPrevious;         // stop the previous authority
  updateOp restoreAuthority;     // optional: put it back after a failed stop
  updateOp prepareReplacement;   // clear leftovers before anything is installed
  updateOp installRegistration;  // install the new registration
  updateOp installExecutable;    // put the new executable in place
  updateOp startReplacement;     // start the replacement
  updateOp verifyReplacement;    // prove it is the running authority
  updateOp stopReplacement;      // stop a failed replacement
  updateOp restoreExecutable;    // put the previous executable back
  updateOp restoreRegistration;  // put the previous registration back
  updateOp restartPrevious;      // restart the previous service
};

// Runs the operations with their rollback: after a failed start or
// verification the replacement is stopped, the executable and the
// registration restored and the previous service restarted; the first
// rollback step that fails ends the rollback and nothing is restarted.
[[nodiscard]] core::Result<void> runSupervisedUpdateTransaction(const supervisedUpdateOps& ops);

// Runs `<path> --version` and requires the one line "zanthera version
// <version>" (exactly, build metadata included). Failures: code 5 "the
// staged OpenWrt executable cannot run: <output>" or "... reports the wrong
// version: <output>".
[[nodiscard]] core::Result<void> verifyStagedZanthera(const std::string& path, const std::string& version);

// A fresh, unused ".zanthera-update-old-<random>" path beside `path`
// (created exclusively, then removed).
[[nodiscard]] core::Result<std::string> reserveUpdateBackup(const std::string& path);

// Flushes a directory to disk.
[[nodiscard]] core::Result<void> syncUpdateDirectory(const std::string& dir);
// The directory sync the update's file swap and rollback use
// (syncUpdateDirectory).
extern core::Seam<core::Result<void>(const std::string& dir)> openWrtUpdateSyncDir;

// Waits (every 250 ms, up to `budget`) until procd runs exactly one daemon,
// not `previous_pid`, whose fresh snapshot in `state_dir` names it as
// running with `owner_version` equal to `version`. Failure: "procd did not
// publish a fresh <version> daemon snapshot before the rollback deadline".
[[nodiscard]] core::Result<void> verifyOpenWrtUpdatedDaemon(const core::Context& ctx, const std::string& state_dir,
                                                            pid_t previous_pid, const std::string& version,
                                                            std::chrono::nanoseconds budget);

// What the update command hands to the OpenWrt update.
struct openWrtUpdateRequest {
  std::string staged;      // <executable>.new, verified and written
  std::string executable;  // the running executable, links resolved
  std::string version;     // the release version
  std::string stateFlag;   // --state as given ("" when not)
  // Waits for the engine's local port to be free (the command line's wait).
  std::function<core::Result<void>(const core::Context&, int port, std::chrono::nanoseconds budget)> waitPortFree;
};

// The OpenWrt path of `update`: false (not handled, nothing done) unless
// this is OpenWrt with /etc/init.d/zanthera installed; otherwise true or
// the update's final error. On success the new executable is in place, the
// registration names it and the state directory with the previous enabled
// state, and a tunnel that ran before runs under procd on the new version.
[[nodiscard]] core::Result<bool> installOpenWrtSupervisedUpdate(const core::Context& ctx,
                                                                const openWrtUpdateRequest& request);

// The engine port the update waits for and its budget.
inline constexpr int kOpenWrtEnginePort = 9918;
inline constexpr auto kOpenWrtPortWait = std::chrono::seconds(5);

}  // namespace zanthera::cmd
