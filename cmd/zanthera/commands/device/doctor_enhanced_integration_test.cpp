// `doctor --enhanced` on OpenWrt: the carriers' outer sockets carry the
// outer-socket mark, as the live tunnel's do. The command runs in this
// process inside a namespace of the test's own, where `ss` sees only its
// sockets and those of the carrier servers.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor_enhanced_fixture_test.h"
#include "core/process.h"
#include "platform/net/addr.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// Moves the test's thread into a network namespace of its own before the servers start. On Linux a
// new thread inherits the namespace of its creator, so the server threads and the std::async
// thread of the command, which start afterwards, land there without a setns of their own.
class EnhancedCommandOpenWrt : public testutil::EnhancedCommand {
 protected:
  void BeforeServers() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces and socket marks";
    if (core::LookPath("ss").empty()) ZA_SKIP_MISSING() << "needs ss";
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    // Opened before setns, as afterwards this path names the new namespace; TearDown needs it to
    // bring the thread back for later tests.
    orig_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns_, 0);
    const int fd = ::open(("/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }

  void TearDown() override {
    // The servers go first, while the thread is still in their namespace; after a skip both
    // pointers are null and reset does nothing.
    world_.reset();
    cp_.reset();
    // Still -1 when set-up was skipped before the descriptor was opened.
    if (orig_ns_ >= 0) {
      (void)::setns(orig_ns_, CLONE_NEWNET);
      ::close(orig_ns_);
    }
  }

  // Whether `ss` (with `flags`) lists a socket toward `port` that carries
  // the mark 0x40.
  bool MarkedToward(const std::string& flags, uint16_t port) {
    auto out = ns_->Run({"ss", flags});
    if (!out) return false;
    std::istringstream lines(*out);
    // Colon and trailing space bound the number, so port 443 matches neither 8443 nor 4433.
    const std::string peer = ":" + std::to_string(port) + " ";
    for (std::string line; std::getline(lines, line);) {
      if (line.find(peer) != std::string::npos && line.find("fwmark:0x40") != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<netns::Namespace> ns_;
  int orig_ns_ = -1;
};

TEST_F(EnhancedCommandOpenWrt, CarrierSocketsCarryTheOuterMark) {
  testsupport::ScopedEnv env({{"ZANTHERA_OPENWRT", "1"}});
  const auto plan = PlanFor({"anytls-v2", "hy2-h3-v1"});
  Serve(plan);
  const uint16_t tcp_port = net::SplitHostPort(plan.candidates(0).server())->second;
  const uint16_t udp_port = net::SplitHostPort(plan.candidates(1).server())->second;
  // Run blocks until the command ends, so it gets its own thread while this one polls for the live
  // sockets.
  auto run = std::async(std::launch::async, [this] { return Run({"doctor", "--enhanced"}); });
  bool tcp = false, udp = false;
  // Each flag stays true once set, so the two sockets need not show in the same round. The 150
  // rounds sleep 15 s in total, against 10 s for two candidates of 5 s each.
  for (int i = 0; i < 150 && !(tcp && udp); ++i) {
    tcp = tcp || MarkedToward("-tne", tcp_port);
    udp = udp || MarkedToward("-une", udp_port);
    std::this_thread::sleep_for(100ms);
  }
  const auto r = run.get();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(tcp) << "no TCP socket toward the AnyTLS server with fwmark 0x40";
  EXPECT_TRUE(udp) << "no UDP socket toward the Hysteria2 server with fwmark 0x40";
  auto stored = decodeEnhancedDiagnosticRun(testsupport::ReadAll(ResultPath()));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->results.size(), 2u);
  for (const auto& res : stored->results) EXPECT_EQ(res.status, "passed") << res.profile_id << " " << res.failure_stage;
}

}  // namespace
}  // namespace zanthera::cmd
