// Segmented UDP sends (UDP_SEGMENT) over routes that refuse them, in a
// network namespace of the test's own:
//
//   ns (lo up)
//     local 127.0.0.2/32 dev lo mtu 1400     B's route: segments over ~1370 bytes refused
//     our socket 127.0.0.1:0 ---> A 127.0.0.1:P   (plain route)
//                             \-> B 127.0.0.2:P   (the small route)
//
// A and B are plain sockets with receive coalescing (UDP_GRO) on: a
// segmented send over loopback reaches them as one buffer that says its
// segment size, separate datagrams as separate buffers, so they show which
// way each batch went.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"
#include "platform/udpgso/segmentation.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;

// A receiving socket with UDP_GRO on; -1 when it could not be had.
int CoalescingReceiver(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  int one = 1;
  int room = 8 << 20;
  const timeval tv{5, 0};
  if (fd < 0 || ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class UdpSegmentation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    auto ns = nn::Namespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    ASSERT_NO_FATAL_FAILURE(SetSmallRoute(true));
    const bool entered = nn::RunOnThreadIn(*ns_, [&] {
      auto pc = ListenPacket(rt_.Executor(), "udp", "127.0.0.1:0");
      if (pc) conn_ = std::move(*pc);
      a_ = CoalescingReceiver("127.0.0.1", 0);
      if (a_ < 0) return;
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ::getsockname(a_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      b_ = CoalescingReceiver("127.0.0.2", port_);
    });
    ASSERT_TRUE(entered) << "could not enter the namespace";
    ASSERT_TRUE(conn_) << "no socket in the namespace";
    if (a_ < 0 || b_ < 0) ZA_SKIP_MACHINE() << "this kernel has no UDP receive coalescing (UDP_GRO)";
  }

  void TearDown() override {
    if (a_ >= 0) ::close(a_);
    if (b_ >= 0) ::close(b_);
  }

  void SetSmallRoute(bool on) {
    if (on) {
      ASSERT_TRUE(
          ns_->Run({"ip", "route", "add", "local", "127.0.0.2/32", "dev", "lo", "mtu", "1400", "table", "local"}));
    } else {
      ASSERT_TRUE(ns_->Run({"ip", "route", "del", "local", "127.0.0.2/32", "dev", "lo", "table", "local"}));
    }
  }

  // Sends `count` datagrams of `size` bytes in one batch to A or B and
  // checks that they arrived whole and in order. Returns how the receiver
  // got them: "segmented" (one buffer), "separate" (one buffer each), or
  // what went wrong.
  std::string SendBatch(bool to_b, size_t count, size_t size) {
    std::vector<std::vector<std::byte>> msgs(count, std::vector<std::byte>(size));
    for (size_t i = 0; i < count; ++i)
      for (size_t j = 0; j < size; ++j) msgs[i][j] = static_cast<std::byte>(i * 7 + j);
    std::vector<std::span<const std::byte>> spans(msgs.begin(), msgs.end());
    const AddrPort to = *AddrPort::Parse(fmt::format("{}:{}", to_b ? "127.0.0.2" : "127.0.0.1", port_));
    auto sent = conn_->TryWriteBatchTo(spans, to);
    if (!sent) return "send: " + sent.error().Message();
    if (*sent != count) return fmt::format("{} of {} datagrams sent", *sent, count);
    std::vector<std::byte> buf(65536);
    std::vector<std::byte> got;
    size_t buffers = 0;
    while (got.size() < count * size) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(to_b ? b_ : a_, &msg, 0);
      if (n < 0) return fmt::format("{} of {} bytes arrived", got.size(), count * size);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      ++buffers;
    }
    std::vector<std::byte> want;
    for (const auto& m : msgs) want.insert(want.end(), m.begin(), m.end());
    if (got != want) return "the datagrams differ";
    if (buffers == 1) return "segmented";
    if (buffers == count) return "separate";
    return fmt::format("{} datagrams in {} buffers", count, buffers);
  }

  Runtime rt_{1};
  std::unique_ptr<nn::Namespace> ns_;
  std::unique_ptr<PacketConn> conn_;
  int a_ = -1, b_ = -1;
  uint16_t port_ = 0;
};

// B's route refuses segments of 1452 bytes: that batch (several runs of
// segments) goes one datagram per message, whole and in order, and so do
// later ones of that size to B, while A, and smaller segments to B, keep
// segmentation. Once the retry time has passed B is tried again (its route
// has room by then).
TEST_F(UdpSegmentation, RefusalToOneDestinationLeavesOthersSegmented) {
  core::FakeClock clock;
  EXPECT_EQ(SendBatch(false, 8, 1452), "segmented") << "this kernel does not segment over loopback";
  EXPECT_EQ(SendBatch(true, 100, 1452), "separate");
  EXPECT_EQ(SendBatch(false, 8, 1452), "segmented") << "a refusal to B turned segmentation off for A";
  EXPECT_EQ(SendBatch(true, 8, 1452), "separate");
  EXPECT_EQ(SendBatch(true, 8, 1000), "segmented") << "smaller segments to B lost segmentation too";

  ASSERT_NO_FATAL_FAILURE(SetSmallRoute(false));
  EXPECT_EQ(SendBatch(true, 8, 1452), "separate") << "B's refusal forgotten at once";
  clock.Advance(udpgso::kRetryAfter + 1s);
  EXPECT_EQ(SendBatch(true, 8, 1452), "segmented") << "segmentation to B not tried again";
}

// A route that refuses everything for a while (a blackhole refuses single
// datagrams as it does segmented ones) fails the send, but is no reason to
// stop segmenting to it: once it is gone, batches go out segmented again.
TEST_F(UdpSegmentation, BlackholedDestinationKeepsSegmentation) {
  ASSERT_NO_FATAL_FAILURE(SetSmallRoute(false));
  ASSERT_TRUE(ns_->Run({"ip", "route", "add", "blackhole", "127.0.0.2/32", "table", "local"}));
  EXPECT_NE(SendBatch(true, 8, 1000), "segmented");
  ASSERT_TRUE(ns_->Run({"ip", "route", "del", "blackhole", "127.0.0.2/32", "table", "local"}));
  EXPECT_EQ(SendBatch(true, 8, 1000), "segmented") << "segmentation stayed off after the blackhole";
}

}  // namespace
}  // namespace zanthera::net
