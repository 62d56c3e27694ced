// The enhanced echo test over a path that misbehaves: the carrier servers
// and their echoes on the loopback of a namespace of the test's own, where
// nftables holds a carrier's packets for 2.5 s or drops a share of them at
// random, and netem loses 2 % of every packet.
//
//   ns (this thread, the servers' threads):  client --lo--> carrier server --lo--> echo

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/tunnel/diagnostic/enhanced_echo_servers_test.h"
#include "device/tunnel/diagnostic/enhanced_run.h"
#include "platform/net/addr.h"
#include "platform/net/stream.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;

uint16_t PortOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->second : 0;
}

class EnhancedRunPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    if (core::LookPath("nft").empty()) ZA_SKIP_MISSING() << "needs nft";
    auto ns = nn::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    orig_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns_, 0);
    const int fd = ::open(("/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    // Everything started from here on lives in the namespace.
    rt_ = std::make_unique<net::Runtime>(2);
    world_ = std::make_unique<testutil::EnhancedEchoServers>();
    auto started = world_->Start();
    ASSERT_TRUE(started) << started.error().Message();
  }

  void TearDown() override {
    world_.reset();
    rt_.reset();
    if (orig_ns_ >= 0) {
      (void)::setns(orig_ns_, CLONE_NEWNET);
      ::close(orig_ns_);
    }
  }

  EnhancedCandidateRun Candidate(std::string_view profile) {
    auto r = world_->Candidate(profile);
    r.Dialer = std::make_shared<const net::Dialer>(rt_->Executor());
    return r;
  }

  core::Result<std::string> Nft(const std::string& rules) {
    const std::string file = dir_ / "rules.nft";
    testsupport::WriteAll(file, rules);
    return ns_->Run({"nft", "-f", file});
  }

  std::future<EnhancedDiagnosticResult> Start(EnhancedCandidateRun run) {
    return std::async(std::launch::async,
                      [run = std::move(run)] { return RunEnhancedDiagnosticCandidate(core::Background(), run); });
  }

  testsupport::TempDir dir_;
  std::unique_ptr<nn::Namespace> ns_;
  std::unique_ptr<net::Runtime> rt_;
  std::unique_ptr<testutil::EnhancedEchoServers> world_;
  int orig_ns_ = -1;
};

// A stream carrier's packets held for 2.5 s mid-schedule: everything comes
// back in the end, but the silence makes the run "degraded".
TEST_F(EnhancedRunPath, SilenceOfTwoAndAHalfSecondsDegrades) {
  auto run = Candidate("anytls-v2");
  run.Duration = 5s;
  const uint16_t port = PortOf(run.Server);
  auto result = Start(run);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(
      Nft(fmt::format("table inet zahold {{\n  chain out {{\n    type filter hook output priority 0; policy "
                      "accept;\n    tcp dport {} drop\n  }}\n}}\n",
                      port)));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(ns_->Run({"nft", "delete", "table", "inet", "zahold"}));
  const auto res = result.get();
  EXPECT_EQ(res.status, "degraded") << res.failure_stage;
  EXPECT_GT(res.longest_gap_ms, 2000);
  EXPECT_GT(res.received, 0u);
  EXPECT_LE(res.received, res.sent);
}

// Two in a hundred of the relayed datagrams dropped at random on the way
// to the echo and back: the datagram carrier loses them, below 99 %.
TEST_F(EnhancedRunPath, RandomDatagramLossDegrades) {
  auto run = Candidate("hy2-h3-v1");
  run.Duration = 5s;
  run.PacketsPerSecond = 200;
  const uint16_t echo = PortOf(world_->UDPEchoAddr());
  ASSERT_TRUE(
      Nft(fmt::format("table inet zaloss {{\n  chain out {{\n    type filter hook output priority 0; policy "
                      "accept;\n    udp dport {0} numgen random mod 100 < 2 drop\n    udp sport {0} numgen "
                      "random mod 100 < 2 drop\n  }}\n}}\n",
                      echo)));
  const auto res = Start(run).get();
  EXPECT_EQ(res.status, "degraded") << res.failure_stage;
  EXPECT_LT(res.delivery_pct, 99);
  EXPECT_GT(res.delivery_pct, 80);
  EXPECT_LT(res.received, res.sent);
}

// netem's 2 % loss on the namespace's loopback, once the carrier is up (its
// preflight is one datagram): the datagram carrier shows it.
TEST_F(EnhancedRunPath, NetemLossDegrades) {
  if (!ns_->Run({"tc", "qdisc", "add", "dev", "lo", "root", "netem", "loss", "2%"})) {
    ZA_SKIP_MACHINE() << "sch_netem cannot be loaded on this kernel";
  }
  ASSERT_TRUE(ns_->Run({"tc", "qdisc", "del", "dev", "lo", "root"}));
  auto run = Candidate("hy2-salamander-v1");
  run.Duration = 5s;
  run.PacketsPerSecond = 200;
  auto result = Start(run);
  ASSERT_TRUE(testsupport::WaitFor([&] { return world_->QUICServer(true).Counters().preflights > 0; }));
  ASSERT_TRUE(ns_->Run({"tc", "qdisc", "add", "dev", "lo", "root", "netem", "loss", "2%"}));
  const auto res = result.get();
  EXPECT_EQ(res.status, "degraded") << res.failure_stage;
  EXPECT_LT(res.delivery_pct, 99);
  EXPECT_LT(res.received, res.sent);
}

}  // namespace
}  // namespace zanthera::zantheraclient
