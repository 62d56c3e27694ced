#include "testing/streamrelay/stream_relay.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "packages/zantheraclient/carrier_test_util.h"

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

TEST(StreamRelay, RefusesBadAddresses) {
  EXPECT_FALSE(StreamRelay::Start("127.0.0.1:0", "localhost:1"));
  EXPECT_FALSE(StreamRelay::Start("nope", "127.0.0.1:1"));
}

}  // namespace
}  // namespace zanthera::streamrelay
