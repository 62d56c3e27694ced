/*
 * Dials a real listening socket through a plain TCP carrier whose dialer carries a protect
 * callback, once with the callback succeeding and once with it returning EPERM. The callback
 * records how often it ran and whether the socket already had a peer; the test then compares those
 * records, the result of Prepare and what the listener accepted.
 */
#include "packages/zantheraclient/protect.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>

#include "packages/core/os_error.h"
#include "packages/zantheraclient/carrier_plain.h"
#include "packages/zantheraclient/carrier_test_util.h"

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
    // Starts as true so that the later check can pass only if the callback ran and overwrote it.
    std::atomic<bool> was_connected{true};
    auto dialer = NewProtectedDialer([&, fail = c.fail](int fd) -> core::Result<void> {
      ++calls;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // getpeername fails on a socket that has no peer yet, which shows the callback came before
      // connect.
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
      EXPECT_EQ(r.error().Message(), "dial tcp " + l.Addr() +
                                         ": protect socket: set OpenWrt outer socket mark 0x40: operation not permitted");
      EXPECT_EQ(core::ErrnoOf(r.error()), EPERM);
      // Prepare's error alone would not show that nothing reached the listener, so the test also
      // waits for a connection.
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

}  // namespace
}  // namespace zanthera::zantheraclient
