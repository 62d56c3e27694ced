#pragma once
// The machine of the tests of `autostart` and `desktop-service` as root
// runs them: a root-owned temporary root holding the systemd unit and the
// desktop service's files (its /etc and /opt), the scripted systemctl first
// on PATH, no OpenWrt, and no sudo or pkexec user nor a managing desktop
// in the environment. A test fixture derives from it.

#include <optional>
#include <string>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/scripted_systemctl_test.h"
#include "cmd/zanthera/host/services.h"
#include "core/seam.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd::testutil {

struct BootMachine {
  testsupport::TempDir root_, home_;
  std::string state_ = home_ / ".zanthera";
  std::string unit_ = root_ / "etc/systemd/system/zanthera-tunnel.service";
  ScriptedSystemctl systemctl_;
  testsupport::ScopedProcessEnv env_{{"SUDO_UID", std::nullopt},
                                     {"SUDO_USER", std::nullopt},
                                     {"PKEXEC_UID", std::nullopt},
                                     {"ZANTHERA_MANAGED_BY", std::nullopt}};
  core::ScopedOverride<std::string()> artifacts_{detail::DesktopArtifactRoot, [this] { return root_.Path(); }};
  core::ScopedOverride<std::string()> unit_path_{SystemdUnitPath, [this] { return unit_; }};
  // The machine runs systemd as init: its runtime directory exists.
  core::ScopedOverride<std::string()> booted_{detail::SystemdRuntimeDir, [this] { return root_.Path(); }};
  core::ScopedOverride<bool()> not_openwrt_{IsOpenWrt, [] { return false; }};
};

}  // namespace zanthera::cmd::testutil
