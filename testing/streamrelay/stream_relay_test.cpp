#include "testing/streamrelay/stream_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/tunnel/carriers/carrier_test_util.h"

namespace zanthera::streamrelay {
namespace {

using zantheraclient::testutil::ConnectTCP;
using zantheraclient::testutil::Frame;
using zantheraclient::testutil::ReadN;
using zantheraclient::testutil::UdpPeer;

TEST(StreamRelay, FramesBecomeDatagramsAndBack) {
  UdpPeer target;
  auto relay = StreamRelay::Start("127.0.0.1:0", target.Addr());
  ASSERT_TRUE(relay) << relay.error().Message();
  int a = ConnectTCP((*relay)->Addr());
  int b = ConnectTCP((*relay)->Addr());
  // Frames split across writes and packed into one write both arrive whole.
  const std::string big(2048, 'z');
  const std::string wire = Frame("one") + Frame("") + Frame(big);
  ASSERT_EQ(::write(a, wire.data(), 3), 3);
  ASSERT_EQ(::write(a, wire.data() + 3, wire.size() - 3), ssize_t(wire.size() - 3));
  auto [d1, from_a] = target.Recv();
  auto [d2, from_a2] = target.Recv();
  auto [d3, from_a3] = target.Recv();
  EXPECT_EQ(d1, "one");
  EXPECT_EQ(d2, "");
  EXPECT_EQ(d3, big);
  ASSERT_EQ(::write(b, Frame("two").data(), 5), 5);
  auto [d4, from_b] = target.Recv();
  EXPECT_EQ(d4, "two");
  // Each connection has a socket of its own, and answers go back on it.
  EXPECT_NE(from_a.sin_port, from_b.sin_port);
  target.SendTo("back to a", from_a);
  target.SendTo("back to b", from_b);
  EXPECT_EQ(ReadN(a, 11), Frame("back to a"));
  EXPECT_EQ(ReadN(b, 11), Frame("back to b"));
  EXPECT_EQ((*relay)->Accepted(), 2);
  // Stop ends every connection.
  (*relay)->Stop();
  char c;
  EXPECT_EQ(::read(a, &c, 1), 0);
  ::close(a);
  ::close(b);
}

// A UDP socket on loopback with room for a long burst, so that what a test
// counts is the relay's doing and not this socket's overflow.
struct BigUdp {
  BigUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~BigUdp() { ::close(fd); }
  std::string Recv(sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "(nothing within 5 s)";
    std::vector<char> buf(70000);
    socklen_t len = sizeof *from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    return std::string(buf.data(), n > 0 ? size_t(n) : 0);
  }
  int fd = -1;
  std::string addr;
};

// Packets of assorted sizes, each naming its place, so that a lost, cut,
// merged or reordered one shows.
std::vector<std::string> NumberedPackets(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string p = std::to_string(i) + ":";
    p.resize(p.size() + size_t(i % 7) * 211 + size_t(i % 3), char('a' + i % 26));
    out.push_back(p);
  }
  return out;
}

TEST(StreamRelay, LongBurstsKeepEveryPacketWholeAndInOrder) {
  BigUdp target;
  auto relay = StreamRelay::Start("127.0.0.1:0", target.addr);
  ASSERT_TRUE(relay) << relay.error().Message();
  int c = ConnectTCP((*relay)->Addr());
  ASSERT_GE(c, 0);
  // Far more frames than one batch or one read of the relay takes, in one
  // write, so that frames straddle its reads.
  const auto packets = NumberedPackets(400);
  std::string wire;
  for (const auto& p : packets) wire += Frame(p);
  ASSERT_GT(wire.size(), size_t(200 * 1024));
  std::thread writer([&] {
    size_t off = 0;
    while (off < wire.size()) {
      ssize_t w = ::write(c, wire.data() + off, wire.size() - off);
      if (w <= 0) return;
      off += size_t(w);
    }
  });
  sockaddr_in from{};
  for (size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(target.Recv(&from), packets[i]) << "datagram " << i;
  writer.join();
  // The answers, sent faster than one batch, come back as frames in order.
  for (const auto& p : packets)
    ASSERT_EQ(::sendto(target.fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from),
              ssize_t(p.size()));
  for (size_t i = 0; i < packets.size(); ++i)
    ASSERT_EQ(ReadN(c, packets[i].size() + 2), Frame(packets[i])) << "frame " << i;
  ::close(c);
}

TEST(StreamRelay, RefusesBadAddresses) {
  EXPECT_FALSE(StreamRelay::Start("127.0.0.1:0", "localhost:1"));
  EXPECT_FALSE(StreamRelay::Start("nope", "127.0.0.1:1"));
}

}  // namespace
}  // namespace zanthera::streamrelay
