// The Tailscale lookup of the engine configuration against real interfaces:
// the test process enters a namespace of its own, where a TUN device named
// like Tailscale's can be created without touching the host.
//
//   [test process, netns zaNNNNnK]
//     lo
//     tailscale0 (tun, up)      -- only in the rows that want one
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

// Returns a pointer into `c`, so it is valid only while that configuration lives. The first
// outbound with the tag wins, and null means none has it.
const networkpolicy::RouterOutbound* FindOutbound(const networkpolicy::RouterConfig& c, std::string_view tag) {
  for (const auto& o : c.Outbounds)
    if (o.Tag == tag) return &o;
  return nullptr;
}

// Each row compiles a whole configuration and checks three things together: whether the real
// lookup ran, which interface the tailscale-direct outbound is bound to, and the resulting
// takeover mode. Only an unsuspended TUN takeover may look the interface up, even when the device
// is there.
TEST(DaemonEngineConfigNetns, TailscaleTunIsLookedUpOnlyForAnActiveTunTakeover) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace and a TUN device";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const int fd = ::open(("/var/run/netns/" + (*ns)->Name()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // setns moves only the calling thread. It has to come before the cases, because the real lookup
  // lists the interfaces of the namespace its thread is in.
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
  ::close(fd);

  // The real lookup, counted.
  int lookups = 0;
  // Takes the default lookup out of the seam, so the counting override can call it directly.
  // Calling through the seam from inside the override would reach the override again.
  auto real = CurrentTailscaleInterface.Swap(nullptr);
  core::ScopedOverride counted(CurrentTailscaleInterface, [&] {
    ++lookups;
    return real();
  });
  // A fixed verdict keeps the result independent of the host and makes the expected runtime
  // revision computable below.
  core::ScopedOverride v6(DefaultInterfaceHasPublicIPv6, [] { return false; });

  struct Case {
    std::string name;
    bool tun_present;
    bool suspended;
    v1::TakeoverMode takeover;
    bool lookup;
    std::string bound;  // the tailscale-direct outbound's interface; "" for none
    v1::TakeoverMode mode;
  } cases[] = {
      {"no tailscale tun", false, false, v1::TAKEOVER_MODE_TUN, true, "", v1::TAKEOVER_MODE_TUN},
      {"tun takeover", true, false, v1::TAKEOVER_MODE_TUN, true, "tailscale0", v1::TAKEOVER_MODE_TUN},
      {"tun takeover suspended", true, true, v1::TAKEOVER_MODE_TUN, false, "", v1::TAKEOVER_MODE_OFF},
      {"system proxy", true, false, v1::TAKEOVER_MODE_SYSTEM_PROXY, false, "", v1::TAKEOVER_MODE_SYSTEM_PROXY},
      {"system proxy suspended", true, true, v1::TAKEOVER_MODE_SYSTEM_PROXY, false, "", v1::TAKEOVER_MODE_OFF},
      {"off", true, false, v1::TAKEOVER_MODE_OFF, false, "", v1::TAKEOVER_MODE_OFF},
  };
  bool have_tun = false;
  // The order of the rows matters: the device is created at the first row that wants it and stays
  // up for the later ones, so the row without it must come first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tun_present && !have_tun) {
      auto add = (*ns)->Run({"ip", "tuntap", "add", "dev", "tailscale0", "mode", "tun"});
      ASSERT_TRUE(add) << add.error().Message();
      auto up = (*ns)->Run({"ip", "link", "set", "tailscale0", "up"});
      ASSERT_TRUE(up) << up.error().Message();
      have_tun = true;
    }
    testsupport::TempDir dir;
    testfx::SaveProfile(dir.Path(), c.takeover);
    zantheraclient::Identity id;
    id.WorkerID = testfx::kDevice;
    // The counter outlives a row, so it starts again from zero before each compile.
    lookups = 0;
    auto out = compileRouteConfigWithPortalAndExitPolicy(testfx::Doc(), id, dir.Path(), "za0", "", c.suspended,
                                                         std::chrono::seconds(2), std::nullopt, kExitConnectTimeout,
                                                         std::nullopt);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(lookups, c.lookup ? 1 : 0);
    EXPECT_EQ(out->takeover, c.mode);
    const auto* ts = FindOutbound(out->config, "tailscale-direct");
    // An absent outbound and one without a bound interface both compare as "" here.
    EXPECT_EQ(ts ? ts->BindInterface : "", c.bound);
    // The last argument is the verdict of the `v6` override, and the empty URL is the portal URL
    // passed to the compile above.
    EXPECT_EQ(out->desired.runtimeRevision, routeRuntimeRevisionFor("", c.suspended, false));
    EXPECT_FALSE(out->publicIPv6);
  }
}

}  // namespace
}  // namespace zanthera::cmd
