/*
 * Tests the plain carriers, the UDP one with real datagrams on loopback and the TCP one without
 * connecting. The first test walks through the life of a carrier: a send before the socket exists,
 * traffic both ways, a close that wakes a blocked receive, and a reopen. The second covers the
 * constructors' validation and which configuration changes are accepted.
 */
#include "packages/zantheraclient/carrier_plain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "packages/core/os_error.h"
#include "packages/zantheraclient/carrier_test_util.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using platform::wireguard::EndpointPtr;

// A UDP socket on loopback that the test answers from by hand.
struct UdpPeer {
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back for
  // addr.
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~UdpPeer() { ::close(fd); }
  // Gives an empty pair after 5 s without a datagram, so the caller's comparison fails instead of
  // the test hanging. The sender's address is returned because the test needs it to reply.
  std::pair<std::string, sockaddr_in> Recv() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return {std::string(buf, n > 0 ? size_t(n) : 0), from};
  }
  int fd = -1;
  std::string addr;
};

// Wraps the packet as a batch of one. The span points into the string, so it is valid only during
// this call.
core::Result<void> SendOne(platform::wireguard::Bind& b, const std::string& packet) {
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  return b.Send(std::span(&p, 1), nullptr);
}

TEST(PlainUDPCarrier, DatagramsBothWays) {
  UdpPeer peer;
  auto c = NewPlainUDPCarrier(WGQUICConfig{.Server = peer.addr});
  ASSERT_TRUE(c);
  auto& carrier = **c;
  // No socket yet: the send fails at once and the socket opens behind it.
  auto early = SendOne(carrier, "early");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "plain carrier: carrier is still connecting");
  ASSERT_TRUE(testsupport::WaitFor([&] { return carrier.dialReport("r").connected; }));
  auto opened = carrier.Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->receivers.size(), 1u);
  ASSERT_TRUE(SendOne(carrier, "hello"));
  auto [got, from] = peer.Recv();
  // This is the first datagram the peer reads, so the refused "early" was not queued and sent
  // later.
  EXPECT_EQ(got, "hello");
  const std::string reply = "reply";
  ::sendto(peer.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> b(buf);
  size_t size = 0;
  EndpointPtr ep;
  // The three spans run in parallel, one element per packet. The buffer keeps its 2048 bytes; size
  // tells how many were filled.
  auto n = opened->receivers[0](std::span(&b, 1), std::span(&size, 1), std::span(&ep, 1));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), "reply");
  EXPECT_EQ(ep->DstToString(), peer.addr);
  auto d = carrier.dialReport("quic://r");
  EXPECT_EQ(d.carrier, "wg_quic");
  EXPECT_TRUE(d.connected);

  // Close ends a waiting receive; Open works again.
  auto waiting = std::async(std::launch::async, [&] {
    return opened->receivers[0](std::span(&b, 1), std::span(&size, 1), std::span(&ep, 1));
  });
  // Lets the task reach its blocking receive, so that Close has a waiting call to wake. The
  // buffers are shared with the task and must be left alone until it ends.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(carrier.Close());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().Is(core::NetClosed()));
  EXPECT_FALSE(SendOne(carrier, "closed"));
  ASSERT_TRUE(carrier.Open(0));
  // After this the very next send goes through, where the first one of the test failed while the
  // socket was still opening.
  ASSERT_TRUE(carrier.Prepare(core::Background()));
  ASSERT_TRUE(SendOne(carrier, "again"));
  EXPECT_EQ(peer.Recv().first, "again");
}

TEST(PlainCarriers, Validation) {
  EXPECT_EQ(NewPlainTCPCarrier({}).error().Message(), "plain carrier: server is required");
  EXPECT_EQ(NewPlainUDPCarrier({}).error().Message(), "plain carrier: server is required");
  auto t = NewPlainTCPCarrier(WGTLSConfig{.Server = "192.0.2.1:443"});
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Remote(), "192.0.2.1:443");
  // A changed ServerName is accepted, since only Server is compared.
  EXPECT_TRUE((*t)->UpdateConfig(WGTLSConfig{.Server = "192.0.2.1:443", .ServerName = "x"}));
  EXPECT_EQ((*t)->UpdateConfig(WGTLSConfig{.Server = "192.0.2.2:443"}).error().Message(),
            "plain carrier: server changed from \"192.0.2.1:443\" to \"192.0.2.2:443\"");
  EXPECT_EQ((*t)->dialReport("r").carrier, "wg_tls");
}

}  // namespace
}  // namespace zanthera::zantheraclient
