// The engine host with the real TUN inbound when nftables refuses the
// redirect: the host runs the TUN without it and says so once.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/seam.h"
#include "device/engine/engine_host.h"
#include "platform/engine/redirect.h"
#include "platform/net/stream.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::clientengine {
namespace {

networkpolicy::RouterConfig TunConfig() {
  networkpolicy::RouterConfig c;
  c.Log.Level = "warn";
  networkpolicy::RouterInbound tun;
  tun.Type = "tun";
  tun.Tag = "tun-in";
  tun.InterfaceName = "zr0";
  tun.Address = {"172.19.0.1/30"};
  tun.AutoRoute = true;
  // Makes the start depend on nftables, which the test then refuses.
  tun.AutoRedirect = true;
  c.Inbounds.push_back(tun);
  networkpolicy::RouterOutbound out;
  out.Type = "direct";
  out.Tag = "direct";
  c.Outbounds.push_back(out);
  c.Route.Final = "direct";
  return c;
}

TEST(EngineHost, RefusedNftablesRunsTheTunWithoutAutoRedirect) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  if (!std::filesystem::exists("/dev/net/tun")) ZA_SKIP_MISSING() << "needs /dev/net/tun";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  int nft_calls = 0;
  // Replaces the nftables runner until the test ends, counting calls so the test can tell a
  // remembered refusal from a repeated attempt.
  core::ScopedOverride refuse(engine::RunNftCommands, [&](const std::string&) -> core::Result<void> {
    ++nft_calls;
    return core::Fail("Error: Could not process rule: Operation not supported");
  });
  std::vector<std::string> lines;
  std::mutex mu;
  // Log lines can come from several threads, hence the lock. The sink holds references to locals,
  // so the previous one has to be restored before they go out of scope.
  auto prev = core::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // The runtime's threads start here, outside the namespace, so the tests
  // after this one keep theirs.
  (void)net::Runtime::Process();
  // setns with CLONE_NEWNET moves only the calling thread, so the engine runs on a thread of its
  // own and the main thread keeps its network. A failed ASSERT inside leaves just this lambda; the
  // join and the checks below still run.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + (*ns)->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) << strerror(errno);
    ::close(fd);
    Engine eng;
    const auto cfg = TunConfig();
    auto r = eng.Apply(cfg);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(eng.Running());
    EXPECT_TRUE((*ns)->Run({"ip", "link", "show", "zr0"}).has_value()) << "the TUN runs";
    // Any difference will do: the second Apply must succeed with auto_redirect still requested in
    // the configuration, without another nftables call.
    auto changed = cfg;
    changed.Log.Level = "error";
    r = eng.Apply(changed);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    eng.Stop();
  });
  t.join();
  core::SetLogSink(prev);
  EXPECT_EQ(nft_calls, 1) << "a later configuration asks nftables again";
  int said = 0;
  std::lock_guard lock(mu);
  for (const auto& l : lines) {
    if (l.starts_with("engine: start with auto_redirect failed (inbound/tun[tun-in]: engine: auto_redirect: Error: "
                      "Could not process rule: Operation not supported); running without it")) {
      ++said;
    }
  }
  // Two configurations were applied, yet the fallback is logged a single time.
  EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace zanthera::clientengine
