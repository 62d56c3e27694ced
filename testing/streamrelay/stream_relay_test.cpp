#include "testing/streamrelay/stream_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/support/wait.h"

namespace zanthera::streamrelay {
namespace {

// A UDP socket on loopback that the test answers from by hand.
struct UdpPeer {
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
  // The next datagram and its sender (5 s at most).
  std::pair<std::string, sockaddr_in> Recv() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return {std::string(buf, n > 0 ? size_t(n) : 0), from};
  }
  void SendTo(const std::string& d, const sockaddr_in& to) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  int fd = -1;
  std::string addr;
};

int Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string Frame(const std::string& p) { return std::string{char(p.size() >> 8), char(p.size() & 0xff)} + p; }

std::string ReadN(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    char buf[4096];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

TEST(StreamRelay, FramesBecomeDatagramsAndBack) {
  UdpPeer target;
  auto relay = StreamRelay::Start("127.0.0.1:0", target.addr);
  ASSERT_TRUE(relay) << relay.error().Message();
  int a = Connect((*relay)->Addr());
  int b = Connect((*relay)->Addr());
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

TEST(StreamRelay, RefusesBadAddresses) {
  EXPECT_FALSE(StreamRelay::Start("127.0.0.1:0", "localhost:1"));
  EXPECT_FALSE(StreamRelay::Start("nope", "127.0.0.1:1"));
}

}  // namespace
}  // namespace zanthera::streamrelay
