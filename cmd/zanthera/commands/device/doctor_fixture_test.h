/*
 * Sets up each doctor test with two temporary directories: one holds the device state, the other
 * stands in for host paths that the overridden lookups report. Nothing exists at those host paths
 * until a test calls Register, and no routing profile until it calls SaveProfile.
 */
#pragma once
// The fixture of the doctor check tests: a state directory of its own, and
// no boot registration or supervisor unless a test makes one.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/seam.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd::testutil {

class DoctorTest : public ::testing::Test {
 protected:
  testsupport::TempDir state_;
  testsupport::TempDir host_;
  core::ScopedOverride<bool()> openwrt_{IsOpenWrt, [] { return false; }};
  // The lambdas read host_ when they are called, so host_ must stay declared above the overrides:
  // it is then built before them and destroyed after them.
  core::ScopedOverride<std::string()> unit_{SystemdUnitPath, [this] { return host_.Path() + "/tunnel.service"; }};
  core::ScopedOverride<std::string()> systemd_{detail::SystemdRuntimeDir,
                                               [this] { return host_.Path() + "/no-systemd"; }};

  const std::string& dir() const { return state_.Path(); }

  void Register(const std::string& program) {
    testsupport::WriteAll(host_.Path() + "/tunnel.service",
                          "[Service]\nExecStart=" + program + " connect --foreground --state " + dir() + "\n");
  }

  void SaveProfile(v1::RoutingMode mode, v1::TakeoverMode takeover,
                   const std::function<void(v1::RoutingProfile&)>& more = {}) {
    v1::RoutingProfile p;
    p.set_mode(mode);
    p.set_takeover(takeover);
    if (more) more(p);
    auto saved = routeProfileStore(dir()).Save(p);
    // A failed save marks the test failed but returns only from this helper.
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  }
};

}  // namespace zanthera::cmd::testutil
