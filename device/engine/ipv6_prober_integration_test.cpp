// The IPv6 path prober's real dials against targets in a peer namespace:
// listeners, resets, silent drops and unreachable routes.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "device/engine/ipv6_prober.h"
#include "platform/net/stream.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;
using V = IPv6PathVerdict;

// The test process's thread in namespace `a` (its runtime threads are
// started after the move, so they live there too), targets in `b` behind a
// veth pair: veth0 2001:db8:1::1/64, veth1 2001:db8:1::2/64.
class ProberNet : public ::testing::Test {
 protected:
  // The order matters: the thread enters namespace a only once the veth pair and both IPv6
  // addresses exist, and the runtime and the index lookup come after the move, because
  // if_nametoindex answers for the caller's own namespace.
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto a = netns::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(netns::ConnectVeth(*a_, "192.0.2.1/24", *b_, "192.0.2.2/24"));
    // With nodad the address is usable at once. During duplicate address detection it would be
    // tentative, and a dial could fail for want of a source address, which counts as dead.
    ASSERT_TRUE(a_->Run({"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "veth0", "nodad"}));
    ASSERT_TRUE(b_->Run({"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "veth1", "nodad"}));
    int fd = ::open(("/var/run/netns/" + a_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);
    rt_ = std::make_unique<net::Runtime>(2);
    iface_ = {"veth0",
              static_cast<int>(::if_nametoindex("veth0")),
              {*core::IPPrefix::Parse("192.0.2.1/24"), *core::IPPrefix::Parse("2001:db8:1::1/64")}};
    ASSERT_GT(iface_.index, 0);
  }
  // The prober goes first because it holds the executor of rt_ and its callbacks point into this
  // fixture.
  void TearDown() override {
    prober_.reset();
    rt_.reset();
  }

  // A prober with `targets`, counting its dials, on a clock the test moves.
  IPv6PathProber& Prober(std::vector<std::pair<const char*, uint16_t>> targets) {
    IPv6PathProber::Options o;
    // Options starts out with the public endpoints, which must not be dialled from here, so the
    // list is emptied before the test's own targets go in.
    o.targets.clear();
    for (auto [addr, port] : targets) o.targets.push_back({*core::IPAddr::Parse(addr), port});
    o.executor = rt_->Executor();
    o.now = [this] { return now_; };
    o.logf = [](std::string_view) {};
    // The lambda is no coroutine itself, so the count rises when the prober asks for a dial,
    // before the real dial runs. The counter is atomic because the runtime has two threads.
    o.dial = [this](core::Context ctx, ProbeTarget t, ProbeInterface i) {
      ++dials_;
      return DialIPv6ProbeTarget(std::move(ctx), t, std::move(i));
    };
    prober_ = std::make_unique<IPv6PathProber>(std::move(o));
    return *prober_;
  }

  // How long one synchronous verdict takes.
  std::pair<V, std::chrono::milliseconds> Timed() {
    // Measured on the steady clock, since now_ stands still unless a test moves it and would show
    // every verdict as taking no time.
    auto start = std::chrono::steady_clock::now();
    V v = prober_->Verdict(true, iface_);
    return {v, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  std::unique_ptr<netns::Namespace> a_, b_;
  std::unique_ptr<net::Runtime> rt_;
  std::unique_ptr<IPv6PathProber> prober_;
  ProbeInterface iface_;
  std::atomic<int> dials_{0};
  core::MonoTime now_ = core::MonoTime(std::chrono::hours(1000));
  testsupport::TempDir dir_;
};

TEST_F(ProberNet, AListenerMeansAlive) {
  auto srv =
      b_->Start({"socat", "TCP6-LISTEN:443,fork,reuseaddr,bind=[2001:db8:1::2]", "SYSTEM:true"}, dir_ / "socat.log");
  ASSERT_TRUE(srv) << srv.error().Message();
  // Without this wait the dial could come before socat listens. The kernel would then answer with
  // a reset, which also counts as alive, and the test would pass without a listener. The -H flag
  // drops the header, so any output means a listening socket.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto ss = b_->Run({"ss", "-Hltn", "sport = :443"});
    return ss && !ss->empty();
  }));
  Prober({{"2001:db8:1::2", 443}});
  auto [v, took] = Timed();
  EXPECT_EQ(v, V::kAlive);
  // The bound lies under the 1500 ms budget, so passing means that an answer decided the verdict
  // and not the end of the budget.
  EXPECT_LT(took, 1400ms);
}

TEST_F(ProberNet, AResetMeansAlive) {
  Prober({{"2001:db8:1::2", 443}, {"2001:db8:1::2", 53}});
  auto [v, took] = Timed();
  EXPECT_EQ(v, V::kAlive) << "closed ports answer with a reset";
  EXPECT_LT(took, 1400ms);
}

TEST_F(ProberNet, ASilentDropIsDeadAfterTheBudgetAndCached) {
  ASSERT_TRUE(b_->Run({"nft", "add", "table", "inet", "probe"}));
  ASSERT_TRUE(
      b_->Run({"nft", "add", "chain", "inet", "probe", "in", "{ type filter hook input priority 0; policy accept; }"}));
  // A drop rule sends nothing back, unlike a closed port, so the connection attempt gets neither
  // an acceptance nor a reset.
  ASSERT_TRUE(b_->Run({"nft", "add", "rule", "inet", "probe", "in", "tcp", "dport", "{ 53, 443 }", "drop"}));
  Prober({{"2001:db8:1::2", 443}, {"2001:db8:1::2", 53}});
  auto [v, took] = Timed();
  EXPECT_EQ(v, V::kDead);
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s) << "the budget, not a dial's own minutes-long time-out";
  EXPECT_EQ(dials_, 2);

  // The dead verdict was stored at now_ and lives 45 s, so at 44 s it must still answer without a
  // dial.
  now_ += 44s;
  auto [cached, fast] = Timed();
  EXPECT_EQ(cached, V::kDead);
  EXPECT_LT(fast, 1400ms) << "not a new probe's budget";
  EXPECT_EQ(dials_, 2) << "cached for 45 s";

  // This makes exactly 45 s, so the entry has to count as expired at the very end of its life.
  // With the drop rule gone, the closed ports answer with resets again.
  now_ += 1s;
  ASSERT_TRUE(b_->Run({"nft", "delete", "table", "inet", "probe"}));
  auto [again, _] = Timed();
  EXPECT_EQ(again, V::kAlive) << "probed again once the dead verdict expired";
  // Not an exact count: the first reset may decide the probe before the second target is dialled,
  // giving three dials or four.
  EXPECT_GT(dials_, 2);
}

TEST_F(ProberNet, AnUnreachableRouteIsDead) {
  // An unreachable route makes connect fail locally with an error that counts as dead, so no
  // packet has to time out.
  ASSERT_TRUE(a_->Run({"ip", "-6", "route", "add", "unreachable", "2001:db8:9::/64"}));
  Prober({{"2001:db8:9::1", 443}, {"2001:db8:9::1", 53}});
  auto [v, took] = Timed();
  EXPECT_EQ(v, V::kDead);
  EXPECT_LT(took, 1400ms) << "the route refuses at once";
}

TEST_F(ProberNet, TheDialIsBoundToTheInterface) {
  // A second link to the same peer network: bound to it, the dials cannot
  // leave through veth0 and find nothing there.
  ASSERT_TRUE(a_->Run({"ip", "link", "add", "d1", "type", "veth", "peer", "name", "d1p"}));
  ASSERT_TRUE(a_->Run({"ip", "link", "set", "d1", "up"}));
  ASSERT_TRUE(a_->Run({"ip", "link", "set", "d1p", "up"}));
  Prober({{"2001:db8:1::2", 443}, {"2001:db8:1::2", 53}});
  ProbeInterface d1{"d1", static_cast<int>(::if_nametoindex("d1")), iface_.addresses};
  // Only "not alive" is required, because the way a dial fails on a link without a path to the
  // peer may count as dead or as unknown.
  EXPECT_NE(prober_->Verdict(true, d1), V::kAlive);
  // The control: the same targets answer through veth0. The verdict on d1 does not stand in for
  // this one, as verdicts are kept per name and index.
  EXPECT_EQ(prober_->Verdict(true, iface_), V::kAlive);
}

}  // namespace
}  // namespace zanthera::clientengine
