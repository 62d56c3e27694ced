/*
 * Works out which installed copy holds the running tunnel daemon and which holds the boot
 * registration, and turns the answer into decisions for connecting, taking over the boot slot and
 * uninstalling. The running program is classified first, then the boot registration, then the
 * daemon, because the daemon's answer can depend on the boot holder. Evidence about the daemon is
 * tried from strongest to weakest: live snapshot, boot supervisor, presence test, and finally a
 * busy engine port together with leftover files. The decision functions work mostly on the
 * resulting ownership value, so a caller must compute it before changing anything it describes.
 */
#include "cmd/zanthera/host/ownership.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/env.h"
#include "core/path.h"
#include "core/unique_fd.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/state/snapshot_store.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/control/identity.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

constexpr char kDesktopServiceProgram[] = "/opt/zanthera/desktop/zanthera";
constexpr char kDesktopMarker[] = "zanthera-desktop";

// Looks for the marker in the program's own directory, so /opt/x/zanthera is checked against
// /opt/x/zanthera-desktop. The root directory is a special case so that the joined path doesn't
// start with two slashes.
bool DesktopMarkerBeside(const std::string& program) {
  auto [dir, base] = core::SplitPath(core::CleanPath(program));
  return fileExists((dir == "/" ? "/" : dir + "/") + kDesktopMarker);
}

}  // namespace

namespace detail {
// These are seams rather than plain calls so that a test can override the port and the process
// look-ups without a real daemon.
core::Seam<int()> EnginePort{[] { return 9918; }};
core::Seam<std::string(pid_t)> ProgramOfProcess{clientdaemon::ProgramOfPID};
core::Seam<bool(pid_t)> ProcessRunning{[](pid_t pid) { return clientdaemon::ProcessRuntime{}.ProcessAlive(pid); }};
}  // namespace detail

std::string_view String(product p) {
  switch (p) {
    case product::cli:
      return "the command-line client";
    case product::desktop:
      return "the Zanthera desktop app";
    default:
      return "an installation this one cannot identify";
  }
}

// These words are stored data, unlike the phrases from String above: productFromSnapshotName must
// keep accepting what is written here, so change the two together.
std::string_view snapshotName(product p) {
  switch (p) {
    case product::cli:
      return "cli";
    case product::desktop:
      return "desktop";
    default:
      return "unknown";
  }
}

// Anything but the two known words, including "unknown", an empty name or a product added later,
// becomes unidentified instead of being guessed at.
product productFromSnapshotName(std::string_view name) {
  if (name == "cli") return product::cli;
  if (name == "desktop") return product::desktop;
  return product::unidentified;
}

std::string_view String(holder h) {
  switch (h) {
    case holderThis:
      return "this install";
    case holderOther:
      return "the other client";
    case holderOlder:
      return "an older Zanthera";
    case holderUnidentified:
      return "an installation this one cannot identify";
    default:
      return "nobody";
  }
}

bool mineOrAbsent(holder h) { return h == holderNobody || h == holderThis; }

// A daemon of the other client is never stopped. One whose owner is unclear is spared only when
// the other client holds the boot registration, since that suggests the tunnel is the other
// client's too; with any other boot holder it may be stopped.
bool stoppableOnUninstall(holder daemon, holder boot) {
  if (daemon == holderOther) return false;
  if ((daemon == holderOlder || daemon == holderUnidentified) && boot == holderOther) return false;
  return true;
}

// Names the product only for holderOther, where it says more than "the other client"; the
// remaining holders have a phrase of their own.
std::string ownerLabel(holder h, product p) {
  if (h == holderOther && p != product::unidentified) return std::string(String(p));
  return std::string(String(h));
}

std::string platformDesktopServiceProgram() { return detail::DesktopArtifactRoot() + kDesktopServiceProgram; }

// stat follows symbolic links, so a dangling link counts as absent, as does a path that can't be
// examined for lack of permission. A directory counts as existing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sorts by location alone, without running or reading the program. An existing file that is
// neither the desktop service's program nor beside a marker counts as cli, whatever it is called.
product productAt(const std::string& program) {
  if (program.empty() || !fileExists(program)) return product::unidentified;
  // Where the desktop service's program is not installed no existing
  // program can be it: both paths are resolved only when it is.
  const std::string service = platformDesktopServiceProgram();
  if (fileExists(service) && samePath(program, service)) return product::desktop;
  return DesktopMarkerBeside(program) ? product::desktop : product::cli;
}

product selfProduct() {
  // The variable outranks the path, so a copy started under a manager counts as desktop wherever
  // it lies. An empty value is treated like an unset one.
  if (auto v = core::Getenv("ZANTHERA_MANAGED_BY"); v && !v->empty()) return product::desktop;
  return productAt(selfPath());
}

std::string runConfigDigest(std::string_view worker_id, std::string_view account_id, std::string_view iface,
                            std::string_view state_dir) {
  return clientstate::RunConfigDigest(worker_id, account_id, iface, state_dir);
}

std::string localRunConfigDigest(const std::string& state_dir, const std::string& iface) {
  auto id = zantheraclient::LoadOrCreate(state_dir);
  // With no identity there is nothing to digest. The empty string then differs from any digest a
  // snapshot carries, so decideConnect won't attach to such a daemon.
  if (!id) return "";
  return runConfigDigest(id->WorkerID, id->AccountID, iface, state_dir);
}

// Tests the port by trying to take it on loopback; the descriptor closes on return, which releases
// the port again. The answer holds only for that moment.
bool enginePortBusy() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Failing to get a socket proves nothing about the port, so it counts as busy.
  // resolveDaemonHolder still wants daemon files as well before it reports a holder.
  if (fd.fd < 0) return true;
  // As any listener would: a port left in TIME_WAIT is free to take.
  int one = 1;
  ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(detail::EnginePort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return true;
  return ::listen(fd.fd, 1) != 0;
}

bool daemonArtifactsPresent(const std::string& state_dir) {
  if (fileExists(clientdaemon::PIDPath(state_dir)) || fileExists(clientdaemon::InterfacePath(state_dir))) return true;
  return fileExists(state_dir + "/" + clientstate::kSnapshotFile);
}

// Tries the exact path first, then the desktop flag, then the product of the registered file. The
// order matters because a path match is valid even when this program can't tell its own product.
std::pair<holder, product> resolveBootHolder(const bootRegistration& reg, product own, const std::string& own_path) {
  // A broken registration counts as held by nobody, which lets mineOrAbsent pass and the slot be
  // claimed without force.
  if (!reg.installed || reg.broken) return {holderNobody, product::unidentified};
  auto desktop_owned = [&]() -> std::pair<holder, product> {
    return {own == product::desktop ? holderThis : holderOther, product::desktop};
  };
  // Without a program path only the desktop flag can name the owner, and "this" or "other" has
  // meaning only if our own product is known.
  if (reg.program.empty()) {
    if (!reg.desktopOwned || own == product::unidentified) return {holderUnidentified, product::unidentified};
    return desktop_owned();
  }
  if (!own_path.empty() && samePath(own_path, reg.program)) return {holderThis, own};
  if (own == product::unidentified) return {holderUnidentified, product::unidentified};
  if (reg.desktopOwned) return desktop_owned();
  const product p = productAt(reg.program);
  if (p == product::unidentified) return {holderUnidentified, product::unidentified};
  // Compares products, not paths: if we are cli at /usr/local/bin/zanthera and the slot starts an
  // existing cli at /usr/bin/zanthera, the result is holderThis.
  return {p == own ? holderThis : holderOther, p};
}

// Each step runs only if the ones before it gave no answer, so `presence` isn't called when there
// is a snapshot or a supervised daemon of ours.
std::pair<holder, product> resolveDaemonHolder(const std::optional<clientstate::Snapshot>& snapshot, holder boot,
                                               product own, const std::string& own_path, const std::string& state_dir,
                                               const presenceTest& presence) {
  if (snapshot) {
    if (!snapshot->owner_program.empty() && !own_path.empty() && samePath(snapshot->owner_program, own_path)) {
      return {holderThis, own};
    }
    // A snapshot without an owner product comes from a version that didn't record one, hence
    // "older" and not "unidentified".
    if (snapshot->owner_product.empty()) return {holderOlder, product::unidentified};
    const product d = productFromSnapshotName(snapshot->owner_product);
    if (d == product::unidentified || own == product::unidentified) return {holderUnidentified, d};
    return {d == own ? holderThis : holderOther, d};
  }
  // Covers our own boot service running a daemon that has no live snapshot; without this it would
  // fall through to the weaker tests below.
  if (boot == holderThis && supervisedDaemonPID(core::Background()) > 0) return {holderThis, own};
  const daemonPresence p = presence();
  // Requires both signs. A busy port alone may belong to an unrelated program, and files alone may
  // be left over from a daemon that has ended.
  auto absent = [&]() -> std::pair<holder, product> {
    if (enginePortBusy() && daemonArtifactsPresent(state_dir)) return {holderUnidentified, product::unidentified};
    return {holderNobody, product::unidentified};
  };
  if (!p.present) return absent();
  if (p.pid > 0) {
    const std::string program = detail::ProgramOfProcess(p.pid);
    // A daemon that ended between the presence test and this look-up has no
    // program any more; it is gone, not foreign.
    if (program.empty() && !detail::ProcessRunning(p.pid)) return absent();
    if (!program.empty()) {
      if (!own_path.empty() && samePath(program, own_path)) return {holderThis, own};
      const product other = productAt(program);
      // Another copy of our own product isn't reported as "other"; it falls through to
      // unidentified, as does a process whose program can't be read while it still runs.
      if (other != product::unidentified && other != own) return {holderOther, other};
    }
  }
  return {holderUnidentified, product::unidentified};
}

std::optional<clientstate::Snapshot> liveDaemonSnapshot(const std::string& state_dir) {
  return liveDaemonSnapshot(snapshotStore(state_dir).ReadFresh(core::WallNow()));
}

std::optional<clientstate::Snapshot> liveDaemonSnapshot(std::optional<clientstate::Snapshot> fresh) {
  // A snapshot with pid 0 can't be checked against the process table, so it is kept.
  if (fresh && fresh->pid > 0 && !snapshotDaemonRunning(*fresh)) return std::nullopt;
  return fresh;
}

ownership ownershipFor(const std::string& state_dir, const presenceTest& presence) {
  return ownershipFor(state_dir, presence, snapshotStore(state_dir).ReadFresh(core::WallNow()));
}

ownership ownershipFor(const std::string& state_dir, const presenceTest& presence,
                       std::optional<clientstate::Snapshot> fresh) {
  const product own = selfProduct();
  const std::string own_path = selfPath();
  const bootRegistration reg = bootRegistrationState();
  ownership o;
  std::tie(o.bootHolder, o.bootProduct) = resolveBootHolder(reg, own, own_path);
  o.bootProgram = reg.program;
  // Filtered here as well, so callers may pass a snapshot straight from the store without checking
  // its process first.
  const auto snapshot = liveDaemonSnapshot(std::move(fresh));
  std::tie(o.daemonHolder, o.daemonProduct) =
      resolveDaemonHolder(snapshot, o.bootHolder, own, own_path, state_dir, presence);
  // The owner fields stay empty when the daemon was found by other means, so an empty ownerProgram
  // doesn't mean that no daemon runs.
  if (snapshot) {
    o.ownerProgram = snapshot->owner_program;
    o.ownerVersion = snapshot->owner_version;
  }
  return o;
}

ownership currentOwnership(const std::string& state_dir) {
  return ownershipFor(state_dir, [&]() -> daemonPresence {
    auto dir = clientstatefile::StateDir::Open(state_dir);
    // A state directory that can't be opened is reported as no daemon present, leaving the port
    // and file test to decide.
    if (!dir) return {};
    auto p = residentRuntime().Presence(core::Background(), *dir);
    return {p.present, p.pid};
  });
}

// Finds the first reason the running daemon doesn't suit, then lets the holder decide what that
// means. With a connected snapshot, equal digests, owner version 1.0.0 and our version 1.1.0,
// holderThis gives connectReplace and holderOther gives connectRefuse, both with "it is running
// version 1.0.0".
connectDecision decideConnect(const std::optional<clientstate::Snapshot>& snapshot, bool restart,
                              std::string_view version, std::string_view digest, holder daemon_holder) {
  if (daemon_holder == holderNobody) return {connectStart, ""};
  // Comes before the holder is looked at, so an explicit restart replaces even another client's
  // daemon.
  if (restart) return {connectReplace, "you asked for a restart"};
  std::string why;
  if (!snapshot) {
    why = "it publishes nothing this version can read";
  } else if (snapshot->connection_state != "connected") {
    why = "it is not connected";
  } else if (snapshot->run_config_digest != digest) {
    why = "it is running a different account, device or interface";
  } else if (snapshot->owner_version != version) {
    why = "it is running version " + snapshot->owner_version;
  }
  // An older daemon is replaced whatever `why` says. The default branch covers the other client
  // and unidentified holders: attach if the daemon suits, but never replace it unasked.
  switch (daemon_holder) {
    case holderThis:
      return why.empty() ? connectDecision{connectAttach, ""} : connectDecision{connectReplace, why};
    case holderOlder:
      return {connectReplace, "it predates this version and cannot say what it is running"};
    default:
      return why.empty() ? connectDecision{connectAttach, ""} : connectDecision{connectRefuse, why};
  }
}

core::Result<void> bootSlotClaimRefusal(bool force, const ownership& own) {
  if (mineOrAbsent(own.bootHolder) || force) return core::Ok();
  std::string msg = "the boot registration on this machine belongs to " + ownerLabel(own.bootHolder, own.bootProduct);
  if (!own.bootProgram.empty()) msg += " (it starts " + own.bootProgram + ")";
  return core::Fail(domain::New(domain::kCodeUser, std::move(msg))
                        .WithHint("change it there, or pass --force to take the machine's boot tunnel over from it"));
}

core::Result<void> requireBootSlotClaim(const std::string& state_dir, bool force) {
  return bootSlotClaimRefusal(force, currentOwnership(state_dir));
}

// True only when the slot is someone else's and the connect displaces a daemon or was asked to
// restart; starting or attaching without a restart leaves the registration alone.
bool claimsBootSlot(const ownership& own, bool restart, connectAction action) {
  return !mineOrAbsent(own.bootHolder) && (restart || action == connectReplace);
}

// `own` must be taken before this call, because the messages name the previous holder and program,
// which the rewrite replaces.
core::Result<void> claimBootRegistration(const std::string& state_dir, const ownership& own) {
  if (auto r = repairBootRegistration(state_dir); !r) {
    return core::Fail(
        domain::New(domain::kCodePlatform, "could not take over the boot registration from " +
                                               std::string(String(own.bootProduct)) + ": " + r.error().Message())
            .WithHint(own.daemonHolder != holderNobody ? "nothing was changed — the tunnel is still running as it was"
                                                       : "nothing was changed — no tunnel was running"));
  }
  fmt::print("took over the boot registration from {} (it ran {})\n", String(own.bootProduct), own.bootProgram);
  // stdout is buffered when it isn't a terminal; flushing puts this line out before whatever the
  // caller does next.
  std::fflush(stdout);
  return core::Ok();
}

// Checks in order who runs the tunnel, who holds the boot slot, then what is on disk.
// `other_install` is called only when the first two leave the directory free, and the first
// blocker found is the one reported.
std::optional<std::string> purgeBlockerFrom(const uninstallPlan& plan,
                                            const std::function<std::optional<std::string>()>& other_install) {
  if (!plan.stopsTunnel) return plan.tunnelHolderLabel + ", which is running the tunnel";
  if (plan.ownsBoot || plan.own.bootHolder == holderNobody) {
    if (auto path = other_install()) return "another Zanthera install (" + *path + ")";
    return std::nullopt;
  }
  return ownerLabel(plan.own.bootHolder, plan.own.bootProduct) + ", which holds the boot registration";
}

std::optional<std::string> purgeBlocker(const uninstallPlan& plan) {
  return purgeBlockerFrom(plan, [] { return otherInstallOnDisk(selfProduct()); });
}

std::vector<std::string> otherInstallCandidates(product own) {
  const std::vector<std::string> cli = {"/usr/local/bin/zanthera", "/usr/bin/zanthera"};
  const std::vector<std::string> desktop = {"/usr/bin/zanthera-desktop", "/usr/local/bin/zanthera-desktop"};
  switch (own) {
    case product::cli:
      return desktop;
    case product::desktop:
      return cli;
    // An unidentified program can't tell which list is the other product's, so it searches both,
    // and its own path may then be among them.
    default: {
      std::vector<std::string> all = cli;
      all.insert(all.end(), desktop.begin(), desktop.end());
      return all;
    }
  }
}

std::optional<std::string> otherInstallOnDisk(product own) {
  const std::string self = selfPath();
  for (const auto& candidate : otherInstallCandidates(own)) {
    // Skips a candidate that is this very program, which would otherwise block its own purge. The
    // first match in list order wins.
    if (fileExists(candidate) && !samePath(candidate, self)) return candidate;
  }
  return std::nullopt;
}

// A manager's name is passed on word for word and outranks the marker; an empty managedBy in the
// result means neither was found.
installDescription installFor(const std::string& program, const std::string& managed_by) {
  if (!managed_by.empty()) return {managed_by, program};
  if (!program.empty() && DesktopMarkerBeside(program)) return {"the Zanthera desktop app", program};
  return {"", program};
}

installDescription detectInstall() { return installFor(selfPath(), core::Getenv("ZANTHERA_MANAGED_BY").value_or("")); }

}  // namespace zanthera::cmd
