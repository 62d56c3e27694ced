/*
 * Turns the boot registration on and off and reports it. Installing runs its refusals first, then
 * hands over to procd migration or to MoveUnderSystemd, and deletes the desktop service's files
 * last, once the new registration stands. Progress text goes through the caller's out, and a
 * failing out is returned like a failed step. Status is put together from separate reads of the
 * registration, the supervised process and the holder, so a change between two reads can show in
 * one record.
 */
#include "cmd/zanthera/host/autostart_command_linux.h"

#include <fmt/format.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/desktop_service_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/port_wait.h"
#include "cmd/zanthera/host/services.h"
#include "core/context.h"
#include "core/path.h"
#include "device/daemon/process_runtime.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// Under systemd: stops this install's detached tunnel, then installs and
// starts the unit; a failure after a daemon was stopped starts it again.
Result<void> MoveUnderSystemd(const std::string& state_dir, const std::string& program, const core::Output& out) {
  ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Open(state_dir));
  ZA_ASSIGN_OR_RETURN(auto stopped, residentRuntime().Sweep(core::Background(), dir, {}));
  const bool swept = !stopped.empty();
  // The macros inside return from this lambda, not from the function, so a failure after the
  // sweep, even a failed progress message, still reaches the restore below.
  auto step = [&]() -> Result<void> {
    if (swept) {
      ZA_RETURN_IF_ERROR(out("moving the running tunnel under systemd\n"));
      // The unit starts its daemon at once, so the engine port has to be released by the stopped
      // one first.
      ZA_RETURN_IF_ERROR(waitProxyPortFree(core::Background(), detail::EnginePort(), kProxyPortBudget));
    }
    return applySystemdRegistration(systemdUnit(program, {"connect", "--foreground", "--state", state_dir}), true);
  }();
  // With nothing swept there is nothing to bring back, and the step's own error goes out
  // unchanged.
  if (step || !swept) return step;
  auto back = respawnDirectTunnel(core::Background(), state_dir);
  if (back) return step;
  const std::string text =
      step.error().Message() + "; restoring the previous direct tunnel also failed: " + back.error().Message();
  // Both errors stay attached as causes, and the combined text is also in the domain record, so a
  // caller reading either sees that no tunnel was brought back.
  return Fail(core::Err::WithPayload(text, domain::New(domain::kCodePlatform, text), {step.error(), back.error()}));
}

}  // namespace

core::ordered_json ToJSON(const bootAutostartStatus& st) {
  core::ordered_json j;
  j["supported"] = st.supported;
  j["installed"] = st.installed;
  j["active"] = st.active;
  j["supervisor"] = st.supervisor;
  j["state"] = st.state;
  if (st.pid != 0) j["pid"] = st.pid;
  if (!st.registration.empty()) j["registration"] = st.registration;
  if (st.broken) j["broken"] = true;
  if (!st.program.empty()) j["program"] = st.program;
  j["owned"] = st.owned;
  if (!st.owned_by.empty()) j["owned_by"] = st.owned_by;
  return j;
}

bootAutostartStatus collectAutostartStatus() {
  const bootRegistration reg = bootRegistrationState();
  bootAutostartStatus st;
  st.installed = reg.installed;
  st.active = reg.active;
  st.broken = reg.broken;
  st.supervisor = linuxBootSupervisorName();
  st.registration = linuxBootRegistrationPath();
  if (st.installed) {
    // Without a registration the state keeps its default, not-installed. An installed service that
    // is not active reads disabled when it is not enabled for boot, else inactive; the enabled
    // query is skipped for an active one.
    st.state = st.active ? "active" : !linuxBootEnabled() ? "disabled" : "inactive";
  }
  st.pid = supervisedDaemonPID(core::Background());
  st.program = reg.program;
  const auto [boot_holder, boot_product] = resolveBootHolder(reg, selfProduct(), selfPath());
  st.owned = mineOrAbsent(boot_holder);
  if (!st.owned) st.owned_by = ownerLabel(boot_holder, boot_product);
  return st;
}

std::string autostartStatusLine(const bootAutostartStatus& st) {
  // Tested first because broken and active can both hold: a daemon may keep running after its
  // executable was deleted, and the missing program is what matters at the next boot.
  if (st.broken) return fmt::format("broken: {} names a program that is no longer on disk", st.registration);
  if (st.active) return fmt::format("on: the tunnel is running under {} ({})", st.supervisor, st.registration);
  if (st.installed) return fmt::format("on: {} is installed but not running", st.registration);
  return "off: the tunnel does not start at boot";
}

Result<void> installAutostart(const std::string& state_dir, bool force, const core::Output& out) {
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("installing the boot service"));
  ZA_RETURN_IF_ERROR(requireBootSlotClaim(state_dir, force));
  if (auto v = clientstatefile::ValidatePrivilegedDir(state_dir); !v) {
    return Fail(domain::New(domain::kCodePermission, v.error().Message()));
  }
  if (!fileExists(core::CleanPath(state_dir) + "/session.json")) {
    return Fail(
        domain::New(domain::kCodePermission, "this device is not logged in, so a boot tunnel could never come up")
            .WithHint("run `zanthera login` and `sudo zanthera connect` once first"));
  }
  const std::string program = selfPath();
  if (program.empty()) return Fail(domain::New(domain::kCodePlatform, "cannot resolve this zanthera executable"));
  ZA_RETURN_IF_ERROR(requireRootOwnedProgram(program));
  // Before anything changes: once the unit is rewritten the desktop
  // configuration no longer owns it.
  const bool desktop_owned = desktopServiceConfigOwnsSlot();
  const ownership own = currentOwnership(state_dir);
  // force does not reach this check; it is passed to the boot slot claim alone. A daemon whose
  // holder is holderOlder is let through and taken over.
  if (!mineOrAbsent(own.daemonHolder) && own.daemonHolder != holderOlder) {
    return Fail(domain::New(domain::kCodeUser, "the running tunnel belongs to another install")
                    .WithHint("move the tunnel to this CLI with `sudo zanthera connect --restart` first"));
  }
  if (IsOpenWrt()) {
    ZA_ASSIGN_OR_RETURN(bool moved, migrateOpenWrtAutostart(state_dir, program));
    if (moved) ZA_RETURN_IF_ERROR(out("moved the running tunnel under procd\n"));
  } else {
    // A unit systemd would refuse, or a machine whose init is not systemd,
    // is found out before the tunnel is stopped.
    if (!systemdBooted()) {
      return Fail(domain::New(domain::kCodePlatform,
                              "systemd is not the running init here, so no boot service can be "
                              "registered; the tunnel keeps running as it is")
                      .WithHint("`sudo zanthera connect` starts the tunnel after each boot instead"));
    }
    // applySystemdRegistration makes the same check, but by then the sweep would already have
    // stopped the tunnel.
    ZA_RETURN_IF_ERROR(checkSystemdProgram(program));
    ZA_RETURN_IF_ERROR(MoveUnderSystemd(state_dir, program, out));
  }
  // Uses the answer read before the move. A failure here is reported although the new boot service
  // is already in place, and nothing is rolled back.
  if (desktop_owned) {
    if (auto r = removeDesktopServiceArtifacts(); !r) {
      return Fail(domain::New(
          domain::kCodePlatform,
          "the CLI owns the boot service, but old Desktop service files could not be removed: " + r.error().Message()));
    }
  }
  return out(
      fmt::format("installed: the tunnel now starts at boot ({})\n"
                  "`sudo zanthera autostart off` undoes this; `sudo zanthera disconnect` stops it for now\n",
                  linuxBootRegistrationPath()));
}

Result<void> uninstallAutostart(const std::string& state_dir, bool force, const core::Output& out) {
  // Both conditions are needed: another product facing a desktop-owned slot must pass the claim
  // below, after which removeBootRegistration picks the desktop removal itself.
  if (desktopServiceConfigOwnsSlot() && selfProduct() == product::desktop) return removeDesktopService(false, out);
  ZA_RETURN_IF_ERROR(requireBootSlotClaim(state_dir, force));
  ZA_RETURN_IF_ERROR(removeBootRegistration());
  return out("run `" + clientdaemon::TextFor().DisconnectCommand() + "` to stop the one running now\n");
}

}  // namespace zanthera::cmd
