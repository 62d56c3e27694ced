// dialOutside and localRoutes in a network namespace of their own.
//
//   namespace (this test's thread and its Asio runtime); each link is one end
//   of a veth pair whose other end (<name>p) stays in the namespace, up
//     d1 192.168.50.1/24, route 192.168.60.0/24 metric 100
//     d2 192.168.51.1/24, route 192.168.60.0/24 metric 50
//     d3 192.168.52.1/24, route 192.168.60.0/28 in table 100 (ignored)
//     tunlike 172.19.0.1/30, route 192.168.60.5/32 (never chosen)
//     lo: a listener on 127.0.0.1 and one on 192.168.50.1

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/ip.h"
#include "core/seam.h"
#include "device/share/outside.h"
#include "platform/net/listener.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::clientshare {
namespace {

namespace asio = boost::asio;

// SetUp builds the links with ip commands, and each test runs its body through Inside, so that
// routes, interfaces and sockets are those of the namespace and not the host's.
class OutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root: the test makes a network namespace";
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    // The order matters: links come before their addresses, and they are up before routes are
    // added, since the kernel refuses a route over a link that is down. The peers are raised too,
    // because a veth end has carrier only while both ends are up.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "d1", "type", "veth", "peer", "name", "d1p"},
        {"ip", "link", "add", "d2", "type", "veth", "peer", "name", "d2p"},
        {"ip", "link", "add", "d3", "type", "veth", "peer", "name", "d3p"},
        {"ip", "link", "add", "tunlike", "type", "veth", "peer", "name", "tunlikep"},
        {"ip", "addr", "add", "192.168.50.1/24", "dev", "d1"},
        {"ip", "addr", "add", "192.168.51.1/24", "dev", "d2"},
        {"ip", "addr", "add", "192.168.52.1/24", "dev", "d3"},
        {"ip", "addr", "add", "172.19.0.1/30", "dev", "tunlike"},
        {"ip", "link", "set", "d1", "up"},
        {"ip", "link", "set", "d1p", "up"},
        {"ip", "link", "set", "d2", "up"},
        {"ip", "link", "set", "d2p", "up"},
        {"ip", "link", "set", "d3", "up"},
        {"ip", "link", "set", "d3p", "up"},
        {"ip", "link", "set", "tunlike", "up"},
        {"ip", "link", "set", "tunlikep", "up"},
        {"ip", "route", "add", "192.168.60.0/24", "dev", "d1", "metric", "100"},
        {"ip", "route", "add", "192.168.60.0/24", "dev", "d2", "metric", "50"},
        {"ip", "route", "add", "192.168.60.0/28", "dev", "d3", "table", "100"},
        {"ip", "route", "add", "192.168.60.5/32", "dev", "tunlike"},
    };
    for (const auto& argv : setup) {
      auto r = ns_->Run(argv);
      ASSERT_TRUE(r) << argv[2] << ": " << r.error().Message();
    }
  }

  // Runs `fn` on a thread inside the namespace.
  void Inside(const std::function<void()>& fn) {
    // setns moves only the calling thread, so a thread of its own keeps the test's main thread in
    // its old namespace. Threads started by fn inherit the new one. A failed ASSERT here leaves
    // just this lambda: fn is skipped and the join still happens.
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_TRUE(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) << std::strerror(errno);
      ::close(fd);
      fn();
    });
    t.join();
  }

  // Call it from within Inside, as interface indexes belong to a namespace. An unknown index gives
  // an empty string.
  std::string Dev(int index) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(static_cast<unsigned>(index), name) ? name : "";
  }

  std::unique_ptr<netns::Namespace> ns_;
};

TEST_F(OutsideTest, ChoosesTheKernelsLinkOutsideTheTunnels) {
  Inside([&] {
    auto routes = localRoutes();
    ASSERT_TRUE(routes) << routes.error().Message();
    auto interfaces = detail::UpInterfaces();
    ASSERT_TRUE(interfaces);
    // Both 192.168.60 targets also lie in the /28 of table 100, which spans .0 to .15, so an
    // answer of d3 would show that localRoutes had let that table through.
    struct Case {
      const char* target;
      const char* want;  // the chosen link
      bool like_kernel;  // the kernel's own choice is the same
    } cases[] = {
        {"192.168.60.9", "d2", true},   // equal prefixes: the lower metric
        {"192.168.60.5", "d2", false},  // the /32 is on a link holding 172.19.0.1
        {"192.168.50.20", "d1", true},  // the link's own prefix
        {"127.0.0.1", "lo", true},      // the local table
        {"192.168.51.1", "d2", false},  // a local address of d2 (the kernel names lo)
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto ip = core::IPAddr::Parse(c.target);
      auto r = detail::ChooseRoute(*routes, *interfaces, *ip, "10.99.0.1", "za0");
      ASSERT_TRUE(r);
      EXPECT_EQ(Dev(r->Index), c.want);
      auto kernel = ns_->Run({"ip", "-o", "route", "get", c.target});
      ASSERT_TRUE(kernel);
      // The spaces around the name keep "d1" from matching its peer "d1p".
      const bool same = kernel->find(std::string(" dev ") + c.want + " ") != std::string::npos;
      EXPECT_EQ(same, c.like_kernel) << *kernel;
    }
    // The WireGuard interface and a link with the overlay address are left out.
    auto ip = core::IPAddr::Parse("192.168.60.9");
    // With d2 gone, the /24 with metric 100 on d1 is the best one left.
    auto without_d2 = detail::ChooseRoute(*routes, *interfaces, *ip, "10.99.0.1", "d2");
    ASSERT_TRUE(without_d2);
    EXPECT_EQ(Dev(without_d2->Index), "d1");
    auto overlay_on_d1 = detail::ChooseRoute(*routes, *interfaces, *ip, "192.168.50.1", "d2");
    // The streamed part is evaluated only when the check fails, that is, when the optional holds a
    // route.
    EXPECT_FALSE(overlay_on_d1) << Dev(overlay_on_d1->Index);
  });
}

TEST_F(OutsideTest, MarksAndBindsTheTargetSocket) {
  Inside([&] {
    net::Runtime io(1);  // its thread is in the namespace too
    struct Case {
      const char* listen;
      bool refuse_index;  // the kernel refuses SO_BINDTOIFINDEX
      const char* bound;  // "" for no binding
    } cases[] = {
        {"127.0.0.1:0", false, ""},
        {"192.168.50.1:0", false, "index"},
        {"192.168.50.1:0", true, "d1"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.listen) + (c.refuse_index ? " by name" : ""));
      // The switch to binding by name is process-wide, so each case has to start with it cleared.
      detail::ResetBindFallback();
      std::vector<std::string> calls;
      // The hook runs on the runtime's thread while this thread waits, hence the lock.
      std::mutex mu;
      core::ScopedOverride opt(detail::SetSockOpt, [&](int fd, int level, int name, const void* v, unsigned len) {
        {
          std::lock_guard lock(mu);
          // Control passes the name's length without a terminating null, so the string is built
          // from len.
          if (name == SO_BINDTODEVICE) calls.push_back(std::string(static_cast<const char*>(v), len));
          if (name == 62 /* SO_BINDTOIFINDEX */) calls.push_back("index");
          if (name == SO_MARK) calls.push_back("mark " + std::to_string(*static_cast<const int*>(v)));
        }
        // The attempt is already recorded, so "index" appears in calls even when refused.
        // ENOPROTOOPT is one of the two errors that make Control fall back to the name.
        if (name == 62 && c.refuse_index) {
          errno = ENOPROTOOPT;
          return -1;
        }
        return ::setsockopt(fd, level, name, v, static_cast<socklen_t>(len));
      });
      // Port 0 lets the kernel pick a free port; the target is then read back from the listener.
      auto l = net::Listen(io.Executor(), "tcp4", c.listen);
      ASSERT_TRUE(l) << l.error().Message();
      const std::string target = (*l)->Addr().String();
      auto dialed = asio::co_spawn(io.Executor(), dialOutside(core::Background(), "tcp4", target, "10.99.0.1", "za0"),
                                   asio::use_future);
      auto s = dialed.get();
      ASSERT_TRUE(s) << s.error().Message();
      // Must run while the stream is open. The dst filter selects the dialing end, whose peer is
      // the target, and not the accepted end.
      const std::string ss = *ns_->Run({"ss", "-tneH", "dst", target});
      EXPECT_NE(ss.find("fwmark:0x2024"), std::string::npos) << ss;
      // The order is part of the check: binding first, then the mark, which is 8228 in decimal.
      // The refused case expects "index", "d1", "mark 8228"; loopback expects the mark alone.
      std::vector<std::string> want;
      if (std::string(c.bound) == "index") want = {"index"};
      if (std::string(c.bound) == "d1") want = {"index", "d1"};
      want.push_back("mark " + std::to_string(kOutsideMark));
      EXPECT_EQ(calls, want);
      (*s)->Close();
      (*l)->Close();
    }
    // The last case leaves the switch set, which would change how later dials in this process
    // bind.
    detail::ResetBindFallback();
  });
}

TEST_F(OutsideTest, RefusesTargetsItMayNotReach) {
  Inside([&] {
    net::Runtime io(1);
    // The first target is refused by the address check, before any route is read. The second is
    // private and passes it, but the namespace has neither a default route nor one for 10.1.2.3.
    struct Case {
      const char* target;
      const char* want;
    } cases[] = {
        {"8.8.8.8:53", "target must be a loopback or private IPv4 address and TCP port"},
        {"10.1.2.3:80", "no local route outside Zanthera for this target"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto s = asio::co_spawn(io.Executor(), dialOutside(core::Background(), "tcp4", c.target, "10.99.0.1", "za0"),
                              asio::use_future)
                   .get();
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want);
    }
  });
}

}  // namespace
}  // namespace zanthera::clientshare
