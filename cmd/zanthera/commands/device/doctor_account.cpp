/*
 * Turns what the machine says about the account, the tunnel daemon, the boot registration and the
 * installs into doctor checks. The facts come first, from files read through StateDir or from an
 * observation or ownership record the caller hands in, and are then mapped to a status, a detail
 * and a hint. The account's mapping is left to the clientdoctor verdicts, while the other checks
 * take the first branch that matches, so the order of their branches is part of their meaning. An
 * unreadable file becomes an input to the verdict or a plainer text, not an error to the caller.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/commands/device/doctor.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/state_dir.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/doctor/verdicts.h"
#include "device/session/session.h"
#include "device/state/snapshot.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/control/identity.h"

namespace zanthera::cmd {

namespace {

using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using clientdoctor::MakeCheck;

std::string ConnectCommand() { return clientdaemon::TextFor().ConnectCommand(); }

}  // namespace

// The cast carries the status over by number, so doctorCheck's status values must keep the same
// numbers as agent::v1::CheckStatus.
Check agentCheck(const doctorCheck& c) {
  return MakeCheck(c.name, static_cast<agent::v1::CheckStatus>(c.status), c.detail, c.hint);
}

Check accountCheck(const std::string& state_dir) {
  // A directory that does not open is no early exit: it makes `exists` false here, and its error
  // stands in for the session file's read error below.
  auto dir = clientstatefile::StateDir::Open(state_dir);
  const bool exists = dir && dir->Lstat(zantheraclient::kIdentityFile).has_value();
  std::optional<core::Err> load_error;
  // Stays default-constructed when nothing was loaded; the verdict gets these fields together with
  // `exists` and the load error, which tell it why they are blank.
  zantheraclient::Identity id;
  if (exists) {
    // Only an existing file is loaded: a missing one would make a fresh
    // identity, which the doctor must not pretend exists.
    auto loaded = zantheraclient::LoadOrCreate(state_dir);
    if (loaded) {
      id = std::move(*loaded);
    } else {
      load_error = loaded.error();
    }
  }
  // A null pointer means that no error occurred. The pointers lead into local optionals, which
  // therefore have to outlive the call.
  Check identity = clientdoctor::IdentityVerdict(exists, load_error ? &*load_error : nullptr, id.Registered(),
                                                 id.WorkerID, id.OverlayIP, ConnectCommand());

  std::optional<core::Err> read_error, parse_error;
  clientsession::Session session;
  auto data = dir ? dir->ReadFile(clientsession::kSessionFile) : core::Result<std::string>(core::Fail(dir.error()));
  if (!data) {
    // Exactly one of three results comes out of this chain: read_error, parse_error or a filled
    // session. The verdict can so tell a file it could not read from one it could not decode.
    read_error = data.error();
  } else if (auto parsed = clientsession::DecodeSession(*data)) {
    session = std::move(*parsed);
  } else {
    parse_error = parsed.error();
  }
  Check s =
      clientdoctor::SessionVerdict(read_error ? &*read_error : nullptr, parse_error ? &*parse_error : nullptr,
                                   session.Email, session.AccessExpiresUnix, session.RejectedUnix, core::WallNow());
  return clientdoctor::AccountVerdict(&s, &identity);
}

// The special states are tested before the plain running one, and the first match wins: a daemon
// that is both stray and starting is reported as stray. A running daemon yields at worst WARN;
// FAIL is kept for the two cases without one.
Check daemonCheck(const std::string& state_dir, const runtimeObservation& obs) {
  const std::string connect = ConnectCommand();
  if (obs.running && obs.stray) {
    return MakeCheck(
        "daemon", CHECK_STATUS_WARN,
        fmt::format("a tunnel daemon is running (pid {}), but the pidfile lost track of it", obs.pid),
        fmt::format("it still carries traffic; `{}` re-adopts it (stops the stray, starts a tracked daemon)", connect));
  }
  if (obs.running && obs.starting) {
    return MakeCheck("daemon", CHECK_STATUS_WARN,
                     fmt::format("the tunnel daemon is starting under {} (pid {})", linuxBootSupervisorName(), obs.pid),
                     "startup fetches your config over the network; give it ~30s and re-run doctor; its log is " +
                         state_dir + "/boot.log");
  }
  if (obs.running && obs.trackingDegraded) {
    // The snapshot may be absent even though the daemon runs; the text then claims only that the
    // tunnel is resident.
    bool connected = obs.snapshot && clientstate::ConnectionVerified(*obs.snapshot);
    std::string detail = fmt::format("runtime tracking is degraded (supervisor pid {}); ", obs.pid) +
                         (connected ? "the connection is verified" : "the tunnel remains resident");
    return MakeCheck("daemon", CHECK_STATUS_WARN, std::move(detail),
                     "traffic remains protected; the next tunnel restart recreates the missing local runtime artifact");
  }
  if (obs.running) {
    return MakeCheck(
        "daemon", CHECK_STATUS_OK,
        fmt::format("resident (pid {}), log {}", obs.pid, daemonLogPath(core::Background(), state_dir, obs.pid)));
  }
  // Nothing runs at this point, so the recorded pid only separates two failures. With 0, also the
  // value when the directory does not open, no daemon is known; with 4321, say, one left its
  // record behind, and that pid is used to find its log.
  pid_t recorded = 0;
  if (auto dir = clientstatefile::StateDir::Open(state_dir)) recorded = clientdaemon::RecordedPID(*dir);
  if (recorded == 0) {
    return MakeCheck("daemon", CHECK_STATUS_FAIL, "no tunnel daemon is running",
                     fmt::format("`{}` starts it", connect));
  }
  return MakeCheck("daemon", CHECK_STATUS_FAIL, "the tunnel daemon died without cleaning up",
                   fmt::format("`{}` restarts it; recent errors are in {}", connect,
                               daemonLogPath(core::Background(), state_dir, recorded)));
}

std::optional<Check> bootRegistrationCheckFor(const bootRegistration& reg) {
  if (!reg.installed || !reg.broken) return std::nullopt;
  return MakeCheck(
      "autostart", CHECK_STATUS_FAIL,
      fmt::format("{} is registered to run {}, which is not installed any more", linuxBootSupervisorName(),
                  reg.program),
      fmt::format("`{}` re-points it at this binary; `sudo zanthera autostart on` also rewrites it", ConnectCommand()));
}

std::optional<Check> bootRegistrationCheck() { return bootRegistrationCheckFor(bootRegistrationState()); }

// With pid 812, program /usr/bin/zanthera and version 1.4 the brackets hold "pid 812,
// /usr/bin/zanthera, 1.4". A pid of 0 or an empty version is dropped, but the program always
// leaves an entry, so the brackets are never empty.
std::string tunnelHolderEvidence(pid_t pid, const ownership& own) {
  if (own.daemonHolder == holderNobody) return "tunnel: not running";
  std::vector<std::string> items;
  if (pid > 0) items.push_back(fmt::format("pid {}", pid));
  items.push_back(own.ownerProgram.empty() ? "it publishes no install path" : own.ownerProgram);
  if (!own.ownerVersion.empty()) items.push_back(own.ownerVersion);
  return fmt::format("tunnel: {} ({})", ownerLabel(own.daemonHolder, own.daemonProduct), fmt::join(items, ", "));
}

std::string bootHolderEvidence(const ownership& own) {
  if (own.bootHolder != holderNobody) {
    std::string out = "boot: " + ownerLabel(own.bootHolder, own.bootProduct);
    if (!own.bootProgram.empty()) out += " (" + own.bootProgram + ")";
    return out;
  }
  // A program without a holder is a registration that exists but cannot start, which is worth
  // telling apart from no registration.
  if (!own.bootProgram.empty()) return "boot: names " + own.bootProgram + ", which cannot start";
  return "boot: nothing is registered";
}

Check installsCheck(pid_t pid, const std::string& state_dir, const ownership& own) {
  const std::string detail = tunnelHolderEvidence(pid, own) + " · " + bootHolderEvidence(own) + " · state " + state_dir;
  // Relies on the declaration order of the holder values: holderOther and those after it count as
  // another install. A new value has to be placed with that in mind.
  const bool daemon_elsewhere = own.daemonHolder >= holderOther;
  const bool boot_elsewhere = own.bootHolder >= holderOther;
  const std::string connect = ConnectCommand();
  Check c;
  // Must come before the single cases, which would also match. One remedy is enough here, because
  // the restart named in the hint moves the tunnel and the boot registration together.
  if (daemon_elsewhere && boot_elsewhere) {
    c = MakeCheck("installs", CHECK_STATUS_WARN, detail,
                  fmt::format("change it there, or `{} --restart` moves both to this install", connect));
    c.set_remedy(agent::v1::REMEDY_TAKEOVER_TUNNEL);
  } else if (daemon_elsewhere) {
    c = MakeCheck("installs", CHECK_STATUS_WARN, detail,
                  fmt::format("`{} --restart` moves it to this install", connect));
    c.set_remedy(agent::v1::REMEDY_TAKEOVER_TUNNEL);
  } else if (boot_elsewhere) {
    c = MakeCheck("installs", CHECK_STATUS_WARN, detail,
                  "`sudo zanthera autostart on --force` moves the boot registration to this install");
    c.set_remedy(agent::v1::REMEDY_TAKEOVER_BOOT);
  } else {
    c = MakeCheck("installs", CHECK_STATUS_OK, detail);
  }
  return c;
}

}  // namespace zanthera::cmd
