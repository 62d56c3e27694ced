// The watcher against the kernel's notifications, in a namespace of the
// test's own.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/netchange/watcher.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::clientnetwork {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own, because setns with CLONE_NEWNET moves only the calling thread
// and the test's thread has to stay where it is. The join makes the call synchronous, so fn may
// capture locals by reference. A failed ASSERT inside fn leaves only fn, so callers must check its
// results afterwards.
template <class F>
void InNamespace(const netns::Namespace& ns, F fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns: " << strerror(errno);
    } else {
      // Sockets opened in here stay in the namespace after this thread has ended, which lets a
      // watcher outlive the call.
      fn();
    }
    if (fd >= 0) ::close(fd);
  });
  t.join();
}

// This process's sockets (the watcher's live in another namespace, whose
// netlink table this thread cannot read).
int OpenNetlinkSockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // A failed opendir ends the loop at once and gives a count of 0.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // readlinkat writes no terminating NUL; the zero fill and the size less one supply it.
    char target[64] = {};
    // The entries "." and ".." are not links, so the call fails on them and they are skipped.
    if (::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1) <= 0) continue;
    std::string t(target);
    if (t.starts_with("socket:[")) ++n;
  }
  if (d) ::closedir(d);
  return n;
}

class InNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto a = netns::Namespace::Create();
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(netns::ConnectVeth(*a_, "10.78.0.1/24", *b_, "10.78.0.2/24"));
    // The peer's end of the veth pair is the gateway, so a default route exists before a test
    // starts to replace it.
    ASSERT_TRUE(a_->Run({"ip", "route", "replace", "default", "via", "10.78.0.2"}).has_value());
  }
  std::unique_ptr<netns::Namespace> a_, b_;
};

TEST_F(InNamespaceTest, TenDefaultRouteChangesLeaveOneSignal) {
  std::unique_ptr<Watcher> w;
  InNamespace(*a_, [&] {
    auto r = StartDefaultWatcher();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    w = std::move(*r);
  });
  // An ASSERT that failed in the lambda did not stop the test; w is still null then, and this line
  // does.
  ASSERT_TRUE(w);
  // One ip process for all ten, so they land within a few milliseconds.
  std::string batch = "/tmp/za-route-batch-" + std::to_string(::getpid());
  {
    std::ofstream f(batch);
    // Ending on another gateway than the one before.
    for (int i = 0; i < 10; ++i) f << "route replace default via 10.78.0." << (i % 2 ? 3 : 4) << "\n";
  }
  auto r = a_->Run({"ip", "-batch", batch});
  ::unlink(batch.c_str());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Polls for at most 300 × 10 ms = 3 s.
  for (int i = 0; i < 300 && !w->Updates().Pending(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // every notification is in
  // The first call takes the merged signal; the second, with a deadline of now, must find nothing
  // left.
  EXPECT_EQ(w->Updates().Receive(core::Background(), core::MonoNow()), UpdateQueue::Got::kSignal);
  EXPECT_EQ(w->Updates().Receive(core::Background(), core::MonoNow()), UpdateQueue::Got::kDue);
  w->Close();
  w->Close();
}

TEST_F(InNamespaceTest, FailedDefaultMonitorStartLeavesNoSocket) {
  int before = OpenNetlinkSockets();
  core::ScopedOverride fail(StartDefaultMonitor, [](netlink::DefaultInterfaceMonitor&) -> core::Result<void> {
    return core::Fail("default interface monitor: refused");
  });
  InNamespace(*a_, [&] {
    auto r = StartDefaultWatcher();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "default interface monitor: refused");
  });
  EXPECT_EQ(OpenNetlinkSockets(), before);
  // The network monitor did open its sockets before the failure.
  int opened = 0;
  // The replacement runs at the moment the second monitor would start, so counting there sees the
  // sockets that the first one holds.
  core::ScopedOverride count(StartDefaultMonitor, [&](netlink::DefaultInterfaceMonitor&) -> core::Result<void> {
    opened = OpenNetlinkSockets();
    return core::Fail("default interface monitor: refused");
  });
  InNamespace(*a_, [&] { EXPECT_FALSE(StartDefaultWatcher().has_value()); });
  EXPECT_GT(opened, before);
  EXPECT_EQ(OpenNetlinkSockets(), before);
}

}  // namespace
}  // namespace zanthera::clientnetwork
