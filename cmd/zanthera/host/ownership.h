#pragma once
// Which install of the program is running, who holds the running tunnel
// daemon and the machine's boot registration, and what `connect` does about
// a daemon that already runs.
//
//   auto own = cmd::currentOwnership(state_dir);
//   auto d = cmd::decideConnect(snapshot, restart, version, digest, own.daemonHolder);
//   if (d.action == cmd::connectRefuse) ... d.reason ...
//
// Every answer is recomputed from the file system, the boot supervisor, the
// process table and the status snapshot at the moment of the call; nothing
// is cached. Callers that act on the answer hold the tunnel-action lock.
// Thread-safe; no locks of its own.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/zanthera/host/boot_registration.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/state/snapshot.h"

namespace zanthera::cmd {

// Which kind of install a program file is.
enum class product { unidentified = 0, cli = 1, desktop = 2 };

std::string_view String(product p);
// "unknown", "cli" or "desktop": owner_product of the status snapshot.
std::string_view snapshotName(product p);
product productFromSnapshotName(std::string_view name);

// Who holds a resource, seen from the running program.
enum holder : int {
  holderNobody = 0,
  holderThis = 1,
  holderOther = 2,
  holderOlder = 3,
  holderUnidentified = 4,
};

std::string_view String(holder h);
bool mineOrAbsent(holder h);
// Whether uninstalling may stop the tunnel the daemon holder runs.
bool stoppableOnUninstall(holder daemon, holder boot);
// The name of a holder as users read it.
std::string ownerLabel(holder h, product p);

struct ownership {
  holder daemonHolder = holderNobody;
  holder bootHolder = holderNobody;
  product daemonProduct = product::unidentified;
  product bootProduct = product::unidentified;
  std::string bootProgram;
  std::string ownerProgram, ownerVersion;
  bool operator==(const ownership&) const = default;
};

enum connectAction : int { connectStart = 0, connectAttach = 1, connectReplace = 2, connectRefuse = 3 };

struct connectDecision {
  connectAction action = connectStart;
  std::string reason;  // empty for start and attach
  bool operator==(const connectDecision&) const = default;
};

// The path of the desktop service's copy of the program.
std::string platformDesktopServiceProgram();

// 2 when ZANTHERA_MANAGED_BY is set to anything, else productAt(selfPath()).
product selfProduct();
product productAt(const std::string& program);

// The digest the daemon publishes as run_config_digest (32 hex digits).
std::string runConfigDigest(std::string_view worker_id, std::string_view account_id, std::string_view iface,
                            std::string_view state_dir);
// The digest for the identity stored in `state_dir`, or "" when it cannot
// be read.
std::string localRunConfigDigest(const std::string& state_dir, const std::string& iface);

// Whether a daemon of a state directory is present, and its pid.
struct daemonPresence {
  bool present = false;
  pid_t pid = 0;
};
using presenceTest = std::function<daemonPresence()>;

// The fresh snapshot of the state directory, or none when there is none or
// the process it names has ended (a daemon killed outright leaves its last
// snapshot behind, fresh for a while, which must not pass for a running
// tunnel). A snapshot naming no process is taken as it is.
std::optional<clientstate::Snapshot> liveDaemonSnapshot(const std::string& state_dir);
// The same of `fresh`, the fresh snapshot the caller read itself.
std::optional<clientstate::Snapshot> liveDaemonSnapshot(std::optional<clientstate::Snapshot> fresh);

// Computed from liveDaemonSnapshot, the boot registration and `presence`.
ownership ownershipFor(const std::string& state_dir, const presenceTest& presence);
// The same from `fresh`, the state directory's fresh snapshot as the caller
// just read it (SnapshotStore::ReadFresh), which is then not read again.
ownership ownershipFor(const std::string& state_dir, const presenceTest& presence,
                       std::optional<clientstate::Snapshot> fresh);
// ownershipFor with the resident runtime's presence test.
ownership currentOwnership(const std::string& state_dir);

connectDecision decideConnect(const std::optional<clientstate::Snapshot>& snapshot, bool restart,
                              std::string_view version, std::string_view digest, holder daemon_holder);

// Code 2 unless the boot registration is this install's, nobody's, or
// `force` is set.
[[nodiscard]] core::Result<void> bootSlotClaimRefusal(bool force, const ownership& own);
[[nodiscard]] core::Result<void> requireBootSlotClaim(const std::string& state_dir, bool force);

bool claimsBootSlot(const ownership& own, bool restart, connectAction action);
// Rewrites the boot registration for this program (not started); prints
// one line on success.
[[nodiscard]] core::Result<void> claimBootRegistration(const std::string& state_dir, const ownership& own);

// What an uninstall is about to do, as far as deleting the state directory
// is concerned.
struct uninstallPlan {
  ownership own;
  bool stopsTunnel = false;
  bool ownsBoot = false;
  std::string tunnelHolderLabel;
};
// What blocks deleting the state directory; nothing when free.
std::optional<std::string> purgeBlocker(const uninstallPlan& plan);
// The same with the search for another install of the other product given.
std::optional<std::string> purgeBlockerFrom(const uninstallPlan& plan,
                                            const std::function<std::optional<std::string>()>& other_install);

std::vector<std::string> otherInstallCandidates(product own);
std::optional<std::string> otherInstallOnDisk(product own);

struct installDescription {
  std::string managedBy;
  std::string program;
  bool operator==(const installDescription&) const = default;
};
installDescription installFor(const std::string& program, const std::string& managed_by);
installDescription detectInstall();

bool fileExists(const std::string& path);
// Someone listens on the engine's port.
bool enginePortBusy();
// wg.pid or wg.iface, or failing both daemon-status.json, exists.
bool daemonArtifactsPresent(const std::string& state_dir);

std::pair<holder, product> resolveBootHolder(const bootRegistration& reg, product own, const std::string& own_path);
std::pair<holder, product> resolveDaemonHolder(const std::optional<clientstate::Snapshot>& snapshot, holder boot,
                                               product own, const std::string& own_path, const std::string& state_dir,
                                               const presenceTest& presence);

namespace detail {
// The engine port enginePortBusy tries (9918).
extern core::Seam<int()> EnginePort;
// The program of a process, "" when it cannot be read.
extern core::Seam<std::string(pid_t)> ProgramOfProcess;
// Whether a process still runs (ProcessRuntime::ProcessAlive).
extern core::Seam<bool(pid_t)> ProcessRunning;
}  // namespace detail

}  // namespace zanthera::cmd
