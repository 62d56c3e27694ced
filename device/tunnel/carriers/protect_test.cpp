/*
 * Checks when a protected dialer runs its function and what a failure there does, for both stream
 * and packet sockets. The functions passed in inspect the raw descriptor with getpeername or
 * getsockname and record what they saw in locals, which the test compares after the dial returns.
 * The stream case goes through a plain TCP carrier to a loopback listener; the packet case calls
 * ListenPacket directly.
 */
#include "device/tunnel/carriers/protect.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/tunnel/carriers/carrier_plain.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;

// A carrier dialling through a protected dialer: the protect function sees
// each socket before it connects, and its failure stops the dial.
TEST(ProtectedDialer, RunsBeforeConnectAndFailureStopsTheDial) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case c : {Case{"protected", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    testutil::Listener l;
    std::atomic<int> calls{0};
    // Starts true, so the check below passes only if the function ran and found no peer.
    std::atomic<bool> was_connected{true};
    auto dialer = NewProtectedDialer([&, fail = c.fail](int fd) -> core::Result<void> {
      ++calls;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // getpeername fails on a socket that has no peer, so a result of 0 means it was already
      // connected.
      was_connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
      if (fail) return core::Fail(core::ErrnoErr(EPERM, "set OpenWrt outer socket mark 0x40"));
      return core::Ok();
    });
    auto carrier = NewPlainTCPCarrier(WGTLSConfig{.Server = l.Addr(), .Dialer = dialer});
    ASSERT_TRUE(carrier);
    auto r = (*carrier)->Prepare(core::Background());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(was_connected.load());
    if (c.fail) {
      ASSERT_FALSE(r);
      EXPECT_EQ(
          r.error().Message(),
          "dial tcp " + l.Addr() + ": protect socket: set OpenWrt outer socket mark 0x40: operation not permitted");
      // The errno must survive both layers of wrapping, not just its text.
      EXPECT_EQ(core::ErrnoOf(r.error()), EPERM);
      // A connection would wait in the listener's backlog, so polling after the dial still finds
      // it; the short wait is spent in full when the test passes.
      EXPECT_EQ(l.Accept(200ms), -1) << "a refused socket connected";
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      int peer = l.Accept();
      EXPECT_GE(peer, 0);
      ::close(peer);
    }
    (void)(*carrier)->Close();
  }
}

// Packet sockets for datagram carriers: the family follows the destination
// (a name gets IPv4), and the protect function sees the socket before it is
// bound.
TEST(ProtectedDialer, PacketSocketFamilies) {
  struct Case {
    const char* destination;
    bool v6;
  };
  for (const Case c :
       {Case{"gw.example.net:443", false}, Case{"192.0.2.1:443", false}, Case{"[2001:db8::1]:443", true}}) {
    SCOPED_TRACE(c.destination);
    // Neither starting value can satisfy the checks, so a function that never ran is noticed.
    int family = -1;
    bool bound = true;
    auto dialer = NewProtectedDialer([&](int fd) -> core::Result<void> {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      family = ss.ss_family;
      // Port 0 means not yet bound. The field is read through the struct that matches the family.
      bound = ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port != 0
                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port != 0;
      return core::Ok();
    });
    auto pc = dialer->ListenPacket(core::Background(), c.destination);
    ASSERT_TRUE(pc) << pc.error().Message();
    EXPECT_EQ(family, c.v6 ? AF_INET6 : AF_INET);
    EXPECT_FALSE(bound);
    EXPECT_EQ((*pc)->LocalAddr().ip.Is6(), c.v6);
    // The socket is bound by the time ListenPacket returns, so it now has a port.
    EXPECT_NE((*pc)->LocalAddr().port, 0);
    (*pc)->Close();
  }
  // The packet path must also fail when the function does, keeping its message after the prefix.
  auto refused = NewProtectedDialer([](int) -> core::Result<void> { return core::Fail("no mark"); });
  auto pc = refused->ListenPacket(core::Background(), "192.0.2.1:443");
  ASSERT_FALSE(pc);
  EXPECT_NE(pc.error().Message().find("protect socket: no mark"), std::string::npos) << pc.error().Message();
}

}  // namespace
}  // namespace zanthera::zantheraclient
