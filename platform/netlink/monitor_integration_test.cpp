// The monitors against the kernel, in a namespace of the test's own.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netlink/monitor.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::netlink {
namespace {

using namespace std::chrono_literals;

// setns moves only the calling thread, so fn runs on a thread of its own and the test's thread
// keeps its namespace. The join makes everything fn did visible to the caller.
template <class F>
void InNamespace(const netns::Namespace& ns, F fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns: " << strerror(errno);
    } else {
      fn();
    }
    if (fd >= 0) ::close(fd);
  });
  t.join();
}

// Filled on the runtime's thread and read by the test's, hence the lock around each access. Last
// needs at least one recorded call.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<DefaultInterface, int>> calls;
  size_t Count() {
    std::lock_guard l(mu);
    return calls.size();
  }
  std::pair<DefaultInterface, int> Last() {
    std::lock_guard l(mu);
    return calls.back();
  }
};

// Waits up to `limit` for `n` calls; then a little longer for strays.
size_t Settle(Seen& seen, size_t n, std::chrono::milliseconds limit = 3s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end && seen.Count() < n;)
    std::this_thread::sleep_for(10ms);
  // The extra 300 ms lets a surplus call show up. A step that expects none uses up its 500 ms
  // limit first and so takes about 800 ms.
  std::this_thread::sleep_for(300ms);
  return seen.Count();
}

// Walks one namespace through route and address changes and checks which of them reach the
// default-interface callback, and with which flags.
TEST(DefaultInterfaceMonitor, CallsBackOnlyForTheDefaultPath) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  auto a = netns::Namespace::Create();
  auto b = netns::Namespace::Create();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(netns::ConnectVeth(**a, "10.77.0.1/24", **b, "10.77.0.2/24"));
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = (*a)->Run(args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  };
  ip({"link", "add", "side0", "type", "veth", "peer", "name", "side1"});
  ip({"link", "set", "side0", "up"});
  ip({"route", "replace", "default", "via", "10.77.0.2"});

  NetworkUpdateMonitor net;
  DefaultInterfaceMonitor def(net);
  Seen seen;
  std::atomic<int> bursts{0};
  net.RegisterCallback([&](unsigned) { ++bursts; });
  def.RegisterCallback([&](const DefaultInterface& d, int flags) {
    std::lock_guard l(seen.mu);
    seen.calls.emplace_back(d, flags);
  });
  // Only the two Starts need the namespace: the sockets they open stay in it after the helper
  // thread has ended.
  InNamespace(**a, [&] {
    auto s = net.Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto d = def.Start();
    ASSERT_TRUE(d.has_value()) << d.error().Message();
  });
  DefaultInterface first = def.Current();
  EXPECT_EQ(first.name, "veth0");
  EXPECT_EQ(first.gateway.String(), "10.77.0.2");

  struct Step {
    const char* what;
    std::vector<std::string> args;
    bool heard;  // the kernel announces it
    bool calls;
    int flags;
  };
  // Each step builds on the state the previous one left. Moving to side0 drops the gateway and
  // brings other addresses, so all bits are set: 1 | 2 | 4 = 7. Deleting that route then gives 1 |
  // 4 = 5, as it had no gateway to lose.
  const Step steps[] = {
      {"a route elsewhere", {"route", "add", "10.99.0.0/16", "via", "10.77.0.2"}, true, false, 0},
      {"an address on another link", {"addr", "add", "10.55.0.1/24", "dev", "side0"}, true, false, 0},
      {"the same default route again", {"route", "replace", "default", "via", "10.77.0.2"}, false, false, 0},
      {"another gateway", {"route", "replace", "default", "via", "10.77.0.3"}, true, true, kGatewayChanged},
      {"an address on the default link", {"addr", "add", "10.77.0.9/24", "dev", "veth0"}, true, true, kLinkChanged},
      {"another interface",
       {"route", "replace", "default", "dev", "side0"},
       true,
       true,
       kInterfaceChanged | kGatewayChanged | kLinkChanged},
      {"no default route", {"route", "del", "default"}, true, true, kInterfaceChanged | kLinkChanged},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    size_t before = seen.Count();
    int bursts_before = bursts.load();
    ip(s.args);
    size_t after = Settle(seen, before + 1, s.calls ? 3s : 500ms);
    // Proves that the monitor was awake: without it, a step that expects no call would also pass
    // if no notification arrived. Where heard is false, the burst count is not checked.
    if (s.heard) {
      EXPECT_GT(bursts.load(), bursts_before) << "the kernel's notification was not heard";
    }
    EXPECT_EQ(after, before + (s.calls ? 1 : 0));
    if (s.calls && after > before) {
      EXPECT_EQ(seen.Last().second, s.flags);
    }
  }
  EXPECT_EQ(def.Current().index, 0);

  def.Close();
  net.Close();
  size_t closed_at = seen.Count();
  // A real change to the default route, which would have made a call before the monitors were
  // closed.
  ip({"route", "replace", "default", "via", "10.77.0.2"});
  EXPECT_EQ(Settle(seen, closed_at + 1, 500ms), closed_at) << "no call after Close";
}

}  // namespace
}  // namespace zanthera::netlink
