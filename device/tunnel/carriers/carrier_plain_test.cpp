/*
 * Runs the plain carriers against a local UDP peer and checks the construction rules. The UDP test
 * follows one carrier through a send without a socket, traffic both ways, a Close during a receive
 * and a reopen, so each step relies on the state left by the one before. The validation test needs
 * no peer.
 */
#include "device/tunnel/carriers/carrier_plain.h"

#include <future>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;

using testutil::UdpPeer;

// Passes a null endpoint, which the plain UDP carrier's Send ignores.
core::Result<void> SendOne(platform::wireguard::Bind& b, const std::string& packet) {
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  return b.Send(std::span(&p, 1), nullptr);
}

TEST(PlainUDPCarrier, DatagramsBothWays) {
  UdpPeer peer;
  auto c = NewPlainUDPCarrier(WGQUICConfig{.Server = peer.Addr()});
  ASSERT_TRUE(c);
  auto& carrier = **c;
  // No socket yet: the send fails at once and the socket opens behind it.
  auto early = SendOne(carrier, "early");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "plain carrier: carrier is still connecting");
  // The failed send alone must bring the socket up; neither Open nor Prepare has been called yet.
  ASSERT_TRUE(testsupport::WaitFor([&] { return carrier.dialReport("r").connected; }));
  auto opened = carrier.Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->receivers.size(), 1u);
  ASSERT_TRUE(SendOne(carrier, "hello"));
  auto [got, from] = peer.Recv();
  EXPECT_EQ(got, "hello");
  peer.SendTo("reply", from);
  auto r = testutil::ReceiveOne(opened->receivers[0]);
  ASSERT_TRUE(r.n) << r.n.error().Message();
  EXPECT_EQ(r.packet, "reply");
  // The endpoint of a received packet is the socket's remote address, here the peer.
  EXPECT_EQ(r.from, peer.Addr());
  auto d = carrier.dialReport("quic://r");
  EXPECT_EQ(d.carrier, "wg_quic");
  EXPECT_TRUE(d.connected);

  // Close ends a waiting receive; Open works again.
  auto waiting = std::async(std::launch::async, [&] { return testutil::ReceiveOne(opened->receivers[0]); });
  // Gives the receive time to block in its read, so that Close interrupts a wait instead of
  // finding none.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(carrier.Close());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().n.error().Is(core::NetClosed()));
  // A closed carrier refuses the send and starts no open, unlike the early send above.
  EXPECT_FALSE(SendOne(carrier, "closed"));
  ASSERT_TRUE(carrier.Open(0));
  // Open alone brings no socket. Without Prepare the next send would fail as still connecting.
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
  // Same server with another field changed, so the update is accepted; the next one changes the
  // server and is refused.
  EXPECT_TRUE((*t)->UpdateConfig(WGTLSConfig{.Server = "192.0.2.1:443", .ServerName = "x"}));
  EXPECT_EQ((*t)->UpdateConfig(WGTLSConfig{.Server = "192.0.2.2:443"}).error().Message(),
            "plain carrier: server changed from \"192.0.2.1:443\" to \"192.0.2.2:443\"");
  EXPECT_EQ((*t)->dialReport("r").carrier, "wg_tls");
}

}  // namespace
}  // namespace zanthera::zantheraclient
