// The integration tests of this package run in a network namespace and a
// mount namespace of their own, entered once before any thread starts: every
// link, address and route they make lives and dies with this process, and
// /run/wireguard is a private, empty directory.

#include "device/tunnel/applier/netns_env_test.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "device/tunnel/carriers/stream_bind.h"
#include "platform/net/stream.h"
#include "testing/netns/netns.h"

namespace zanthera::zantheraclient {
namespace {

bool g_isolated = false;

class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!netns::HaveRoot()) return;
    if (auto r = netns::PrivateMounts({"/run/wireguard"}); !r) {
      std::fprintf(stderr, "private mounts: %s\n", r.error().Message().c_str());
      return;
    }
    if (::unshare(CLONE_NEWNET) < 0) {
      std::perror("unshare network namespace");
      return;
    }
    if (!RunTool({"ip", "link", "set", "lo", "up"})) return;
    // The runtimes' threads open the carriers' sockets; started here, they
    // live in this namespace whatever namespace a test's thread has joined
    // when it first needs them.
    (void)net::Runtime::Process();
    (void)CarrierRuntime();
    g_isolated = true;
  }
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

}  // namespace

bool InIsolatedNetwork() { return g_isolated; }

core::Result<std::string> RunTool(const std::vector<std::string>& argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(20));
  auto out = core::RunCommand(ctx, core::Command{.argv = argv});
  cancel();
  return out;
}

}  // namespace zanthera::zantheraclient
