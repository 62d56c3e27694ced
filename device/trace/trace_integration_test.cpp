// The trace programs between namespaces joined by veth pairs, forwarding on
// in both routers; the test process enters "a" and traces b:
//
//   a 10.9.1.1 ── 10.9.1.2 r1 10.9.2.1 ── 10.9.2.2 r2 10.9.3.1 ── 10.9.3.2 b
//                                               (nft forward drop to b when partial)

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/trace/trace.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clienttrace {
namespace {

using namespace std::chrono_literals;

// Builds the chain a, r1, r2, b anew for each test and leaves the test thread inside a, so that
// TraceRoute itself needs no knowledge of namespaces. The tests skip without root or without one
// of the three programs.
class TraceBetweenNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* p : {"traceroute", "tracepath", "nft"}) {
      if (core::LookPath(p).empty()) ZA_SKIP_MISSING() << p << " is not installed";
    }
    for (auto* slot : {&a_, &r1_, &r2_, &b_}) {
      auto n = netns::Namespace::Create();
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      *slot = std::move(*n);
    }
    Must(netns::ConnectVeth(*a_, "10.9.1.1/24", *r1_, "10.9.1.2/24"));
    Must(netns::ConnectVeth(*r1_, "10.9.2.1/24", *r2_, "10.9.2.2/24"));
    Must(netns::ConnectVeth(*r2_, "10.9.3.1/24", *b_, "10.9.3.2/24"));
    Run(*a_, {"ip", "route", "add", "default", "via", "10.9.1.2"});
    Run(*r1_, {"ip", "route", "add", "10.9.3.0/24", "via", "10.9.2.2"});
    Run(*r2_, {"ip", "route", "add", "10.9.1.0/24", "via", "10.9.2.1"});
    Run(*b_, {"ip", "route", "add", "default", "via", "10.9.3.1"});
    for (auto* r : {&r1_, &r2_}) Run(**r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    // The trace programs this process starts inherit the namespace of the
    // thread that starts them.
    int fd = ::open(("/var/run/netns/" + a_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Moves only the calling thread. The descriptor can be closed afterwards, as the thread itself
    // then keeps the namespace in use.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);
  }

  // ASSERT_TRUE returns from this helper only: the test is marked as failed, but the caller goes
  // on to its next step.
  void Must(core::Result<void> r) { ASSERT_TRUE(r.has_value()) << r.error().Message(); }
  void Run(const netns::Namespace& ns, const std::vector<std::string>& argv) {
    auto r = ns.Run(argv);
    ASSERT_TRUE(r.has_value()) << fmt::format("{}: {}", fmt::join(argv, " "), r.error().Message());
  }

  // Hops from index `first_timed_out` on must be silent, the ones before it must show "private",
  // which is how 10.9.x.x is reported. With three hops, 4 means that none is silent.
  static void ExpectHops(const Trace& t, int first_timed_out) {
    for (size_t i = 0; i < t.Hops.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.Hops[i].Index, static_cast<int>(i) + 1);
      bool timed_out = t.Hops[i].Index >= first_timed_out;
      EXPECT_EQ(t.Hops[i].TimedOut, timed_out);
      if (!timed_out) {
        EXPECT_EQ(t.Hops[i].Addresses, std::vector<std::string>{"private"});
      }
    }
  }

  std::unique_ptr<netns::Namespace> a_, r1_, r2_, b_;
};

TEST_F(TraceBetweenNamespaces, TracerouteReachesB) {
  Trace t = TraceRoute(core::Background(), "10.9.3.2");
  EXPECT_EQ(t.TargetIP, "10.9.3.2");
  EXPECT_EQ(t.Tool, "traceroute");
  EXPECT_EQ(t.Status, "reached");
  EXPECT_TRUE(t.Reached);
  EXPECT_EQ(t.Failure, "");
  ASSERT_EQ(t.Hops.size(), 3u);
  ExpectHops(t, 4);
  for (const auto& h : t.Hops) EXPECT_FALSE(h.RTTMS.empty());
}

TEST_F(TraceBetweenNamespaces, TracepathAloneOnPath) {
  testsupport::TempDir bin;
  // The link is made before PATH is replaced, because finding the real tracepath needs the
  // ordinary PATH. Afterwards the search fails for traceroute, and traceRoute starts with
  // tracepath.
  std::filesystem::create_symlink(core::LookPath("tracepath"), bin / "tracepath");
  testsupport::ScopedProcessEnv env({{"PATH", bin.Path()}});
  Trace t = TraceRoute(core::Background(), "10.9.3.2");
  EXPECT_EQ(t.Tool, "tracepath");
  EXPECT_EQ(t.Status, "reached");
  ASSERT_EQ(t.Hops.size(), 3u);
  ExpectHops(t, 4);
}

TEST_F(TraceBetweenNamespaces, DropInR2IsPartial) {
  Run(*r2_, {"nft", "add", "table", "inet", "zatrace"});
  // The forward hook sees only packets passing through r2. A probe that expires in r2 is still
  // answered by r2 itself, so hops 1 and 2 keep their addresses and silence begins at hop 3.
  Run(*r2_, {"nft", "add", "chain", "inet", "zatrace", "drop_to_b", "{ type filter hook forward priority 0 ; }"});
  Run(*r2_, {"nft", "add", "rule", "inet", "zatrace", "drop_to_b", "ip", "daddr", "10.9.3.2", "drop"});
  Trace t = TraceRoute(core::Background(), "10.9.3.2");
  EXPECT_EQ(t.Tool, "traceroute");
  EXPECT_EQ(t.Status, "partial");
  EXPECT_FALSE(t.Reached);
  EXPECT_EQ(t.Failure, "");
  // Silent rows are hops too: two answered and eighteen timed out make the twenty, and a non-empty
  // list without the target gives "partial".
  ASSERT_EQ(t.Hops.size(), static_cast<size_t>(kMaxHops));
  ExpectHops(t, 3);
}

}  // namespace
}  // namespace zanthera::clienttrace
