// waitProxyPortFree on the engine's real port, 9918, inside a network
// namespace of the test's own, so the machine's port is never touched. The
// check runs on a thread that has entered the namespace; socat is the
// other holder of the port.
//
//   ┌ netns za<pid>n<k> ───────────────────────────────────┐
//   │  socat TCP-LISTEN:9918 (127.0.0.1)                   │
//   │  checking thread (setns) ── listen 127.0.0.1:9918 ?  │
//   └──────────────────────────────────────────────────────┘

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/connect.h"
#include "core/context.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPort = 9918;

// Runs `fn` on a thread inside the namespace and waits for it.
bool InNamespace(const netns::Namespace& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// Waits until something listens on the port inside the namespace.
bool Listening(const netns::Namespace& ns) {
  for (int i = 0; i < 200; ++i) {
    auto out = ns.Run({"ss", "-Hltn", "sport = :9918"});
    if (out && !out->empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain bind, as a listener without SO_REUSEADDR would try it.
int PlainBindErrno(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(port);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

class ProxyPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto ns = netns::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
  }
  // waitProxyPortFree with the 5 s budget inside the namespace, timed.
  core::Result<void> Check(Clock::duration& took) {
    core::Result<void> r = core::Fail("the namespace could not be entered");
    (void)InNamespace(*ns_, [&] {
      const auto start = Clock::now();
      r = waitProxyPortFree(core::Background(), kPort, kProxyPortBudget);
      took = Clock::now() - start;
    });
    return r;
  }
  // socat listening on the port; with `fork` it keeps listening after a
  // connection.
  std::unique_ptr<netns::Process> Socat(bool fork) {
    std::string listen = "TCP-LISTEN:9918,bind=127.0.0.1,reuseaddr";
    if (fork) listen += ",fork";
    auto p = ns_->Start({"socat", listen, "OPEN:/dev/null"}, tmp_ / "socat.log");
    if (!p || !Listening(*ns_)) return nullptr;
    return std::move(*p);
  }
  testsupport::TempDir tmp_;
  std::unique_ptr<netns::Namespace> ns_;
};

TEST_F(ProxyPortTest, FreePortPassesAtOnce) {
  Clock::duration took{};
  auto r = Check(took);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(ProxyPortTest, HeldPortFailsAfterBudgetWithOwnerHint) {
  auto socat = Socat(true);
  ASSERT_TRUE(socat);
  Clock::duration took{};
  auto r = Check(took);
  ASSERT_FALSE(r);
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
  const auto* e = domain::Find(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Msg, "the engine port 127.0.0.1:9918 is in use");
  EXPECT_EQ(e->Hint,
            "another tunnel daemon or an unrelated process holds it — `sudo lsof -nP -iTCP:9918 "
            "-sTCP:LISTEN` shows which");
}

TEST_F(ProxyPortTest, PortFreedWithinBudgetPasses) {
  auto socat = Socat(true);
  ASSERT_TRUE(socat);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    socat->Stop();
  });
  Clock::duration took{};
  auto r = Check(took);
  stopper.join();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(ProxyPortTest, TimeWaitCountsAsFree) {
  // socat sends its end of file first, so the server side of the one
  // connection (local port 9918) is the one left in TIME_WAIT.
  auto socat = Socat(false);
  ASSERT_TRUE(socat);
  ASSERT_TRUE(InNamespace(*ns_, [&] {
    const int fd = ConnectLoopback(kPort);
    ASSERT_GE(fd, 0);
    char buf[16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }));
  EXPECT_GE(socat->Wait(std::chrono::seconds(5)), 0);
  auto tw = ns_->Run({"ss", "-Htan", "state", "time-wait", "sport = :9918"});
  ASSERT_TRUE(tw);
  ASSERT_FALSE(tw->empty()) << "no TIME_WAIT socket on the port";

  int plain = 0;
  ASSERT_TRUE(InNamespace(*ns_, [&] { plain = PlainBindErrno(kPort); }));
  Clock::duration took{};
  auto r = Check(took);
  EXPECT_EQ(plain, EADDRINUSE);  // the lingering socket does block a naive bind
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zanthera::cmd
