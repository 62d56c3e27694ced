// The engine step with the real engine host: when the engine configuration
// can no longer be compiled, public flows through the local proxy must be
// refused (public reject configuration) or the proxy must be gone (engine
// stopped); they must never keep flowing.
//
//   [test process, netns zaNNNNnK]
//     engine host: mixed proxy 127.0.0.1:9918
//       └─ worker-egress ─▶ microsocks 127.0.0.1:<exit>   (the exit connector's stand-in)
//                             └─▶ nginx 203.0.113.10:80 (on lo; a public test address)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "device/engine/engine_host.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

constexpr uint16_t kExitPort = 41080;
constexpr char kPublic[] = "http://203.0.113.10/hello";

struct World {
  std::unique_ptr<netns::Namespace> ns;
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<netns::Process>> peers;

  std::string Setup() {
    auto n = netns::Namespace::Create();
    if (!n) return n.error().Message();
    ns = std::move(*n);
    const int fd = ::open(("/var/run/netns/" + ns->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return fmt::format("setns: {}", std::strerror(errno));
    ::close(fd);
    if (auto r = ns->Run({"ip", "addr", "add", "203.0.113.10/32", "dev", "lo"}); !r) return r.error().Message();
    std::filesystem::create_directories(dir / "www");
    testsupport::WriteAll(dir / "www/hello", "hello from the public side\n");
    testsupport::WriteAll(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{ listen 203.0.113.10:80; location / {{ root {0}/www; }} }}
}}
)",
                                                          dir.Path()));
    for (auto argv :
         std::vector<std::vector<std::string>>{{"nginx", "-p", dir.Path(), "-c", dir / "nginx.conf"},
                                               {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kExitPort)}}) {
      auto p = ns->Start(argv, dir / (argv[0] + ".out"));
      if (!p) return p.error().Message();
      peers.push_back(std::move(*p));
    }
    // Both listen within a moment; bounded wait.
    for (int i = 0; i < 50; ++i) {
      if (Fetch(false)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "nginx did not answer";
  }

  // curl straight or through the local proxy; true when the page came back.
  bool Fetch(bool via_proxy) const {
    std::vector<std::string> argv = {"curl", "-fsS", "-m", "5", "-o", "/dev/null"};
    if (via_proxy) {
      argv.insert(argv.end(), {"-x", "http://127.0.0.1:9918"});
    } else {
      argv.push_back("--noproxy");
      argv.push_back("*");
    }
    argv.push_back(kPublic);
    return ns->Run(argv, std::chrono::seconds(10)).has_value();
  }
};

// A state whose engine step runs against the real engine host.
struct EngineDaemon {
  std::shared_ptr<zantheraclient::Identity> id = testfx::DeviceIdentity();
  clientengine::Engine host;
  engineHostView engine{host};
  deviceLoopState st;
  core::ScopedOverride<bool()> v6{DefaultInterfaceHasPublicIPv6, [] { return true; }};

  explicit EngineDaemon(const std::string& dir) {
    st.stateDir = dir;
    st.identity = id.get();
    st.engine = &engine;
    st.networkConfig = std::make_unique<v1::NetworkConfig>(testfx::Doc());
    st.exitAddress = networkpolicy::AddrPort{*core::IPAddr::Parse("127.0.0.1"), kExitPort};
  }
};

#define REQUIRE_WORLD(w)                                                                       \
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace and peers"; \
  World w;                                                                                     \
  if (auto e = w.Setup(); !e.empty()) FAIL() << "setting up the peers: " << e

TEST(DaemonApplyRouteNetns, CompileFailureWithLastGoodRejectsPublicFlows) {
  REQUIRE_WORLD(w);
  testsupport::TempDir state;
  testfx::SaveProfile(state.Path(), v1::TAKEOVER_MODE_OFF);
  EngineDaemon d(state.Path());
  testfx::LogCapture log;

  applyRouteConfig(d.st);
  ASSERT_EQ(d.st.appliedRoute.state, kRouteNormal) << d.st.lastCaptureError;
  ASSERT_TRUE(d.host.Running());
  EXPECT_TRUE(d.st.lastGoodRouteConfig.has_value());
  EXPECT_EQ(d.st.routePublicIPv6, std::optional<bool>(true));
  EXPECT_TRUE(w.Fetch(true)) << "the normal configuration carries public flows";
  EXPECT_EQ(log.Count("engine listening on 127.0.0.1:9918 (takeover off"), 1u);

  // The profile becomes unreadable: the next pass cannot compile.
  testsupport::WriteAll(state / "route-profile.json", "{\"mode\": ");
  applyRouteConfig(d.st);
  EXPECT_EQ(d.st.appliedRoute.state, kRouteFailClosed);
  EXPECT_TRUE(d.st.appliedRoute.profileRevision.empty());
  EXPECT_FALSE(d.st.routePublicIPv6.has_value());
  EXPECT_NE(d.st.appliedRoute.applied, core::WallTime{});
  EXPECT_TRUE(d.host.Running());
  EXPECT_EQ(d.st.policyRefresh.failures, 1);
  EXPECT_FALSE(w.Fetch(true)) << "public flows must be refused on the reject configuration";
  EXPECT_EQ(log.Count("(replaced the old split-tunnel with a public reject route)"), 1u);

  // Fixed again: the normal configuration comes back.
  testfx::SaveProfile(state.Path(), v1::TAKEOVER_MODE_OFF);
  applyRouteConfig(d.st);
  EXPECT_EQ(d.st.appliedRoute.state, kRouteNormal);
  EXPECT_EQ(d.st.policyRefresh.failures, 0);
  EXPECT_TRUE(w.Fetch(true));
  EXPECT_EQ(log.Count("successful policy compilation after 1 failed refreshes"), 1u);
}

TEST(DaemonApplyRouteNetns, CompileFailureWithoutLastGoodStopsTheEngine) {
  REQUIRE_WORLD(w);
  testsupport::TempDir state;
  testfx::SaveProfile(state.Path(), v1::TAKEOVER_MODE_OFF);
  EngineDaemon d(state.Path());
  // An engine left running by an earlier configuration this state never
  // recorded as good.
  {
    EngineDaemon earlier(state.Path());
    auto compiled = compileRouteConfigWithPortalAndExitPolicy(
        *earlier.st.networkConfig, *earlier.id, state.Path(), "za0", "", false, std::chrono::seconds(2),
        earlier.st.exitAddress, kExitConnectTimeout, std::nullopt);
    ASSERT_TRUE(compiled) << compiled.error().Message();
    ASSERT_TRUE(d.host.Apply(compiled->config));
  }
  ASSERT_TRUE(w.Fetch(true));

  testsupport::WriteAll(state / "route-profile.json", "{\"mode\": ");
  testfx::LogCapture log;
  applyRouteConfig(d.st);
  EXPECT_FALSE(d.host.Running());
  EXPECT_EQ(d.st.appliedRoute.state, kRouteUnavailable);
  EXPECT_FALSE(d.st.captureOK);
  EXPECT_TRUE(d.st.captureDegraded);  // no readable profile: automatic capture was wanted
  EXPECT_EQ(d.st.lastCaptureError.rfind("route profile is malformed: ", 0), 0u) << d.st.lastCaptureError;
  EXPECT_FALSE(w.Fetch(true)) << "nothing may listen on the proxy port";
  EXPECT_EQ(log.Count("(stopped the old split-tunnel after the public reject route also failed)"), 1u);
}

}  // namespace
}  // namespace zanthera::cmd
